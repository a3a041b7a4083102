#include "driver/classlayer/request_cancel.h"

#include "driver/classlayer/bulk_stream.h"
#include "driver/classlayer/device_extension.h"
#include "driver/classlayer/pool.h"
#include "driver/classlayer/service_interface.h"
#include "driver/classlayer/stream_extension.h"
#include "driver/classlayer/streaming.h"
#include "driver/classlayer/usb_transport.h"

namespace {

constexpr ULONG kStreamRequestFlags = SRB_HW_FLAGS_STREAM_REQUEST | SRB_HW_FLAGS_DATA_TRANSFER;

StreamExtension* StreamOf(PHW_STREAM_REQUEST_BLOCK Srb) {
    if ((Srb->Flags & kStreamRequestFlags) == 0 || Srb->StreamObject == nullptr) {
        return nullptr;
    }
    auto* stream = static_cast<StreamExtension*>(Srb->StreamObject->HwStreamExtension);
    return stream != nullptr && stream->Signature == kStreamExtensionSignature ? stream : nullptr;
}

// What became of a read the application cancelled.
enum class Taken {
    kNo,     // neither being filled nor queued here
    kNow,    // taken: it is completed now
    kLater,  // its bulk frame is on the way: it completes, cancelled, when the transfer is back
};

// Runs at DISPATCH_LEVEL, under the frame spin lock. The frame being collected for this read is given
// up; a stream without transfers of its own tells the camera the frame will not come.
void AbandonCurrentFrame(StreamExtension* Stream, RequestExtension* Read) {
    DeviceExtension* extension = Stream->Device;
    if (Stream->NoRawBuffer) {
        return;
    }
    if (Stream->TransferType != kTransferIsochronous &&
        extension->Callbacks.ProcessRawVideoFrame != nullptr) {
        ULONG returned = 0;
        extension->Callbacks.ProcessRawVideoFrame(extension->BusDeviceObject, CameraContextOf(extension),
                                                  Read->FrameContext, nullptr, 0, nullptr, 0, 0, &returned, 0,
                                                  Stream->StreamNumber);
    }
    FreePoolAndClear(Read->RawBuffer, kTagRawFrame);
}

// Runs at up to DISPATCH_LEVEL; takes the frame spin lock. A bulk read's buffers belong to its transfer
// until it is back, so that read stays where it is until then.
Taken TakeCurrentRead(StreamExtension* Stream, PHW_STREAM_REQUEST_BLOCK Srb) {
    SpinLockHold hold(&Stream->FrameLock);
    RequestExtension* current = Stream->CurrentRead;
    if (current == nullptr || current->Srb != Srb) {
        return Taken::kNo;
    }
    if (Stream->TransferType == kTransferBulk) {
        CancelBulkFrame(Stream, current);
        return Taken::kLater;
    }
    AbandonCurrentFrame(Stream, current);
    Stream->CurrentRead = nullptr;
    return Taken::kNow;
}

// Runs at up to DISPATCH_LEVEL; takes the pending-read lock.
bool TakePendingRead(StreamExtension* Stream, RequestExtension* Read) {
    SpinLockHold hold(&Stream->PendingReadsLock);
    if (Stream->PendingReads.Flink == nullptr) {
        return false;  // the stream never got as far as a read list
    }
    for (PLIST_ENTRY entry = Stream->PendingReads.Flink; entry != &Stream->PendingReads;
         entry = entry->Flink) {
        if (entry == &Read->ListEntry) {
            RemoveEntryList(entry);
            if (!Stream->NoRawBuffer) {
                FreePoolAndClear(Read->RawBuffer, kTagRawFrame);
            }
            return true;
        }
    }
    return false;
}

// Runs at up to DISPATCH_LEVEL. A stalled stream is worth a reset only when its pipe is really expected
// to deliver: isochronous, or bulk with a transfer out; not while SetPipeState holds the pipe, and not
// for the still stream, which has no pipe of its own.
bool StreamNeedsReset(DeviceExtension* Extension, StreamExtension* Stream) {
    bool expectingData = Stream->TransferType == kTransferIsochronous;
    if (Stream->TransferType == kTransferBulk && Stream->DataPipeIndex >= 0 &&
        (ULONG)Stream->DataPipeIndex < Extension->PipeCount) {
        expectingData = Extension->PipeTable[Stream->DataPipeIndex].ActiveTransfer != nullptr;
    }
    return expectingData && !Stream->PipeStopped && !Stream->StillFromCapture;
}

}  // namespace

// Runs at up to DISPATCH_LEVEL; no locks held.
VOID CancelPacket(PHW_STREAM_REQUEST_BLOCK Srb) {
    StreamExtension* stream = StreamOf(Srb);
    if (stream == nullptr || Srb->Command != SRB_READ_DATA) {
        return;
    }
    auto* read = static_cast<RequestExtension*>(Srb->SRBExtension);
    const Taken taken = TakeCurrentRead(stream, Srb);
    if (taken == Taken::kLater || (taken == Taken::kNo && !TakePendingRead(stream, read))) {
        return;  // completed later, or neither being filled nor queued: not ours to complete now
    }
    Srb->CommandData.DataBufferArray->DataUsed = 0;
    Srb->Status = STATUS_CANCELLED;
    StreamClassStreamNotification(StreamRequestComplete, Srb->StreamObject, Srb);
}

// Runs at up to DISPATCH_LEVEL; no locks held.
VOID RequestTimeout(PHW_STREAM_REQUEST_BLOCK Srb) {
    StreamExtension* stream = StreamOf(Srb);
    auto* extension = static_cast<DeviceExtension*>(Srb->HwDeviceExtension);
    // Bit 1 of DeviceState is set while the adapter runs (2) and while it stops (255).
    if (stream != nullptr && extension != nullptr && (ReadDeviceState(extension) & 2) != 0 &&
        stream->StreamNumber < kMaxStreams && stream->StreamState == KSSTATE_RUN &&
        StreamNeedsReset(extension, stream)) {
        RequestStreamReset(stream);
    }
    Srb->TimeoutCounter = Srb->TimeoutOriginal;
}
