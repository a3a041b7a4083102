#include "driver/classlayer/usb_transport.h"

#include "driver/classlayer/device_extension.h"
#include "driver/classlayer/pool.h"
#include "driver/classlayer/stream_extension.h"

namespace {

// Completion routine: up to DISPATCH_LEVEL, no locks held, when the bus completes the request. Wakes the
// sender and keeps the IRP
// with it, so the sender decides when the IRP is finished.
NTSTATUS WakeSender(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(Irp);
    KeSetEvent(static_cast<PKEVENT>(Context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

void WaitWithoutLimit(PKEVENT Event) {
    PAGED_CODE();
    KeWaitForSingleObject(Event, Executive, KernelMode, FALSE, nullptr);
}

// Sends an internal device-control request to the bus and waits at most Limit for it; a request still
// out then is cancelled, and the cancel is waited for, so nothing the request points at is released
// while the bus holds it. The IRP is the class layer's own: its completion routine keeps it, and it is
// freed here once the routine has let go. Returns the request's final status, or NoIrpStatus when no IRP
// could be had.
NTSTATUS CallBusAndWait(DeviceExtension* Extension, ULONG IoControlCode, PVOID Argument1, LONGLONG Limit,
                        NTSTATUS NoIrpStatus, bool* TimedOut) {
    PAGED_CODE();
    PDEVICE_OBJECT bus = Extension->BusDeviceObject;
    PIRP irp = IoAllocateIrp(bus->StackSize, FALSE);
    if (irp == nullptr) {
        return NoIrpStatus;
    }
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IoControlCode;
    next->Parameters.Others.Argument1 = Argument1;
    IoSetCompletionRoutine(irp, WakeSender, &done, TRUE, TRUE, TRUE);
    *TimedOut = false;
    if (IoCallDriver(bus, irp) == STATUS_PENDING) {
        LARGE_INTEGER limit;
        limit.QuadPart = -Limit;
        if (KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, &limit) == STATUS_TIMEOUT) {
            *TimedOut = true;
            IoCancelIrp(irp);
        }
    }
    // A request the bus answered at once has run the completion routine too; either way the IRP is
    // ours again once `done` is set.
    WaitWithoutLimit(&done);
    const NTSTATUS status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    return status;
}

// The URB functions a camera may use for its own requests: vendor and class requests to the device,
// an interface, an endpoint or "other". 0x1D is reserved and 0x1E resets a pipe.
bool IsControlKind(USHORT Kind) {
    return Kind >= URB_FUNCTION_VENDOR_DEVICE && Kind <= URB_FUNCTION_VENDOR_OTHER &&
           Kind != URB_FUNCTION_RESERVE_0X001D && Kind != URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
}

// One block holds the data stage and the URB behind it; the data area is rounded up so the URB keeps
// its natural alignment.
NTSTATUS PerformControlTransfer(DeviceExtension* Extension, USHORT Kind, UCHAR Request, USHORT Value,
                                USHORT Index, PVOID Buffer, ULONG Length, PULONG Transferred,
                                UCHAR DirectionIn) {
    PAGED_CODE();
    // wLength is 16 bits on the wire.
    if (Length > 0xFFFF || (Length != 0 && Buffer == nullptr)) {
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG dataArea = (Length + 7) & ~7u;
    PoolBlock block(dataArea + sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST), kTagControl);
    if (!block) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PUCHAR data = block.As<UCHAR>();
    PURB urb = reinterpret_cast<PURB>(data + dataArea);
    if (!DirectionIn && Length != 0) {
        RtlCopyMemory(data, Buffer, Length);
    }
    UsbBuildVendorRequest(urb, Kind, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                          DirectionIn ? USBD_TRANSFER_DIRECTION_IN : USBD_TRANSFER_DIRECTION_OUT, 0, Request,
                          Value, Index, Length != 0 ? data : nullptr, nullptr, Length, nullptr);
    const NTSTATUS status = UrbOutcome(SubmitUrbSync(Extension, urb), urb);
    if (NT_SUCCESS(status)) {
        // Never more than was asked for, whatever the bus reports.
        const ULONG moved = urb->UrbControlVendorClassRequest.TransferBufferLength < Length
                                ? urb->UrbControlVendorClassRequest.TransferBufferLength
                                : Length;
        if (DirectionIn && moved != 0) {
            RtlCopyMemory(Buffer, data, moved);
        }
        if (Transferred != nullptr) {
            *Transferred = moved;
        }
    }
    return status;
}

struct DeferredControl {
    WORK_QUEUE_ITEM Item;
    DeviceExtension* Extension;
    PVOID Buffer;
    PULONG LengthOut;
    ULONG Length;
    USHORT Kind;
    USHORT Value;
    USHORT Index;
    UCHAR Request;
    UCHAR DirectionIn;
};

// Runs at up to DISPATCH_LEVEL; takes ControlLock.
bool TakeDeferredControlReference(DeviceExtension* Extension) {
    SpinLockHold hold(&Extension->ControlLock);
    if (Extension->DeferredControls == 0) {
        return false;  // the adapter is being torn down
    }
    ++Extension->DeferredControls;
    return true;
}

// Runs at up to DISPATCH_LEVEL; takes ControlLock. The last reference signals only once the lock is
// released: the teardown waiting for it may free the extension, and the lock with it, at once.
void DropDeferredControlReference(DeviceExtension* Extension) {
    bool last;
    {
        SpinLockHold hold(&Extension->ControlLock);
        last = --Extension->DeferredControls == 0;
    }
    if (last) {
        KeSetEvent(&Extension->DeferredControlsDone, IO_NO_INCREMENT, FALSE);
    }
}

// A zeroed job record and the reference that keeps teardown waiting for it; null with *Status set when
// there is no pool (STATUS_INSUFFICIENT_RESOURCES) or the adapter is being torn down
// (STATUS_DEVICE_DATA_ERROR). Runs at up to DISPATCH_LEVEL.
void* NewDeferredJob(DeviceExtension* Extension, SIZE_T Bytes, NTSTATUS* Status) {
    void* job = ExAllocatePoolWithTag(NonPagedPool, Bytes, kTagControlWork);
    if (job == nullptr) {
        *Status = STATUS_INSUFFICIENT_RESOURCES;
        return nullptr;
    }
    if (!TakeDeferredControlReference(Extension)) {
        ExFreePoolWithTag(job, kTagControlWork);
        *Status = STATUS_DEVICE_DATA_ERROR;
        return nullptr;
    }
    RtlZeroMemory(job, Bytes);
    return job;
}

// Work item: PASSIVE_LEVEL on a worker thread of the delayed queue, no locks held. Nobody waits for the
// status; the requester learns the length.
void RunDeferredControl(PVOID Parameter) {
    PAGED_CODE();
    auto* work = static_cast<DeferredControl*>(Parameter);
    DeviceExtension* extension = work->Extension;
    ULONG moved = 0;
    const NTSTATUS status =
        PerformControlTransfer(extension, work->Kind, work->Request, work->Value, work->Index, work->Buffer,
                               work->Length, &moved, work->DirectionIn);
    if (NT_SUCCESS(status) && work->LengthOut != nullptr) {
        *work->LengthOut = moved;
    }
    ExFreePoolWithTag(work, kTagControlWork);
    DropDeferredControlReference(extension);
}

// Runs at DISPATCH_LEVEL; no locks held.
NTSTATUS DeferControlTransfer(DeviceExtension* Extension, USHORT Kind, UCHAR Request, USHORT Value,
                              USHORT Index, PVOID Buffer, PULONG Length, UCHAR DirectionIn) {
    NTSTATUS status = STATUS_SUCCESS;
    auto* work = static_cast<DeferredControl*>(NewDeferredJob(Extension, sizeof(DeferredControl), &status));
    if (work == nullptr) {
        return status;
    }
    work->Extension = Extension;
    work->Kind = Kind;
    work->Request = Request;
    work->Value = Value;
    work->Index = Index;
    work->Buffer = Buffer;
    work->Length = Length != nullptr ? *Length : 0;
    work->LengthOut = Length;
    work->DirectionIn = DirectionIn;
    ExInitializeWorkItem(&work->Item, RunDeferredControl, work);
    ExQueueWorkItem(&work->Item, DelayedWorkQueue);
    return STATUS_PENDING;
}

NTSTATUS SendPipeRequest(DeviceExtension* Extension, USHORT Function, USBD_PIPE_HANDLE PipeHandle) {
    PAGED_CODE();
    PoolBlock block(sizeof(struct _URB_PIPE_REQUEST), kTagUrb);
    if (!block) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PURB urb = block.As<URB>();
    urb->UrbHeader.Length = sizeof(struct _URB_PIPE_REQUEST);
    urb->UrbHeader.Function = Function;
    urb->UrbPipeRequest.PipeHandle = PipeHandle;
    return UrbOutcome(SubmitUrbSync(Extension, urb), urb);
}

USBD_PIPE_HANDLE PipeHandleAt(DeviceExtension* Extension, LONG PipeIndex) {
    PUSBD_INTERFACE_INFORMATION info = Extension->CurrentInterfaceInfo;
    if (info == nullptr || PipeIndex < 0 || (ULONG)PipeIndex >= info->NumberOfPipes) {
        return nullptr;
    }
    return info->Pipes[PipeIndex].PipeHandle;
}

// Port requests share the 30-ms limit; one still out then is a failed request.
NTSTATUS SendPortRequest(DeviceExtension* Extension, ULONG IoControlCode, PVOID Argument1) {
    PAGED_CODE();
    if (ReadDeviceState(Extension) == kDeviceStateStopped) {
        return STATUS_DEVICE_DATA_ERROR;
    }
    bool timedOut = false;
    const NTSTATUS status = CallBusAndWait(Extension, IoControlCode, Argument1, kPortRequestTimeout100ns,
                                           STATUS_INSUFFICIENT_RESOURCES, &timedOut);
    return timedOut ? STATUS_UNSUCCESSFUL : status;
}

}  // namespace

NTSTATUS SubmitUrbSync(DeviceExtension* Extension, PURB Urb) {
    PAGED_CODE();
    SemaphoreHold hold(&Extension->UrbSemaphore);
    if (ReadDeviceState(Extension) == kDeviceStateStopped) {
        return STATUS_DEVICE_DATA_ERROR;
    }
    bool timedOut = false;
    return CallBusAndWait(Extension, IOCTL_INTERNAL_USB_SUBMIT_URB, Urb, kUrbTimeout100ns,
                          STATUS_UNSUCCESSFUL, &timedOut);
}

namespace {

struct ControlWork {
    WORK_QUEUE_ITEM Item;
    DeviceExtension* Extension;
    ControlWorkRoutine Routine;
    UCHAR Argument[kControlWorkArgumentBytes];
};

// Work item: PASSIVE_LEVEL on a worker thread of the delayed queue, no locks held.
void RunControlWork(PVOID Parameter) {
    PAGED_CODE();
    auto* work = static_cast<ControlWork*>(Parameter);
    DeviceExtension* extension = work->Extension;
    work->Routine(CameraContextOf(extension), work->Argument);
    ExFreePoolWithTag(work, kTagControlWork);
    DropDeferredControlReference(extension);
}

}  // namespace

// Runs at up to DISPATCH_LEVEL, no locks held.
NTSTATUS DeferControlWork(CameraContext* Context, ControlWorkRoutine Routine, const void* Argument,
                          ULONG ArgumentBytes) {
    if (Context == nullptr || Routine == nullptr || ArgumentBytes > kControlWorkArgumentBytes) {
        return STATUS_INVALID_PARAMETER;
    }
    DeviceExtension* extension = ExtensionOf(Context);
    NTSTATUS status = STATUS_SUCCESS;
    auto* work = static_cast<ControlWork*>(NewDeferredJob(extension, sizeof(ControlWork), &status));
    if (work == nullptr) {
        return status;
    }
    work->Extension = extension;
    work->Routine = Routine;
    RtlCopyMemory(work->Argument, Argument, ArgumentBytes);
    ExInitializeWorkItem(&work->Item, RunControlWork, work);
    ExQueueWorkItem(&work->Item, DelayedWorkQueue);
    return STATUS_PENDING;
}

// Runs at up to DISPATCH_LEVEL, no locks held; at DISPATCH_LEVEL it only queues the transfer.
NTSTATUS SendControlRequest(CameraContext* Context, UCHAR Request, USHORT Value, USHORT Index, PVOID Buffer,
                            PULONG Length, UCHAR DirectionIn) {
    if (Context == nullptr || !IsControlKind(CameraControlRequestKind(Context))) {
        return STATUS_INVALID_PARAMETER;
    }
    DeviceExtension* extension = ExtensionOf(Context);
    const USHORT kind = CameraControlRequestKind(Context);
    if (KeGetCurrentIrql() >= DISPATCH_LEVEL) {
        return DeferControlTransfer(extension, kind, Request, Value, Index, Buffer, Length, DirectionIn);
    }
    return PerformControlTransfer(extension, kind, Request, Value, Index, Buffer,
                                  Length != nullptr ? *Length : 0, Length, DirectionIn);
}

NTSTATUS AbortPipe(DeviceExtension* Extension, USBD_PIPE_HANDLE PipeHandle) {
    PAGED_CODE();
    return SendPipeRequest(Extension, URB_FUNCTION_ABORT_PIPE, PipeHandle);
}

NTSTATUS ResetStreamPipes(DeviceExtension* Extension, StreamExtension* Stream, BOOLEAN AbortOnly) {
    PAGED_CODE();
    const USHORT function =
        AbortOnly ? URB_FUNCTION_ABORT_PIPE : URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
    USBD_PIPE_HANDLE dataPipe = PipeHandleAt(Extension, Stream->DataPipeIndex);
    if (dataPipe == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = SendPipeRequest(Extension, function, dataPipe);
    if (NT_SUCCESS(status) && Stream->SyncPipeIndex >= 0) {
        USBD_PIPE_HANDLE syncPipe = PipeHandleAt(Extension, Stream->SyncPipeIndex);
        status =
            syncPipe != nullptr ? SendPipeRequest(Extension, function, syncPipe) : STATUS_INVALID_PARAMETER;
    }
    return status;
}

NTSTATUS GetPortStatus(DeviceExtension* Extension, PULONG PortStatus) {
    PAGED_CODE();
    SemaphoreHold hold(&Extension->StreamSemaphore);
    *PortStatus = 0;
    return SendPortRequest(Extension, IOCTL_INTERNAL_USB_GET_PORT_STATUS, PortStatus);
}

NTSTATUS ResetPort(DeviceExtension* Extension) {
    PAGED_CODE();
    return SendPortRequest(Extension, IOCTL_INTERNAL_USB_RESET_PORT, nullptr);
}

ULONG QueryOsLevel() {
    struct WdmVersion {
        UCHAR Major;
        UCHAR Minor;
        ULONG Level;
    };
    static constexpr WdmVersion kLevels[] = {
        {.Major = 6, .Minor = 0x00, .Level = 5}, {.Major = 1, .Minor = 0x30, .Level = 4},
        {.Major = 1, .Minor = 0x20, .Level = 3}, {.Major = 1, .Minor = 0x10, .Level = 2},
        {.Major = 1, .Minor = 0x05, .Level = 1},
    };
    for (const WdmVersion& version : kLevels) {
        if (IoIsWdmVersionAvailable(version.Major, version.Minor)) {
            return version.Level;
        }
    }
    return 0;
}

void StartDeferredControls(DeviceExtension* Extension) {
    KeInitializeEvent(&Extension->DeferredControlsDone, NotificationEvent, FALSE);
    Extension->DeferredControls = 1;
}

void DrainDeferredControls(DeviceExtension* Extension) {
    PAGED_CODE();
    if (Extension->DeferredControls == 0) {
        return;  // never started
    }
    DropDeferredControlReference(Extension);
    WaitWithoutLimit(&Extension->DeferredControlsDone);
}
