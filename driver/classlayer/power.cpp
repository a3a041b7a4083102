// The camera is told to save its state on the way down from D0 to D3 and to restore it on the way back;
// the video pipe and the interrupt pipe's transfers are set aside for D3 and started again at D0.
#include "driver/classlayer/power.h"

#include "driver/classlayer/device_extension.h"
#include "driver/classlayer/idle_watch.h"
#include "driver/classlayer/stream_extension.h"
#include "driver/classlayer/streaming.h"
#include "driver/front/driver_wide.h"

namespace {

// Runs at up to DISPATCH_LEVEL.
VOID IgnorePowerCompletion(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                           PVOID Context, PIO_STATUS_BLOCK IoStatus) {
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(MinorFunction);
    UNREFERENCED_PARAMETER(PowerState);
    UNREFERENCED_PARAMETER(Context);
    UNREFERENCED_PARAMETER(IoStatus);
}

// The open isochronous video stream, whose pipe power-down holds; null when there is none.
StreamExtension* IsochronousVideo(DeviceExtension* Extension) {
    StreamExtension* video = Extension->Streams[0];
    return video != nullptr && video->TransferType == kTransferIsochronous ? video : nullptr;
}

// The pipe is held with its reads kept for the wake. After the shutdown notice no wake is coming:
// the reads are cancelled so that the application sees each one end. A pipe the camera already holds
// stays the camera's: power-up does not give it back.
void HoldVideoPipe(DeviceExtension* Extension) {
    PAGED_CODE();
    StreamExtension* video = IsochronousVideo(Extension);
    if (video == nullptr || video->PipeStopped) {
        return;
    }
    video->PowerHeldPipe = video->Streaming ? kPowerHeldRunning : kPowerHeldIdle;
    const bool keepReads = InterlockedCompareExchange(&ShutdownSeen, 0, 0) == 0;
    StopVideoPipe(Extension, video, keepReads);
    Extension->Callbacks.StopCapture(Extension->BusDeviceObject, CameraContextOf(Extension), 0);
}

// Data flows again only where it flowed before the power went down; a paused stream gets its capture
// back and starts its transfers when it runs.
void ReleaseVideoPipe(DeviceExtension* Extension) {
    PAGED_CODE();
    StreamExtension* video = IsochronousVideo(Extension);
    if (video == nullptr || video->PowerHeldPipe == kPowerHeldNone) {
        return;
    }
    // A graph that stopped or ran the pin in the meantime has had its say.
    const bool running =
        video->PowerHeldPipe == kPowerHeldRunning && video->StreamState == KSSTATE_RUN && !video->Streaming;
    video->PowerHeldPipe = kPowerHeldNone;
    StartVideoPipe(Extension, video, running);
}

void PowerUp(DeviceExtension* Extension) {
    PAGED_CODE();
    Extension->Callbacks.RestoreState(Extension->BusDeviceObject, CameraContextOf(Extension), nullptr,
                                      nullptr);
    ReleaseVideoPipe(Extension);
    if (Extension->HasInterruptPipe) {
        ResumePipeTransfers(Extension);
    }
}

void PowerDown(DeviceExtension* Extension) {
    PAGED_CODE();
    HoldVideoPipe(Extension);
    if (Extension->HasInterruptPipe) {
        SuspendPipeTransfers(Extension);
    }
    Extension->Callbacks.SaveState(Extension->BusDeviceObject, CameraContextOf(Extension));
}

}  // namespace

NTSTATUS ChangePowerState(DeviceExtension* Extension, PHW_STREAM_REQUEST_BLOCK Srb) {
    PAGED_CODE();
    const ULONG requested = Srb->CommandData.DeviceState;
    Extension->RequestedPowerState = requested;
    const ULONG current = Extension->CurrentPowerState;
    if (requested == current) {
        return STATUS_SUCCESS;
    }
    switch (requested) {
        case PowerDeviceD0:
            if (current >= PowerDeviceD1 && current <= PowerDeviceD3) {
                PowerUp(Extension);
            }
            break;
        case PowerDeviceD1:
        case PowerDeviceD2:
            break;
        case PowerDeviceD3:
            // The bus holds the device for its idle notification: that has to end before the device
            // may go further down.
            if (Extension->SelectiveSuspendEnabled && IdleRequestPending(Extension)) {
                CancelIdleRequest(Extension);
                return STATUS_IO_DEVICE_ERROR;
            }
            if (current == PowerDeviceD0) {
                PowerDown(Extension);
            }
            break;
        default:
            return STATUS_INVALID_PARAMETER;
    }
    Extension->CurrentPowerState = requested;
    return STATUS_SUCCESS;
}

void RequestDevicePower(PDEVICE_OBJECT DeviceObject, DEVICE_POWER_STATE State) {
    POWER_STATE state;
    state.DeviceState = State;
    PoRequestPowerIrp(DeviceObject, IRP_MN_SET_POWER, state, IgnorePowerCompletion, nullptr, nullptr);
}
