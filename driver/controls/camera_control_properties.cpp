// The camera-control set: exposure with its automatic and manual modes, the privacy flag the pipeline
// paints from, and the auto-exposure priority (the low-light switch).
#include <ksmedia.h>

#include "driver/controls/exposure_control.h"
#include "driver/controls/property_request.h"
#include "driver/controls/settings.h"
#include "driver/controls/uvc_controls.h"
#include "driver/front/camera_context.h"

namespace {

// Capabilities reported for exposure and auto-exposure priority: both modes.
inline constexpr ULONG kAutoAndManual =
    KSPROPERTY_CAMERACONTROL_FLAGS_AUTO | KSPROPERTY_CAMERACONTROL_FLAGS_MANUAL;

ULONG ModeFlags(bool Auto) {
    return Auto ? KSPROPERTY_CAMERACONTROL_FLAGS_AUTO : KSPROPERTY_CAMERACONTROL_FLAGS_MANUAL;
}

NTSTATUS GetCameraControl(const CameraContext* Context, ULONG Id, KSPROPERTY_CAMERACONTROL_S* Value) {
    const ControlsState& state = Context->Controls;
    switch (Id) {
        case KSPROPERTY_CAMERACONTROL_EXPOSURE:
            Value->Value = state.Exposure;
            // Only kModeAuto reports the AUTO flag; any other stored mode reads as manual.
            Value->Flags = ModeFlags(state.AutoExposure == kModeAuto);
            Value->Capabilities = kAutoAndManual;
            return STATUS_SUCCESS;
        case KSPROPERTY_CAMERACONTROL_PRIVACY:
            Value->Value = state.PrivacyFlag;
            Value->Flags = KSPROPERTY_CAMERACONTROL_FLAGS_MANUAL;
            Value->Capabilities = KSPROPERTY_CAMERACONTROL_FLAGS_MANUAL;
            return STATUS_SUCCESS;
        case KSPROPERTY_CAMERACONTROL_AUTO_EXPOSURE_PRIORITY:
            Value->Value = state.LowLight;
            // Value and mode agree: LowLight 1 reports 1 with AUTO, and 0 reports 0 with MANUAL.
            Value->Flags = ModeFlags(state.LowLight == 1);
            Value->Capabilities = kAutoAndManual;
            return STATUS_SUCCESS;
        default:
            return STATUS_NOT_SUPPORTED;
    }
}

void SetExposure(CameraContext* Context, LONG Value, ULONG Flags) {
    ControlsState& state = Context->Controls;
    // The value is stored even when auto mode is chosen, so a later get returns it.
    state.Exposure = Value;
    // Only a Flags of exactly AUTO selects auto. AUTO|MANUAL, 0 or any other value selects manual.
    if (Flags == KSPROPERTY_CAMERACONTROL_FLAGS_AUTO) {
        SelectAutoExposure(Context);
        state.AutoExposure = kModeAuto;
    } else {
        SelectManualExposure(Context);
        state.AutoExposure = kModeManual;
    }
    // The mode is persisted first, then the value, each under its own name.
    PersistSetting(Context, ProductKey::VideoProcAmp, WSTR(u"AutoExposal"), state.AutoExposure);
    PersistSetting(Context, ProductKey::VideoProcAmp, WSTR(u"Exposal"), Value);
}

NTSTATUS SetCameraControl(CameraContext* Context, ULONG Id, const KSPROPERTY_CAMERACONTROL_S& Value) {
    ControlsState& state = Context->Controls;
    switch (Id) {
        case KSPROPERTY_CAMERACONTROL_EXPOSURE:
            SetExposure(Context, Value.Value, Value.Flags);
            return STATUS_SUCCESS;
        case KSPROPERTY_CAMERACONTROL_PRIVACY:
            // The flag is kept as 0 or 1: a value of 1 turns it on, and any other value, such as
            // 5, turns it off.
            state.PrivacyFlag = Value.Value == 1 ? 1 : 0;
            PersistSetting(Context, ProductKey::VideoProcAmp, WSTR(u"PrivacyFlag"), Value.Value);
            return STATUS_SUCCESS;
        case KSPROPERTY_CAMERACONTROL_AUTO_EXPOSURE_PRIORITY:
            state.LowLight = Value.Value == 1 ? 1 : 0;
            // The normalised byte is written to the camera terminal; this setting is not
            // persisted.
            SetCameraTerminalByte(Context, kCtAutoExposurePriority, state.LowLight);
            return STATUS_SUCCESS;
        default:
            return STATUS_NOT_SUPPORTED;
    }
}

}  // namespace

NTSTATUS CameraControlProperty(PropertyRequest& Request) {
    NTSTATUS status = STATUS_SUCCESS;
    auto* value = ValueBuffer<KSPROPERTY_CAMERACONTROL_S>(Request, &status);
    // When ValueBuffer yields no buffer, the status it set is returned and nothing is read or
    // written.
    if (value == nullptr) {
        return status;
    }
    const ULONG id = Request.Property->Id;
    status = Request.Set ? SetCameraControl(Request.Context, id, *value)
                         : GetCameraControl(Request.Context, id, value);
    if (NT_SUCCESS(status)) {
        // Returned is set only on success, so an unsupported id reports no bytes.
        Request.Returned = sizeof(KSPROPERTY_CAMERACONTROL_S);
    }
    return status;
}
