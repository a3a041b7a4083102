#include "driver/classlayer/service_transfers.h"

#include "driver/classlayer/device_extension.h"
#include "driver/classlayer/frame_completion.h"
#include "driver/classlayer/pool.h"
#include "driver/classlayer/stream_extension.h"
#include "driver/classlayer/transfer.h"
#include "driver/classlayer/bulk_stream.h"
#include "driver/classlayer/usb_transport.h"

namespace {

inline constexpr ULONG kServiceUrbBytes = 128;
inline constexpr LONG kHoldFree = 1;
inline constexpr LONG kHoldSetAside = 2;
inline constexpr LONGLONG kLivePoll100ns = 10000;  // 1 ms
static_assert(sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER) <= kServiceUrbBytes);

const USBD_PIPE_INFORMATION& PipeOf(Transfer* Request) {
    DeviceExtension* extension = Request->Extension;
    PUSBD_INTERFACE_INFORMATION info =
        Request->InterruptPipe ? extension->InterruptInterfaceInfo : extension->CurrentInterfaceInfo;
    return info->Pipes[Request->PipeIndex];
}

// Where the pipe records its request in flight; under PipeLock.
Transfer*& SlotOf(Transfer* Request) {
    DeviceExtension* extension = Request->Extension;
    return Request->InterruptPipe ? extension->InterruptActive[Request->PipeIndex]
                                  : extension->PipeTable[Request->PipeIndex].ActiveTransfer;
}

void FreeRequest(Transfer* Request) {
    if (Request->InterruptPipe) {
        InterlockedDecrement(&Request->Extension->InterruptLive);
    }
    if (Request->BulkIrp != nullptr) {
        IoFreeIrp(Request->BulkIrp);
    }
    FreePoolAndClear(Request->BulkUrb, kTagTransferData);
    FreePoolAndClear(Request->Bounce, kTagTransferData);
    ExFreePoolWithTag(Request, kTagTransfer);
}

IO_COMPLETION_ROUTINE ServiceComplete;

// A canceller took the request out of its pipe's slot and waits: the request is its to finish.
void HandOver(Transfer* Request) {
    InterlockedExchange(&Request->CancelWaiter, 0);
    KeSetEvent(&Request->CancelDone, IO_NO_INCREMENT, FALSE);
}

bool IsOutput(const USBD_PIPE_INFORMATION& Pipe) {
    return !USB_ENDPOINT_DIRECTION_IN(Pipe.EndpointAddress);
}

