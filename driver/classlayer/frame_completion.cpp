#include "driver/classlayer/frame_completion.h"

#include "driver/classlayer/bulk_stream.h"
#include "driver/classlayer/device_extension.h"
#include "driver/classlayer/pool.h"
#include "driver/classlayer/stream_extension.h"
#include "driver/classlayer/stream_requests.h"
#include "driver/classlayer/usb_transport.h"

namespace {

constexpr LONGLONG kJobPoll100ns = 2 * 10 * 1000;  // 2 ms

struct FrameJob {
    WORK_QUEUE_ITEM Item;
    StreamExtension* Stream;
    RequestExtension* Read;
    ULONG PacketCount;
    ULONG ReceivedBytes;
    ULONG HeaderBytes;  // a bulk frame: the payload header before the image, skipped by the pipeline
    BOOLEAN StillMarker;
};

WORKER_THREAD_ROUTINE RunFrameJob;

PKSSTREAM_HEADER HeaderOf(RequestExtension* Read) {
    return Read->Srb->CommandData.DataBufferArray;
}

// Stream time of the stream's master clock, or 0 without one.
ULONGLONG StreamTime(StreamExtension* Stream) {
    if (Stream->MasterClock == nullptr) {
        return 0;
    }
    HW_TIME_CONTEXT time = {};
    time.HwDeviceExtension = reinterpret_cast<struct _HW_DEVICE_EXTENSION*>(Stream->Device);
    time.HwStreamObject = Stream->StreamObject;
    time.Function = TIME_GET_STREAM_TIME;
    StreamClassQueryMasterClockSync(Stream->MasterClock, &time);
    return time.Time;
}

// The pipeline turns the raw frame into the application's picture in the read's own buffer. The image
// starts Skip bytes into the raw buffer (a bulk frame's payload header, which the pipeline never sees).
NTSTATUS ProduceFrame(StreamExtension* Stream, RequestExtension* Read, ULONG Skip, ULONG PacketCount,
                      ULONG ReceivedBytes, PULONG Returned) {
    DeviceExtension* extension = Stream->Device;
    PKSSTREAM_HEADER header = HeaderOf(Read);
    *Returned = ReceivedBytes;
    if (Stream->NoRawBuffer || extension->Callbacks.ProcessRawVideoFrame == nullptr) {
        return STATUS_SUCCESS;
    }
    const NTSTATUS status = extension->Callbacks.ProcessRawVideoFrame(
        extension->BusDeviceObject, CameraContextOf(extension), Read->FrameContext, header->Data,
        header->FrameExtent, Read->RawBuffer + Skip, Read->RawBufferLength - Skip, PacketCount, Returned,
        ReceivedBytes, Stream->StreamNumber);
    // What the application gets is held to its buffer, whatever the camera reports.
    if (*Returned > header->FrameExtent) {
        *Returned = header->FrameExtent;
    }
    return status;
}

// With still method 1 a still is a copy of a video frame: the head of the still stream's reads takes
// it when its buffer holds the frame. Null when no still is served.
RequestExtension* ServeStill(DeviceExtension* Extension, RequestExtension* VideoRead, ULONG Bytes,
                             StreamExtension** StillStream) {
    SemaphoreHold hold(&Extension->StreamSemaphore);  // against the still stream's close
    StreamExtension* still = Extension->Streams[1];
    if (still == nullptr || !still->ChannelPrepared || !still->Streaming) {
        return nullptr;
    }
    PLIST_ENTRY entry = ExInterlockedRemoveHeadList(&still->PendingReads, &still->PendingReadsLock);
    if (entry == nullptr) {
        return nullptr;
    }
    RequestExtension* read = CONTAINING_RECORD(entry, RequestExtension, ListEntry);
    PKSSTREAM_HEADER header = HeaderOf(read);
    if (header->FrameExtent < Bytes || header->Data == nullptr) {
        ExInterlockedInsertHeadList(&still->PendingReads, &read->ListEntry, &still->PendingReadsLock);
        return nullptr;
    }
    RtlCopyMemory(header->Data, HeaderOf(VideoRead)->Data, Bytes);
    InterlockedIncrement(&still->OutstandingJobs);
    *StillStream = still;
    return read;
}

void FinishJob(FrameJob* Job, NTSTATUS Status, ULONG Returned) {
    StreamExtension* stream = Job->Stream;
    DeviceExtension* extension = stream->Device;
    StreamExtension* stillStream = nullptr;
    RequestExtension* stillRead = nullptr;
    if (stream->StreamNumber == 1) {
        SignalStillButton(extension);
    }
    if (Job->StillMarker) {
        SignalStillButton(extension);
        stillRead = ServeStill(extension, Job->Read, Returned, &stillStream);
    }
    CompleteReadRequest(stream, Job->Read, Status, Returned);
    if (stillRead != nullptr) {
        CompleteReadRequest(stillStream, stillRead, Status, Returned);
        InterlockedDecrement(&stillStream->OutstandingJobs);
    }
}

// Runs at up to DISPATCH_LEVEL: the read is filled again with a later frame.
void Requeue(StreamExtension* Stream, RequestExtension* Read) {
    ExInterlockedInsertHeadList(&Stream->PendingReads, &Read->ListEntry, &Stream->PendingReadsLock);
}

void RunFrameJob(PVOID Context) {
    auto* job = static_cast<FrameJob*>(Context);
    StreamExtension* stream = job->Stream;
    DeviceExtension* extension = stream->Device;
    {
        SemaphoreHold serialize(&extension->FrameJobSemaphore);
        if (stream->FirstFrame) {
            stream->StreamStartTime = StreamTime(stream);
            stream->FirstFrame = 0;
        }
        HeaderOf(job->Read)->OptionsFlags = 0;
        ULONG returned = job->ReceivedBytes;
        const NTSTATUS status = ProduceFrame(stream, job->Read, job->HeaderBytes, job->PacketCount,
                                             job->ReceivedBytes, &returned);
        FinishJob(job, status, returned);
    }
    InterlockedDecrement(&stream->OutstandingJobs);
    ExFreePoolWithTag(job, kTagFrameJob);
}

bool QueueJob(StreamExtension* Stream, RequestExtension* Read, ULONG PacketCount, ULONG ReceivedBytes,
              ULONG HeaderBytes, bool StillMarker) {
    auto* job = static_cast<FrameJob*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(FrameJob), kTagFrameJob));
    if (job == nullptr) {
        return false;
    }
    RtlZeroMemory(job, sizeof(*job));
    job->Stream = Stream;
    job->Read = Read;
    job->PacketCount = PacketCount;
    job->ReceivedBytes = ReceivedBytes;
    job->HeaderBytes = HeaderBytes;
    job->StillMarker = StillMarker;
    InterlockedIncrement(&Stream->OutstandingJobs);
    ExInitializeWorkItem(&job->Item, RunFrameJob, job);
    ExQueueWorkItem(&job->Item, CriticalWorkQueue);
    return true;
}

