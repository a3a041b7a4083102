// The streaming engine's operations on one stream: preparing it at open (bandwidth, capture start, the
// transfer ring and the watchdog), letting data flow at KSSTATE_RUN, halting it, releasing it at close,
// and queueing reads for it.
#include "driver/classlayer/streaming.h"
#include "driver/classlayer/service_transfers.h"
#include "driver/classlayer/bulk_stream.h"

#include "driver/classlayer/device_extension.h"
#include "driver/front/camera_context.h"
#include "driver/classlayer/isochronous_transfers.h"
#include "driver/classlayer/pool.h"
#include "driver/classlayer/stream_extension.h"
#include "driver/classlayer/usb_transport.h"
#include "driver/classlayer/watchdog.h"

namespace {

// HaltStream's wait limit in 100 ns units: 8 × 1000 × 10 × 1000 = 80,000,000 units, which is 8 s.
// It is negated where it is used, so the kernel reads it as a relative time.
constexpr LONGLONG kQuietLimit100ns = 8LL * 1000 * 10 * 1000;  // 8 s

// Chooses the transfer count and packets per transfer from the camera's HighBandwidth flag, where
// only the value 1 counts as high. It also clears every Transfers slot so that no owner is left
// over from an earlier start.
void SetGeometry(DeviceExtension* Extension, StreamExtension* Stream) {
    const bool high = CameraContextOf(Extension)->Device.HighBandwidth == 1;
    Stream->TransferCount = high ? kTransfersHighBandwidth : kTransfersNormal;
    Stream->PacketsPerTransfer = high ? kPacketsHighBandwidth : kPacketsNormal;
    for (Transfer*& owner : Stream->Transfers) {
        owner = nullptr;
    }
}

// The camera's capture stop and bandwidth release, as a failed open or a close needs them.
NTSTATUS ReleaseCapture(DeviceExtension* Extension, ULONG Number) {
    CameraContext* context = CameraContextOf(Extension);
    const NTSTATUS status = Extension->Callbacks.StopCapture(Extension->BusDeviceObject, context, Number);
    // A camera that cannot give bandwidth back has nothing more to give: the close still succeeds.
    Extension->Callbacks.FreeBandwidth(Extension->BusDeviceObject, context, Number);
    // The caller gets StopCapture's status; FreeBandwidth's outcome never changes it.
    return status;
}

}  // namespace

NTSTATUS PrepareStream(DeviceExtension* Extension, StreamExtension* Stream,
                       const KS_DATAFORMAT_VIDEOINFOHEADER* Format) {
    // A nonzero open count for this stream number refuses the open before anything is allocated or
    // initialised.
    if (Extension->StreamOpenCount[Stream->StreamNumber] != 0) {
        return STATUS_DEVICE_DATA_ERROR;
    }
    // The stream keeps its own copy of the opening format; Release hands the block over to
    // Stream->Format.
    PoolBlock copy(sizeof(KS_DATAFORMAT_VIDEOINFOHEADER), kTagFormat);
    if (!copy) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlCopyMemory(copy.As<void>(), Format, sizeof(KS_DATAFORMAT_VIDEOINFOHEADER));
    Stream->Format = static_cast<PKS_DATAFORMAT_VIDEOINFOHEADER>(copy.Release());
    // RawFrameLength starts at 0, so QueueRead refuses reads until StartStream's AllocateBandwidth
    // has filled it in.
    Stream->RawFrameLength = 0;
    Stream->PipeStopped = 0;
    Stream->PowerHeldPipe = kPowerHeldNone;
    Stream->StreamFlags = 0;
    Stream->CurrentRead = nullptr;
    InitializeListHead(&Stream->PendingReads);
    KeInitializeSpinLock(&Stream->PendingReadsLock);
    KeInitializeSpinLock(&Stream->FrameLock);
    // A count of 1 with a limit of 1 lets one holder at a time take FrameSemaphore.
    KeInitializeSemaphore(&Stream->FrameSemaphore, 1, 1);
    // A notification event that starts signalled, so a wait on it returns at once while no
    // watchdog work is under way.
    KeInitializeEvent(&Stream->WatchdogIdleEvent, NotificationEvent, TRUE);
    // These synchronization events start unsignalled, and each set releases a single waiter.
    KeInitializeEvent(&Stream->StopDoneEvent, SynchronizationEvent, FALSE);
    KeInitializeEvent(&Stream->ResetDoneEvent, SynchronizationEvent, FALSE);
    return STATUS_SUCCESS;
}