// Sends the next chunk: the smaller of what is left and MaximumTransferSize. Reading, whole packets
// only, and a tail shorter than a packet is read into the bounce buffer; writing, a transfer whose last
// packet was full ends with a zero-length packet, so the device sees where it ends. DISPATCH_LEVEL or
// below; no locks held.
NTSTATUS SendChunk(Transfer* Request) {
    const USBD_PIPE_INFORMATION& pipe = PipeOf(Request);
    const ULONG packet = pipe.MaximumPacketSize;
    const bool output = IsOutput(pipe);
    ULONG chunk =
        Request->BytesLeft < pipe.MaximumTransferSize ? Request->BytesLeft : pipe.MaximumTransferSize;
    PVOID target = Request->Destination;
    if (output) {
        target = chunk != 0 ? target : nullptr;
    } else if (packet != 0 && chunk < packet) {
        if (Request->Bounce == nullptr) {
            Request->Bounce =
                static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, packet, kTagTransferData));
            if (Request->Bounce == nullptr) {
                return STATUS_INSUFFICIENT_RESOURCES;
            }
        }
        chunk = packet;
        target = Request->Bounce;
    } else if (packet != 0) {
        chunk -= chunk % packet;
    }
    Request->Chunk = chunk;
    PURB urb = Request->BulkUrb;
    RtlZeroMemory(urb, kServiceUrbBytes);
    urb->UrbHeader.Length = kServiceUrbBytes;
    urb->UrbHeader.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    urb->UrbBulkOrInterruptTransfer.PipeHandle = pipe.PipeHandle;
    urb->UrbBulkOrInterruptTransfer.TransferFlags =
        output ? USBD_TRANSFER_DIRECTION_OUT : USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
    urb->UrbBulkOrInterruptTransfer.TransferBufferLength = chunk;
    urb->UrbBulkOrInterruptTransfer.TransferBuffer = target;

    PIRP irp = Request->BulkIrp;
    PrepareUrbIrp(irp, urb, ServiceComplete, Request);

    DeviceExtension* extension = Request->Extension;
    KIRQL irql;
    KeAcquireSpinLock(&extension->PipeLock, &irql);
    const LONG hold = Request->InterruptPipe ? extension->InterruptHold : 0;
    bool owned = true;
    if (!Request->InterruptPipe) {
        owned = SlotOf(Request) == Request;
    } else if (hold == kHoldSetAside) {
        // Parked as it is, to start again from its first byte.
        extension->InterruptSuspended[Request->PipeIndex] = Request;
        InterlockedDecrement(&extension->InterruptLive);
    } else if (hold == 0) {
        SlotOf(Request) = Request;
    }
    KeReleaseSpinLock(&extension->PipeLock, irql);
    if (!owned) {
        HandOver(Request);
        return STATUS_PENDING;  // the canceller has it now
    }
    if (hold == kHoldSetAside) {
        return STATUS_PENDING;
    }
    if (hold != 0) {
        return STATUS_CANCELLED;
    }
    if (extension->DeviceState == 0) {
        return STATUS_DEVICE_NOT_CONNECTED;  // the slot is released by the caller
    }
    IoCallDriver(extension->BusDeviceObject, irp);
    return STATUS_PENDING;
}

// Takes the request out of its pipe's slot when it is still there; false when a canceller took it.
bool Release(Transfer* Request) {
    DeviceExtension* extension = Request->Extension;
    KIRQL irql;
    KeAcquireSpinLock(&extension->PipeLock, &irql);
    const bool owned = SlotOf(Request) == Request;
    if (owned) {
        SlotOf(Request) = nullptr;
    }
    KeReleaseSpinLock(&extension->PipeLock, irql);
    return owned;
}

// Whether the request still holds its pipe's slot.
bool Owned(Transfer* Request) {
    DeviceExtension* extension = Request->Extension;
    KIRQL irql;
    KeAcquireSpinLock(&extension->PipeLock, &irql);
    const bool owned = SlotOf(Request) == Request;
    KeReleaseSpinLock(&extension->PipeLock, irql);
    return owned;
}

void Rewind(Transfer* Request, PVOID Buffer, ULONG Length) {
    Request->Destination = static_cast<PUCHAR>(Buffer);
    Request->BytesLeft = Length;
    Request->BytesDone = 0;
}

// The request is over with Status: its slot goes back, the completion hears of it when Notify is set,
// and the record is freed. A bulk request a canceller took is handed to it instead.
void End(Transfer* Request, NTSTATUS Status, bool Notify) {
    if (Request->InterruptPipe) {
        Release(Request);
    } else if (!Release(Request)) {
        HandOver(Request);
        return;
    }
    if (Notify && Request->Completion != nullptr) {
        Request->Completion(CameraContextOf(Request->Extension), Request->CompletionContext, Status,
                            Request->BytesDone);
    }
    FreeRequest(Request);
}

// Starts the request from its first byte. A refused start ends it; with Notify (its starter was told it
// is pending) the completion hears of the refusal.
NTSTATUS Begin(Transfer* Request, bool Notify) {
    const NTSTATUS status = SendChunk(Request);
    if (status != STATUS_PENDING) {
        End(Request, status, Notify);
    }
    return status;
}

// A UVC status packet reporting the button let go is not a press.
bool IsButtonRelease(const UCHAR* Packet, ULONG Bytes) {
    return Bytes >= 4 && (Packet[0] & 0x0F) == 2 && Packet[2] == 0 && Packet[3] == 0;
}

