// The pipe services of the camera service interface. The camera's pipe-state switch is served; bulk
// and interrupt transfers are not built yet (no camera of this driver has those pipes for streaming),
// so a request for one that passes the checks answers STATUS_NOT_IMPLEMENTED.
#include "driver/classlayer/device_extension.h"
#include "driver/classlayer/service_interface.h"
#include "driver/classlayer/isochronous_transfers.h"
#include "driver/classlayer/pool.h"
#include "driver/classlayer/stream_extension.h"
#include "driver/classlayer/streaming.h"
#include "driver/classlayer/usb_transport.h"
#include "driver/classlayer/watchdog.h"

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

namespace {

const USBD_PIPE_INFORMATION* StreamDataPipe(DeviceExtension* Extension, StreamExtension* Stream) {
    PUSBD_INTERFACE_INFORMATION info = Extension->CurrentInterfaceInfo;
    if (info == nullptr || Stream->DataPipeIndex < 0 || (ULONG)Stream->DataPipeIndex >= info->NumberOfPipes) {
        return nullptr;
    }
    return &info->Pipes[Stream->DataPipeIndex];
}

}  // namespace

NTSTATUS StopVideoPipe(DeviceExtension* Extension, StreamExtension* Video, bool KeepReads) {
    PAGED_CODE();
    Video->PipeStopped = KeepReads ? 1 : 0;
    const USBD_PIPE_INFORMATION* pipe = StreamDataPipe(Extension, Video);
    Video->MaxPacketSizeAtStop = pipe != nullptr ? pipe->MaximumPacketSize : 0;
    return HaltStream(Extension, Video);
}

NTSTATUS StartVideoPipe(DeviceExtension* Extension, StreamExtension* Video, bool StartTransfers) {
    PAGED_CODE();
    Video->PipeStopped = 0;
    ULONG port = 0;
    const bool known = NT_SUCCESS(GetPortStatus(Extension, &port));
    SemaphoreHold hold(&Extension->StreamSemaphore);
    if (known && (port & USBD_PORT_ENABLED) == 0) {
        ResetPort(Extension);
    }
    const USBD_PIPE_INFORMATION* pipe = StreamDataPipe(Extension, Video);
    NTSTATUS status = STATUS_SUCCESS;
    if (pipe != nullptr && pipe->MaximumPacketSize != Video->MaxPacketSizeAtStop) {
        if (!Video->ChannelPrepared || Video->Streaming) {
            return STATUS_UNSUCCESSFUL;
        }
        FreeIsochronousTransfers(Video);
        status = BuildIsochronousTransfers(Extension, Video);
    }
    if (NT_SUCCESS(status) && !Extension->IsVideoClassDevice) {
        status = ResetStreamPipes(Extension, Video, FALSE);
    }
    CameraContext* context = CameraContextOf(Extension);
    if (NT_SUCCESS(status)) {
        status = Extension->Callbacks.StopCapture(Extension->BusDeviceObject, context, 0);
    }
    if (NT_SUCCESS(status)) {
        status = Extension->Callbacks.StartCapture(Extension->BusDeviceObject, context, 0);
    }
    ChooseStreamPipes(Extension, Video);
    if (NT_SUCCESS(status) && StartTransfers && Video->TransferType == kTransferIsochronous) {
        StartIsochronousTransfers(Extension, Video);
    }
    return status;
}

namespace {

NTSTATUS ApplyPipeState(DeviceExtension* Extension, ULONG State) {
    StreamExtension* video = Extension->Streams[0];
    if (video == nullptr) {
        return STATUS_SUCCESS;
    }
    return State == 1 ? StopVideoPipe(Extension, video, true) : StartVideoPipe(Extension, video, true);
}

struct PipeStateWork {
    WORK_QUEUE_ITEM Item;
    DeviceExtension* Extension;
    ULONG State;
};

WORKER_THREAD_ROUTINE RunPipeStateWork;

void RunPipeStateWork(PVOID Context) {
    auto* work = static_cast<PipeStateWork*>(Context);
    ApplyPipeState(work->Extension, work->State);
    ExFreePoolWithTag(work, kTagPipeWork);
}

}  // namespace

// Runs at up to DISPATCH_LEVEL; no locks held. The change waits, so at DISPATCH_LEVEL it goes to a
// worker thread.
NTSTATUS SetPipeState(CameraContext* Context, ULONG State) {
    DeviceExtension* extension = ExtensionOf(Context);
    StreamExtension* video = extension->Streams[0];
    if (video == nullptr) {
        return STATUS_SUCCESS;  // nothing to stop or start
    }
    if (State == video->PipeStopped) {
        return STATUS_INVALID_PARAMETER;
    }
    if (KeGetCurrentIrql() < DISPATCH_LEVEL) {
        ApplyPipeState(extension, State);
        return STATUS_SUCCESS;
    }
    auto* work =
        static_cast<PipeStateWork*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(PipeStateWork), kTagPipeWork));
    if (work == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    work->Extension = extension;
    work->State = State;
    ExInitializeWorkItem(&work->Item, RunPipeStateWork, work);
    ExQueueWorkItem(&work->Item, DelayedWorkQueue);
    return STATUS_PENDING;
}

// Runs at up to DISPATCH_LEVEL; no locks held.
NTSTATUS CancelBulkTransfer(CameraContext* Context, ULONG PipeIndex) {
    const PipeEntry* pipe = PipeAt(ExtensionOf(Context), PipeIndex);
    if (pipe == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    return pipe->ActiveTransfer == nullptr ? STATUS_SUCCESS : STATUS_NOT_IMPLEMENTED;
}
