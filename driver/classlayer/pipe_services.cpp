// The pipe services of the camera service interface. Their requests are checked here; no transfer is
// ever in flight, so a request that passes the checks and would need one answers
// STATUS_NOT_IMPLEMENTED.
#include "driver/classlayer/device_extension.h"
#include "driver/classlayer/service_interface.h"
#include "driver/classlayer/stream_extension.h"

namespace {

const PipeEntry* PipeAt(DeviceExtension* Extension, ULONG PipeIndex) {
    if (Extension->PipeTable == nullptr || PipeIndex >= Extension->PipeCount) {
        return nullptr;
    }
    return &Extension->PipeTable[PipeIndex];
}

}  // namespace

// Runs at up to DISPATCH_LEVEL; no locks held.
NTSTATUS WaitForInterruptData(CameraContext* Context, ULONG PipeIndex, PVOID Buffer, ULONG Length,
                              CAMERA_TRANSFER_COMPLETE Completion, PVOID CompletionContext, BOOLEAN Repeat) {
    UNREFERENCED_PARAMETER(Completion);
    UNREFERENCED_PARAMETER(CompletionContext);
    UNREFERENCED_PARAMETER(Repeat);
    DeviceExtension* extension = ExtensionOf(Context);
    PUSBD_INTERFACE_INFORMATION info = extension->InterruptInterfaceInfo;
    if (!extension->HasInterruptPipe || info == nullptr || PipeIndex >= info->NumberOfPipes) {
        return STATUS_INVALID_PARAMETER;
    }
    const USBD_PIPE_INFORMATION& pipe = info->Pipes[PipeIndex];
    if (pipe.PipeType != UsbdPipeTypeInterrupt || Buffer == nullptr || Length < pipe.MaximumPacketSize) {
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_NOT_IMPLEMENTED;
}

// Runs at up to DISPATCH_LEVEL; no locks held.
NTSTATUS TransferBulkData(CameraContext* Context, ULONG PipeIndex, PVOID Buffer, ULONG Length,
                          CAMERA_TRANSFER_COMPLETE Completion, PVOID CompletionContext) {
    UNREFERENCED_PARAMETER(Buffer);
    UNREFERENCED_PARAMETER(Length);
    UNREFERENCED_PARAMETER(Completion);
    UNREFERENCED_PARAMETER(CompletionContext);
    DeviceExtension* extension = ExtensionOf(Context);
    if (extension->SurpriseRemoved) {
        return STATUS_FILE_CLOSED;
    }
    const PipeEntry* pipe = PipeAt(extension, PipeIndex);
    if (pipe == nullptr || pipe->ActiveTransfer != nullptr || pipe->PipeType != UsbdPipeTypeBulk) {
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_NOT_IMPLEMENTED;
}

// Runs at up to DISPATCH_LEVEL; no locks held.
NTSTATUS SetPipeState(CameraContext* Context, ULONG State) {
    DeviceExtension* extension = ExtensionOf(Context);
    StreamExtension* video = extension->Streams[0];
    if (video == nullptr) {
        return STATUS_SUCCESS;  // nothing to stop or start
    }
    if (State == video->PipeStopped) {
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_NOT_IMPLEMENTED;
}

// Runs at up to DISPATCH_LEVEL; no locks held.
NTSTATUS CancelBulkTransfer(CameraContext* Context, ULONG PipeIndex) {
    const PipeEntry* pipe = PipeAt(ExtensionOf(Context), PipeIndex);
    if (pipe == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    return pipe->ActiveTransfer == nullptr ? STATUS_SUCCESS : STATUS_NOT_IMPLEMENTED;
}
