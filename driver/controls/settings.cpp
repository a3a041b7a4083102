/*
 * Loads, range-checks, applies and saves the camera settings and driver options that live in the
 * ControlsState of each CameraContext. Each table row pairs a registry value name with the offset
 * and width of its field, and LoadField and StoreField move values through those pairs so one loop
 * can serve every row. SetDefaultSettings gives every field its starting value, and the loaders
 * keep that value wherever a row is skipped. LoadSettings reads the CONTROL options, the locale
 * banding and the VIDEOPROCAMP settings and settles each one against the camera's descriptor
 * ranges. ApplyStoredControls sends the result to the processing unit and camera terminal, and the
 * Save and Persist calls write values back through the product-key helpers.
 */
#include "driver/controls/settings.h"

#include "driver/camera/format_tables.h"
#include "driver/controls/uvc_controls.h"
#include "driver/front/camera_context.h"
#include "driver/front/driver_entry.h"

// ControlsState holds fields that are accessed with interlocked operations, so the state must
// start on an 8-byte boundary inside the context.
static_assert(offsetof(CameraContext, Controls) % 8 == 0, "the interlocked fields need their alignment");
// AppBasePathOf hands out a PWSTR into this field, so its offset must be even for WCHAR access.
static_assert(offsetof(ControlsState, AppBasePath) % 2 == 0);

