#include "driver/classlayer/bulk_stream.h"

#include "driver/classlayer/device_extension.h"
#include "driver/classlayer/frame_completion.h"
#include "driver/classlayer/pool.h"
#include "driver/classlayer/service_transfers.h"
#include "driver/classlayer/stream_extension.h"
#include "driver/classlayer/transfer.h"
#include "driver/classlayer/usb_transport.h"

namespace {

// bmHeaderInfo of a payload header, and the fields the header length must account for.
constexpr UCHAR kHeaderEndOfHeader = 0x80;
constexpr UCHAR kHeaderError = 0x40;
constexpr UCHAR kHeaderEndOfFrame = 0x02;
constexpr UCHAR kHeaderClockReference = 0x08;
constexpr UCHAR kHeaderPresentationTime = 0x04;
constexpr ULONG kHeaderFixedBytes = 2;
constexpr ULONG kClockReferenceBytes = 6;
constexpr ULONG kPresentationTimeBytes = 4;

constexpr ULONG kStreamBusyFlags = kStreamFlagStopRequested | kStreamFlagResetRequested;

struct CancelWork {
    WORK_QUEUE_ITEM Item;
    StreamExtension* Stream;
    ULONG Serial;
};

// The open stream whose bulk data pipe is PipeIndex, or null.
StreamExtension* StreamOnPipe(DeviceExtension* Extension, ULONG PipeIndex) {
    for (StreamExtension* stream : Extension->Streams) {
        if (stream != nullptr && stream->TransferType == kTransferBulk && stream->DataPipeIndex >= 0 &&
            (ULONG)stream->DataPipeIndex == PipeIndex) {
            return stream;
        }
    }
    return nullptr;
}

// Runs at up to DISPATCH_LEVEL: the transfer of the stream's frame read is over.
void BulkFrameDone(CameraContext* Context, PVOID CompletionContext, NTSTATUS Status, ULONG Bytes) {
    UNREFERENCED_PARAMETER(Context);
    CompleteBulkFrame(static_cast<StreamExtension*>(CompletionContext),
                      Status == STATUS_MORE_PROCESSING_REQUIRED ? STATUS_SUCCESS : Status, Bytes);
}

// Runs at up to DISPATCH_LEVEL: the head of the pending reads becomes the read being filled, unless one
// already is.
RequestExtension* TakeFrameRead(StreamExtension* Stream, ULONG Serial) {
    SpinLockHold hold(&Stream->FrameLock);
    if (Stream->CurrentRead != nullptr) {
        return nullptr;
    }
    PLIST_ENTRY entry = ExInterlockedRemoveHeadList(&Stream->PendingReads, &Stream->PendingReadsLock);
    if (entry == nullptr) {
        return nullptr;
    }
    RequestExtension* read = CONTAINING_RECORD(entry, RequestExtension, ListEntry);
    Stream->CurrentRead = read;
    Stream->BulkSerial = Serial;
    return read;
}

// Runs at up to DISPATCH_LEVEL: a frame read that never started gives its read back to the head.
void GiveBackFrameRead(StreamExtension* Stream, RequestExtension* Read) {
    SpinLockHold hold(&Stream->FrameLock);
    if (Stream->CurrentRead == Read) {
        Stream->CurrentRead = nullptr;
        ExInterlockedInsertHeadList(&Stream->PendingReads, &Read->ListEntry, &Stream->PendingReadsLock);
    }
}

WORKER_THREAD_ROUTINE RunCancelWork;

void RunCancelWork(PVOID Context) {
    auto* work = static_cast<CancelWork*>(Context);
    StreamExtension* stream = work->Stream;
    if (stream->DataPipeIndex >= 0) {
        CancelBulkRead(stream->Device, (ULONG)stream->DataPipeIndex, work->Serial);
    }
    ExFreePoolWithTag(work, kTagPipeWork);
    InterlockedDecrement(&stream->OutstandingJobs);
}

}  // namespace

bool BulkStreamMayRead(const StreamExtension* Stream) {
    return Stream->Streaming && (Stream->StreamFlags & kStreamBusyFlags) == 0 && !Stream->PipeStopped &&
           !Stream->TransferError && !Stream->Device->SurpriseRemoved;
}

NTSTATUS ReadBulkFrame(DeviceExtension* Extension, ULONG PipeIndex) {
    StreamExtension* stream = StreamOnPipe(Extension, PipeIndex);
    if (stream == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status;
    Transfer* request = ClaimBulkPipe(Extension, PipeIndex, stream, BulkFrameDone, stream, &status);
    if (request == nullptr) {
        return status;
    }
    RequestExtension* read = TakeFrameRead(stream, request->Serial);
    if (read == nullptr) {
        UnclaimBulkPipe(request);
        return STATUS_INVALID_PARAMETER;
    }
    read->FrameLength = read->RawBufferLength;
    CameraContext* context = CameraContextOf(Extension);
    if (Extension->Callbacks.NewVideoFrame != nullptr) {
        Extension->Callbacks.NewVideoFrame(context, read->FrameContext, stream->StreamNumber,
                                           &read->FrameLength);
    }
    // The camera may ask for less than the raw buffer, never for more.
    const ULONG length =
        read->FrameLength < read->RawBufferLength ? read->FrameLength : read->RawBufferLength;
    status = StartClaimedBulkRead(request, read->RawBuffer, length);
    if (!NT_SUCCESS(status)) {
        GiveBackFrameRead(stream, read);
    }
    return status;
}

void StartNextBulkFrame(StreamExtension* Stream) {
    if (Stream->TransferType != kTransferBulk || Stream->DataPipeIndex < 0 || !BulkStreamMayRead(Stream)) {
        return;
    }
    bool waiting;
    {
        SpinLockHold hold(&Stream->PendingReadsLock);
        waiting = !IsListEmpty(&Stream->PendingReads);
    }
    if (waiting) {
        // Busy, or no read left by now: whoever holds the pipe starts the next one when it is done.
        ReadBulkFrame(Stream->Device, (ULONG)Stream->DataPipeIndex);
    }
}

void CancelBulkFrame(StreamExtension* Stream, RequestExtension* Read) {
    Read->Flags |= kReadFlagCancelled;
    auto* work =
        static_cast<CancelWork*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(CancelWork), kTagPipeWork));
    if (work == nullptr) {
        return;  // the read completes, cancelled, when its frame arrives or the stream stops
    }
    work->Stream = Stream;
    work->Serial = Stream->BulkSerial;
    InterlockedIncrement(&Stream->OutstandingJobs);
    ExInitializeWorkItem(&work->Item, RunCancelWork, work);
    ExQueueWorkItem(&work->Item, DelayedWorkQueue);
}

ULONG BulkPayloadHeaderLength(const UCHAR* Frame, ULONG Received, bool* EndOfFrame) {
    *EndOfFrame = false;
    if (Frame == nullptr || Received < 2) {
        return 0;
    }
    const ULONG length = Frame[0];
    const UCHAR info = Frame[1];
    const ULONG fields = kHeaderFixedBytes + ((info & kHeaderPresentationTime) ? kPresentationTimeBytes : 0) +
                         ((info & kHeaderClockReference) ? kClockReferenceBytes : 0);
    if (length < fields || length >= Received || (info & kHeaderEndOfHeader) == 0 ||
        (info & kHeaderError) != 0) {
        return 0;
    }
    *EndOfFrame = (info & kHeaderEndOfFrame) != 0;
    return length;
}
