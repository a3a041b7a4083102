// The pipe services of the camera service interface.
#include "driver/classlayer/bulk_stream.h"
#include "driver/classlayer/device_extension.h"
#include "driver/classlayer/service_interface.h"
#include "driver/classlayer/isochronous_transfers.h"
#include "driver/classlayer/pool.h"
#include "driver/classlayer/service_transfers.h"
#include "driver/classlayer/stream_extension.h"
#include "driver/classlayer/streaming.h"
#include "driver/classlayer/usb_transport.h"
#include "driver/classlayer/watchdog.h"

namespace {

// Returns null when there is no table or the index is past PipeCount.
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
    return StartInterruptRead(ExtensionOf(Context), PipeIndex, Buffer, Length, Completion, CompletionContext,
                              Repeat);
}

// Runs at up to DISPATCH_LEVEL; no locks held.
NTSTATUS TransferBulkData(CameraContext* Context, ULONG PipeIndex, PVOID Buffer, ULONG Length,
                          CAMERA_TRANSFER_COMPLETE Completion, PVOID CompletionContext) {
    DeviceExtension* extension = ExtensionOf(Context);
    // After surprise removal no read is started at all.
    if (extension->SurpriseRemoved) {
        return STATUS_FILE_CLOSED;
    }
    const PipeEntry* pipe = PipeAt(extension, PipeIndex);
    // Each pipe allows one transfer at a time, so a pipe with an ActiveTransfer is refused. So is
    // a non-bulk pipe, or an index that the table has but the current interface does not.
    if (pipe == nullptr || pipe->ActiveTransfer != nullptr || pipe->PipeType != UsbdPipeTypeBulk ||
        extension->CurrentInterfaceInfo == nullptr ||
        PipeIndex >= extension->CurrentInterfaceInfo->NumberOfPipes) {
        return STATUS_INVALID_PARAMETER;
    }
    // A null buffer selects the frame-reading path instead of a read into the caller's buffer.
    if (Buffer == nullptr) {
        return ReadBulkFrame(extension, PipeIndex);
    }
    return StartBulkRead(extension, PipeIndex, Buffer, Length, Completion, CompletionContext);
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
    // PipeStopped is 1 only when reads are kept. SetPipeState compares the requested state against
    // this value.
    Video->PipeStopped = KeepReads ? 1 : 0;
    const USBD_PIPE_INFORMATION* pipe = StreamDataPipe(Extension, Video);
    // The packet size at the stop lets StartVideoPipe see whether the data pipe's packet size
    // changed while the pipe was stopped. The value is 0 when the stream has no data pipe.
    Video->MaxPacketSizeAtStop = pipe != nullptr ? pipe->MaximumPacketSize : 0;
    return HaltStream(Extension, Video);
}

NTSTATUS StartVideoPipe(DeviceExtension* Extension, StreamExtension* Video, bool StartTransfers) {
    PAGED_CODE();
    Video->PipeStopped = 0;
    ULONG port = 0;
    // A port status that could not be read leaves the port alone; only a port known to be disabled
    // is reset.
    const bool known = NT_SUCCESS(GetPortStatus(Extension, &port));
    SemaphoreHold hold(&Extension->StreamSemaphore);
    if (known && (port & USBD_PORT_ENABLED) == 0) {
        ResetPort(Extension);
    }
    const USBD_PIPE_INFORMATION* pipe = StreamDataPipe(Extension, Video);
    NTSTATUS status = STATUS_SUCCESS;
    // A changed packet size means the transfer ring no longer fits. With 1024 bytes at the stop
    // and 3072 now, the ring is rebuilt for 3072. The rebuild is refused while transfers are
    // running or before the channel was prepared.
    if (pipe != nullptr && pipe->MaximumPacketSize != Video->MaxPacketSizeAtStop) {
        if (!Video->ChannelPrepared || Video->Streaming) {
            return STATUS_UNSUCCESSFUL;
        }
        FreeIsochronousTransfers(Video);
        status = BuildIsochronousTransfers(Extension, Video);
    }
    // Only devices that are not video class get their stream pipes reset here.
    if (NT_SUCCESS(status) && !Extension->IsVideoClassDevice) {
        status = ResetStreamPipes(Extension, Video, FALSE);
    }
    CameraContext* context = CameraContextOf(Extension);
    if (NT_SUCCESS(status)) {
        // The capture is stopped and then started again through the callbacks. A failure at any
        // step skips the steps after it.
        status = Extension->Callbacks.StopCapture(Extension->BusDeviceObject, context, 0);
    }
    if (NT_SUCCESS(status)) {
        status = Extension->Callbacks.StartCapture(Extension->BusDeviceObject, context, 0);
    }
    // The pipes are chosen again even after a failure.
    ChooseStreamPipes(Extension, Video);
    if (NT_SUCCESS(status) && StartTransfers && Video->TransferType == kTransferIsochronous) {
        StartIsochronousTransfers(Extension, Video);
    } else if (NT_SUCCESS(status) && StartTransfers && Video->TransferType == kTransferBulk) {
        Video->Streaming = 1;
        StartNextBulkFrame(Video);
    }
    return status;
}

namespace {

NTSTATUS ApplyPipeState(DeviceExtension* Extension, ULONG State) {
    StreamExtension* video = Extension->Streams[0];
    if (video == nullptr) {
        return STATUS_SUCCESS;
    }
    // State 1 stops the pipe with reads kept; any other value starts the pipe and submits the
    // transfers.
    return State == 1 ? StopVideoPipe(Extension, video, true) : StartVideoPipe(Extension, video, true);
}

struct PipeStateWork {
    WORK_QUEUE_ITEM Item;
    DeviceExtension* Extension;
    ULONG State;
};

WORKER_THREAD_ROUTINE RunPipeStateWork;

// The worker frees the work record after the change, and the change's status is dropped.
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
    // A request for the current state is refused. For example, stopping a pipe that is already
    // stopped gives State 1 against PipeStopped 1.
    if (State == video->PipeStopped) {
        return STATUS_INVALID_PARAMETER;
    }
    // Below DISPATCH_LEVEL the change runs right here, and success is returned whatever the change
    // returned.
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
    // STATUS_PENDING tells the caller that the change has not happened yet.
    ExQueueWorkItem(&work->Item, DelayedWorkQueue);
    return STATUS_PENDING;
}

// Runs at up to DISPATCH_LEVEL; no locks held.
NTSTATUS CancelBulkTransfer(CameraContext* Context, ULONG PipeIndex) {
    DeviceExtension* extension = ExtensionOf(Context);
    const PipeEntry* pipe = PipeAt(extension, PipeIndex);
    if (pipe == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // No active transfer means there is nothing to cancel.
    if (pipe->ActiveTransfer == nullptr) {
        return STATUS_SUCCESS;
    }
    // The cancel is done only for bulk pipes and only below DISPATCH_LEVEL.
    if (pipe->PipeType != UsbdPipeTypeBulk || KeGetCurrentIrql() >= DISPATCH_LEVEL) {
        return STATUS_INVALID_PARAMETER;
    }
    return CancelBulkRead(extension, PipeIndex, 0);
}
