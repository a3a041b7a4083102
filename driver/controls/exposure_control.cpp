/*
 * Switches the camera terminal between aperture-priority and manual auto-exposure, tracking the
 * mode last sent and whether manual mode is already active, so the mode is not resent.
 */
#include "driver/controls/exposure_control.h"

#include "driver/controls/uvc_controls.h"
#include "driver/front/camera_context.h"

namespace {

inline constexpr UCHAR kAeModeManual = 1;
inline constexpr UCHAR kAeModeAperturePriority = 8;

}  // namespace

bool SelectAutoExposure(CameraContext* Context) {
    ControlsState& state = Context->Controls;
    const bool sent = SetCameraTerminalByte(Context, kCtAutoExposureMode, kAeModeAperturePriority);
    // Recorded whether or not the camera took the mode; clearing ManualExposureActive makes the
    // next manual switch send the mode again.
    state.ExposureModeSent = kAeModeAperturePriority;
    state.ManualExposureActive = 0;
    return sent;
}

bool SelectManualExposure(CameraContext* Context) {
    ControlsState& state = Context->Controls;
    SetCameraTerminalByte(Context, kCtAutoExposurePriority, 1);
    state.ExposureModeSent = kAeModeManual;
    // The exposure time is refused while the camera still chooses it itself.
    if (state.ManualExposureActive == 0) {
        if (!SetCameraTerminalByte(Context, kCtAutoExposureMode, kAeModeManual)) {
            return false;
        }
        state.ManualExposureActive = 1;
    }
    return SetExposureTime(Context, state.Exposure);
}
