// The controls' share of the CameraContext: the user's camera settings as the registry and the property
// handlers leave them, the driver options of the CONTROL key, and the snapshot-saved flag. Byte-packed like
// the whole context; the interlocked fields come first and the record keeps a multiple of 8 bytes, so they
// stay aligned as long as the record starts at an 8-byte offset (asserted where it is used).
#pragma once

#include <ntdef.h>
#include <stddef.h>

inline constexpr ULONG kDeferredLengthCells = 8;
inline constexpr ULONG kAppBasePathChars = 248;
inline constexpr ULONG kIniFileNameChars = 31;
inline constexpr ULONG kRawResultBytes = 64;
inline constexpr ULONG kExtensionBlockBytes = 4096;

// Mode bytes as the registry and the property sets keep them.
inline constexpr UCHAR kModeAuto = 1;
inline constexpr UCHAR kModeManual = 2;
// The power line has not been applied to the camera yet.
inline constexpr LONG kPowerLineNotApplied = 255;

// The capture mode ("IMAGETYPE", custom property 11): how capture asks the camera for its pictures.
// Modes 0 and 3 are accepted and kept but set up no raw frame size.
enum class CaptureModeKind : ULONG {
    Unsized0 = 0,
    Packed = 1,         // two bytes a pixel, at the requested rate (the default)
    PackedSlowest = 2,  // two bytes a pixel, at the frame's slowest rate
    Unsized3 = 3,
    FormatFour = 4,  // as PackedSlowest, and the probes ask for format index 4 whatever the stream's format
};
inline constexpr CaptureModeKind kLastCaptureMode = CaptureModeKind::FormatFour;

// Raw frames of these modes carry two bytes a pixel.
constexpr bool CarriesTwoBytesPerPixel(CaptureModeKind Mode) {
    return Mode == CaptureModeKind::Packed || Mode == CaptureModeKind::PackedSlowest ||
           Mode == CaptureModeKind::FormatFour;
}
// Capture in these modes runs at the slowest rate the frame lists.
constexpr bool RunsAtSlowestRate(CaptureModeKind Mode) {
    return Mode == CaptureModeKind::PackedSlowest || Mode == CaptureModeKind::FormatFour;
}

#pragma pack(push, 1)

// What the property sets keep for themselves: answers waiting to be read back, the private set's
// switches and the compression values, which nothing but that set uses.
struct PropertyState {
    // The last raw request's result and its reply bytes (custom id 1), and the last extension-unit
    // reply (custom id 35).
    LONG RawResult;
    UCHAR RawBuffer[kRawResultBytes];
    UCHAR ExtensionBlock[kExtensionBlockBytes];

    // Video compression: stored and reported only.
    LONG KeyFrameRate;
    LONG PFramesPerKeyFrame;
    LONG Quality;

    LONG LatchWord;      // custom id 12: set to 1 once
    LONG FaceTracking;   // custom id 26
    LONG FaceParameter;  // custom id 30
    LONG PreviousFaceParameter;
    LONGLONG FaceData;
    UCHAR AeMode;          // custom id 3
    UCHAR AeMethod;        // custom ids 3 and 4
    UCHAR Option10;        // custom id 10
    UCHAR Flag52;          // custom id 52
    UCHAR RawRequestFlag;  // raw request 0xA8
    UCHAR Reserved[3];
};
static_assert(sizeof(PropertyState) % 8 == 0);

struct ControlsState {
    // Set by the snapshot writer, read and cleared with one exchange by the snapshot property.
    volatile LONG SnapshotSaved;
    // Turn counter and landing cells for the byte counts of deferred control transfers.
    volatile LONG DeferredLengthNext;
    ULONG DeferredLengths[kDeferredLengthCells];

    // The "ApplyRegistryValues" gates as last read (0 when missing): VIDEOPROCAMP's decides whether
    // stored values are used and written back, CONTROL's whether its gated options count.
    LONG ApplyRegistryValues;
    LONG ControlApplyValues;

    // Driver options (CONTROL key).
    CaptureModeKind CaptureMode;
    ULONG ZoomRestoreDelay;
    ULONG FaceTrackCheckInterval;
    ULONG FaceEffectCheckInterval;
    ULONG FaceEffectRestoreDelay;
    ULONG FrameRate;       // frames per second, at most 60
    LONG FallbackBanding;  // 2 for 60 Hz, 1 for 50 Hz, -1 when the locale could not be read
    UCHAR AwbMode;         // "AWBMODE"
    UCHAR PacketSizeMax;   // index into the nominal packet sizes, 1 to 11
    UCHAR EnableFaceZoomPan;
    UCHAR Reserved0;

    // Camera settings (VIDEOPROCAMP key).
    LONG Brightness;
    LONG Contrast;
    LONG Hue;
    LONG Saturation;
    LONG Sharpness;
    LONG Gamma;
    LONG WhiteBalance;
    LONG BackLight;
    LONG Gain;
    LONG PowerLineFrequency;
    LONG AppliedPowerLine;  // kPowerLineNotApplied until settings were loaded
    LONG FlickerDetectValue;
    LONG FlickerSetValue;
    LONG Bandwidth;  // 5 to 11
    LONG Exposure;   // camera-control units: a power-of-two exponent of seconds
    LONG Focus;
    LONG HFlip;
    LONG VFlip;
    LONG Rotation;  // quarter turns, 0 to 3
    LONG PrivacyFlag;
    LONG ColorEnable;
    LONG BwMode;
    LONG ZoomScale;
    LONG PanUpDown;
    LONG PanLeftRight;
    UCHAR AutoBandwidth;     // kModeAuto / kModeManual
    UCHAR AutoExposure;      // kModeAuto / kModeManual
    UCHAR AutoWhiteBalance;  // kModeAuto / kModeManual
    UCHAR AutoFocus;         // kModeAuto / kModeManual
    UCHAR AutoGain;
    UCHAR LowLight;         // the auto-exposure priority byte
    UCHAR LowLightDefault;  // 1 when the camera started with priority on
    UCHAR LedMode;
    // What the camera terminal was last told: the auto-exposure mode byte (1 manual, 8 aperture
    // priority) and whether manual exposure is already in force.
    UCHAR ExposureModeSent;
    UCHAR ManualExposureActive;
    UCHAR Reserved1[2];

    char IniFileName[kIniFileNameChars + 1];   // "ZazaIniFile", 8-bit
    WCHAR AppBasePath[kAppBasePathChars + 1];  // "APPBasePath", terminated
    UCHAR Reserved2[6];

    PropertyState Properties;
};
#pragma pack(pop)

static_assert(sizeof(ControlsState) % 8 == 0);
static_assert(offsetof(ControlsState, SnapshotSaved) == 0);
static_assert(offsetof(ControlsState, DeferredLengthNext) == 4);
static_assert(offsetof(ControlsState, DeferredLengths) == 8);

// The interlocked targets of the packed record, reached without taking the address of a packed member.
inline volatile LONG* ControlsLong(ControlsState* State, size_t Offset) {
    return reinterpret_cast<volatile LONG*>(reinterpret_cast<PUCHAR>(State) + Offset);
}
inline ULONG* ControlsUlong(ControlsState* State, size_t Offset) {
    return reinterpret_cast<ULONG*>(reinterpret_cast<PUCHAR>(State) + Offset);
}