namespace {

// Expands to two initialisers, the field's offset and its byte width, which fill the Field and
// Bytes members of the table rows below.
#define FIELD(name) \
    static_cast<USHORT>(offsetof(ControlsState, name)), static_cast<UCHAR>(sizeof(ControlsState::name))

// Indexed by "PacketSizeMax". Entry 0 is never returned because NominalPacketSize sends index 0 to
// the default index 6, which is 944.
constexpr USHORT kNominalPacketSizes[] = {0, 192, 384, 512, 640, 800, 944, 640, 800, 992, 896, 1020};

// "Locale" values of the countries on 60-Hz mains.
constexpr const char16_t* kSixtyHertzLocales[] = {
    u"00000404", u"00000409", u"00001009", u"00003409", u"00000C0C", u"00000412",
    u"0000240A", u"0000140A", u"00001C0A", u"0000300A", u"0000100A", u"0000480A",
    u"0000080A", u"00004C0A", u"0000180A", u"0000440A", u"0000200A",
};

// Any width other than 1 is read as a whole LONG. The copy goes through RtlCopyMemory so that a
// field at an unaligned offset is never dereferenced as a LONG.
LONG LoadField(const ControlsState& State, USHORT Offset, UCHAR Bytes) {
    const UCHAR* field = reinterpret_cast<const UCHAR*>(&State) + Offset;
    if (Bytes == 1) {
        return *field;
    }
    LONG value = 0;
    RtlCopyMemory(&value, field, sizeof(value));
    return value;
}

// This mirrors LoadField: one byte is truncated from Value (300 stores 44), and any other width
// writes all four bytes of the LONG.
void StoreField(ControlsState& State, USHORT Offset, UCHAR Bytes, LONG Value) {
    UCHAR* field = reinterpret_cast<UCHAR*>(&State) + Offset;
    if (Bytes == 1) {
        *field = static_cast<UCHAR>(Value);
        return;
    }
    RtlCopyMemory(field, &Value, sizeof(Value));
}

PWSTR AppBasePathOf(ControlsState& State) {
    return reinterpret_cast<PWSTR>(reinterpret_cast<PUCHAR>(&State) + offsetof(ControlsState, AppBasePath));
}

//
// CONTROL options
//

struct ControlOption {
    const char16_t* Name;
    // Byte offset of the target field inside ControlsState.
    USHORT Field;
    UCHAR Bytes;
    // The value stored when the registry value is missing.
    LONG Default;
};

// Read whatever "ApplyRegistryValues" says.
constexpr ControlOption kTimingOptions[] = {
    {u"ZoomRestoreDelay", FIELD(ZoomRestoreDelay), 9},
    {u"FaceTrackCheckInterval", FIELD(FaceTrackCheckInterval), 1},
    {u"FaceEffectCheckInterval", FIELD(FaceEffectCheckInterval), 1},
    {u"FaceEffectRestoreDelay", FIELD(FaceEffectRestoreDelay), 6},
};

// Fails when there is no product name or no DWORD value of that name, and Value is left untouched
// in that case.
bool ReadOption(const char16_t* Name, PULONG Value) {
    PAGED_CODE();
    return ReadProductDword(ProductKey::Control, Name, Value);
}

void LoadAppBasePath(ControlsState& State) {
    PAGED_CODE();
    WCHAR path[kKeyPathChars];
    ULONG relativeTo = 0;
    // Writes straight into the state's buffer, which holds kAppBasePathChars characters plus a
    // terminator.
    PWSTR base = AppBasePathOf(State);
    // A folder cut short would put the snapshot somewhere else: a path too long counts as none.
    if (!ProductKeyPath(ProductKey::Control, path, sizeof(path), &relativeTo) ||
        !ReadRegistryString(relativeTo, path, WSTR(u"APPBasePath"), base, kAppBasePathChars + 1, nullptr)) {
        // ReadRegistryString returns false on truncation but leaves the cut prefix in the buffer,
        // so the buffer is emptied here. An empty string is how a missing key, product name or
        // value is recorded.
        base[0] = 0;
    }
}

void LoadControlOptions(ControlsState& State) {
    PAGED_CODE();
    ULONG gate = 0;
    const bool gateRead = ReadOption(u"ApplyRegistryValues", &gate);
    // The raw gate is kept, with 0 when it is missing. LoadWhiteBalanceSettings tests this field
    // later, without reading the gate again.
    State.ControlApplyValues = gateRead ? static_cast<LONG>(gate) : 0;
    // Only the next three options depend on the gate. PacketSizeMax, Flip, EnableFaceZoomPan and
    // the timing options are read whatever the gate holds.
    const bool counts = gateRead && gate == 1;
    ULONG value = 0;
    // The casts to UCHAR keep only the low byte, so an AWBMODE of 257 becomes 1.
    TraceSwitch = counts && ReadOption(u"DebugMessage", &value) ? static_cast<UCHAR>(value) : 0;
    State.AwbMode = counts && ReadOption(u"AWBMODE", &value) ? static_cast<UCHAR>(value) : 255;
    // A stored mode above kLastCaptureMode is rejected and leaves the mode Packed.
    State.CaptureMode = counts && ReadOption(u"IMAGETYPE", &value) && value <= ULONG(kLastCaptureMode)
                            ? CaptureModeKind(value)
                            : CaptureModeKind::Packed;
    State.PacketSizeMax =
        ReadOption(u"PacketSizeMax", &value) ? static_cast<UCHAR>(value) : kDefaultPacketSizeIndex;
    PipelineFlip = ReadOption(u"Flip", &value) ? static_cast<UCHAR>(value) : 0;
    // Only an explicit stored 0 turns face zoom and pan off. A missing value, or any other value,
    // leaves it on.
    State.EnableFaceZoomPan = ReadOption(u"EnableFaceZoomPan", &value) && value == 0 ? 0 : 1;
    // For example, a missing "ZoomRestoreDelay" stores the row's default of 9, and a stored 4
    // stores 4.
    for (const ControlOption& option : kTimingOptions) {
        StoreField(State, option.Field, option.Bytes,
                   ReadOption(option.Name, &value) ? static_cast<LONG>(value) : option.Default);
    }
    LoadAppBasePath(State);
}

// Returns -1 when no locale could be read, for instance when the value is missing or is not a
// string. Otherwise it returns 1 or 2 through BandingForLocale.
LONG ReadFallbackBanding() {
    PAGED_CODE();
    WCHAR locale[16];
    ULONG chars = 0;
    if (!ReadRegistryString(RTL_REGISTRY_USER, WSTR(u"Control Panel\\International"), WSTR(u"Locale"), locale,
                            sizeof(locale) / sizeof(locale[0]), &chars)) {
        // On a failed read, Chars still carries the value's full length, which tells an overlong
        // string apart from a missing one.
        return chars > 0 ? 1 : -1;  // a locale too long for the buffer is none of the 60-Hz ones
    }
    return BandingForLocale(locale, chars);
}

//
// VIDEOPROCAMP settings
//

enum class Rule : UCHAR {
    Range,       // inside the control's range, else its default
    RangeClamp,  // the nearest bound of the control's range; its default when missing
    Equals,      // A when the stored value is A, else B
    Any,         // any stored value; A when missing
    AnyOrField,  // any stored value; the value of field A when missing
    NotOrField,  // any stored value but A; the value of field B when missing or A
    Clamp,       // clamped to A to B; A when missing
    Bandwidth,   // 5 to 11; one less than the alternate settings recorded, when missing or outside
};

// A and B mean different things depending on Check. For AnyOrField and NotOrField they carry a
// field offset built with Offset, and for the other rules they carry plain values.
struct CameraSetting {
    const char16_t* Name;
    USHORT Field;
    UCHAR Bytes;
    Rule Check;
    LONG A;
    LONG B;
    // Member pointer to the descriptor range, used only by Range and RangeClamp.
    ControlRange DescriptorTables::*Range;
    UCHAR DescriptorTables::*Requires;  // the value is only read when this flag is set
};

// Turns an offsetof result into a LONG so that a field position can ride in A or B.
constexpr LONG Offset(size_t FieldOffset) {
    return static_cast<LONG>(FieldOffset);
}

// In the order they are read: a later setting may default to an earlier one.
constexpr CameraSetting kCameraSettings[] = {
    {u"Brightness", FIELD(Brightness), Rule::Range, 0, 0, &DescriptorTables::Brightness, nullptr},
    {u"Contrast", FIELD(Contrast), Rule::Range, 0, 0, &DescriptorTables::Contrast, nullptr},
    {u"Hue", FIELD(Hue), Rule::Range, 0, 0, &DescriptorTables::Hue, nullptr},
    {u"Saturation", FIELD(Saturation), Rule::Range, 0, 0, &DescriptorTables::Saturation, nullptr},
    {u"Sharpness", FIELD(Sharpness), Rule::Range, 0, 0, &DescriptorTables::Sharpness, nullptr},
    {u"Gamma", FIELD(Gamma), Rule::Range, 0, 0, &DescriptorTables::Gamma, nullptr},
    {u"AutoBandwidth", FIELD(AutoBandwidth), Rule::Equals, kModeManual, kModeAuto, nullptr, nullptr},
    {u"AutoExposal", FIELD(AutoExposure), Rule::Equals, kModeManual, kModeAuto, nullptr, nullptr},
    {u"AutoWhiteBalance", FIELD(AutoWhiteBalance), Rule::Equals, kModeManual, kModeAuto, nullptr, nullptr},
    {u"HFlip", FIELD(HFlip), Rule::Equals, 1, 0, nullptr, nullptr},
    {u"VFlip", FIELD(VFlip), Rule::Equals, 1, 0, nullptr, nullptr},
    {u"Powerline_Frequency", FIELD(PowerLineFrequency), Rule::Range, 0, 0,
     &DescriptorTables::PowerLineFrequency, nullptr},
    {u"FlickerDetectValue", FIELD(FlickerDetectValue), Rule::AnyOrField,
     Offset(offsetof(ControlsState, PowerLineFrequency)), 0, nullptr, nullptr},
    {u"FlickerSetValue", FIELD(FlickerSetValue), Rule::AnyOrField,
     Offset(offsetof(ControlsState, PowerLineFrequency)), 0, nullptr, nullptr},
    {u"Bandwidth", FIELD(Bandwidth), Rule::Bandwidth, 5, 11, nullptr, nullptr},
    {u"Gain", FIELD(Gain), Rule::Range, 0, 0, &DescriptorTables::Gain, nullptr},
    {u"Whitebalance", FIELD(WhiteBalance), Rule::Range, 0, 0, &DescriptorTables::WhiteBalance, nullptr},
    {u"BackLight", FIELD(BackLight), Rule::Range, 0, 0, &DescriptorTables::BacklightCompensation, nullptr},
    // The camera's own priority was put into the field before the list is read.
    {u"LowLight", FIELD(LowLight), Rule::NotOrField, 255, Offset(offsetof(ControlsState, LowLight)), nullptr,
     nullptr},
    {u"AutoFocus", FIELD(AutoFocus), Rule::Equals, kModeManual, kModeAuto, nullptr, nullptr},
    {u"Focus", FIELD(Focus), Rule::RangeClamp, 0, 0, &DescriptorTables::Focus, nullptr},
    {u"BWMode", FIELD(BwMode), Rule::Equals, 1, 0, nullptr, &DescriptorTables::SaturationPresent},
    {u"Rotation", FIELD(Rotation), Rule::Clamp, 0, 3, nullptr, nullptr},
    {u"PrivacyFlag", FIELD(PrivacyFlag), Rule::Any, 0, 0, nullptr, nullptr},
    {u"Colorenable", FIELD(ColorEnable), Rule::Any, 1, 0, nullptr, nullptr},
    {u"ZoomScale", FIELD(ZoomScale), Rule::Any, 10, 0, nullptr, nullptr},
    {u"PanUpDownSize", FIELD(PanUpDown), Rule::Any, 0, 0, nullptr, nullptr},
    {u"PanLeftRightSize", FIELD(PanLeftRight), Rule::Any, 0, 0, nullptr, nullptr},
    {u"Exposal", FIELD(Exposure), Rule::Range, 0, 0, &DescriptorTables::Exposure,
     &DescriptorTables::ExposureRangePresent},
    {u"LowLight", FIELD(LowLight), Rule::NotOrField, 255, Offset(offsetof(ControlsState, LowLightDefault)),
     nullptr, &DescriptorTables::ExposureRangePresent},
};

// For example, Clamped(5, 0, 3) gives 3 and Clamped(-2, 0, 3) gives 0.
LONG Clamped(LONG Value, LONG Low, LONG High) {
    return Value < Low ? Low : Value > High ? High : Value;
}

LONG FieldAt(const ControlsState& State, LONG FieldOffset) {
    const USHORT offset = static_cast<USHORT>(FieldOffset);
    // The only fields named as defaults are the power line (4 bytes) and the low-light bytes.
    const UCHAR bytes = offset == offsetof(ControlsState, PowerLineFrequency) ? 4 : 1;
    return LoadField(State, offset, bytes);
}

// The value a setting takes; Stored says whether a usable stored value was read into Value.
LONG SettledValue(const CameraSetting& Setting, const ControlsState& State, const DescriptorTables& Tables,
                  bool Stored, LONG Value) {
    // Stored is false when the gate is off or the value is missing, so every case then gives its
    // fallback.
    switch (Setting.Check) {
        case Rule::Range: {
            const ControlRange& range = Tables.*Setting.Range;
            // For a range of 0 to 255 with default 128, a stored 300 gives 128 and a stored 40
            // gives 40.
            return Stored && Value >= range.Minimum && Value <= range.Maximum ? Value : range.Default;
        }
        case Rule::RangeClamp: {
            const ControlRange& range = Tables.*Setting.Range;
            // Unlike Range, an out-of-range value is pulled to the nearest bound: with the same
            // range, a stored 300 gives 255.
            return Stored ? Clamped(Value, range.Minimum, range.Maximum) : range.Default;
        }
        case Rule::Equals:
            // For example, AutoExposal stored as kModeManual stays manual, and any other stored
            // value, or none, gives kModeAuto.
            return Stored && Value == Setting.A ? Setting.A : Setting.B;
        case Rule::Any:
            return Stored ? Value : Setting.A;
        case Rule::AnyOrField:
            // The field named in A, the power line frequency, has already been settled by an
            // earlier row, which is why the table's order matters.
            return Stored ? Value : FieldAt(State, Setting.A);
        case Rule::NotOrField:
            // LowLight is matched against 255. A stored 255 counts the same as a missing value.
            return Stored && Value != Setting.A ? Value : FieldAt(State, Setting.B);
        case Rule::Clamp:
            return Stored ? Clamped(Value, Setting.A, Setting.B) : Setting.A;
        case Rule::Bandwidth: {
            const LONG recorded = static_cast<LONG>(Tables.AltSettings.Count);
            // For example, a stored 3 with 8 recorded alternate settings gives 7, and with none
            // recorded it gives 0.
            return Stored && Value >= Setting.A && Value <= Setting.B ? Value
                   : recorded > 0                                     ? recorded - 1
                                                                      : 0;
        }
    }
    // This line is reached only for a Check value outside the enumerators, and it leaves the read
    // value as it is.
    return Value;
}

// The camera's auto-exposure priority is the low-light value until the registry says otherwise.
void ReadCameraLowLight(CameraContext* Context) {
    PAGED_CODE();
    // This must run before the settings loop, because the first LowLight row falls back to
    // LowLight itself and the second row falls back to LowLightDefault.
    ControlsState& state = Context->Controls;
    UCHAR priority = 0;
    if (UvcGetControl(Context, kUvcGetCur, ControlSelectorValue(kCtAutoExposurePriority),
                      kCameraTerminalIndex, &priority, sizeof(priority))) {
        state.LowLight = priority;
        // The camera's byte is kept as it is in LowLight, while the default is reduced to 0 or 1.
        state.LowLightDefault = priority != 0 ? 1 : 0;
    } else {
        // When the camera does not answer, LowLightDefault holds the 1 from SetDefaultSettings or
        // the result of an earlier successful read.
        state.LowLight = state.LowLightDefault;
    }
}

void LoadCameraSettings(CameraContext* Context) {
    PAGED_CODE();
    ControlsState& state = Context->Controls;
    const DescriptorTables& tables = Context->Descriptors;
    WCHAR path[kKeyPathChars];
    ULONG relativeTo = 0;
    const bool keyKnown = ProductKeyPath(ProductKey::VideoProcAmp, path, sizeof(path), &relativeTo);
    ULONG gate = 0;
    const bool gateRead =
        keyKnown && ReadRegistryDword(relativeTo, path, WSTR(u"ApplyRegistryValues"), &gate);
    // The raw gate is kept, with 0 when it is missing. WriteBackAllowed later accepts 1 or -1, but
    // stored values count here only for 1.
    state.ApplyRegistryValues = gateRead ? static_cast<LONG>(gate) : 0;
    const bool use = gateRead && gate == 1;
    ReadCameraLowLight(Context);
    for (const CameraSetting& setting : kCameraSettings) {
        // A row whose descriptor flag is clear is skipped entirely, so its field keeps whatever it
        // held before this call.
        if (setting.Requires != nullptr && tables.*setting.Requires == 0) {
            continue;
        }
        ULONG value = 0;
        // The ULONG is reinterpreted as a LONG, so 0xFFFFFFFF arrives as -1 and is then judged by
        // the row's rule.
        const bool stored = use && ReadRegistryDword(relativeTo, path, WSTR(setting.Name), &value);
        StoreField(state, setting.Field, setting.Bytes,
                   SettledValue(setting, state, tables, stored, static_cast<LONG>(value)));
    }
    // This replaces the kPowerLineNotApplied marker from SetDefaultSettings, so SaveControlValues
    // writes the settled frequency back.
    state.AppliedPowerLine = state.PowerLineFrequency;
}

//
// Applying the settings
//

bool SendProcAmp(CameraContext* Context, UCHAR Selector, LONG Value) {
    return SetProcessingUnitControl(Context, Selector, Value);
}

bool SendWhiteBalanceAuto(CameraContext* Context, UCHAR On) {
    // The automatic white-balance control is sent with a one-byte payload.
    return SetProcessingUnitControl(Context, kPuWhiteBalanceTemperatureAuto, On, 1);
}

// Manual white balance sends the temperature only: a camera still in automatic white balance refuses
// it, and the automatic control is the user's to switch off (through the proc-amp set).
void ApplyWhiteBalance(CameraContext* Context) {
    PAGED_CODE();
    const ControlsState& state = Context->Controls;
    if (state.AutoWhiteBalance == kModeAuto) {
        SendWhiteBalanceAuto(Context, 1);
        return;
    }
    SendProcAmp(Context, kPuWhiteBalanceTemperature, state.WhiteBalance);
}

// Black-and-white mode keeps the saturation at its minimum; otherwise colour enable decides.
void ApplyColourMode(CameraContext* Context) {
    PAGED_CODE();
    const ControlsState& state = Context->Controls;
    if (state.BwMode == 1) {
        // This uses the descriptor's minimum rather than 0, because the camera's saturation range
        // need not include 0.
        SendProcAmp(Context, kPuSaturation, Context->Descriptors.Saturation.Minimum);
        return;
    }
    // With colour disabled, saturation is sent as 0 and the stored Saturation field is left
    // unchanged.
    SendProcAmp(Context, kPuSaturation, state.ColorEnable != 0 ? state.Saturation : 0);
}

void ApplyExposure(CameraContext* Context) {
    PAGED_CODE();
    ControlsState& state = Context->Controls;
    if (state.AutoExposure == kModeAuto) {
        // ExposureModeSent keeps a copy of the mode byte that was sent, and ManualExposureActive
        // records whether manual exposure is in force.
        SetCameraTerminalByte(Context, kCtAutoExposureMode, 8);
        state.ExposureModeSent = 8;
        state.ManualExposureActive = 0;
        SetCameraTerminalByte(Context, kCtAutoExposurePriority, state.LowLight);
        return;
    }
    // The priority is sent before the mode and the exposure time.
    SetCameraTerminalByte(Context, kCtAutoExposurePriority, 1);
    SetCameraTerminalByte(Context, kCtAutoExposureMode, 1);
    state.ExposureModeSent = 1;
    state.ManualExposureActive = 1;
    // ApplyStoredControls sends the LowLight priority again after this call, which replaces the 1
    // written above.
    SetExposureTime(Context, state.Exposure);
}

//
// Writing back
//

struct SavedValue {
    const char16_t* Name;
    USHORT Field;
    UCHAR Bytes;
    bool SkipNotApplied;  // not written while the field holds kPowerLineNotApplied
};

// These rows are written in this order. Registry value names compare without regard to case, so
// the AppliedPowerLine row writes to the same value as the PowerLineFrequency row above it, and it
// replaces that value unless it is skipped.
constexpr SavedValue kSavedValues[] = {
    {u"Brightness", FIELD(Brightness), false},
    {u"Contrast", FIELD(Contrast), false},
    {u"Hue", FIELD(Hue), false},
    {u"Saturation", FIELD(Saturation), false},
    {u"Sharpness", FIELD(Sharpness), false},
    {u"Gamma", FIELD(Gamma), false},
    {u"Gain", FIELD(Gain), false},
    {u"Whitebalance", FIELD(WhiteBalance), false},
    {u"BackLight", FIELD(BackLight), false},
    {u"PowerLine_Frequency", FIELD(PowerLineFrequency), false},
    {u"Exposal", FIELD(Exposure), false},
    {u"HFlip", FIELD(HFlip), false},
    {u"VFlip", FIELD(VFlip), false},
    {u"Powerline_Frequency", FIELD(AppliedPowerLine), true},
    {u"AutoBandwidth", FIELD(AutoBandwidth), false},
    {u"AutoExposal", FIELD(AutoExposure), false},
    {u"AutoWhiteBalance", FIELD(AutoWhiteBalance), false},
    {u"Bandwidth", FIELD(Bandwidth), false},
    {u"Gain", FIELD(Gain), false},
    {u"AutoGain", FIELD(AutoGain), false},
    {u"LowLight", FIELD(LowLight), false},
    {u"Focus", FIELD(Focus), false},
    {u"AutoFocus", FIELD(AutoFocus), false},
    {u"BWMode", FIELD(BwMode), false},
    {u"LEDMode", FIELD(LedMode), false},
    {u"Rotation", FIELD(Rotation), false},
    {u"PrivacyFlag", FIELD(PrivacyFlag), false},
    {u"Colorenable", FIELD(ColorEnable), false},
};

#undef FIELD

// Values go back only while the user's settings are in use: "ApplyRegistryValues" 1, or -1.
bool WriteBackAllowed(const ControlsState& State) {
    return State.ApplyRegistryValues == 1 || State.ApplyRegistryValues == -1;
}

// Compares a counted string with a zero-terminated one, ignoring case, and matches only when both
// end together. "ABC" with Chars 3 matches u"abc", but with Chars 2 it does not, because Other[2]
// is not 0.
bool SameText(PCWSTR Text, ULONG Chars, const char16_t* Other) {
    ULONG i = 0;
    for (; i < Chars && Other[i] != 0; ++i) {
        if (RtlUpcaseUnicodeChar(Text[i]) != RtlUpcaseUnicodeChar(Other[i])) {
            return false;
        }
    }
    return i == Chars && Other[i] == 0;
}

}  // namespace

