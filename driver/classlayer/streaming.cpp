// Stream preparation and the camera's side of starting and stopping a stream. A stream has no
// transfers, so halting, resetting and setting transfers aside find nothing in flight.
#include "driver/classlayer/streaming.h"

#include "driver/classlayer/device_extension.h"
#include "driver/classlayer/pool.h"
#include "driver/classlayer/stream_extension.h"
#include "driver/classlayer/usb_transport.h"

NTSTATUS PrepareStream(DeviceExtension* Extension, StreamExtension* Stream,
                       const KS_DATAFORMAT_VIDEOINFOHEADER* Format) {
    if (Extension->StreamOpenCount[Stream->StreamNumber] != 0) {
        return STATUS_DEVICE_DATA_ERROR;
    }
    PoolBlock copy(sizeof(KS_DATAFORMAT_VIDEOINFOHEADER), kTagFormat);
    if (!copy) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlCopyMemory(copy.As<void>(), Format, sizeof(KS_DATAFORMAT_VIDEOINFOHEADER));
    Stream->Format = static_cast<PKS_DATAFORMAT_VIDEOINFOHEADER>(copy.Release());
    Stream->RawFrameLength = 0;
    Stream->PipeStopped = 0;
    Stream->StreamFlags = 0;
    Stream->CurrentRead = nullptr;
    InitializeListHead(&Stream->PendingReads);
    KeInitializeSpinLock(&Stream->PendingReadsLock);
    KeInitializeSpinLock(&Stream->FrameLock);
    KeInitializeSemaphore(&Stream->FrameSemaphore, 1, 1);
    KeInitializeEvent(&Stream->WatchdogIdleEvent, NotificationEvent, TRUE);
    return STATUS_SUCCESS;
}

NTSTATUS StartStream(DeviceExtension* Extension, StreamExtension* Stream) {
    PAGED_CODE();
    SemaphoreHold hold(&Extension->StreamSemaphore);
    if (Stream->ChannelPrepared || Stream->Streaming) {
        return STATUS_UNSUCCESSFUL;
    }
    const ULONG number = Stream->StreamNumber;
    CameraContext* context = CameraContextOf(Extension);
    NTSTATUS status = Extension->Callbacks.AllocateBandwidth(Extension->BusDeviceObject, context,
                                                             &Stream->RawFrameLength, Stream->Format, number);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = Extension->Callbacks.StartCapture(Extension->BusDeviceObject, context, number);
    if (!NT_SUCCESS(status)) {
        // The open fails, so no close will come to give the bandwidth back.
        Extension->Callbacks.FreeBandwidth(Extension->BusDeviceObject, context, number);
        return status;
    }
    if (number == Extension->IsoStreamNumber) {
        Stream->TransferType = kTransferIsochronous;
        Stream->DataPipeIndex = Extension->IsoPipeIndex;
    } else if (number == Extension->BulkStreamNumber) {
        Stream->TransferType = kTransferBulk;
        Stream->DataPipeIndex = Extension->BulkPipeIndex;
    } else {
        // The still stream of a shared pipe has no transfers of its own.
        Stream->TransferType = kTransferNone;
        Stream->DataPipeIndex = -1;
    }
    Stream->SyncPipeIndex = Extension->SyncPipeIndex;
    Stream->ChannelPrepared = 1;
    return STATUS_SUCCESS;
}

NTSTATUS HaltStream(DeviceExtension* Extension, StreamExtension* Stream) {
    PAGED_CODE();
    SemaphoreHold hold(&Extension->StreamSemaphore);
    Stream->TransferError = 0;
    Stream->Streaming = 0;
    return STATUS_SUCCESS;
}

NTSTATUS StopStream(DeviceExtension* Extension, StreamExtension* Stream) {
    PAGED_CODE();
    SemaphoreHold hold(&Extension->StreamSemaphore);
    if (!Stream->ChannelPrepared || Stream->Streaming) {
        return STATUS_UNSUCCESSFUL;
    }
    const ULONG number = Stream->StreamNumber;
    CameraContext* context = CameraContextOf(Extension);
    const NTSTATUS status = Extension->Callbacks.StopCapture(Extension->BusDeviceObject, context, number);
    // A camera that cannot give bandwidth back has nothing more to give: the close still succeeds.
    Extension->Callbacks.FreeBandwidth(Extension->BusDeviceObject, context, number);
    Stream->ChannelPrepared = 0;
    return status;
}

// Runs at up to DISPATCH_LEVEL.
void RequestStreamReset(StreamExtension* Stream) {
    UNREFERENCED_PARAMETER(Stream);
}

void StopInterruptTransfers(DeviceExtension* Extension) {
    UNREFERENCED_PARAMETER(Extension);
}

NTSTATUS SuspendPipeTransfers(DeviceExtension* Extension) {
    UNREFERENCED_PARAMETER(Extension);
    return STATUS_SUCCESS;
}

void ResumePipeTransfers(DeviceExtension* Extension) {
    UNREFERENCED_PARAMETER(Extension);
}
