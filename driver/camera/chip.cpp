/*
 * Records the bridge chip found through the extension unit, and whether that unit reports
 * high-bandwidth streaming, in the camera state.
 */
#include "driver/camera/chip.h"

#include "driver/controls/uvc_controls.h"
#include "driver/front/camera_context.h"

NTSTATUS IdentifyChip(CameraContext* Context) {
    PAGED_CODE();
    CameraState& camera = Context->Device;
    DiscoverExtensionUnit(Context);
    UCHAR chipId = 0;
    if (!XuReadRegister8(Context, kChipIdRegister, &chipId)) {
        return STATUS_UNSUCCESSFUL;
    }
    camera.ChipId = chipId;
    // The family is the high nibble of the id: id 0xA5 gives family 0xA0.
    camera.ChipFamily = chipId & 0xF0;
    if (!ChipIdSupported(chipId)) {
        return STATUS_UNSUCCESSFUL;
    }
    camera.ChipSupported = 1;
    return STATUS_SUCCESS;
}

void ReadHighBandwidthFlag(CameraContext* Context) {
    PAGED_CODE();
    UCHAR flag = 0;
    const bool answered = UvcGetControl(Context, kUvcGetCur, ControlSelectorValue(kXuProbe),
                                        Context->Device.XuIndex, &flag, sizeof(flag));
    // A failed request, or any answer other than 1, counts as not high bandwidth.
    Context->Device.HighBandwidth = answered && flag == 1 ? 1 : 0;
}