// For example, index 3 gives 512, while 0 or 12 fall to index 6 and give 944.
USHORT NominalPacketSize(ULONG Index) {
    const ULONG count = sizeof(kNominalPacketSizes) / sizeof(kNominalPacketSizes[0]);
    return kNominalPacketSizes[Index >= 1 && Index < count ? Index : kDefaultPacketSizeIndex];
}

// A linear search with SameText. Chars excludes the terminator, so an empty locale matches nothing
// and gives 1.
LONG BandingForLocale(PCWSTR Locale, ULONG Chars) {
    for (const char16_t* sixtyHertz : kSixtyHertzLocales) {
        if (SameText(Locale, Chars, sixtyHertz)) {
            return 2;
        }
    }
    return 1;
}

void SetDefaultSettings(CameraContext* Context) {
    ControlsState& state = Context->Controls;
    // The state is zeroed first, so every field not set below starts at 0. The two driver-wide
    // globals at the end are reset together with it.
    RtlZeroMemory(&state, sizeof(state));
    state.CaptureMode = CaptureModeKind::Packed;
    state.ZoomRestoreDelay = 9;
    state.FaceTrackCheckInterval = 1;
    state.FaceEffectCheckInterval = 1;
    state.FaceEffectRestoreDelay = 6;
    state.FrameRate = 20;
    state.FallbackBanding = -1;
    state.AwbMode = 255;
    state.PacketSizeMax = kDefaultPacketSizeIndex;
    state.EnableFaceZoomPan = 1;
    // This marker keeps SaveControlValues from writing AppliedPowerLine until LoadCameraSettings
    // has settled a frequency.
    state.AppliedPowerLine = kPowerLineNotApplied;
    state.Bandwidth = 11;
    state.ColorEnable = 1;
    state.ZoomScale = 10;
    state.AutoBandwidth = kModeAuto;
    state.AutoExposure = kModeAuto;
    state.AutoWhiteBalance = kModeAuto;
    state.AutoFocus = kModeAuto;
    state.LowLight = 1;
    state.LowLightDefault = 1;
    TraceSwitch = 0;
    PipelineFlip = 0;
}