NTSTATUS StartStream(DeviceExtension* Extension, StreamExtension* Stream) {
    PAGED_CODE();
    SemaphoreHold hold(&Extension->StreamSemaphore);
    // Refuses a second start while the channel is prepared or data is flowing.
    if (Stream->ChannelPrepared || Stream->Streaming) {
        return STATUS_UNSUCCESSFUL;
    }
    const ULONG number = Stream->StreamNumber;
    CameraContext* context = CameraContextOf(Extension);
    // AllocateBandwidth writes the raw frame length for this format into RawFrameLength.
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
    SetGeometry(Extension, Stream);
    ChooseStreamPipes(Extension, Stream);
    // Only isochronous streams build their transfers here; a bulk stream builds nothing at this
    // point.
    if (Stream->TransferType == kTransferIsochronous) {
        status = BuildIsochronousTransfers(Extension, Stream);
        if (!NT_SUCCESS(status)) {
            // Undoes both the capture start and the bandwidth allocation, since the open fails.
            ReleaseCapture(Extension, number);
            return status;
        }
    }
    // Set just before the watchdog starts; StopStream accepts a close only while this flag is set.
    Stream->ChannelPrepared = 1;
    StartWatchdog(Stream);
    return STATUS_SUCCESS;
}

NTSTATUS RunStream(DeviceExtension* Extension, StreamExtension* Stream) {
    SemaphoreHold hold(&Extension->StreamSemaphore);
    if (Stream->Streaming) {
        return STATUS_UNSUCCESSFUL;
    }
    // A still stream fed by the capture stream moves no data itself. It may run only while stream
    // 0 exists and is streaming, and then it only marks itself Streaming.
    if (Stream->StillFromCapture) {
        StreamExtension* capture = Extension->Streams[0];
        if (capture == nullptr || !capture->Streaming) {
            return STATUS_UNSUCCESSFUL;
        }
        Stream->Streaming = 1;
        return STATUS_SUCCESS;
    }
    // Discards any reset request that RequestStreamReset left from an earlier run.
    Stream->TransferError = 0;
    if (Stream->TransferType == kTransferIsochronous) {
        const NTSTATUS status = ResetStreamPipes(Extension, Stream, FALSE);
        // If the pipe reset fails, its status is returned and no transfer is started.
        if (!NT_SUCCESS(status)) {
            return status;
        }
        StartIsochronousTransfers(Extension, Stream);
        return STATUS_SUCCESS;
    }
    // On the bulk path the counters are cleared and Streaming is set before StartNextBulkFrame is
    // called.
    Stream->WorkCounter = 0;
    Stream->BulkResync = 0;
    Stream->Streaming = 1;
    StartNextBulkFrame(Stream);
    return STATUS_SUCCESS;
}

NTSTATUS HaltStream(DeviceExtension* Extension, StreamExtension* Stream) {
    PAGED_CODE();
    SemaphoreHold hold(&Extension->StreamSemaphore);
    // Halting a stream that is not flowing succeeds and does nothing.
    if (!Stream->Streaming) {
        return STATUS_SUCCESS;
    }
    // The event is cleared before the stop flag is set, so a set left from an earlier stop cannot
    // satisfy this wait.
    KeClearEvent(&Stream->StopDoneEvent);
    // InterlockedOr adds the stop bit without losing other StreamFlags bits.
    InterlockedOr(reinterpret_cast<volatile LONG*>(&Stream->StreamFlags), (LONG)kStreamFlagStopRequested);
    if (Stream->TransferType == kTransferIsochronous && !Stream->StillFromCapture) {
        ResetStreamPipes(Extension, Stream, TRUE);
    } else if (Stream->TransferType == kTransferBulk && Stream->DataPipeIndex >= 0) {
        // A frame read starts only while no stop is requested (checked under the pipe lock), so after
        // this cancel none is in flight; the watchdog then settles the reads as for any stop.
        CancelBulkTransfer(CameraContextOf(Extension), (ULONG)Stream->DataPipeIndex);
    }
    LARGE_INTEGER limit;
    limit.QuadPart = -kQuietLimit100ns;
    // The wait's result is ignored. After 8 s without quiet, the halt still clears TransferError
    // and Streaming and returns success.
    KeWaitForSingleObject(&Stream->StopDoneEvent, Executive, KernelMode, FALSE, &limit);
    Stream->TransferError = 0;
    Stream->Streaming = 0;
    return STATUS_SUCCESS;
}

