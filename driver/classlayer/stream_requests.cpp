// The class layer's stream routines. A stream has no state machine or read queue: it stays in
// KSSTATE_STOP, its reads complete empty, as reads of a stopped stream do, and every other request is
// refused.
#include "driver/classlayer/stream_requests.h"

#include <ksmedia.h>

#include "driver/classlayer/device_extension.h"
#include "driver/classlayer/pool.h"
#include "driver/classlayer/service_interface.h"
#include "driver/classlayer/stream_extension.h"
#include "driver/classlayer/video_format.h"

namespace {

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

}  // namespace

// Runs at up to DISPATCH_LEVEL; no locks held.
VOID ReceiveStreamData(PHW_STREAM_REQUEST_BLOCK Srb) {
    StreamExtension* stream = StreamOf(Srb);
    if (CameraClaims(stream->CameraDataRoutine, stream, Srb)) {
        return;
    }
    if (Srb->Command == SRB_READ_DATA && stream->StreamState == KSSTATE_STOP) {
        Srb->CommandData.DataBufferArray->DataUsed = 0;
        Srb->ActualBytesTransferred = 0;
        CompleteStreamRequest(Srb, STATUS_SUCCESS);
        return;
    }
    CompleteStreamRequest(Srb, STATUS_NOT_IMPLEMENTED);
}

// Runs at up to DISPATCH_LEVEL; no locks held.
VOID ReceiveStreamControl(PHW_STREAM_REQUEST_BLOCK Srb) {
    StreamExtension* stream = StreamOf(Srb);
    if (CameraClaims(stream->CameraControlRoutine, stream, Srb)) {
        return;
    }
    if (Srb->Command == SRB_GET_STREAM_STATE) {
        Srb->CommandData.StreamState = stream->StreamState;
        Srb->ActualBytesTransferred = sizeof(KSSTATE);
        CompleteStreamRequest(Srb, STATUS_SUCCESS);
        return;
    }
    CompleteStreamRequest(Srb, STATUS_NOT_IMPLEMENTED);
}

void CancelPendingReads(StreamExtension* Stream) {
    for (;;) {
        PLIST_ENTRY entry = ExInterlockedRemoveHeadList(&Stream->PendingReads, &Stream->PendingReadsLock);
        if (entry == nullptr) {
            return;
        }
        RequestExtension* request = CONTAINING_RECORD(entry, RequestExtension, ListEntry);
        if (!Stream->NoRawBuffer) {
            FreePoolAndClear(request->RawBuffer, kTagRawFrame);
        }
        PHW_STREAM_REQUEST_BLOCK srb = request->Srb;
        srb->CommandData.DataBufferArray->DataUsed = 0;
        CompleteStreamRequest(srb, STATUS_CANCELLED);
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