NTSTATUS LoadProductSettings(CameraContext* Context) {
    PAGED_CODE();
    WCHAR path[kParamKeyPathChars];
    ParamKeyPath(path);

    // Both names are cut to their buffers, as the product name always was.
    WCHAR text[64];
    // Both buffers are zeroed first because the copy loop below writes no terminator. The last
    // byte, which the loop never reaches, stays 0.
    RtlZeroMemory(ProductName, sizeof(ProductName));
    RtlZeroMemory(Context->Controls.IniFileName, sizeof(Context->Controls.IniFileName));
    struct NameCopy {
        const char16_t* Value;
        char* Out;
        ULONG OutBytes;
    };
    const NameCopy names[] = {
        {u"ProductName", ProductName, sizeof(ProductName)},
        {u"ZazaIniFile", Context->Controls.IniFileName, sizeof(Context->Controls.IniFileName)}};
    for (const NameCopy& name : names) {
        ULONG chars = 0;
        // The result is ignored. A missing value leaves text empty and chars at 0, so that name
        // stays empty.
        ReadRegistryString(RTL_REGISTRY_ABSOLUTE, path, WSTR(name.Value), text,
                           sizeof(text) / sizeof(text[0]), &chars);
        // On truncation, chars gives the full length while text ends at index 63, so the check for
        // a zero character keeps the loop inside text.
        for (ULONG i = 0; i < chars && i + 1 < name.OutBytes && text[i] != 0; ++i) {
            // Characters above 0xFF do not fit in a char and are replaced by '?'.
            name.Out[i] = text[i] <= 0xFF ? static_cast<char>(text[i]) : '?';
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS LoadSettings(CameraContext* Context) {
    PAGED_CODE();
    // This fills ControlApplyValues, which LoadWhiteBalanceSettings tests afterwards.
    LoadControlOptions(Context->Controls);
    Context->Controls.FallbackBanding = ReadFallbackBanding();
    LoadCameraSettings(Context);
    return STATUS_SUCCESS;
}

NTSTATUS MarkFramesUnverified(CameraContext* Context) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Context);
    // The result of the write is ignored, and the call always reports success.
    WriteProductDword(ProductKey::GoodFrame, u"Flag", 0);
    return STATUS_SUCCESS;
}

NTSTATUS LoadWhiteBalanceSettings(CameraContext* Context) {
    PAGED_CODE();
    ControlsState& state = Context->Controls;
    ULONG value = 0;
    const bool counts = state.ControlApplyValues == 1;
    // This falls back to 1, while LoadControlOptions falls back to 255. If it runs before
    // LoadSettings, ControlApplyValues is still the 0 from SetDefaultSettings, so the result is 1.
    state.AwbMode = counts && ReadOption(u"AWBMODE", &value) ? static_cast<UCHAR>(value) : 1;
    return STATUS_SUCCESS;
}

NTSTATUS LoadFrameRateSetting(CameraContext* Context) {
    PAGED_CODE();
    ULONG rate = 20;  // when the value is missing
    HANDLE key = nullptr;
    if (Context->LowerDeviceObject != nullptr &&
        NT_SUCCESS(
            IoOpenDeviceRegistryKey(Context->LowerDeviceObject, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key))) {
        // With RTL_REGISTRY_HANDLE the Path argument carries the open key handle. On a failed
        // read, rate keeps 20, because ReadRegistryDword writes only on success.
        ReadRegistryDword(RTL_REGISTRY_HANDLE, reinterpret_cast<PCWSTR>(key), WSTR(u"FrameRate"), &rate);
        ZwClose(key);
    }
    // For example, 120 is capped to 60, and a stored 0 stays 0.
    Context->Controls.FrameRate = rate > 60 ? 60 : rate;
    return STATUS_SUCCESS;
}

void ApplyStoredControls(CameraContext* Context) {
    PAGED_CODE();
    const ControlsState& state = Context->Controls;
    DescriptorTables& tables = Context->Descriptors;
    const struct {
        UCHAR Selector;
        LONG Value;
    } procAmp[] = {
        {kPuBrightness, state.Brightness}, {kPuContrast, state.Contrast},   {kPuHue, state.Hue},
        {kPuSaturation, state.Saturation}, {kPuSharpness, state.Sharpness}, {kPuGamma, state.Gamma}};
    // Each call's result is ignored, so one control that the camera refuses does not stop the
    // others.
    for (const auto& control : procAmp) {
        SendProcAmp(Context, control.Selector, control.Value);
    }
    ApplyWhiteBalance(Context);
    SendProcAmp(Context, kPuBacklightCompensation, state.BackLight);
    // A successful write of the priority is what marks the low-light control as present in the
    // descriptor tables.
    if (SetCameraTerminalByte(Context, kCtAutoExposurePriority, state.LowLight)) {
        tables.LowLightPresent = 1;
    }
    ApplyColourMode(Context);
    if (tables.ExposureRangePresent != 0) {
        ApplyExposure(Context);
        // ApplyExposure in manual mode sends a priority of 1, so LowLight is sent once more here
        // to replace it.
        SetCameraTerminalByte(Context, kCtAutoExposurePriority, state.LowLight);
    }
}

void SaveCaptureOptions(CameraContext* Context, ULONG PacketSizeIndex) {
    PAGED_CODE();
    const ControlsState& state = Context->Controls;
    // Setting the gate to 1 makes the AWBMODE, IMAGETYPE and DebugMessage options count on the
    // next LoadControlOptions.
    WriteProductDword(ProductKey::Control, u"ApplyRegistryValues", 1);
    WriteProductDword(ProductKey::Control, u"AWBMODE", state.AwbMode);
    WriteProductDword(ProductKey::Control, u"PacketSizeMax", PacketSizeIndex);
}

void SaveControlValues(CameraContext* Context) {
    PAGED_CODE();
    const ControlsState& state = Context->Controls;
    WCHAR path[kKeyPathChars];
    ULONG relativeTo = 0;
    // Nothing is written when the gate is neither 1 nor -1, or when no product key path can be
    // built.
    if (!WriteBackAllowed(state) ||
        !ProductKeyPath(ProductKey::VideoProcAmp, path, sizeof(path), &relativeTo)) {
        return;
    }
    // A gate of -1 is turned into 1 here, so the values written below are honoured on the next
    // load.
    WriteRegistryDword(relativeTo, path, WSTR(u"ApplyRegistryValues"), 1);
    for (const SavedValue& saved : kSavedValues) {
        // Each row gives its own width, so the one-byte fields and the LONG fields are both
        // widened to a LONG before they are written.
        const LONG value = LoadField(state, saved.Field, saved.Bytes);
        if (saved.SkipNotApplied && value == kPowerLineNotApplied) {
            continue;
        }
        WriteRegistryDword(relativeTo, path, WSTR(saved.Name), static_cast<ULONG>(value));
    }
}

void PersistProcAmpValue(CameraContext* Context, PCWSTR Name, LONG Value) {
    PAGED_CODE();
    if (WriteBackAllowed(Context->Controls)) {
        // The write is silently skipped when the gate does not allow it.
        WriteProductDword(ProductKey::VideoProcAmp, Name, static_cast<ULONG>(Value));
    }
}

void PersistSetting(CameraContext* Context, ProductKey Key, PCWSTR Name, LONG Value) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Context);
    // Unlike PersistProcAmpValue, this writes no matter what the gate holds.
    WriteProductDword(Key, Name, static_cast<ULONG>(Value));
}