// The read is done: tell the camera, signal a button press, and start over when it repeats.
// DISPATCH_LEVEL; no locks held.
void Finish(Transfer* Request) {
    DeviceExtension* extension = Request->Extension;
    PUCHAR start = Request->Destination - Request->BytesDone;
    if (Request->Completion != nullptr) {
        Request->Completion(CameraContextOf(extension), Request->CompletionContext,
                            STATUS_MORE_PROCESSING_REQUIRED, Request->BytesDone);
    }
    if (Request->InterruptPipe && !IsButtonRelease(start, Request->BytesDone)) {
        SignalStillButton(extension);
    }
    if (Request->Repeat) {
        Rewind(Request, start, Request->BytesDone + Request->BytesLeft);
        Begin(Request, false);
        return;
    }
    FreeRequest(Request);
}

// After a chunk of Got bytes: a read goes on while chunks come back full and bytes are left; a write
// while bytes are left, then once more with a zero-length packet when its last packet was full.
bool MoreToSend(Transfer* Request, ULONG Got) {
    const USBD_PIPE_INFORMATION& pipe = PipeOf(Request);
    if (!IsOutput(pipe)) {
        return Got == Request->Chunk && Request->BytesLeft > 0;
    }
    const ULONG packet = pipe.MaximumPacketSize;
    return Request->BytesLeft > 0 || (Request->Chunk != 0 && packet != 0 && Request->BytesDone % packet == 0);
}

// DISPATCH_LEVEL; no locks held. The IRP stays the request's: it is reused or freed here. An interrupt
// request gives its slot up at once (a repeat claims it again); a bulk request keeps it until it is over.
NTSTATUS ServiceComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
    UNREFERENCED_PARAMETER(DeviceObject);
    auto* request = static_cast<Transfer*>(Context);
    if (!(request->InterruptPipe ? Release(request) : Owned(request))) {
        HandOver(request);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    const NTSTATUS status = Irp->IoStatus.Status;
    _URB_BULK_OR_INTERRUPT_TRANSFER& urb = request->BulkUrb->UrbBulkOrInterruptTransfer;
    if (!NT_SUCCESS(status) || !USBD_SUCCESS(urb.Hdr.Status)) {
        End(request, NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status, true);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    ULONG got = urb.TransferBufferLength < request->Chunk ? urb.TransferBufferLength : request->Chunk;
    got = got < request->BytesLeft ? got : request->BytesLeft;
    if (request->Bounce != nullptr && urb.TransferBuffer == request->Bounce) {
        RtlCopyMemory(request->Destination, request->Bounce, got);
    }
    request->Destination += got;
    request->BytesLeft -= got;
    request->BytesDone += got;
    if (MoreToSend(request, urb.TransferBufferLength)) {
        const NTSTATUS sent = SendChunk(request);
        if (sent != STATUS_PENDING) {
            End(request, sent, !request->InterruptPipe);
        }
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    if (!request->InterruptPipe && !Release(request)) {
        HandOver(request);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    Finish(request);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

Transfer* NewRequest(DeviceExtension* Extension, ULONG PipeIndex, bool Interrupt,
                     CAMERA_TRANSFER_COMPLETE Completion, PVOID CompletionContext) {
    auto* request =
        static_cast<Transfer*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(Transfer), kTagTransfer));
    if (request == nullptr) {
        return nullptr;
    }
    RtlZeroMemory(request, sizeof(Transfer));
    request->Signature = kTransferSignature;
    request->Extension = Extension;
    request->PipeIndex = PipeIndex;
    request->InterruptPipe = Interrupt;
    if (Interrupt) {
        InterlockedIncrement(&Extension->InterruptLive);
    }
    request->Completion = Completion;
    request->CompletionContext = CompletionContext;
    KeInitializeEvent(&request->CancelDone, NotificationEvent, FALSE);
    request->BulkUrb =
        static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, kServiceUrbBytes, kTagTransferData));
    request->BulkIrp = IoAllocateIrp(Extension->BusDeviceObject->StackSize, FALSE);
    if (request->BulkUrb == nullptr || request->BulkIrp == nullptr) {
        FreeRequest(request);
        return nullptr;
    }
    return request;
}

WORKER_THREAD_ROUTINE RunBulkStart;

