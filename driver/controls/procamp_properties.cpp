// The video proc-amp set: gets answer from the cached values without asking the camera; sets clamp to
// the control's range, send the control and keep the value.
#include <ksmedia.h>

#include "driver/controls/property_request.h"
#include "driver/controls/settings.h"
#include "driver/controls/uvc_controls.h"
#include "driver/front/camera_context.h"

namespace {

// One row per proc-amp property: its KS id, the processing-unit selector sent to the camera,
// member pointers to its range in the descriptor tables and its cached value in the controls
// state, and the name it is persisted under.
struct ProcAmpEntry {
    ULONG Id;
    UCHAR Selector;
    ControlRange DescriptorTables::*Range;
    LONG ControlsState::*Cached;
    const char16_t* Name;  // under VIDEOPROCAMP
};

// FindProperty scans this table, so an id not listed is answered with STATUS_NOT_SUPPORTED before
// any buffer is checked.
constexpr ProcAmpEntry kProcAmpProperties[] = {
    {KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, kPuBrightness, &DescriptorTables::Brightness,
     &ControlsState::Brightness, u"Brightness"},
    {KSPROPERTY_VIDEOPROCAMP_CONTRAST, kPuContrast, &DescriptorTables::Contrast, &ControlsState::Contrast,
     u"Contrast"},
    {KSPROPERTY_VIDEOPROCAMP_HUE, kPuHue, &DescriptorTables::Hue, &ControlsState::Hue, u"Hue"},
    {KSPROPERTY_VIDEOPROCAMP_SATURATION, kPuSaturation, &DescriptorTables::Saturation,
     &ControlsState::Saturation, u"Saturation"},
    {KSPROPERTY_VIDEOPROCAMP_SHARPNESS, kPuSharpness, &DescriptorTables::Sharpness, &ControlsState::Sharpness,
     u"Sharpness"},
    {KSPROPERTY_VIDEOPROCAMP_GAMMA, kPuGamma, &DescriptorTables::Gamma, &ControlsState::Gamma, u"Gamma"},
    {KSPROPERTY_VIDEOPROCAMP_WHITEBALANCE, kPuWhiteBalanceTemperature, &DescriptorTables::WhiteBalance,
     &ControlsState::WhiteBalance, u"Whitebalance"},
    {KSPROPERTY_VIDEOPROCAMP_BACKLIGHT_COMPENSATION, kPuBacklightCompensation,
     &DescriptorTables::BacklightCompensation, &ControlsState::BackLight, u"BackLight"},
    {KSPROPERTY_VIDEOPROCAMP_GAIN, kPuGain, &DescriptorTables::Gain, &ControlsState::Gain, u"Gain"},
    {KSPROPERTY_VIDEOPROCAMP_POWERLINE_FREQUENCY, kPuPowerLineFrequency,
     &DescriptorTables::PowerLineFrequency, &ControlsState::PowerLineFrequency, u"PowerLine_Frequency"},
};

const ProcAmpEntry* FindProperty(ULONG Id) {
    for (const ProcAmpEntry& property : kProcAmpProperties) {
        if (property.Id == Id) {
            return &property;
        }
    }
    return nullptr;
}

// A value outside the range is replaced by the limit it crossed: with a range of 0 to 255, 300
// gives 255 and -5 gives 0.
LONG ClampToRange(LONG Value, const ControlRange& Range) {
    if (Value < Range.Minimum || Value > Range.Maximum) {
        return Value > Range.Maximum ? Range.Maximum : Range.Minimum;
    }
    return Value;
}

void Persist(CameraContext* Context, const char16_t* Name, LONG Value) {
    PersistProcAmpValue(Context, WSTR(Name), Value);
}

// Auto hands the temperature to the camera and keeps the requested value only when it is a possible
// temperature at all; manual switches the automatic control off once and sends the clamped value.
void SetWhiteBalance(CameraContext* Context, LONG Requested, LONG Clamped, ULONG Flags) {
    ControlsState& state = Context->Controls;
    // Read before AutoWhiteBalance is overwritten, so the auto-off request goes out only on a
    // change from auto to manual.
    const bool wasAuto = state.AutoWhiteBalance == kModeAuto;
    // The low byte of the KS flags becomes the stored mode; GetControl later compares it with
    // kModeAuto to report the flags.
    state.AutoWhiteBalance = static_cast<UCHAR>(Flags);
    if (Flags == KSPROPERTY_VIDEOPROCAMP_FLAGS_AUTO) {
        SetProcessingUnitControl(Context, kPuWhiteBalanceTemperatureAuto, 1, 1);
        // In auto mode the unclamped request is cached, and nothing is sent for the temperature.
        // With a minimum of 2800, a request of 0 leaves the cache alone, while 9000 is cached even
        // above the maximum.
        if (Requested >= Context->Descriptors.WhiteBalance.Minimum) {
            state.WhiteBalance = Requested;
            Persist(Context, u"Whitebalance", Requested);
        }
    } else {
        if (wasAuto) {
            SetProcessingUnitControl(Context, kPuWhiteBalanceTemperatureAuto, 0, 1);
        }
        SetProcessingUnitControl(Context, kPuWhiteBalanceTemperature, Clamped);
        state.WhiteBalance = Clamped;
        Persist(Context, u"Whitebalance", Clamped);
    }
    // The mode is persisted on every set, whichever branch ran.
    Persist(Context, u"AutoWhiteBalance", state.AutoWhiteBalance);
}

// Anti-flicker off (0) is the camera's business to keep; the driver's flicker detector restarts from
// the new target either way.
void SetPowerLine(CameraContext* Context, LONG Value) {
    ControlsState& state = Context->Controls;
    // Only a nonzero value reaches the camera, but 0 is still cached and persisted with the
    // flicker values.
    if (Value != 0) {
        SetProcessingUnitControl(Context, kPuPowerLineFrequency, Value);
    }
    state.PowerLineFrequency = Value;
    state.FlickerSetValue = Value;
    state.FlickerDetectValue = Value;
    Persist(Context, u"PowerLine_Frequency", Value);
    Persist(Context, u"FlickerSetValue", Value);
    Persist(Context, u"FlickerDetectValue", Value);
}

void SetControl(CameraContext* Context, const ProcAmpEntry& Property,
                const KSPROPERTY_VIDEOPROCAMP_S& Value) {
    ControlsState& state = Context->Controls;
    // The clamp uses the control's range for every property. White balance gets both the raw and
    // the clamped value, because auto mode works with the raw one.
    const LONG clamped = ClampToRange(Value.Value, Context->Descriptors.*Property.Range);
    switch (Property.Id) {
        case KSPROPERTY_VIDEOPROCAMP_WHITEBALANCE:
            SetWhiteBalance(Context, Value.Value, clamped, Value.Flags & 0xFF);
            return;
        case KSPROPERTY_VIDEOPROCAMP_POWERLINE_FREQUENCY:
            SetPowerLine(Context, clamped);
            return;
        case KSPROPERTY_VIDEOPROCAMP_SATURATION:
            // Black-and-white mode holds the camera's saturation at its minimum.
            if (state.BwMode == 0) {
                // In black-and-white mode the clamped saturation is still cached and persisted
                // below; it is just not sent.
                SetProcessingUnitControl(Context, Property.Selector, clamped);
            }
            break;
        default:
            SetProcessingUnitControl(Context, Property.Selector, clamped);
            break;
    }
    // White balance and power line return early because their helpers cache and persist for
    // themselves. Every other property is cached and persisted here, whatever the camera replied
    // to the send.
    state.*Property.Cached = clamped;
    Persist(Context, Property.Name, clamped);
}

// A get never reaches the camera: it reports the cached value, and manual flags unless a case
// below changes them.
void GetControl(const CameraContext* Context, const ProcAmpEntry& Property,
                KSPROPERTY_VIDEOPROCAMP_S* Value) {
    const ControlsState& state = Context->Controls;
    Value->Value = state.*Property.Cached;
    Value->Flags = KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL;
    Value->Capabilities = KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL;
    if (Property.Id == KSPROPERTY_VIDEOPROCAMP_WHITEBALANCE) {
        Value->Flags = state.AutoWhiteBalance == kModeAuto ? KSPROPERTY_VIDEOPROCAMP_FLAGS_AUTO
                                                           : KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL;
        // 3 is the auto and manual flags together and 2 is manual alone, so auto white balance is
        // offered only when the descriptors mark it capable.
        Value->Capabilities = Context->Descriptors.AutoWhiteBalanceCapable != 0 ? 3 : 2;
    } else if (Property.Id == KSPROPERTY_VIDEOPROCAMP_POWERLINE_FREQUENCY) {
        // Power-line frequency advertises both flags, though its Flags always report manual.
        Value->Capabilities = 3;
    }
}

}  // namespace

NTSTATUS ProcAmpProperty(PropertyRequest& Request) {
    const ProcAmpEntry* property = FindProperty(Request.Property->Id);
    if (property == nullptr) {
        return STATUS_NOT_SUPPORTED;
    }
    NTSTATUS status = STATUS_SUCCESS;
    // Through ValueBuffer, a get with an empty buffer returns STATUS_BUFFER_OVERFLOW with the
    // structure size in Returned. Any other short buffer fails before anything is sent.
    auto* value = ValueBuffer<KSPROPERTY_VIDEOPROCAMP_S>(Request, &status);
    if (value == nullptr) {
        return status;
    }
    if (Request.Set) {
        SetControl(Request.Context, *property, *value);
    } else {
        GetControl(Request.Context, *property, value);
    }
    // Sets also report the full structure size. A get rewrites only Value, Flags and Capabilities
    // and leaves the rest of the caller's structure as it came.
    Request.Returned = sizeof(KSPROPERTY_VIDEOPROCAMP_S);
    return STATUS_SUCCESS;
}