NTSTATUS StopStream(DeviceExtension* Extension, StreamExtension* Stream) {
    // Runs before StreamSemaphore is taken.
    WaitForRecovery(Extension, Stream);
    SemaphoreHold hold(&Extension->StreamSemaphore);
    // A close is accepted only for a prepared stream that is no longer streaming, so HaltStream
    // must already have cleared Streaming.
    if (!Stream->ChannelPrepared || Stream->Streaming) {
        return STATUS_UNSUCCESSFUL;
    }
    // Teardown runs in the reverse of StartStream's order: the watchdog stops first, then the
    // capture and bandwidth are released, then the transfers are freed.
    StopWatchdog(Stream);
    const NTSTATUS status = ReleaseCapture(Extension, Stream->StreamNumber);
    FreeIsochronousTransfers(Stream);
    Stream->ChannelPrepared = 0;
    return status;
}

NTSTATUS QueueRead(StreamExtension* Stream, RequestExtension* Read) {
    PHW_STREAM_REQUEST_BLOCK srb = Read->Srb;
    PKSSTREAM_HEADER header = srb->CommandData.DataBufferArray;
    // Without VideoInfo the frame size counts as 0, so a NoRawBuffer stream is then refused.
    const ULONG frameSize = Stream->VideoInfo != nullptr ? Stream->VideoInfo->bmiHeader.biSizeImage : 0;
    if (Stream->RawFrameLength == 0) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (Stream->NoRawBuffer) {
        // Camera data lands straight in the caller's buffer, so the raw frame must fit
        // biSizeImage. For example, a RawFrameLength of 614400 against a biSizeImage of 460800 is
        // refused.
        if (Stream->RawFrameLength > frameSize) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        Read->RawBuffer = static_cast<PUCHAR>(header->Data);
        Read->RawBufferLength = header->FrameExtent;
    } else {
        // Nonpaged memory, so the buffer can be touched at DISPATCH_LEVEL; CompleteReadRequest
        // gives it back.
        Read->RawBuffer =
            static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, Stream->RawFrameLength, kTagRawFrame));
        if (Read->RawBuffer == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        Read->RawBufferLength = Stream->RawFrameLength;
    }
    // The read is appended under PendingReadsLock, and StartNextBulkFrame is then given the chance
    // to begin a frame for it.
    ExInterlockedInsertTailList(&Stream->PendingReads, &Read->ListEntry, &Stream->PendingReadsLock);
    StartNextBulkFrame(Stream);
    return STATUS_SUCCESS;
}

void RequestStreamReset(StreamExtension* Stream) {
    // The watchdog turns the error into a recovery once the stream's transfers are back.
    Stream->TransferError = 1;
}

void StopInterruptTransfers(DeviceExtension* Extension) {
    PAGED_CODE();
    // Passes false to CancelInterruptReads, where SuspendPipeTransfers passes true.
    CancelInterruptReads(Extension, false);
}

NTSTATUS SuspendPipeTransfers(DeviceExtension* Extension) {
    PAGED_CODE();
    CancelInterruptReads(Extension, true);
    // Always reports success, whatever the cancel did.
    return STATUS_SUCCESS;
}

void ResumePipeTransfers(DeviceExtension* Extension) {
    PAGED_CODE();
    RestartInterruptReads(Extension);
}
