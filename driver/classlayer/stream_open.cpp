#include "driver/classlayer/stream_open.h"

#include "driver/classlayer/adapter.h"
#include "driver/classlayer/device_extension.h"
#include "driver/classlayer/frame_completion.h"
#include "driver/classlayer/pipe_table.h"
#include "driver/classlayer/pool.h"
#include "driver/classlayer/service_interface.h"
#include "driver/classlayer/stream_extension.h"
#include "driver/classlayer/stream_requests.h"
#include "driver/classlayer/streaming.h"
#include "driver/classlayer/usb_transport.h"
#include "driver/classlayer/video_format.h"
#include "driver/classlayer/watchdog.h"

namespace {

// The still stream takes its frames from the capture stream's pipe, so the capture stream must be open;
// with kFeatureStillFormatMustMatch the two pictures must also have the same bitmap header.
NTSTATUS CheckStillStream(DeviceExtension* Extension, const KS_DATAFORMAT_VIDEOINFOHEADER* Format) {
    StreamExtension* capture = Extension->Streams[0];
    if (capture == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if ((Extension->FeatureBits & kFeatureStillFormatMustMatch) != 0) {
        const KS_BITMAPINFOHEADER& still = Format->VideoInfoHeader.bmiHeader;
        const KS_BITMAPINFOHEADER& video = capture->VideoInfo->bmiHeader;
        if (still.biSize != video.biSize || !RtlEqualMemory(&still, &video, still.biSize)) {
            return STATUS_INVALID_PARAMETER;
        }
    }
    return STATUS_SUCCESS;
}

// Bandwidth, capture start and the stream's pipes; a failure leaves nothing prepared.
NTSTATUS PrepareChannel(DeviceExtension* Extension, StreamExtension* Stream,
                        const KS_DATAFORMAT_VIDEOINFOHEADER* Format) {
    PAGED_CODE();
    NTSTATUS status;
    {
        SemaphoreHold hold(&Extension->StreamSemaphore);
        status = PrepareStream(Extension, Stream, Format);
    }
    if (NT_SUCCESS(status)) {
        status = StartStream(Extension, Stream);
        if (!NT_SUCCESS(status)) {
            FreePoolAndClear(Stream->Format, kTagFormat);
        }
    }
    return status;
}

// Under StreamSemaphore: the stream leaves the device's slot. The capture stream's packet processing
// looks the still stream up under its frame spin lock, so the still stream leaves under that lock.
void DetachStream(DeviceExtension* Extension, StreamExtension* Stream) {
    StreamExtension* capture = Extension->Streams[0];
    if (Stream->StillFromCapture && capture != nullptr && capture != Stream) {
        SpinLockHold hold(&capture->FrameLock);
        Extension->Streams[Stream->StreamNumber] = nullptr;
        return;
    }
    Extension->Streams[Stream->StreamNumber] = nullptr;
}

// A read still being filled when the stream closes is cancelled.
void CancelCurrentRead(StreamExtension* Stream) {
    RequestExtension* read;
    {
        SpinLockHold hold(&Stream->FrameLock);
        read = Stream->CurrentRead;
        Stream->CurrentRead = nullptr;
    }
    if (read != nullptr) {
        CompleteReadRequest(Stream, read, STATUS_CANCELLED, 0);
    }
}

void InstallStreamRoutines(StreamExtension* Stream, PHW_STREAM_OBJECT Object) {
    Stream->CameraDataRoutine = OfferedDataRoutine(Object);
    Stream->CameraControlRoutine = OfferedControlRoutine(Object);
    Object->ReceiveDataPacket = ReceiveStreamData;
    Object->ReceiveControlPacket = ReceiveStreamControl;
    Object->HwClockObject = {};
    Object->Dma = FALSE;
    Object->Pio = TRUE;
    Object->StreamHeaderMediaSpecific = sizeof(KS_FRAME_INFO);
}

}  // namespace

NTSTATUS OpenStream(DeviceExtension* Extension, PHW_STREAM_REQUEST_BLOCK Srb) {
    PAGED_CODE();
    PHW_STREAM_OBJECT object = Srb->StreamObject;
    auto* stream = static_cast<StreamExtension*>(object->HwStreamExtension);
    const ULONG number = object->StreamNumber;
    if (number >= Extension->StreamCount || number >= kMaxStreams) {
        return STATUS_INVALID_PARAMETER;
    }
    if (Extension->StreamOpenCount[number] != 0) {
        return STATUS_TOO_MANY_NODES;  // one instance per stream
    }
    if (Extension->Streams[number] != nullptr) {
        return STATUS_SUCCESS;
    }
    const KSDATAFORMAT* requested = Srb->CommandData.OpenFormat;
    if (!VideoFormatIsSound(requested)) {
        return STATUS_INVALID_PARAMETER;
    }
    const auto* format = reinterpret_cast<const KS_DATAFORMAT_VIDEOINFOHEADER*>(requested);
    stream->Signature = kStreamExtensionSignature;
    stream->Device = Extension;
    stream->StreamObject = object;
    stream->StillFromCapture = number == 1 && Extension->StillFromCapturePipe ? 1 : 0;
    if (stream->StillFromCapture) {
        const NTSTATUS status = CheckStillStream(Extension, format);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    stream->StreamNumber = (UCHAR)number;
    stream->NoRawBuffer = (Extension->FeatureBits >> number) & 1;
    // The video info copy comes before the channel: once the camera has given bandwidth, a failed open
    // would have to give it back.
    const ULONG videoInfoBytes = VideoInfoHeaderBytes(format);
    PoolBlock videoInfo(videoInfoBytes, kTagFormat);
    if (!videoInfo) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlCopyMemory(videoInfo.As<void>(), &format->VideoInfoHeader, videoInfoBytes);
    Extension->Streams[number] = stream;
    const NTSTATUS status = PrepareChannel(Extension, stream, format);
    if (!NT_SUCCESS(status)) {
        Extension->Streams[number] = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    stream->VideoInfo = static_cast<PKS_VIDEOINFOHEADER>(videoInfo.Release());
    InstallStreamRoutines(stream, object);
    stream->StreamState = KSSTATE_STOP;
    SemaphoreHold hold(&Extension->StreamSemaphore);
    ++Extension->StreamOpenCount[number];
    return status;
}

NTSTATUS CloseStream(DeviceExtension* Extension, PHW_STREAM_REQUEST_BLOCK Srb) {
    PAGED_CODE();
    auto* stream = static_cast<StreamExtension*>(Srb->StreamObject->HwStreamExtension);
    const ULONG number = stream->StreamNumber;
    if (stream->Signature != kStreamExtensionSignature || number >= kMaxStreams ||
        Extension->Streams[number] != stream) {
        return STATUS_SUCCESS;  // never opened
    }
    if (stream->Streaming) {
        HaltStream(Extension, stream);
    }
    const LONG writePipe = BulkOutPipeIndex(Extension);
    if (number == 1 && writePipe >= 0) {
        // A frame still on its way to the camera is called back; its write completes cancelled.
        CancelBulkTransfer(CameraContextOf(Extension), (ULONG)writePipe);
    }
    if (stream->ChannelPrepared) {
        if (stream->StillFromCapture) {
            StopWatchdog(stream);
            stream->ChannelPrepared = 0;  // the capture stream keeps its pipe running
        } else {
            StopStream(Extension, stream);
        }
    }
    {
        SemaphoreHold hold(&Extension->StreamSemaphore);
        --Extension->StreamOpenCount[number];
        DetachStream(Extension, stream);
        CancelPendingReads(stream);
        CancelCurrentRead(stream);
    }
    // A frame job still holds one of the stream's reads: it completes it before the stream goes.
    WaitForFrameJobs(stream);
    bool teardown = false;
    {
        SemaphoreHold hold(&Extension->StreamSemaphore);
        FreePoolAndClear(stream->Format, kTagFormat);
        FreePoolAndClear(stream->VideoInfo, kTagFormat);
        teardown = Extension->StreamOpenCount[0] == 0 && Extension->StreamOpenCount[1] == 0 &&
                   ReadDeviceState(Extension) == kDeviceStateStopped;
    }
    if (teardown) {
        FinalTeardown(Extension);
    }
    return STATUS_SUCCESS;
}
