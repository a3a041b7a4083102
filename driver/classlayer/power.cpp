// The camera is told to save its state on the way down from D0 to D3 and to restore it on the way back.
// No transfer runs that a power change could cut off.
#include "driver/classlayer/power.h"

#include "driver/classlayer/device_extension.h"

NTSTATUS ChangePowerState(DeviceExtension* Extension, PHW_STREAM_REQUEST_BLOCK Srb) {
    PAGED_CODE();
    const ULONG requested = Srb->CommandData.DeviceState;
    Extension->RequestedPowerState = requested;
    const ULONG current = Extension->CurrentPowerState;
    if (requested == current) {
        return STATUS_SUCCESS;
    }
    CameraContext* context = CameraContextOf(Extension);
    switch (requested) {
        case PowerDeviceD0:
            Extension->Callbacks.RestoreState(Extension->BusDeviceObject, context, nullptr, nullptr);
            break;
        case PowerDeviceD1:
        case PowerDeviceD2:
            break;
        case PowerDeviceD3:
            if (current == PowerDeviceD0) {
                Extension->Callbacks.SaveState(Extension->BusDeviceObject, context);
            }
            break;
        default:
            return STATUS_INVALID_PARAMETER;
    }
    Extension->CurrentPowerState = requested;
    return STATUS_SUCCESS;
}
