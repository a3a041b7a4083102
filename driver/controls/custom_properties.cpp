// The private set of the property pages: 53 ids on one 4200-byte record. Gets fill Value and the
// parameter slots the id names; sets read them, drive the camera or the driver's picture features, and
// persist what the user chose.
#include <ksmedia.h>

#include "driver/controls/custom_prop_record.h"
#include "driver/controls/custom_requests.h"
#include "driver/controls/exposure_control.h"
#include "driver/controls/property_request.h"
#include "driver/controls/settings.h"
#include "driver/controls/uvc_controls.h"
#include "driver/front/camera_context.h"

namespace {

// Ids 45, 47 and 50 have no names; 47 and 50 are reached as kWbRGain + 1 and kWbRGainRange + 1,
// and 45 falls to the default case, so it answers STATUS_NOT_SUPPORTED.
enum CustomId : ULONG {
    kVersion = 0,
    kRawRequest = 1,
    kBandwidth = 2,
    kAeMode = 3,
    kAeMethod = 4,
    kAwbMethod = 5,
    kReserved6 = 6,
    kSnapshot = 7,
    kReserved8 = 8,
    kReserved9 = 9,
    kOption10 = 10,
    kCaptureMode = 11,
    kLatch = 12,
    kPrivacy = 13,
    kPowerLine = 14,
    kExposure = 15,
    kHFlip = 16,
    kVFlip = 17,
    kPowerLineDefault = 18,
    kReserved19 = 19,
    kReserved20 = 20,
    kBandwidthRange = 21,
    kExposureRange = 22,
    kGain = 23,
    kGainRange = 24,
    kIsI420 = 25,
    kFaceTrack = 26,
    kZoomScale = 27,
    kPanUpDown = 28,
    kPanLeftRight = 29,
    kFaceParam = 30,
    kLowLight = 31,
    kBacklight = 32,
    kLowLightDefault = 33,
    kBacklightPresent = 34,
    kBlock = 35,
    kSaveKey = 36,
    kIniFile = 37,
    kFocus = 38,
    kFocusRange = 39,
    kBwMode = 40,
    kBwModePresent = 41,
    kLedMode = 42,
    kLedPresent = 43,
    kColorEnable = 44,
    kWbRGain = 46,
    kWbBGain = 48,
    kWbRGainRange = 49,
    kWbBGainRange = 51,
    kFlag52 = 52,
};

// The number a get of id 0 reports.
inline constexpr LONG kVersionNumber = 6;
// Slot offsets count from the start of the record, so kSlot32 is the first parameter byte
// (Parameters[0]) and kSlot64 is Parameters[32].
inline constexpr ULONG kSlot32 = 32;
inline constexpr ULONG kSlot48 = 48;
inline constexpr ULONG kSlot64 = 64;
// Bits of the processing unit's control bitmap from the descriptors: bit 8 marks backlight
// compensation, bit 10 the power-line frequency control.
inline constexpr ULONG kProcessingUnitBacklightBit = 1u << 8;
inline constexpr ULONG kProcessingUnitPowerLineBit = 1u << 10;
// The four characters sit low byte first, so the compression value of an I420 stream compares
// equal to this constant.
inline constexpr ULONG kFourCcI420 = 0x30323449;  // 'I420'
// A face parameter of 50 keeps face tracking running; a zoom scale of 10 is also the zoom range's
// minimum and default.
inline constexpr LONG kFaceParameterNeutral = 50;
inline constexpr LONG kZoomScaleNone = 10;
inline constexpr LONG kMinBandwidth = 5;
inline constexpr LONG kMaxBandwidth = 11;

// The capabilities some ids depend on; an id whose capability is missing answers STATUS_NOT_SUPPORTED.
// Power line, exposure and focus report their cached values even then; only setting them needs the
// camera's control.
bool Present(const CameraContext* Context, ULONG Id, bool Set) {
    // With Set false, the first three cases return true whatever the camera has, so their cached
    // values can always be read.
    const DescriptorTables& t = Context->Descriptors;
    switch (Id) {
        case kPowerLine:
            return !Set || (t.ProcessingUnitControls & kProcessingUnitPowerLineBit) != 0;
        case kExposure:
            return !Set || t.ExposureRangePresent != 0;
        case kFocus:
            return !Set || t.FocusRangePresent != 0;
        case kExposureRange:
            return t.ExposureRangePresent != 0;
        case kGain:
        case kGainRange:
            return t.GainRangePresent != 0;
        case kLowLight:
        case kLowLightDefault:
            return t.LowLightPresent != 0;
        case kBacklight:
        case kBacklightPresent:
            return (t.ProcessingUnitControls & kProcessingUnitBacklightBit) != 0;
        case kFocusRange:
            return t.FocusRangePresent != 0;
        case kBwMode:
        case kBwModePresent:
            return t.SaturationPresent != 0;
        case kLedMode:
        case kLedPresent:
            return false;  // no camera of the family has a driver-controlled LED
        default:
            return true;
    }
}

// Writes under the VIDEOPROCAMP key; PersistControl below writes the same way under the CONTROL
// key.
void Persist(CameraContext* Context, const char16_t* Name, LONG Value) {
    PersistSetting(Context, ProductKey::VideoProcAmp, WSTR(Name), Value);
}

void PersistControl(CameraContext* Context, const char16_t* Name, LONG Value) {
    PersistSetting(Context, ProductKey::Control, WSTR(Name), Value);
}

// With anti-flicker off the camera falls back to the banding of the user's mains, which the driver
// learnt from the locale; when even that is unknown the camera keeps its own.
void ResendFallbackBanding(CameraContext* Context) {
    // FallbackBanding is 1 or 2 when the locale was read and -1 when it was not; only 1 or 2 goes
    // to the power-line control.
    const LONG banding = Context->Controls.FallbackBanding;
    if (banding == -1) {
        if (TraceSwitch == 1) {
            DbgPrint("Detect fail, Use FW Default Banding=%d\n", banding);
        }
        return;
    }
    SetProcessingUnitControl(Context, kPuPowerLineFrequency, banding);
}

// Three gain settings share the table: with FirstId 46, ids 46, 47 and 48 give indexes 0, 1 and 2.
// Any other id lands outside those three entries.
const WhiteBalanceGainSetting& GainSetting(const CameraContext* Context, ULONG FirstId, ULONG Id) {
    return Context->Descriptors.WhiteBalanceGains[Id - FirstId];
}

// An 8-bit copy of Text (at most Chars characters) into the parameter area, terminated.
void PutParameterString(CustomPropRecord& Record, const WCHAR* Text, ULONG Chars) {
    // Stops at Chars, at the text's terminator or after 71 characters, so the terminator always
    // fits in the 72-byte area. For example, a 100-character path is cut to 71 characters, with
    // Parameters[71] = 0. Characters above 0xFF become '?'.
    ULONG i = 0;
    for (; i < Chars && i + 1 < kCustomParameterBytes && Text[i] != 0; ++i) {
        Record.Parameters[i] = Text[i] <= 0xFF ? static_cast<UCHAR>(Text[i]) : '?';
    }
    Record.Parameters[i] = 0;
}

// The save-key path is sent as 8-bit text; a failed lookup sends an empty string.
void GetSaveKey(CustomPropRecord& Record) {
    WCHAR path[kKeyPathChars];
    ULONG relativeTo = 0;
    if (!ProductKeyPath(ProductKey::ControlSave, path, sizeof(path), &relativeTo)) {
        path[0] = 0;
    }
    PutParameterString(Record, path, kKeyPathChars);
}

void GetIniFile(const ControlsState& State, CustomPropRecord& Record) {
    // At most 31 characters are copied, so the terminator lands no further than Parameters[31].
    ULONG i = 0;
    for (; i < kIniFileNameChars && State.IniFileName[i] != 0; ++i) {
        Record.Parameters[i] = static_cast<UCHAR>(State.IniFileName[i]);
    }
    Record.Parameters[i] = 0;
}

// Widens the camera's 16-bit answers and renames Resolution to Step; the caller chooses the
// capabilities and the extra slot.
CompactRange RangeOf(const ControlRange& Range, LONG Capabilities, LONGLONG Extra) {
    return {.Minimum = Range.Minimum,
            .Maximum = Range.Maximum,
            .Step = Range.Resolution,
            .Default = Range.Default,
            .Capabilities = Capabilities,
            .Extra = Extra};
}

// An applied value of 0 means anti-flicker is off: the fallback banding is sent again and 0 is
// reported. Any other value, including kPowerLineNotApplied, reports the cached frequency instead.
LONG GetPowerLine(CameraContext* Context) {
    const ControlsState& state = Context->Controls;
    if (state.AppliedPowerLine == 0) {
        ResendFallbackBanding(Context);
        return 0;
    }
    return state.PowerLineFrequency;
}

// Reads the processing unit's one-byte default. A default of 0 sends the fallback banding, the
// same as when the user applies 0.
LONG GetPowerLineDefault(CameraContext* Context) {
    UCHAR value = 0;
    UvcGetControl(Context, kUvcGetDef, ControlSelectorValue(kPuPowerLineFrequency), kProcessingUnitIndex,
                  &value, sizeof(value));
    if (value == 0) {
        ResendFallbackBanding(Context);
    }
    return value;
}

// Only Value and the slots of the asked id are written; the rest of the caller's record comes back
// as it arrived.
NTSTATUS GetCustom(CameraContext* Context, ULONG Id, CustomPropRecord& R) {
    ControlsState& s = Context->Controls;
    PropertyState& p = s.Properties;
    const DescriptorTables& t = Context->Descriptors;
    // Zoom runs from 10 to 40 in steps of 1 with default 10. Pan runs from -16 to 16 with default
    // 0. Both carry flags 2 (manual) and capabilities 3 (auto and manual).
    constexpr WideRange kZoomRange = {40, 10, 1, 10, 2, 3};
    constexpr WideRange kPanRange = {16, -16, 1, 0, 2, 3};
    switch (Id) {
        case kVersion:
            R.Value = kVersionNumber;
            break;
        case kRawRequest:
            R.Value = p.RawResult;
            RtlCopyMemory(R.Parameters, p.RawBuffer, kRawResultBytes);
            break;
        case kBandwidth:
            R.Value = s.Bandwidth;
            R.Parameters[0] = s.AutoBandwidth;
            break;
        case kAeMode:
            R.Value = p.AeMode;
            break;
        case kAeMethod:
            R.Value = p.AeMethod;
            // The AE method range is 0 to 3, step 1, default 0.
            FillWideRange(R, {3, 0, 1, 0, 2, 3});
            break;
        case kAwbMethod:
            R.Value = t.WhiteBalanceModeBytes[0];
            break;
        case kReserved6:
            break;
        case kSnapshot:
            // The exchange returns the flag and clears it in one step, so a snapshot is reported
            // once; a second get returns 0 until the writer sets the flag again.
            R.Value = InterlockedExchange(ControlsLong(&s, offsetof(ControlsState, SnapshotSaved)), 0);
            break;
        case kReserved9:
        case kReserved19:
        case kReserved20:
            R.Value = 0;
            break;
        case kOption10:
            R.Value = p.Option10;
            break;
        case kCaptureMode:
            R.Value = static_cast<LONG>(s.CaptureMode);
            break;
        case kPrivacy:
            R.Value = s.PrivacyFlag;
            // The privacy flag goes out twice, in Value and in the 32-bit slot at offset 32.
            SetCustomSlot32(R, kSlot32, s.PrivacyFlag);
            break;
        case kPowerLine:
            R.Value = GetPowerLine(Context);
            break;
        case kExposure:
            R.Value = s.Exposure;
            // The mode byte goes both into Parameters[0] and into the separate 64-bit slot at
            // offset 64.
            R.Parameters[0] = s.AutoExposure;
            SetCustomSlot64(R, kSlot64, s.AutoExposure);
            break;
        case kHFlip:
            R.Value = s.HFlip;
            break;
        case kVFlip:
            R.Value = s.VFlip;
            break;
        case kPowerLineDefault:
            R.Value = GetPowerLineDefault(Context);
            break;
        case kBandwidthRange:
            // Bandwidth runs from 5 to 11, step 1, default 9, capabilities 3, extra 1; Value
            // receives the minimum, 5.
            FillCompactRange(R, {kMinBandwidth, kMaxBandwidth, 1, 9, 3, 1});
            break;
        case kExposureRange:
            // The flags say 1 (auto) when the camera can expose automatically, otherwise 2.
            // FillWideRange leaves Value alone, so the minimum is put there afterwards.
            FillWideRange(R, {t.Exposure.Maximum, t.Exposure.Minimum, t.Exposure.Resolution,
                              t.Exposure.Default, t.ExposureAutoCapable != 0 ? 1 : 2, 1});
            R.Value = t.Exposure.Minimum;
            break;
        case kGain:
            R.Value = s.Gain;
            // The 2 in slot 32 marks gain as manual-only.
            SetCustomSlot32(R, kSlot32, 2);
            break;
        case kGainRange:
            // The gain range's extra slot repeats the camera's default.
            FillCompactRange(R, RangeOf(t.Gain, 2, t.Gain.Default));
            break;
        case kIsI420:
            R.Value = Context->Device.Capture.Compression == kFourCcI420 ? 1 : 0;
            break;
        case kFaceTrack:
            R.Value = p.FaceTracking;
            break;
        case kZoomScale:
            R.Value = s.ZoomScale;
            FillWideRange(R, kZoomRange);
            break;
        case kPanUpDown:
        case kPanLeftRight:
            R.Value = Id == kPanUpDown ? s.PanUpDown : s.PanLeftRight;
            FillWideRange(R, kPanRange);
            break;
        case kFaceParam:
            R.Value = p.FaceParameter;
            // The 64-bit face data fills offsets 32 to 39.
            SetCustomSlot64(R, kSlot32, p.FaceData);
            break;
        case kLowLight:
            R.Value = s.LowLight;
            break;
        case kBacklight:
            R.Value = s.BackLight;
            break;
        case kLowLightDefault:
            R.Value = s.LowLightDefault;
            break;
        case kBacklightPresent:
        case kBwModePresent:
        case kLedPresent:
            R.Value = 0;
            break;
        case kBlock:
            R.Value = p.RawResult;
            // The extension-unit reply goes to the 4096-byte data area, with the last raw result
            // as Value.
            RtlCopyMemory(R.Data, p.ExtensionBlock, kExtensionBlockBytes);
            break;
        case kSaveKey:
            GetSaveKey(R);
            break;
        case kIniFile:
            GetIniFile(s, R);
            break;
        case kFocus:
            R.Value = s.Focus;
            R.Parameters[0] = s.AutoFocus;
            break;
        case kFocusRange:
            // Capabilities are 3 when the camera reports auto focus and 2 otherwise.
            FillCompactRange(R, RangeOf(t.Focus, t.FocusAutoCapable != 0 ? 3 : 2, 1));
            break;
        case kBwMode:
            R.Value = s.BwMode;
            break;
        case kLedMode:
            R.Value = s.LedMode;
            break;
        case kColorEnable:
            R.Value = s.ColorEnable;
            break;
        case kWbRGain:
        case kWbRGain + 1:
        case kWbBGain:
            R.Value = GainSetting(Context, kWbRGain, Id).Current;
            SetCustomSlot32(R, kSlot32, 2);
            break;
        case kWbRGainRange:
        case kWbRGainRange + 1:
        case kWbBGainRange: {
            const WhiteBalanceGainSetting& gain = GainSetting(Context, kWbRGainRange, Id);
            // Gain ranges report capabilities 2 and extra 2 whatever the sensor says.
            FillCompactRange(R, {gain.Minimum, gain.Maximum, gain.Step, gain.Default, 2, 2});
            break;
        }
        default:
            return STATUS_NOT_SUPPORTED;
    }
    return STATUS_SUCCESS;
}

// Bandwidth 5 to 11 is an alternate-setting choice; anything else means the widest.
void SetBandwidth(CameraContext* Context, const CustomPropRecord& R) {
    ControlsState& s = Context->Controls;
    // For example, a request of 7 is kept as 7, while 3 or 12 become 11. The auto byte from
    // Parameters[0] is taken without a check.
    s.Bandwidth = R.Value >= kMinBandwidth && R.Value <= kMaxBandwidth ? R.Value : kMaxBandwidth;
    s.AutoBandwidth = R.Parameters[0];
    Persist(Context, u"AutoBandwidth", s.AutoBandwidth);
    Persist(Context, u"Bandwidth", s.Bandwidth);
}

void SetAeMode(CameraContext* Context, LONG Value) {
    PropertyState& p = Context->Controls.Properties;
    p.AeMode = static_cast<UCHAR>(Value);
    // Mode 3 maps to method 1, mode 4 to method 2, and every other mode to 0; both bytes are saved
    // under the CONTROL key.
    p.AeMethod = p.AeMode == 3 ? 1 : p.AeMode == 4 ? 2 : 0;
    PersistControl(Context, u"EnableAE", p.AeMode);
    PersistControl(Context, u"AEMethod", p.AeMethod);
}

// The pages' rotation control shares this id with the AE method.
void SetAeMethod(CameraContext* Context, LONG Value) {
    // The value is cut to one byte, kept as both the AE method and the rotation, and saved only as
    // "Rotation".
    const UCHAR method = static_cast<UCHAR>(Value);
    Context->Controls.Properties.AeMethod = method;
    Context->Controls.Rotation = method;
    PersistControl(Context, u"Rotation", method);
}

// A small value is a snapshot request; a larger one carries a rotation in bits 4 to 6.
void SetSnapshot(CameraContext* Context, LONG Value) {
    ControlsState& s = Context->Controls;
    // Values 0 to 15 become the snapshot request byte. For example, 53 is not a request: 53 / 16 =
    // 3, so rotation 3 is kept and saved under both keys.
    if (Value < 16) {
        Context->Device.SnapshotRequest = static_cast<UCHAR>(Value);
        return;
    }
    s.Rotation = (Value / 16) & 7;
    PersistControl(Context, u"Rotation", s.Rotation);
    Persist(Context, u"Rotation", s.Rotation);
}

NTSTATUS SetPowerLine(CameraContext* Context, LONG Value) {
    ControlsState& s = Context->Controls;
    // The cache and the applied value change before the send and are saved whatever the send's
    // result, so a failed send still shows the new value on the next get.
    s.PowerLineFrequency = Value;
    s.AppliedPowerLine = Value;
    const bool sent = SetProcessingUnitControl(Context, kPuPowerLineFrequency, Value, 1);
    Persist(Context, u"Powerline_Frequency", Value);
    // For 0 (anti-flicker off), the fallback banding follows the 0 so that the camera bands for
    // the local mains. The returned status reflects only the first send.
    if (Value == 0) {
        ResendFallbackBanding(Context);
    }
    return sent ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS SetExposureMode(CameraContext* Context, const CustomPropRecord& R) {
    ControlsState& s = Context->Controls;
    // Only kModeManual selects manual exposure; any other mode byte selects auto. The record's
    // Value is not read, and the cached exposure is saved as it stands.
    s.AutoExposure = R.Parameters[0];
    const bool sent =
        s.AutoExposure == kModeManual ? SelectManualExposure(Context) : SelectAutoExposure(Context);
    Persist(Context, u"AutoExposal", s.AutoExposure);
    Persist(Context, u"Exposal", s.Exposure);
    return sent ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

void SetGain(CameraContext* Context, LONG Value) {
    ControlsState& s = Context->Controls;
    const ControlRange& range = Context->Descriptors.Gain;
    // A value outside the camera's range falls back to the camera's default; for example, with a
    // range of 0 to 100, a request of 150 stores the default. The send's result is not checked.
    s.Gain = Value >= range.Minimum && Value <= range.Maximum ? Value : range.Default;
    SetProcessingUnitControl(Context, kPuGain, s.Gain);
    Persist(Context, u"Gain", s.Gain);
}

// A face parameter other than the neutral one ends face tracking and its zoom.
void SetFaceParameter(CameraContext* Context, const CustomPropRecord& R) {
    ControlsState& s = Context->Controls;
    PropertyState& p = s.Properties;
    if (R.Value != kFaceParameterNeutral) {
        p.FaceTracking = 0;
        s.ZoomScale = kZoomScaleNone;
    }
    // The old parameter is kept before the new one replaces it; the face data comes from the
    // 64-bit slot at offset 32.
    p.PreviousFaceParameter = p.FaceParameter;
    p.FaceParameter = R.Value;
    p.FaceData = CustomSlot64(R, kSlot32);
}

// Low light on (or automatic exposure) lets the camera lengthen the exposure; off pins the manual time.
NTSTATUS SetLowLight(CameraContext* Context, LONG Value) {
    ControlsState& s = Context->Controls;
    s.LowLight = static_cast<UCHAR>(Value);
    bool sent = false;
    // Low light on, or auto exposure, sends the priority byte as given and returns that send's
    // result.
    if (s.LowLight == 1 || s.AutoExposure == kModeAuto) {
        sent = SetCameraTerminalByte(Context, kCtAutoExposurePriority, s.LowLight);
    } else {
        // Otherwise: priority byte 1, then auto-exposure mode 1 (manual), recorded only if that
        // send succeeds, then the cached exposure time again. Only the exposure-time send decides
        // the status.
        SetCameraTerminalByte(Context, kCtAutoExposurePriority, 1);
        if (SetCameraTerminalByte(Context, kCtAutoExposureMode, 1)) {
            s.ExposureModeSent = 1;
            s.ManualExposureActive = 1;
        }
        sent = SetExposureTime(Context, s.Exposure);
    }
    Persist(Context, u"LowLight", s.LowLight);
    return sent ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

void SetBacklight(CameraContext* Context, LONG Value) {
    ControlsState& s = Context->Controls;
    // The value is cut to one byte before it is stored and sent, so 256 would become 0; the send's
    // result is not checked.
    s.BackLight = static_cast<UCHAR>(Value);
    SetProcessingUnitControl(Context, kPuBacklightCompensation, s.BackLight);
    Persist(Context, u"BackLight", s.BackLight);
}

void SetFocus(CameraContext* Context, const CustomPropRecord& R) {
    ControlsState& s = Context->Controls;
    const ControlRange& range = Context->Descriptors.Focus;
    s.AutoFocus = R.Parameters[0];
    UCHAR data[2] = {};
    // Manual mode first turns auto focus off with two zero bytes, then sends the clamped focus as
    // a little-endian 16-bit value. For example, 300 goes out as bytes 0x2C, 0x01.
    if (s.AutoFocus == kModeManual) {
        UvcSetControl(Context, kUvcSetCur, ControlSelectorValue(kCtFocusAuto), kCameraTerminalIndex, data,
                      sizeof(data));
        s.Focus = R.Value >= range.Minimum && R.Value <= range.Maximum ? R.Value : range.Default;
        data[0] = static_cast<UCHAR>(s.Focus);
        data[1] = static_cast<UCHAR>(s.Focus >> 8);
        UvcSetControl(Context, kUvcSetCur, ControlSelectorValue(kCtFocusAbsolute), kCameraTerminalIndex, data,
                      sizeof(data));
    } else {
        // Any other mode byte turns auto focus on and leaves the cached focus as it was; it is
        // still saved.
        data[0] = 1;
        UvcSetControl(Context, kUvcSetCur, ControlSelectorValue(kCtFocusAuto), kCameraTerminalIndex, data,
                      sizeof(data));
    }
    Persist(Context, u"Focus", s.Focus);
    Persist(Context, u"AutoFocus", s.AutoFocus);
}

// Black-and-white mode holds the saturation at the camera's minimum.
NTSTATUS SetBwMode(CameraContext* Context, LONG Value) {
    ControlsState& s = Context->Controls;
    s.BwMode = Value;
    // A nonzero mode sends the camera's minimum saturation; 0 restores the user's saturation. The
    // mode is saved even if the send fails.
    const LONG saturation = Value != 0 ? Context->Descriptors.Saturation.Minimum : s.Saturation;
    const bool sent = SetProcessingUnitControl(Context, kPuSaturation, saturation);
    Persist(Context, u"BWMode", Value);
    return sent ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

void SetColorEnable(CameraContext* Context, LONG Value) {
    ControlsState& s = Context->Controls;
    s.ColorEnable = Value;
    Persist(Context, u"Colorenable", Value);
    // The saved colour flag is written before the send; 0 sends saturation 0, and the send's
    // result is not returned.
    SetProcessingUnitControl(Context, kPuSaturation, Value != 0 ? s.Saturation : 0);
}

// A gain inside its range goes to the sensor; outside, the caller learns the nearest bound.
void SetWhiteBalanceGain(CameraContext* Context, ULONG Id, CustomPropRecord& R) {
    WhiteBalanceGainSetting& gain = Context->Descriptors.WhiteBalanceGains[Id - kWbRGain];
    // An out-of-range value is rewritten to the nearest bound and nothing is stored or sent. The
    // set still succeeds, so the bound is what the caller reads back; for example, with a range of
    // 256 to 1023 a request of 2000 comes back as 1023.
    if (R.Value < gain.Minimum || R.Value > gain.Maximum) {
        R.Value = R.Value < gain.Minimum ? gain.Minimum : gain.Maximum;
        return;
    }
    gain.Current = R.Value;
    WriteWhiteBalanceGain(Context, gain.Variable, static_cast<USHORT>(R.Value));
}

// Ids with only a get (version, the range ids, the present ids, save key, INI file) reach the
// default case and answer STATUS_NOT_SUPPORTED.
NTSTATUS SetCustom(CameraContext* Context, ULONG Id, CustomPropRecord& R) {
    ControlsState& s = Context->Controls;
    PropertyState& p = s.Properties;
    switch (Id) {
        case kRawRequest:
            // Raw and extension-unit requests return their own status.
            return RunRawRequest(Context, R);
        case kBandwidth:
            SetBandwidth(Context, R);
            break;
        case kAeMode:
            SetAeMode(Context, R.Value);
            break;
        case kAeMethod:
            SetAeMethod(Context, R.Value);
            break;
        case kAwbMethod:
        // These ids are accepted and ignored, and succeed.
        case kReserved6:
        case kReserved8:
        case kReserved9:
            break;
        case kSnapshot:
            SetSnapshot(Context, R.Value);
            break;
        case kOption10:
            p.Option10 = R.Value != 0 ? 1 : 0;
            break;
        case kCaptureMode:
            // Values above 4 (kLastCaptureMode) are rejected and the mode is left as it was.
            if (R.Value > 4) {
                return STATUS_INVALID_PARAMETER;
            }
            s.CaptureMode = static_cast<CaptureModeKind>(R.Value);
            break;
        case kLatch:
            // Only 1 is accepted, so the latch word can only be set, never cleared here.
            if (R.Value != 1) {
                return STATUS_INVALID_PARAMETER;
            }
            p.LatchWord = 1;
            break;
        case kPrivacy:
            // The privacy, flip, zoom and pan ids store and save the value without a range check;
            // these cases send nothing to the camera.
            s.PrivacyFlag = R.Value;
            Persist(Context, u"PrivacyFlag", R.Value);
            break;
        case kPowerLine:
            return SetPowerLine(Context, R.Value);
        case kExposure:
            return SetExposureMode(Context, R);
        case kHFlip:
            s.HFlip = R.Value;
            Persist(Context, u"HFlip", R.Value);
            break;
        case kVFlip:
            s.VFlip = R.Value;
            Persist(Context, u"VFlip", R.Value);
            break;
        case kGain:
            SetGain(Context, R.Value);
            break;
        case kFaceTrack:
            p.FaceTracking = R.Value;
            // Starting tracking resets the face parameter to neutral without updating
            // PreviousFaceParameter.
            if (R.Value == 1) {
                p.FaceParameter = kFaceParameterNeutral;
            }
            break;
        case kZoomScale:
            s.ZoomScale = R.Value;
            Persist(Context, u"ZoomScale", R.Value);
            break;
        case kPanUpDown:
            s.PanUpDown = R.Value;
            Persist(Context, u"PanUpDownSize", R.Value);
            break;
        case kPanLeftRight:
            s.PanLeftRight = R.Value;
            Persist(Context, u"PanLeftRightSize", R.Value);
            break;
        case kFaceParam:
            SetFaceParameter(Context, R);
            break;
        case kLowLight:
            return SetLowLight(Context, R.Value);
        case kBacklight:
            SetBacklight(Context, R.Value);
            break;
        case kBlock:
            return RunExtensionUnitRequest(Context, R);
        case kFocus:
            SetFocus(Context, R);
            break;
        case kBwMode:
            return SetBwMode(Context, R.Value);
        case kColorEnable:
            SetColorEnable(Context, R.Value);
            break;
        case kWbRGain:
        case kWbRGain + 1:
        case kWbBGain:
            SetWhiteBalanceGain(Context, Id, R);
            break;
        case kFlag52:
            p.Flag52 = static_cast<UCHAR>(R.Value);
            break;
        default:
            return STATUS_NOT_SUPPORTED;
    }
    return STATUS_SUCCESS;
}

}  // namespace

// Six 64-bit slots at offsets 32 to 79; Value is left to the caller.
void FillWideRange(CustomPropRecord& Record, const WideRange& Range) {
    SetCustomSlot64(Record, 32, Range.Maximum);
    SetCustomSlot64(Record, 40, Range.Minimum);
    SetCustomSlot64(Record, 48, Range.Step);
    SetCustomSlot64(Record, 56, Range.Default);
    SetCustomSlot64(Record, 64, Range.Flags);
    SetCustomSlot64(Record, 72, Range.Capabilities);
}

void FillCompactRange(CustomPropRecord& Record, const CompactRange& Range) {
    // The compact layout puts the minimum in Value and uses offsets 32 to 55.
    Record.Value = Range.Minimum;
    SetCustomSlot32(Record, 32, Range.Maximum);
    SetCustomSlot32(Record, 36, Range.Step);
    SetCustomSlot32(Record, 40, Range.Default);
    SetCustomSlot32(Record, 44, Range.Capabilities);
    SetCustomSlot64(Record, 48, Range.Extra);
}

NTSTATUS CustomProperty(PropertyRequest& Request) {
    const ULONG id = Request.Property->Id;
    // Ids beyond 52 are refused before the buffer is looked at.
    if (id >= kCustomPropertyCount) {
        return STATUS_NOT_SUPPORTED;
    }
    NTSTATUS status = STATUS_SUCCESS;
    // On failure ValueBuffer leaves its reason in status, which is returned unchanged.
    auto* record = ValueBuffer<CustomPropRecord>(Request, &status);
    if (record == nullptr) {
        return status;
    }
    CameraContext* context = Request.Context;
    // An LED set saves the cached mode, not the requested one, and still reports
    // STATUS_NOT_SUPPORTED; an LED get is refused by Present.
    if (id == kLedMode && Request.Set) {
        // The pages expect the mode kept even though no camera lets the driver switch its LED.
        PersistSetting(context, ProductKey::VideoProcAmp, WSTR(u"LEDMode"), context->Controls.LedMode);
        return STATUS_NOT_SUPPORTED;
    }
    if (!Present(context, id, Request.Set)) {
        return STATUS_NOT_SUPPORTED;
    }
    status = Request.Set ? SetCustom(context, id, *record) : GetCustom(context, id, *record);
    // Gets and sets both return the whole 4200-byte record, so a set's rewritten Value (for
    // example, a clamped white-balance gain) reaches the caller.
    if (NT_SUCCESS(status)) {
        Request.Returned = kCustomPropRecordSize;
    }
    return status;
}
