// One transfer of the streaming engine: an isochronous pair (synchronisation and data URB, reused in
// place for the life of the stream) or a bulk or interrupt request carried in chunks.
#pragma once

#include <ntddk.h>
#include <usbdlib.h>

#include "driver/classlayer/service_interface.h"

struct DeviceExtension;
struct StreamExtension;

inline constexpr ULONG kTransferSignature = 0x5452414E;  // "NART" in memory order

// Bytes of one isochronous URB with its packet descriptors, as the engine allocates it.
inline constexpr ULONG IsochronousUrbBytes(ULONG Packets) {
    return 12 * Packets + 152;
}

// Readies a transfer's reused IRP to carry Urb to the bus again, with Completion called on success,
// error and cancel. Runs at up to DISPATCH_LEVEL.
inline void PrepareUrbIrp(PIRP Irp, PURB Urb, PIO_COMPLETION_ROUTINE Completion, PVOID Context) {
    IoReuseIrp(Irp, STATUS_NOT_SUPPORTED);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = Urb;
    IoSetCompletionRoutine(Irp, Completion, Context, TRUE, TRUE, TRUE);
}

struct Transfer {
    ULONG Signature;
    volatile LONG PendingIrps;  // this transfer's IRPs now at the bus
    StreamExtension* Stream;    // null for a plain service transfer
    DeviceExtension* Extension;
    // Isochronous: one block of (M + 1) x P bytes, the P synchronisation bytes first, then the data.
    PUCHAR SyncBuffer;
    PUCHAR DataBuffer;
    PURB SyncUrb;  // one block holding both URBs
    PURB DataUrb;
    PIRP SyncIrp;  // null without a synchronisation pipe
    PIRP DataIrp;
    ULONG Packets;         // P
    ULONG PacketSize;      // M, of the data pipe
    ULONG SyncPacketSize;  // of the synchronisation pipe
    // 1 from submission until the transfer is parked (neither at the bus nor waiting on its pacing
    // timer); the stream is quiet when every transfer is parked.
    volatile LONG Busy;
    KTIMER ResubmitTimer;
    KDPC ResubmitDpc;

    // Bulk and interrupt requests. A bulk request holds its pipe's ActiveTransfer slot from the moment
    // it is claimed until it is over, so one request at a time reads a pipe; a canceller that takes the
    // slot owns the request from then on.
    ULONG PipeIndex;
    ULONG Serial;  // a stream's frame read: which one, for a cancel aimed at it; 0 for a plain read
    PIRP BulkIrp;
    PURB BulkUrb;        // 128 bytes
    PUCHAR Bounce;       // one packet, for a chunk shorter than the packet size
    PUCHAR Destination;  // where the next chunk lands
    ULONG BytesLeft;
    ULONG BytesDone;
    ULONG Chunk;  // bytes asked for by the chunk in flight
    CAMERA_TRANSFER_COMPLETE Completion;
    PVOID CompletionContext;
    BOOLEAN Repeat;
    BOOLEAN InterruptPipe;
    volatile LONG CancelWaiter;  // a canceller waits on CancelDone
    KEVENT CancelDone;
    WORK_QUEUE_ITEM StartWork;  // starts the request from a worker thread
};
