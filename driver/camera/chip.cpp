#include "driver/camera/chip.h"

#include "driver/controls/uvc_controls.h"
#include "driver/front/camera_context.h"

USHORT HighBandwidth;

NTSTATUS IdentifyChip(CameraContext* Context) {
    CameraState& camera = Context->Camera;
    DiscoverExtensionUnit(Context);
    UCHAR chipId = 0;
    if (!XuReadRegister8(Context, kChipIdRegister, &chipId)) {
        return STATUS_UNSUCCESSFUL;
    }
    camera.ChipId = chipId;
    camera.ChipFamily = chipId & 0xF0;
    if (!ChipIdSupported(chipId)) {
        return STATUS_UNSUCCESSFUL;
    }
    camera.ChipSupported = 1;
    return STATUS_SUCCESS;
}

void ReadHighBandwidthFlag(CameraContext* Context) {
    UCHAR flag = 0;
    const bool answered = UvcGetControl(Context, kUvcGetCur, ControlSelectorValue(kXuProbe),
                                        ExtensionUnitIndex, &flag, sizeof(flag));
    Context->Camera.HighBandwidth = answered && flag == 1 ? 1 : 0;
    HighBandwidth = Context->Camera.HighBandwidth;
}
