/*
 * Builds, submits and recycles the isochronous transfers of one stream. Each transfer owns a data
 * IRP and URB and, when the interface has a sync pipe, a second IRP and URB for that pipe; both
 * halves share one buffer block and one URB block. SubmitTransfer sends the pair with PendingIrps
 * set to the number of IRPs. IsochronousComplete lets only the last completion process the packets
 * and arm a 2 ms timer, and ResubmitDpc then submits the transfer again. Busy stays 1 from
 * submission until a check parks the transfer, and StreamIsQuiet reads Busy before
 * FreeIsochronousTransfers may run.
 */
#include "driver/classlayer/isochronous_transfers.h"

#include "driver/classlayer/device_extension.h"
#include "driver/classlayer/frame_assembly.h"
#include "driver/classlayer/pool.h"
#include "driver/classlayer/stream_extension.h"
#include "driver/classlayer/transfer.h"

namespace {

// Relative due time in 100-ns units: 2 * 10 * 1000 = 20000 units, which is 2 ms.
// IsochronousComplete negates it so that KeSetTimer treats it as relative.
constexpr LONGLONG kResubmitDelay100ns = 2 * 10 * 1000;  // 2 ms

IO_COMPLETION_ROUTINE IsochronousComplete;
KDEFERRED_ROUTINE ResubmitDpc;

// Returns null for a missing interface or an index outside its pipes, so an index of -1 is caught
// before it reaches the Pipes array.
const USBD_PIPE_INFORMATION* PipeInfo(DeviceExtension* Extension, LONG Index) {
    PUSBD_INTERFACE_INFORMATION info = Extension->CurrentInterfaceInfo;
    if (info == nullptr || Index < 0 || (ULONG)Index >= info->NumberOfPipes) {
        return nullptr;
    }
    return &info->Pipes[Index];
}

// Runs at up to DISPATCH_LEVEL. Rebuilt before every submission: the bus writes the packet lengths,
// statuses and the start frame into the URB.
void BuildIsochronousUrb(PURB Urb, USBD_PIPE_HANDLE Pipe, PUCHAR Buffer, ULONG Packets, ULONG PacketSize) {
    RtlZeroMemory(Urb, IsochronousUrbBytes(Packets));
    _URB_ISOCH_TRANSFER& u = Urb->UrbIsochronousTransfer;
    u.Hdr.Length = (USHORT)IsochronousUrbBytes(Packets);
    u.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
    u.PipeHandle = Pipe;
    u.TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_START_ISO_TRANSFER_ASAP;
    u.NumberOfPackets = Packets;
    u.TransferBufferLength = PacketSize * Packets;
    u.TransferBuffer = Buffer;
    // Packets lie back to back: with 32 packets of 1024 bytes the buffer is 32768 bytes and packet
    // 5 starts at offset 5120.
    for (ULONG i = 0; i < Packets; ++i) {
        u.IsoPacket[i].Offset = i * PacketSize;
    }
}

// Runs at up to DISPATCH_LEVEL. A call the bus does not accept has completed the IRP already (its
// completion routine counted it back and saw the failure), so it is only marked as an error here.
// False when the IRP was not sent at all.
bool SendIrp(Transfer* Owner, PIRP Irp) {
    DeviceExtension* extension = Owner->Extension;
    // A stopped device gets no IRP. The count that SubmitTransfer set for this IRP is taken back
    // here, because no completion will ever decrement it.
    if (ReadDeviceState(extension) == kDeviceStateStopped) {
        Owner->Stream->TransferError = 1;
        InterlockedDecrement(&Owner->PendingIrps);
        return false;
    }
    if (IoCallDriver(extension->BusDeviceObject, Irp) != STATUS_PENDING) {
        Owner->Stream->TransferError = 1;
    }
    return true;
}

// Runs at up to DISPATCH_LEVEL. The transfer is Busy when this is called.
void SubmitTransfer(Transfer* Owner) {
    DeviceExtension* extension = Owner->Extension;
    StreamExtension* stream = Owner->Stream;
    const USBD_PIPE_INFORMATION* data = PipeInfo(extension, stream->DataPipeIndex);
    // Without a data pipe nothing is sent, so Busy is cleared here to park the transfer.
    if (data == nullptr) {
        stream->TransferError = 1;
        InterlockedExchange(&Owner->Busy, 0);
        return;
    }
    BuildIsochronousUrb(Owner->DataUrb, data->PipeHandle, Owner->DataBuffer, Owner->Packets,
                        Owner->PacketSize);
    PrepareUrbIrp(Owner->DataIrp, Owner->DataUrb, IsochronousComplete, Owner);
    const USBD_PIPE_INFORMATION* sync = PipeInfo(extension, stream->SyncPipeIndex);
    // The sync half goes only when the transfer was built with a sync IRP and the sync pipe is
    // still in the current interface. Its buffer holds one byte per packet and is zeroed before
    // each round.
    const bool withSync = Owner->SyncIrp != nullptr && sync != nullptr;
    if (withSync) {
        RtlZeroMemory(Owner->SyncBuffer, Owner->Packets);
        BuildIsochronousUrb(Owner->SyncUrb, sync->PipeHandle, Owner->SyncBuffer, Owner->Packets, 1);
        PrepareUrbIrp(Owner->SyncIrp, Owner->SyncUrb, IsochronousComplete, Owner);
    }
    // The count is set before either IRP goes down, so a completion that arrives during the second
    // IoCallDriver cannot reach zero too early.
    InterlockedExchange(&Owner->PendingIrps, withSync ? 2 : 1);
    bool sent = false;
    if (withSync) {
        sent = SendIrp(Owner, Owner->SyncIrp);
    }
    // The data IRP is sent whatever happened to the sync one. If only one IRP went, SendIrp
    // already took the other's count back, so the single completion brings PendingIrps to zero.
    sent = SendIrp(Owner, Owner->DataIrp) || sent;
    if (!sent) {
        InterlockedExchange(&Owner->Busy, 0);  // no completion will come
    }
}

bool UrbFailed(PURB Urb) {
    return Urb != nullptr && !USBD_SUCCESS(Urb->UrbHeader.Status);
}

// A transfer with zero packets never counts as wholly failed.
bool EveryPacketFailed(PURB Urb) {
    const _URB_ISOCH_TRANSFER& u = Urb->UrbIsochronousTransfer;
    return u.NumberOfPackets != 0 && u.ErrorCount >= u.NumberOfPackets;
}

// Runs at DISPATCH_LEVEL, from the bus, once per IRP of the transfer.
NTSTATUS IsochronousComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(Irp);
    auto* owner = static_cast<Transfer*>(Context);
    StreamExtension* stream = owner->Stream;
    // A completion that arrives after Streaming was cleared marks the error, so the transfer is
    // parked instead of resubmitted.
    if (!stream->Streaming) {
        stream->TransferError = 1;
    }
    if (InterlockedDecrement(&owner->PendingIrps) > 0) {
        return STATUS_MORE_PROCESSING_REQUIRED;  // the other IRP of the pair is still out
    }
    const ULONG stopping = stream->StreamFlags & (kStreamFlagStopRequested | kStreamFlagResetRequested);
    // Parking means clearing Busy and keeping the IRP with STATUS_MORE_PROCESSING_REQUIRED. The
    // IRPs belong to this transfer and are reused on the next submission.
    if (stopping != 0 || stream->TransferError) {
        InterlockedExchange(&owner->Busy, 0);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    const bool withSync = owner->SyncIrp != nullptr && stream->SyncPipeIndex >= 0;
    // A URB-level failure is counted, but the packets are still processed. The pacing DPC then
    // sees TransferError and parks the transfer instead of resubmitting it.
    if (UrbFailed(owner->DataUrb) || (withSync && UrbFailed(owner->SyncUrb))) {
        stream->TransferError = 1;
        ++stream->Counters.TransferErrors;
    }
    // When every packet failed there is nothing to process, so the transfer parks at once.
    if (EveryPacketFailed(owner->DataUrb) || (withSync && EveryPacketFailed(owner->SyncUrb))) {
        stream->TransferError = 1;
        InterlockedExchange(&owner->Busy, 0);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    ProcessTransferPackets(owner);
    LARGE_INTEGER due;
    due.QuadPart = -kResubmitDelay100ns;
    // Busy stays 1 while the timer is armed, so StreamIsQuiet still counts this transfer as out.
    KeSetTimer(&owner->ResubmitTimer, due, &owner->ResubmitDpc);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Runs at DISPATCH_LEVEL: the pacing timer gives a processed transfer back to the bus.
void ResubmitDpc(PKDPC Dpc, PVOID Context, PVOID Argument1, PVOID Argument2) {
    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(Argument1);
    UNREFERENCED_PARAMETER(Argument2);
    auto* owner = static_cast<Transfer*>(Context);
    StreamExtension* stream = owner->Stream;
    // The state is checked again because a stop, a reset, an error or a device stop may have come
    // during the 2 ms wait.
    const ULONG stopping = stream->StreamFlags & (kStreamFlagStopRequested | kStreamFlagResetRequested);
    if (!stream->Streaming || stopping != 0 || stream->TransferError ||
        ReadDeviceState(owner->Extension) == kDeviceStateStopped) {
        InterlockedExchange(&owner->Busy, 0);
        return;
    }
    // Busy is left at 1 across the resubmission.
    SubmitTransfer(owner);
}

void FreeTransfer(Transfer* Owner) {
    if (Owner->DataIrp != nullptr) {
        IoFreeIrp(Owner->DataIrp);
    }
    if (Owner->SyncIrp != nullptr) {
        IoFreeIrp(Owner->SyncIrp);
    }
    // DataUrb and DataBuffer live inside these two blocks, so freeing the blocks releases both
    // halves.
    FreePoolAndClear(Owner->SyncUrb, kTagTransferData);
    FreePoolAndClear(Owner->SyncBuffer, kTagTransferData);
    ExFreePoolWithTag(Owner, kTagTransfer);
}

Transfer* BuildTransfer(DeviceExtension* Extension, StreamExtension* Stream, ULONG PacketSize, bool WithSync,
                        ULONG SyncPacketSize) {
    PoolBlock record(sizeof(Transfer), kTagTransfer);
    if (!record) {
        return nullptr;
    }
    auto* owner = record.As<Transfer>();
    const ULONG packets = Stream->PacketsPerTransfer;
    owner->Signature = kTransferSignature;
    owner->Stream = Stream;
    owner->Extension = Extension;
    owner->Packets = packets;
    owner->PacketSize = PacketSize;
    owner->SyncPacketSize = SyncPacketSize;
    // One block holds the sync buffer, one byte per packet, followed by the data buffer. For
    // example, 32 packets of 1024 bytes give (1024 + 1) * 32 = 32800 bytes, with the data starting
    // at offset 32.
    owner->SyncBuffer = static_cast<PUCHAR>(
        ExAllocatePoolWithTag(NonPagedPool, (PacketSize + 1) * packets, kTagTransferData));
    // One block holds two URBs: the sync URB first and the data URB right after it.
    owner->SyncUrb = static_cast<PURB>(
        ExAllocatePoolWithTag(NonPagedPool, 2 * IsochronousUrbBytes(packets), kTagTransferData));
    const CCHAR stackSize = Extension->BusDeviceObject->StackSize;
    owner->DataIrp = IoAllocateIrp(stackSize, FALSE);
    owner->SyncIrp = WithSync ? IoAllocateIrp(stackSize, FALSE) : nullptr;
    // Any failed allocation undoes the whole record. FreeTransfer skips IRPs that were never
    // allocated.
    if (owner->SyncBuffer == nullptr || owner->SyncUrb == nullptr || owner->DataIrp == nullptr ||
        (WithSync && owner->SyncIrp == nullptr)) {
        FreeTransfer(static_cast<Transfer*>(record.Release()));
        return nullptr;
    }
    owner->DataBuffer = owner->SyncBuffer + packets;
    owner->DataUrb =
        reinterpret_cast<PURB>(reinterpret_cast<PUCHAR>(owner->SyncUrb) + IsochronousUrbBytes(packets));
    KeInitializeTimer(&owner->ResubmitTimer);
    KeInitializeDpc(&owner->ResubmitDpc, ResubmitDpc, owner);
    return static_cast<Transfer*>(record.Release());
}

}  // namespace

NTSTATUS BuildIsochronousTransfers(DeviceExtension* Extension, StreamExtension* Stream) {
    const USBD_PIPE_INFORMATION* data = PipeInfo(Extension, Stream->DataPipeIndex);
    if (data == nullptr || data->MaximumPacketSize == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    const USBD_PIPE_INFORMATION* sync = PipeInfo(Extension, Stream->SyncPipeIndex);
    const ULONG packetSize = data->MaximumPacketSize;
    // A high-speed transaction carries at most 1024 bytes, so a larger packet size is the bytes of
    // several transactions per microframe.
    Stream->TransactionsPerMicroframe = (packetSize + 1023) / 1024;
    // Every transfer gets the same packet size. The sync half is built only when the sync pipe
    // exists in the current interface.
    for (ULONG i = 0; i < Stream->TransferCount; ++i) {
        Stream->Transfers[i] = BuildTransfer(Extension, Stream, packetSize, sync != nullptr,
                                             sync != nullptr ? sync->MaximumPacketSize : 0);
        if (Stream->Transfers[i] == nullptr) {
            // A partial ring is freed whole, so the stream holds no transfers after a failure.
            FreeIsochronousTransfers(Stream);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    return STATUS_SUCCESS;
}

void FreeIsochronousTransfers(StreamExtension* Stream) {
    // Timers first, then the DPCs already queued: a pacing DPC that parked its transfer may still be on
    // its way out, and none may start after the flush.
    for (Transfer* owner : Stream->Transfers) {
        if (owner != nullptr) {
            KeCancelTimer(&owner->ResubmitTimer);
        }
    }
    KeFlushQueuedDpcs();
    for (Transfer*& owner : Stream->Transfers) {
        if (owner != nullptr) {
            FreeTransfer(owner);
            // Entries are cleared so that a second free, or a call to StreamIsQuiet, skips them.
            owner = nullptr;
        }
    }
}

void StartIsochronousTransfers(DeviceExtension* Extension, StreamExtension* Stream) {
    UNREFERENCED_PARAMETER(Extension);
    // Streaming is set before the first submission, because a completion that found it clear would
    // mark a transfer error.
    Stream->Streaming = 1;
    for (ULONG i = 0; i < Stream->TransferCount; ++i) {
        Transfer* owner = Stream->Transfers[i];
        // The compare-exchange submits only parked transfers. A transfer still out, or waiting on
        // its timer, keeps Busy at 1 and is left alone.
        if (owner != nullptr && InterlockedCompareExchange(&owner->Busy, 1, 0) == 0) {
            SubmitTransfer(owner);
        }
    }
}

bool StreamIsQuiet(const StreamExtension* Stream) {
    for (Transfer* owner : Stream->Transfers) {
        if (owner != nullptr && owner->Busy != 0) {
            return false;
        }
    }
    return true;
}
