#include "driver/classlayer/service_transfers.h"

#include "driver/classlayer/device_extension.h"
#include "driver/classlayer/frame_completion.h"
#include "driver/classlayer/pool.h"
#include "driver/classlayer/transfer.h"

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

// Sends the next chunk: the smaller of what is left and MaximumTransferSize, whole packets only; a tail
// shorter than a packet is read into the bounce buffer. DISPATCH_LEVEL or below; no locks held.
NTSTATUS SendChunk(Transfer* Request) {
    const USBD_PIPE_INFORMATION& pipe = PipeOf(Request);
    const ULONG packet = pipe.MaximumPacketSize;
    ULONG chunk =
        Request->BytesLeft < pipe.MaximumTransferSize ? Request->BytesLeft : pipe.MaximumTransferSize;
    PVOID target = Request->Destination;
    if (packet != 0 && chunk < packet) {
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
    urb->UrbBulkOrInterruptTransfer.TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
    urb->UrbBulkOrInterruptTransfer.TransferBufferLength = chunk;
    urb->UrbBulkOrInterruptTransfer.TransferBuffer = target;

    PIRP irp = Request->BulkIrp;
    IoReuseIrp(irp, STATUS_NOT_SUPPORTED);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = urb;
    IoSetCompletionRoutine(irp, ServiceComplete, Request, TRUE, TRUE, TRUE);

    DeviceExtension* extension = Request->Extension;
    KIRQL irql;
    KeAcquireSpinLock(&extension->PipeLock, &irql);
    const LONG hold = Request->InterruptPipe ? extension->InterruptHold : 0;
    if (hold == kHoldSetAside) {
        // Parked as it is, to start again from its first byte.
        extension->InterruptSuspended[Request->PipeIndex] = Request;
        InterlockedDecrement(&extension->InterruptLive);
    } else if (hold == 0) {
        SlotOf(Request) = Request;
    }
    KeReleaseSpinLock(&extension->PipeLock, irql);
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

void Rewind(Transfer* Request, PVOID Buffer, ULONG Length) {
    Request->Destination = static_cast<PUCHAR>(Buffer);
    Request->BytesLeft = Length;
    Request->BytesDone = 0;
}

// Starts the request from its first byte; on a refused start the slot is released and the request freed.
NTSTATUS Begin(Transfer* Request) {
    const NTSTATUS status = SendChunk(Request);
    if (status != STATUS_PENDING) {
        Release(Request);
        FreeRequest(Request);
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
        Begin(Request);
        return;
    }
    FreeRequest(Request);
}

// DISPATCH_LEVEL; no locks held. The IRP stays the request's: it is reused or freed here.
NTSTATUS ServiceComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
    UNREFERENCED_PARAMETER(DeviceObject);
    auto* request = static_cast<Transfer*>(Context);
    if (!Release(request)) {
        // A canceller took the request and frees or keeps it.
        InterlockedExchange(&request->CancelWaiter, 0);
        KeSetEvent(&request->CancelDone, IO_NO_INCREMENT, FALSE);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    const NTSTATUS status = Irp->IoStatus.Status;
    _URB_BULK_OR_INTERRUPT_TRANSFER& urb = request->BulkUrb->UrbBulkOrInterruptTransfer;
    if (!NT_SUCCESS(status) || !USBD_SUCCESS(urb.Hdr.Status)) {
        if (request->Completion != nullptr) {
            request->Completion(CameraContextOf(request->Extension), request->CompletionContext,
                                NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status, request->BytesDone);
        }
        FreeRequest(request);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    ULONG got = urb.TransferBufferLength < request->Chunk ? urb.TransferBufferLength : request->Chunk;
    got = got < request->BytesLeft ? got : request->BytesLeft;
    if (urb.TransferBuffer == request->Bounce) {
        RtlCopyMemory(request->Destination, request->Bounce, got);
    }
    request->Destination += got;
    request->BytesLeft -= got;
    request->BytesDone += got;
    if (urb.TransferBufferLength == request->Chunk && request->BytesLeft > 0) {
        if (SendChunk(request) != STATUS_PENDING) {
            Release(request);
            FreeRequest(request);
        }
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
    Begin(static_cast<Transfer*>(Context));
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
    const NTSTATUS status = Begin(request);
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
            Begin(request);
        }
    }
}

NTSTATUS StartBulkRead(DeviceExtension* Extension, ULONG PipeIndex, PVOID Buffer, ULONG Length,
                       CAMERA_TRANSFER_COMPLETE Completion, PVOID CompletionContext) {
    Transfer* request = NewRequest(Extension, PipeIndex, false, Completion, CompletionContext);
    if (request == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    Rewind(request, Buffer, Length);
    if (KeGetCurrentIrql() < DISPATCH_LEVEL) {
        const NTSTATUS status = Begin(request);
        return status == STATUS_PENDING ? STATUS_SUCCESS : status;
    }
    ExInitializeWorkItem(&request->StartWork, RunBulkStart, request);
    ExQueueWorkItem(&request->StartWork, DelayedWorkQueue);
    return STATUS_PENDING;
}

NTSTATUS CancelBulkRead(DeviceExtension* Extension, ULONG PipeIndex) {
    PAGED_CODE();
    KIRQL irql;
    KeAcquireSpinLock(&Extension->PipeLock, &irql);
    Transfer* request = Extension->PipeTable[PipeIndex].ActiveTransfer;
    Extension->PipeTable[PipeIndex].ActiveTransfer = nullptr;
    if (request != nullptr) {
        KeClearEvent(&request->CancelDone);
        InterlockedExchange(&request->CancelWaiter, 1);
    }
    KeReleaseSpinLock(&Extension->PipeLock, irql);
    if (request == nullptr) {
        return STATUS_SUCCESS;  // it completed meanwhile
    }
    IoCancelIrp(request->BulkIrp);
    KeWaitForSingleObject(&request->CancelDone, Executive, KernelMode, FALSE, nullptr);
    if (request->Completion != nullptr) {
        request->Completion(CameraContextOf(Extension), request->CompletionContext, STATUS_CANCELLED,
                            request->BytesDone);
    }
    FreeRequest(request);
    return STATUS_SUCCESS;
}