void RunBulkStart(PVOID Context) {
    Begin(static_cast<Transfer*>(Context), true);
}

void SetHold(DeviceExtension* Extension, LONG Hold) {
    KIRQL irql;
    KeAcquireSpinLock(&Extension->PipeLock, &irql);
    Extension->InterruptHold = Hold;
    KeReleaseSpinLock(&Extension->PipeLock, irql);
}

}  // namespace

NTSTATUS StartInterruptRead(DeviceExtension* Extension, ULONG PipeIndex, PVOID Buffer, ULONG Length,
                            CAMERA_TRANSFER_COMPLETE Completion, PVOID CompletionContext, BOOLEAN Repeat) {
    PUSBD_INTERFACE_INFORMATION info = Extension->InterruptInterfaceInfo;
    if (!Extension->HasInterruptPipe || info == nullptr || PipeIndex >= info->NumberOfPipes ||
        PipeIndex >= kMaxInterruptPipes) {
        return STATUS_INVALID_PARAMETER;
    }
    const USBD_PIPE_INFORMATION& pipe = info->Pipes[PipeIndex];
    if (pipe.PipeType != UsbdPipeTypeInterrupt || Buffer == nullptr || Length < pipe.MaximumPacketSize) {
        return STATUS_INVALID_PARAMETER;
    }
    if (Extension->InterruptActive[PipeIndex] != nullptr) {
        return STATUS_SUCCESS;
    }
    Transfer* request = NewRequest(Extension, PipeIndex, true, Completion, CompletionContext);
    if (request == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    request->Repeat = Repeat;
    Rewind(request, Buffer, Length);
    const NTSTATUS status = Begin(request, false);
    return status == STATUS_PENDING ? STATUS_SUCCESS : status;
}

void CancelInterruptReads(DeviceExtension* Extension, bool SetAside) {
    PAGED_CODE();
    SetHold(Extension, SetAside ? kHoldSetAside : kHoldFree);
    for (ULONG i = 0; i < kMaxInterruptPipes; ++i) {
        KIRQL irql;
        KeAcquireSpinLock(&Extension->PipeLock, &irql);
        Transfer* request = Extension->InterruptActive[i];
        Extension->InterruptActive[i] = nullptr;
        if (request != nullptr) {
            KeClearEvent(&request->CancelDone);
            InterlockedExchange(&request->CancelWaiter, 1);
        }
        KeReleaseSpinLock(&Extension->PipeLock, irql);
        if (request == nullptr) {
            continue;
        }
        IoCancelIrp(request->BulkIrp);
        KeWaitForSingleObject(&request->CancelDone, Executive, KernelMode, FALSE, nullptr);
        if (SetAside) {
            KeAcquireSpinLock(&Extension->PipeLock, &irql);
            Extension->InterruptSuspended[i] = request;
            KeReleaseSpinLock(&Extension->PipeLock, irql);
            InterlockedDecrement(&Extension->InterruptLive);
        } else {
            FreeRequest(request);
        }
    }
    // A completion that ran before its request could be taken may still be finishing or restarting it.
    while (InterlockedCompareExchange(&Extension->InterruptLive, 0, 0) > 0) {
        LARGE_INTEGER delay;
        delay.QuadPart = -kLivePoll100ns;
        KeDelayExecutionThread(KernelMode, FALSE, &delay);
    }
    SetHold(Extension, 0);
}

void RestartInterruptReads(DeviceExtension* Extension) {
    PAGED_CODE();
    for (ULONG i = 0; i < kMaxInterruptPipes; ++i) {
        KIRQL irql;
        KeAcquireSpinLock(&Extension->PipeLock, &irql);
        Transfer* request = Extension->InterruptSuspended[i];
        Extension->InterruptSuspended[i] = nullptr;
        KeReleaseSpinLock(&Extension->PipeLock, irql);
        if (request != nullptr) {
            InterlockedIncrement(&Extension->InterruptLive);
            Rewind(request, request->Destination - request->BytesDone,
                   request->BytesDone + request->BytesLeft);
            Begin(request, false);
        }
    }
}

Transfer* ClaimBulkPipe(DeviceExtension* Extension, ULONG PipeIndex, StreamExtension* Stream,
                        CAMERA_TRANSFER_COMPLETE Completion, PVOID CompletionContext, NTSTATUS* Status) {
    Transfer* request = NewRequest(Extension, PipeIndex, false, Completion, CompletionContext);
    if (request == nullptr) {
        *Status = STATUS_INSUFFICIENT_RESOURCES;
        return nullptr;
    }
    request->Stream = Stream;
    bool claimed = false;
    {
        SpinLockHold hold(&Extension->PipeLock);
        Transfer*& slot = Extension->PipeTable[PipeIndex].ActiveTransfer;
        if (slot == nullptr && (Stream == nullptr || BulkStreamMayRead(Stream))) {
            slot = request;
            claimed = true;
        }
    }
    if (!claimed) {
        FreeRequest(request);
        *Status = STATUS_INVALID_PARAMETER;
        return nullptr;
    }
    if (Stream != nullptr) {
        LONG serial = InterlockedIncrement(&Stream->BulkSerials);
        request->Serial = serial != 0 ? (ULONG)serial : (ULONG)InterlockedIncrement(&Stream->BulkSerials);
    }
    *Status = STATUS_SUCCESS;
    return request;
}

void UnclaimBulkPipe(Transfer* Request) {
    if (Release(Request)) {
        FreeRequest(Request);
        return;
    }
    // A canceller took the claim meanwhile: it frees the request, and there is nobody to tell.
    Request->Completion = nullptr;
    HandOver(Request);
}

NTSTATUS StartClaimedBulkRead(Transfer* Request, PVOID Buffer, ULONG Length) {
    Rewind(Request, Buffer, Length);
    if (KeGetCurrentIrql() < DISPATCH_LEVEL) {
        const NTSTATUS status = Begin(Request, false);
        return status == STATUS_PENDING ? STATUS_SUCCESS : status;
    }
    ExInitializeWorkItem(&Request->StartWork, RunBulkStart, Request);
    ExQueueWorkItem(&Request->StartWork, DelayedWorkQueue);
    return STATUS_PENDING;
}

NTSTATUS StartBulkRead(DeviceExtension* Extension, ULONG PipeIndex, PVOID Buffer, ULONG Length,
                       CAMERA_TRANSFER_COMPLETE Completion, PVOID CompletionContext) {
    NTSTATUS status;
    Transfer* request = ClaimBulkPipe(Extension, PipeIndex, nullptr, Completion, CompletionContext, &status);
    return request != nullptr ? StartClaimedBulkRead(request, Buffer, Length) : status;
}

NTSTATUS CancelBulkRead(DeviceExtension* Extension, ULONG PipeIndex, ULONG Serial) {
    PAGED_CODE();
    KIRQL irql;
    KeAcquireSpinLock(&Extension->PipeLock, &irql);
    Transfer* request = Extension->PipeTable[PipeIndex].ActiveTransfer;
    if (request != nullptr && Serial != 0 && request->Serial != Serial) {
        request = nullptr;  // the read aimed at is over; this one reads for somebody else
    }
    if (request != nullptr) {
        Extension->PipeTable[PipeIndex].ActiveTransfer = nullptr;
        KeClearEvent(&request->CancelDone);
        InterlockedExchange(&request->CancelWaiter, 1);
    }
    KeReleaseSpinLock(&Extension->PipeLock, irql);
    if (request == nullptr) {
        return STATUS_SUCCESS;  // it completed meanwhile
    }
    // The IRP may be at the bus, between two chunks, or not sent yet; in the last two cases the request
    // sees the empty slot before sending and hands itself over.
    IoCancelIrp(request->BulkIrp);
    KeWaitForSingleObject(&request->CancelDone, Executive, KernelMode, FALSE, nullptr);
    if (request->Completion != nullptr) {
        request->Completion(CameraContextOf(Extension), request->CompletionContext, STATUS_CANCELLED,
                            request->BytesDone);
    }
    FreeRequest(request);
    return STATUS_SUCCESS;
}