// Runs at up to DISPATCH_LEVEL, once per bulk frame in the order the frames arrived. The bytes of the
// payload header of a frame that is whole and sound, or 0 to throw it away. A frame is one payload
// transfer with its end-of-frame bit; a read the payload filled to the last byte got only part of a
// payload larger than the camera negotiated, and a payload without the bit is part of a frame split
// over several: what follows them up to the next frame's start is thrown away too, so no picture is
// ever made of pieces.
ULONG WholeBulkFrame(StreamExtension* Stream, RequestExtension* Read, ULONG Received) {
    if (Stream->NoRawBuffer) {
        return 0;  // the application's buffer holds the payload as it came
    }
    bool ends = false;
    const ULONG header = BulkPayloadHeaderLength(Read->RawBuffer, Received, &ends);
    const bool filled = Received >= Read->RawBufferLength;
    const bool continuation = Stream->BulkResync != 0;
    Stream->BulkResync = filled || (header != 0 && !ends) ? 1 : 0;
    return filled || continuation || !ends ? 0 : header;
}

// Runs at up to DISPATCH_LEVEL: a sound frame goes to a worker thread; another is dropped and the read
// waits for the next one.
void DeliverBulkFrame(StreamExtension* Stream, RequestExtension* Read, ULONG Received) {
    const ULONG header = WholeBulkFrame(Stream, Read, Received);
    if (header == 0 && !Stream->NoRawBuffer) {
        ++Stream->Counters.FramesDropped;
        Requeue(Stream, Read);
        return;
    }
    ++Stream->Counters.FramesCompleted;
    if (Stream->StreamNumber == 0) {
        ++Stream->FramesCounted;
    }
    if (!QueueJob(Stream, Read, 0, Received - header, header, false)) {
        CompleteReadRequest(Stream, Read, STATUS_INSUFFICIENT_RESOURCES, 0);
    }
}

}  // namespace

void CompleteFrame(StreamExtension* Stream, RequestExtension* Read, ULONG PacketCount, ULONG ReceivedBytes,
                   bool StillMarker) {
    if (!QueueJob(Stream, Read, PacketCount, ReceivedBytes, 0, StillMarker)) {
        CompleteReadRequest(Stream, Read, STATUS_INSUFFICIENT_RESOURCES, 0);
    }
}

void CompleteBulkFrame(StreamExtension* Stream, NTSTATUS Status, ULONG ReceivedBytes) {
    RequestExtension* read;
    {
        SpinLockHold hold(&Stream->FrameLock);
        read = Stream->CurrentRead;
        Stream->CurrentRead = nullptr;
    }
    if (read != nullptr) {
        const bool cancelledByApplication = (read->Flags & kReadFlagCancelled) != 0;
        if (Status == STATUS_CANCELLED && cancelledByApplication) {
            CompleteReadRequest(Stream, read, STATUS_CANCELLED, 0);
        } else if (Status == STATUS_CANCELLED) {
            // A stop, reset or held pipe took the transfer back, not the read's owner: the read waits for
            // what the stop or the restart decides.
            Requeue(Stream, read);
        } else if (!NT_SUCCESS(Status)) {
            // The pipe failed, not the read: the watchdog restarts the pipe and the read is filled then.
            ++Stream->Counters.TransferErrors;
            Stream->TransferError = 1;
            Requeue(Stream, read);
        } else {
            DeliverBulkFrame(Stream, read, ReceivedBytes);
        }
    }
    StartNextBulkFrame(Stream);
}

void WaitForFrameJobs(StreamExtension* Stream) {
    PAGED_CODE();
    while (InterlockedCompareExchange(&Stream->OutstandingJobs, 0, 0) > 0) {
        LARGE_INTEGER delay;
        delay.QuadPart = -kJobPoll100ns;
        KeDelayExecutionThread(KernelMode, FALSE, &delay);
    }
}

void SignalStillButton(DeviceExtension* Extension) {
    if ((Extension->FeatureBits & kFeatureStillButtonEvents) == 0 || Extension->StillButtonSubscribers <= 0) {
        return;
    }
    StreamClassDeviceNotification(SignalMultipleDeviceEvents, Extension, &KSEVENTSETID_VIDCAPTOSTI,
                                  KSEVENT_VIDCAPTOSTI_EXT_TRIGGER);
}
