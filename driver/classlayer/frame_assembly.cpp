#include "driver/classlayer/frame_assembly.h"

#include "driver/camera/format_tables.h"
#include "driver/classlayer/device_extension.h"
#include "driver/front/camera_context.h"
#include "driver/classlayer/frame_completion.h"
#include "driver/classlayer/stream_extension.h"
#include "driver/classlayer/transfer.h"

namespace {

// The two streams a shared pipe feeds: the video stream that owns the transfers, and the still stream
// when it is open on the same pipe.
struct PipeStreams {
    StreamExtension* video;
    StreamExtension* still;

    // The read the current payload belongs to: the still stream's while it fills one.
    StreamExtension* Filling() const {
        return still != nullptr && still->CurrentRead != nullptr ? still : video;
    }
};

// Runs at DISPATCH_LEVEL with the frame spin locks held. The frame in the filling read is over.
void FinishFrame(const PipeStreams& Streams) {
    StreamExtension* owner = Streams.Filling();
    RequestExtension* read = owner->CurrentRead;
    if (read == nullptr) {
        return;
    }
    StreamExtension* video = Streams.video;
    if (owner == video) {
        ++video->FramesCounted;
    }
    owner->CurrentRead = nullptr;
    if (owner->DropCurrent) {
        // The same read is filled again with the next frame.
        owner->DropCurrent = 0;
        if (owner == video) {
            --video->FramesCounted;
        }
        ++owner->Counters.FramesDropped;
        ExInterlockedInsertHeadList(&owner->PendingReads, &read->ListEntry, &owner->PendingReadsLock);
        return;
    }
    const bool still = video->StillRequested != 0;
    video->StillRequested = 0;
    ++owner->Counters.FramesCompleted;
    CompleteFrame(owner, read, owner->PacketCount, owner->ReceivedBytes, still);
}

// Runs at DISPATCH_LEVEL with the stream's frame spin lock held.
void AppendPayload(StreamExtension* Stream, const UCHAR* Packet, ULONG Bytes) {
    RequestExtension* read = Stream->CurrentRead;
    if (read == nullptr || Bytes == 0) {
        return;
    }
    const ULONG payload = Bytes > kPayloadHeaderBytes ? Bytes - kPayloadHeaderBytes : 0;
    if (payload > read->RawBufferLength || Stream->WriteOffset > read->RawBufferLength - payload) {
        return;  // more than the camera negotiated: dropped, the frame still completes
    }
    RtlCopyMemory(read->RawBuffer + Stream->WriteOffset, Packet + kPayloadHeaderBytes, payload);
    Stream->WriteOffset += payload;
    Stream->ReceivedBytes += payload;
    // A high-bandwidth microframe carries several transactions; each counts as a packet.
    const ULONG transactions = Stream->TransactionsPerMicroframe;
    if (transactions > 1) {
        const ULONG chunk =
            Stream->Transfers[0] != nullptr ? Stream->Transfers[0]->PacketSize / transactions : 0;
        Stream->PacketCount += chunk != 0 ? (Bytes + chunk - 1) / chunk : 1;
    } else {
        ++Stream->PacketCount;
    }
}

// Runs at DISPATCH_LEVEL with the frame spin locks held.
void ProcessPacket(Transfer* Owner, const PipeStreams& Streams, ULONG Index) {
    DeviceExtension* extension = Owner->Extension;
    StreamExtension* video = Streams.video;
    _URB_ISOCH_TRANSFER& data = Owner->DataUrb->UrbIsochronousTransfer;
    USBD_ISO_PACKET_DESCRIPTOR packet = data.IsoPacket[Index];
    // The bus's lengths are held to the slot the packet was given.
    if (packet.Offset >= Owner->PacketSize * Owner->Packets || packet.Length > Owner->PacketSize) {
        packet.Length = 0;
    }
    PUCHAR bytes = Owner->DataBuffer + packet.Offset;
    USBD_ISO_PACKET_DESCRIPTOR syncPacket = {};
    PVOID syncByte = nullptr;
    if (Owner->SyncIrp != nullptr) {
        syncPacket = Owner->SyncUrb->UrbIsochronousTransfer.IsoPacket[Index];
        syncByte = Owner->SyncBuffer + Index;
    }
    StreamExtension* filling = Streams.Filling();
    PVOID frameContext = filling->CurrentRead != nullptr ? filling->CurrentRead->FrameContext : nullptr;
    BOOLEAN newFrame = FALSE;
    ULONG flags = 0;
    ULONG result = 0;
    ULONG taken = extension->Callbacks.ProcessUsbPacket(extension->BusDeviceObject,
                                                        CameraContextOf(extension), frameContext, &syncPacket,
                                                        syncByte, &packet, bytes, &newFrame, &flags, &result);
    taken = taken < packet.Length ? taken : packet.Length;
    ++video->Counters.Packets;
    if (taken <= kPayloadHeaderBytes) {
        ++video->Counters.EmptyPackets;
    }
    if ((flags & kPacketStill) != 0 && CameraContextOf(extension)->Descriptors.StillCaptureMethod == 1) {
        video->StillRequested = 1;
    }
    if (newFrame) {
        FinishFrame(Streams);
        const bool toStill = (flags & kPacketStill) != 0 && Streams.still != nullptr;
        TakeNextRead(toStill ? Streams.still : video);
        filling = Streams.Filling();
    }
    // The damage is the packet's: with a boundary it belongs to the frame this packet begins.
    if ((flags & kPacketDropFrame) != 0) {
        ++video->Counters.BadPackets;
        if (filling->CurrentRead != nullptr) {
            filling->DropCurrent = 1;
        }
    }
    AppendPayload(filling, bytes, taken);
}

}  // namespace

void TakeNextRead(StreamExtension* Stream) {
    PLIST_ENTRY entry = ExInterlockedRemoveHeadList(&Stream->PendingReads, &Stream->PendingReadsLock);
    if (entry == nullptr) {
        Stream->CurrentRead = nullptr;
        ++Stream->Counters.FramesDropped;  // a frame begun with nobody waiting is not collected
        return;
    }
    RequestExtension* read = CONTAINING_RECORD(entry, RequestExtension, ListEntry);
    Stream->CurrentRead = read;
    Stream->WriteOffset = 0;
    Stream->PacketCount = 0;
    Stream->ReceivedBytes = 0;
    Stream->DropCurrent = 0;
    read->FrameLength = read->RawBufferLength;
    DeviceExtension* extension = Stream->Device;
    extension->Callbacks.NewVideoFrame(CameraContextOf(extension), read->FrameContext, Stream->StreamNumber,
                                       &read->FrameLength);
}

void ProcessTransferPackets(Transfer* Owner) {
    DeviceExtension* extension = Owner->Extension;
    PipeStreams streams = {Owner->Stream, nullptr};
    KeAcquireSpinLockAtDpcLevel(&streams.video->FrameLock);
    StreamExtension* still = extension->Streams[1];
    if (still != nullptr && still != streams.video && still->StillFromCapture && still->Streaming) {
        streams.still = still;
        KeAcquireSpinLockAtDpcLevel(&still->FrameLock);
    }
    const ULONG packets = Owner->DataUrb->UrbIsochronousTransfer.NumberOfPackets;
    for (ULONG i = 0; i < packets && i < Owner->Packets; ++i) {
        ProcessPacket(Owner, streams, i);
    }
    if (streams.still != nullptr) {
        KeReleaseSpinLockFromDpcLevel(&streams.still->FrameLock);
    }
    KeReleaseSpinLockFromDpcLevel(&streams.video->FrameLock);
}
