// The class layer's stream routines: reads are queued until the streaming engine fills them, control
// requests of a stream run one at a time, the stream state machine starts and stops the transfers, and
// completed reads get their time stamps, picture numbers and drop counts.
#include "driver/classlayer/stream_requests.h"

#include <ksmedia.h>

#include "driver/classlayer/device_extension.h"
#include "driver/classlayer/pipe_table.h"
#include "driver/classlayer/pool.h"
#include "driver/classlayer/service_interface.h"
#include "driver/classlayer/stream_extension.h"
#include "driver/classlayer/streaming.h"
#include "driver/classlayer/usb_transport.h"
#include "driver/classlayer/video_format.h"

namespace {

// Read time-outs in seconds: a capture frame is due within a few frame times, a still may wait for the
// user to press the button.
constexpr ULONG kCaptureReadTimeout = 9;
constexpr ULONG kStillReadTimeout = 4100;

// KSALLOCATOR_REQUIREMENTF_SYSTEM_MEMORY | _INPLACE_MODIFIER | _PREFERENCES_ONLY.
constexpr ULONG kAllocatorRequirements = 0x80000003;

StreamExtension* StreamOf(PHW_STREAM_REQUEST_BLOCK Srb) {
    return static_cast<StreamExtension*>(Srb->StreamObject->HwStreamExtension);
}

// Runs at up to DISPATCH_LEVEL.
bool CameraClaims(CAMERA_STREAM_ROUTINE Routine, StreamExtension* Stream, PHW_STREAM_REQUEST_BLOCK Srb) {
    if (Routine == nullptr) {
        return false;
    }
    BOOLEAN claimed = FALSE;
    Routine(CameraContextOf(Stream->Device), Srb, &claimed);
    return claimed != FALSE;
}

// Runs at up to DISPATCH_LEVEL.
void CompleteStreamRequest(PHW_STREAM_REQUEST_BLOCK Srb, NTSTATUS Status) {
    Srb->Status = Status;
    StreamClassStreamNotification(StreamRequestComplete, Srb->StreamObject, Srb);
}

// Runs at up to DISPATCH_LEVEL. The SRB's extension, made ours: nothing of its earlier use is trusted.
RequestExtension* TakeRequest(PHW_STREAM_REQUEST_BLOCK Srb) {
    auto* request = static_cast<RequestExtension*>(Srb->SRBExtension);
    request->Signature = kRequestExtensionSignature;
    request->Flags = 0;
    request->Srb = Srb;
    request->Irp = Srb->Irp;
    request->RawBuffer = nullptr;
    request->RawBufferLength = 0;
    return request;
}

// Runs at up to DISPATCH_LEVEL.
NTSTATUS AcceptRead(StreamExtension* Stream, PHW_STREAM_REQUEST_BLOCK Srb) {
    RequestExtension* read = TakeRequest(Srb);
    PKSSTREAM_HEADER header = Srb->CommandData.DataBufferArray;
    if (header == nullptr || Srb->NumberOfBuffers == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG timeout = kStillReadTimeout;
    if (Stream->StreamNumber < kMaxStreams) {
        const ULONG frameSize = Stream->VideoInfo != nullptr ? Stream->VideoInfo->bmiHeader.biSizeImage : 0;
        if (header->FrameExtent < frameSize || header->Data == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        timeout = Stream->StreamNumber == 0 ? kCaptureReadTimeout : kStillReadTimeout;
    }
    Srb->TimeoutCounter = timeout;
    Srb->TimeoutOriginal = timeout;
    return QueueRead(Stream, read);
}

// Runs at up to DISPATCH_LEVEL.
void ReceiveRead(StreamExtension* Stream, PHW_STREAM_REQUEST_BLOCK Srb) {
    PKSSTREAM_HEADER header = Srb->CommandData.DataBufferArray;
    if (Stream->StreamState == KSSTATE_STOP) {
        if (header != nullptr) {
            header->DataUsed = 0;
        }
        Srb->ActualBytesTransferred = 0;
        CompleteStreamRequest(Srb, STATUS_SUCCESS);
        return;
    }
    if (Stream->Device->SurpriseRemoved) {
        CompleteStreamRequest(Srb, STATUS_CANCELLED);
        return;
    }
    const NTSTATUS status = AcceptRead(Stream, Srb);
    if (!NT_SUCCESS(status)) {
        if (header != nullptr) {
            header->DataUsed = 0;
        }
        CompleteStreamRequest(Srb, status);
    }
}

// Runs at up to DISPATCH_LEVEL: the write's transfer is over.
void WriteDone(CameraContext* Context, PVOID CompletionContext, NTSTATUS Status, ULONG Bytes) {
    UNREFERENCED_PARAMETER(Context);
    UNREFERENCED_PARAMETER(Bytes);
    auto* srb = static_cast<PHW_STREAM_REQUEST_BLOCK>(CompletionContext);
    auto* write = static_cast<RequestExtension*>(srb->SRBExtension);
    FreePoolAndClear(write->RawBuffer, kTagRawFrame);
    CompleteStreamRequest(srb, Status == STATUS_MORE_PROCESSING_REQUIRED ? STATUS_SUCCESS : Status);
}

// Runs at up to DISPATCH_LEVEL. A frame the application sends to the camera: the still stream's, over
// the device's bulk OUT pipe. The bytes travel from a pool copy, which the bus may read at
// DISPATCH_LEVEL whatever memory the application's buffer is in.
NTSTATUS SendWrite(StreamExtension* Stream, PHW_STREAM_REQUEST_BLOCK Srb) {
    DeviceExtension* extension = Stream->Device;
    const LONG pipe = BulkOutPipeIndex(extension);
    if (pipe < 0 || Stream->StreamNumber != 1) {
        return STATUS_NOT_IMPLEMENTED;
    }
    RequestExtension* write = TakeRequest(Srb);
    PKSSTREAM_HEADER header = Srb->CommandData.DataBufferArray;
    if (header == nullptr || Srb->NumberOfBuffers == 0 || header->Data == nullptr || header->DataUsed == 0 ||
        header->DataUsed > header->FrameExtent) {
        return STATUS_INVALID_PARAMETER;
    }
    write->FrameLength = header->DataUsed;
    CameraContext* context = CameraContextOf(extension);
    if (extension->Callbacks.NewVideoFrame != nullptr) {
        extension->Callbacks.NewVideoFrame(context, write->FrameContext, 1, &write->FrameLength);
    }
    // The camera may send less than the application gave, never more.
    const ULONG length = write->FrameLength < header->DataUsed ? write->FrameLength : header->DataUsed;
    write->RawBuffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, length, kTagRawFrame));
    if (write->RawBuffer == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    write->RawBufferLength = length;
    RtlCopyMemory(write->RawBuffer, header->Data, length);
    const NTSTATUS status = TransferBulkData(context, (ULONG)pipe, write->RawBuffer, length, WriteDone, Srb);
    if (status != STATUS_SUCCESS && status != STATUS_PENDING) {
        FreePoolAndClear(write->RawBuffer, kTagRawFrame);
    }
    return status;
}

NTSTATUS SetStreamState(StreamExtension* Stream, KSSTATE Previous, KSSTATE State) {
    DeviceExtension* extension = Stream->Device;
    switch (State) {
        case KSSTATE_STOP:
            return Stream->Streaming ? HaltStream(extension, Stream) : STATUS_SUCCESS;
        case KSSTATE_ACQUIRE:
            return STATUS_SUCCESS;
        case KSSTATE_PAUSE:
            if (Previous == KSSTATE_STOP || Previous == KSSTATE_ACQUIRE) {
                Stream->FramesCounted = -1;
                Stream->FrameInfo.PictureNumber = 0;
                Stream->FrameInfo.DropCount = 0;
                Stream->FrameInfo.dwFrameFlags = 0;
                Stream->FirstFrame = 1;
            }
            return STATUS_SUCCESS;
        case KSSTATE_RUN:
            return Stream->Streaming ? STATUS_SUCCESS : RunStream(extension, Stream);
        default:
            return STATUS_NOT_IMPLEMENTED;
    }
}

NTSTATUS ChangeState(StreamExtension* Stream, KSSTATE Previous, PHW_STREAM_REQUEST_BLOCK Srb) {
    if (Stream->StillFromCapture && Stream->Device->Streams[0] == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    const KSSTATE state = Srb->CommandData.StreamState;
    const NTSTATUS status = SetStreamState(Stream, Previous, state);
    // Stored whatever the result: a failed run is tried again by the next KSSTATE_RUN.
    Stream->StreamState = state;
    return status;
}

NTSTATUS AnswerAllocatorFraming(StreamExtension* Stream, PSTREAM_PROPERTY_DESCRIPTOR Property,
                                PHW_STREAM_REQUEST_BLOCK Srb) {
    if (Stream->VideoInfo == nullptr || Property->PropertyOutputSize < sizeof(KSALLOCATOR_FRAMING)) {
        return STATUS_INVALID_PARAMETER;
    }
    auto* framing = static_cast<PKSALLOCATOR_FRAMING>(Property->PropertyInfo);
    RtlZeroMemory(framing, sizeof(*framing));
    framing->RequirementsFlags = kAllocatorRequirements;
    framing->PoolType = PagedPool;
    framing->Frames = Stream->StreamNumber == 0 ? 4 : 1;
    framing->FrameSize = Stream->VideoInfo->bmiHeader.biSizeImage;
    Srb->ActualBytesTransferred = sizeof(KSALLOCATOR_FRAMING);
    return STATUS_SUCCESS;
}

NTSTATUS AnswerDroppedFrames(StreamExtension* Stream, PSTREAM_PROPERTY_DESCRIPTOR Property,
                             PHW_STREAM_REQUEST_BLOCK Srb) {
    if (Stream->StreamNumber != 0) {
        return STATUS_NOT_IMPLEMENTED;
    }
    if (Property->PropertyOutputSize < sizeof(KSPROPERTY_DROPPEDFRAMES_CURRENT_S)) {
        return STATUS_INVALID_PARAMETER;
    }
    auto* dropped = static_cast<PKSPROPERTY_DROPPEDFRAMES_CURRENT_S>(Property->PropertyInfo);
    dropped->PictureNumber = Stream->FrameInfo.PictureNumber;
    dropped->DropCount = Stream->FrameInfo.DropCount;
    dropped->AverageFrameSize = Stream->VideoInfo != nullptr ? Stream->VideoInfo->bmiHeader.biSizeImage : 0;
    Srb->ActualBytesTransferred = sizeof(KSPROPERTY_DROPPEDFRAMES_CURRENT_S);
    return STATUS_SUCCESS;
}

NTSTATUS GetStreamProperty(StreamExtension* Stream, PHW_STREAM_REQUEST_BLOCK Srb) {
    PSTREAM_PROPERTY_DESCRIPTOR property = Srb->CommandData.PropertyInfo;
    if (property == nullptr || property->Property == nullptr || property->PropertyInfo == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    const KSPROPERTY& id = *property->Property;
    if (IsEqualGUID(id.Set, KSPROPSETID_Connection)) {
        return id.Id == KSPROPERTY_CONNECTION_ALLOCATORFRAMING ? AnswerAllocatorFraming(Stream, property, Srb)
                                                               : STATUS_SUCCESS;
    }
    if (IsEqualGUID(id.Set, PROPSETID_VIDCAP_DROPPEDFRAMES)) {
        return id.Id == KSPROPERTY_DROPPEDFRAMES_CURRENT ? AnswerDroppedFrames(Stream, property, Srb)
                                                         : STATUS_SUCCESS;
    }
    return STATUS_NOT_IMPLEMENTED;
}

// Runs at up to DISPATCH_LEVEL for the requests that do not wait; state changes arrive at
// PASSIVE_LEVEL.
void HandleControl(StreamExtension* Stream, KSSTATE Previous, PHW_STREAM_REQUEST_BLOCK Srb) {
    if (CameraClaims(Stream->CameraControlRoutine, Stream, Srb)) {
        return;
    }
    NTSTATUS status = STATUS_NOT_IMPLEMENTED;
    switch (Srb->Command) {
        case SRB_GET_STREAM_STATE:
            Srb->CommandData.StreamState = Stream->StreamState;
            Srb->ActualBytesTransferred = sizeof(KSSTATE);
            // A paused capture pin delivers no data; the graph is told so.
            status = Stream->StreamState == KSSTATE_PAUSE ? STATUS_NO_DATA_DETECTED : STATUS_SUCCESS;
            break;
        case SRB_SET_STREAM_STATE:
            status = ChangeState(Stream, Previous, Srb);
            break;
        case SRB_GET_STREAM_PROPERTY:
            status = GetStreamProperty(Stream, Srb);
            break;
        case SRB_INDICATE_MASTER_CLOCK:
            Stream->MasterClock = Stream->StreamNumber == 0 ? Srb->CommandData.MasterClockHandle : nullptr;
            status = STATUS_SUCCESS;
            break;
        default:
            break;
    }
    CompleteStreamRequest(Srb, status);
}

// Runs at up to DISPATCH_LEVEL: the next waiting control request of the stream, or null (and the stream
// no longer busy).
PHW_STREAM_REQUEST_BLOCK NextControl(DeviceExtension* Extension, ULONG Number) {
    SpinLockHold hold(&Extension->ControlLock);
    if (IsListEmpty(&Extension->ControlWaiting[Number])) {
        Extension->ControlBusy[Number] = 0;
        return nullptr;
    }
    PLIST_ENTRY entry = RemoveHeadList(&Extension->ControlWaiting[Number]);
    return CONTAINING_RECORD(entry, RequestExtension, ListEntry)->Srb;
}

// Runs at up to DISPATCH_LEVEL. True when the stream is free and this request runs now.
bool TakeControlTurn(DeviceExtension* Extension, ULONG Number, PHW_STREAM_REQUEST_BLOCK Srb) {
    SpinLockHold hold(&Extension->ControlLock);
    if (Extension->ControlBusy[Number] == 0) {
        Extension->ControlBusy[Number] = 1;
        return true;
    }
    auto* request = static_cast<RequestExtension*>(Srb->SRBExtension);
    request->Srb = Srb;
    InsertTailList(&Extension->ControlWaiting[Number], &request->ListEntry);
    return false;
}

LONGLONG CeilingDivide(LONGLONG Numerator, LONGLONG Denominator) {
    LONGLONG quotient = Numerator / Denominator;
    if (Numerator % Denominator != 0 && (Numerator > 0) == (Denominator > 0)) {
        ++quotient;
    }
    return quotient;
}

// Runs at up to DISPATCH_LEVEL.
void StampCaptureFrame(StreamExtension* Stream, LONGLONG Time, LONGLONG FrameTime) {
    KS_FRAME_INFO& info = Stream->FrameInfo;
    info.PictureNumber =
        FrameTime > 0 ? CeilingDivide(Time - (LONGLONG)Stream->StreamStartTime, FrameTime) : 0;
    const LONGLONG dropped = info.PictureNumber - Stream->FramesCounted;
    info.DropCount = dropped > 0 ? dropped : 0;
}

}  // namespace

// Runs at up to DISPATCH_LEVEL; no locks held.
VOID ReceiveStreamData(PHW_STREAM_REQUEST_BLOCK Srb) {
    StreamExtension* stream = StreamOf(Srb);
    if (CameraClaims(stream->CameraDataRoutine, stream, Srb)) {
        return;
    }
    if (Srb->Command == SRB_READ_DATA) {
        ReceiveRead(stream, Srb);
        return;
    }
    const NTSTATUS status = Srb->Command == SRB_WRITE_DATA ? SendWrite(stream, Srb) : STATUS_NOT_IMPLEMENTED;
    // A write under way completes when its transfer is back.
    if (status != STATUS_SUCCESS && status != STATUS_PENDING) {
        CompleteStreamRequest(Srb, status);
    }
}

// Runs at up to DISPATCH_LEVEL; a state change that has to wait arrives at PASSIVE_LEVEL.
VOID ReceiveStreamControl(PHW_STREAM_REQUEST_BLOCK Srb) {
    StreamExtension* stream = StreamOf(Srb);
    DeviceExtension* extension = stream->Device;
    const ULONG number = stream->StreamNumber;
    if (number >= kMaxStreams) {
        CompleteStreamRequest(Srb, STATUS_NOT_IMPLEMENTED);
        return;
    }
    if (!TakeControlTurn(extension, number, Srb)) {
        return;  // runs when the request ahead of it is done
    }
    const KSSTATE previous = stream->StreamState;
    for (PHW_STREAM_REQUEST_BLOCK next = Srb; next != nullptr; next = NextControl(extension, number)) {
        HandleControl(stream, previous, next);
    }
}

void CompleteReadRequest(StreamExtension* Stream, RequestExtension* Read, NTSTATUS Status, ULONG BytesUsed) {
    PHW_STREAM_REQUEST_BLOCK srb = Read->Srb;
    PKSSTREAM_HEADER header = srb->CommandData.DataBufferArray;
    const bool capture = Stream->StreamNumber == 0;
    // The frame information follows the header when the client sent room for it.
    const bool hasFrameInfo = header->Size >= sizeof(KSSTREAM_HEADER) + sizeof(KS_FRAME_INFO);
    auto* frameInfo = reinterpret_cast<PKS_FRAME_INFO>(header + 1);
    srb->Status = Status;
    header->DataUsed = BytesUsed;
    if (capture && hasFrameInfo) {
        Stream->FrameInfo.ExtendedHeaderSize = frameInfo->ExtendedHeaderSize;
    }
    const LONGLONG frameTime = Stream->VideoInfo != nullptr ? Stream->VideoInfo->AvgTimePerFrame : 0;
    header->PresentationTime.Numerator = 1;
    header->PresentationTime.Denominator = 1;
    header->Duration = frameTime;
    LONGLONG time = 0;
    if (Stream->MasterClock != nullptr) {
        HW_TIME_CONTEXT clock = {};
        clock.HwDeviceExtension = reinterpret_cast<struct _HW_DEVICE_EXTENSION*>(Stream->Device);
        clock.HwStreamObject = Stream->StreamObject;
        clock.Function = TIME_GET_STREAM_TIME;
        StreamClassQueryMasterClockSync(Stream->MasterClock, &clock);
        time = (LONGLONG)clock.Time;
    }
    header->PresentationTime.Time = time;
    if (capture) {
        StampCaptureFrame(Stream, time, frameTime);
    }
    if (header->OptionsFlags == 0) {
        header->OptionsFlags = KSSTREAM_HEADER_OPTIONSF_SPLICEPOINT;
    }
    constexpr ULONG kTimeFlags = KSSTREAM_HEADER_OPTIONSF_TIMEVALID | KSSTREAM_HEADER_OPTIONSF_DURATIONVALID;
    header->OptionsFlags = Stream->MasterClock != nullptr ? header->OptionsFlags | kTimeFlags
                                                          : header->OptionsFlags & ~kTimeFlags;
    if (capture && hasFrameInfo) {
        RtlCopyMemory(frameInfo, &Stream->FrameInfo, sizeof(KS_FRAME_INFO));
    }
    if (!Stream->NoRawBuffer) {
        FreePoolAndClear(Read->RawBuffer, kTagRawFrame);
    }
    StreamClassStreamNotification(StreamRequestComplete, srb->StreamObject, srb);
}

void CancelPendingReads(StreamExtension* Stream) {
    for (;;) {
        PLIST_ENTRY entry = ExInterlockedRemoveHeadList(&Stream->PendingReads, &Stream->PendingReadsLock);
        if (entry == nullptr) {
            return;
        }
        CompleteReadRequest(Stream, CONTAINING_RECORD(entry, RequestExtension, ListEntry), STATUS_CANCELLED,
                            0);
    }
}

// Runs at up to DISPATCH_LEVEL, from the camera's control routine; no locks held.
BOOLEAN SetStreamFormat(CameraContext* Context, PHW_STREAM_REQUEST_BLOCK Srb) {
    UNREFERENCED_PARAMETER(Context);
    StreamExtension* stream = StreamOf(Srb);
    const KSDATAFORMAT* format = Srb->CommandData.OpenFormat;
    if (!VideoFormatIsSound(format) || !IsEqualGUID(format->Specifier, KSDATAFORMAT_SPECIFIER_VIDEOINFO)) {
        Srb->Status = STATUS_INVALID_PARAMETER;
        return FALSE;
    }
    const auto* video = reinterpret_cast<const KS_DATAFORMAT_VIDEOINFOHEADER*>(format);
    const ULONG bytes = VideoInfoHeaderBytes(video);
    // The new copy is made before the old one goes, so the stream never lacks one.
    PoolBlock copy(bytes, kTagFormat);
    if (!copy) {
        Srb->Status = STATUS_INSUFFICIENT_RESOURCES;
        return FALSE;
    }
    RtlCopyMemory(copy.As<void>(), &video->VideoInfoHeader, bytes);
    FreePoolAndClear(stream->VideoInfo, kTagFormat);
    stream->VideoInfo = static_cast<PKS_VIDEOINFOHEADER>(copy.Release());
    return TRUE;
}
