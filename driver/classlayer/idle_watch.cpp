// The idle watch. Its pieces run on four kinds of thread: the timer DPC (DISPATCH_LEVEL) only counts
// and queues the idle check; the check (an I/O work item) submits the idle notification; the bus calls
// the idle callback on a thread of its own, which asks for D2 and waits; the notification's completion
// (up to DISPATCH_LEVEL) asks for D0 where the device must come back and re-arms the timer.
//
// The notification IRP has two possible owners once it is out, its completion and CancelIdleRequest:
// each takes it out of Irp under the idle lock, and the one that finds it there, or drops the last of
// the two references, frees it.
#include "driver/classlayer/idle_watch.h"

#include "driver/classlayer/device_extension.h"
#include "driver/classlayer/pool.h"
#include "driver/classlayer/power.h"
#include "driver/controls/settings_registry.h"
#include "driver/front/driver_wide.h"

namespace {

inline constexpr ULONG kTagIdle = PoolTag("TvId");  // the idle notification's callback record

// "EnableSS" of "<service key>\Param"; 0 when missing or unreadable.
ULONG ReadEnableSS() {
    PAGED_CODE();
    WCHAR path[kParamKeyPathChars];
    ParamKeyPath(path);
    ULONG value = 0;
    return ReadRegistryDword(RTL_REGISTRY_ABSOLUTE, path, WSTR(u"EnableSS"), &value) ? value : 0;
}

bool DeviceRunning(const DeviceExtension* Extension) {
    const ULONG state = ReadDeviceState(Extension);
    return !Extension->SurpriseRemoved && state != kDeviceStateStopping && state != kDeviceStateStopped;
}

// Runs at up to DISPATCH_LEVEL. First expiry after IdleInterval, then every IdleInterval.
void ArmIdleTimer(DeviceExtension* Extension) {
    LARGE_INTEGER due;
    due.QuadPart = -static_cast<LONGLONG>(Extension->IdleInterval) * 10000;  // 100-ns units, relative
    KeSetTimerEx(&Extension->Idle.Timer, due, static_cast<LONG>(Extension->IdleInterval),
                 &Extension->Idle.TimerDpc);
}

// Runs at up to DISPATCH_LEVEL. Arms the timer unless it is armed already, for a device still in use.
void RearmIdleTimer(DeviceExtension* Extension) {
    if (!Extension->SelectiveSuspendEnabled || InterlockedExchange(&Extension->Idle.TimerArmed, 1) != 0) {
        return;
    }
    if (DeviceRunning(Extension)) {
        ArmIdleTimer(Extension);
    } else {
        InterlockedExchange(&Extension->Idle.TimerArmed, 0);
    }
}

void DisarmIdleTimer(DeviceExtension* Extension) {
    InterlockedExchange(&Extension->Idle.TimerArmed, 0);
    KeCancelTimer(&Extension->Idle.Timer);
}

// Runs at up to DISPATCH_LEVEL. One power-up request for the whole driver after its first successful
// idle completion, whichever camera that was.
bool TakeFirstWakeAllowance() {
    for (;;) {
        const LONG left = FirstWakeAllowance;
        if (left <= 0) {
            return false;
        }
        if (InterlockedCompareExchange(&FirstWakeAllowance, left - 1, left) == left) {
            return true;
        }
    }
}

// Runs at up to DISPATCH_LEVEL. Frees the IRP and tells the waiters there is none.
void ReleaseIdleIrp(DeviceExtension* Extension, PIRP Irp) {
    IoFreeIrp(Irp);
    KeSetEvent(&Extension->Idle.IrpDone, IO_NO_INCREMENT, FALSE);
}

// Runs at up to DISPATCH_LEVEL (the bus completes at DISPATCH_LEVEL). The device was resumed, or the
// request failed or was cancelled.
NTSTATUS IdleRequestComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
    UNREFERENCED_PARAMETER(DeviceObject);
    auto* extension = static_cast<DeviceExtension*>(Context);
    IdleWatchState& idle = extension->Idle;
    const NTSTATUS status = Irp->IoStatus.Status;
    if (NT_SUCCESS(status)) {
        extension->IdleCountdown = kIdleTicksAfterResume;
        extension->IdleInterval = kIdleIntervalMs;
        if (TakeFirstWakeAllowance()) {
            RequestDevicePower(extension->ClassDeviceObject, PowerDeviceD0);
        }
    } else if (status != STATUS_NOT_SUPPORTED && status != STATUS_POWER_STATE_INVALID &&
               extension->CurrentPowerState != PowerDeviceD0 &&
               extension->RequestedPowerState != PowerDeviceD3 &&
               ReadDeviceState(extension) != kDeviceStateStopping) {
        RequestDevicePower(extension->ClassDeviceObject, PowerDeviceD0);
    }
    KIRQL irql;
    KeAcquireSpinLock(&idle.Lock, &irql);
    PUSB_IDLE_CALLBACK_INFO info = idle.CallbackInfo;
    idle.CallbackInfo = nullptr;
    const bool tookIrp = idle.Irp != nullptr;
    idle.Irp = nullptr;
    InterlockedExchange(&idle.RequestPending, 0);
    KeReleaseSpinLock(&idle.Lock, irql);
    FreePoolAndClear(info, kTagIdle);
    // Re-armed before the IRP is let go: a teardown waiting for it may free the extension right after.
    RearmIdleTimer(extension);
    if (tookIrp || InterlockedDecrement(&idle.IrpRefs) == 0) {
        ReleaseIdleIrp(extension, Irp);
    }
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Runs at up to DISPATCH_LEVEL.
VOID SuspendRequestDone(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                        PVOID Context, PIO_STATUS_BLOCK IoStatus) {
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(MinorFunction);
    UNREFERENCED_PARAMETER(PowerState);
    UNREFERENCED_PARAMETER(IoStatus);
    KeSetEvent(static_cast<PKEVENT>(Context), IO_NO_INCREMENT, FALSE);
}

// The bus may suspend the device now: it goes to D2, and the bus suspends its port once the request
// has come down the stack. The bus calls this at PASSIVE_LEVEL on a thread that may wait.
VOID IdleCallback(PVOID Context) {
    PAGED_CODE();
    auto* extension = static_cast<DeviceExtension*>(Context);
    if (extension->CurrentPowerState != PowerDeviceD0) {
        return;
    }
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    POWER_STATE state;
    state.DeviceState = PowerDeviceD2;
    if (PoRequestPowerIrp(extension->ClassDeviceObject, IRP_MN_SET_POWER, state, SuspendRequestDone, &done,
                          nullptr) == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    }
}

// Sends the idle notification to the bus. STATUS_POWER_STATE_INVALID outside D0, STATUS_DEVICE_BUSY
// while one is out, STATUS_UNSUCCESSFUL when the device stopped being idle meanwhile.
NTSTATUS SubmitIdleRequest(DeviceExtension* Extension) {
    PAGED_CODE();
    IdleWatchState& idle = Extension->Idle;
    if (Extension->CurrentPowerState != PowerDeviceD0) {
        return STATUS_POWER_STATE_INVALID;
    }
    KIRQL irql;
    KeAcquireSpinLock(&idle.Lock, &irql);
    const LONG wasPending = InterlockedExchange(&idle.RequestPending, 1);
    KeReleaseSpinLock(&idle.Lock, irql);
    if (wasPending != 0) {
        return STATUS_DEVICE_BUSY;
    }
    KeClearEvent(&idle.IrpDone);
    PoolBlock info(sizeof(USB_IDLE_CALLBACK_INFO), kTagIdle);
    PIRP irp = info ? IoAllocateIrp(Extension->ClassDeviceObject->StackSize, FALSE) : nullptr;
    if (irp == nullptr) {
        KeSetEvent(&idle.IrpDone, IO_NO_INCREMENT, FALSE);
        InterlockedExchange(&idle.RequestPending, 0);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto* callback = info.As<USB_IDLE_CALLBACK_INFO>();
    callback->IdleCallback = IdleCallback;
    callback->IdleContext = Extension;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION;
    next->Parameters.DeviceIoControl.InputBufferLength = sizeof(USB_IDLE_CALLBACK_INFO);
    next->Parameters.DeviceIoControl.Type3InputBuffer = callback;
    IoSetCompletionRoutine(irp, IdleRequestComplete, Extension, TRUE, TRUE, TRUE);

    KeAcquireSpinLock(&idle.Lock, &irql);
    idle.Irp = irp;
    InterlockedExchange(&idle.IrpRefs, 2);
    const bool stillIdle = Extension->IdleAllowed && Extension->CurrentPowerState == PowerDeviceD0;
    if (stillIdle) {
        idle.CallbackInfo = static_cast<PUSB_IDLE_CALLBACK_INFO>(info.Release());
    } else {
        idle.Irp = nullptr;
        InterlockedExchange(&idle.RequestPending, 0);
    }
    KeReleaseSpinLock(&idle.Lock, irql);
    if (!stillIdle) {
        ReleaseIdleIrp(Extension, irp);
        return STATUS_UNSUCCESSFUL;
    }
    // The completion re-arms the timer; until then there is nothing for it to look at.
    DisarmIdleTimer(Extension);
    return IoCallDriver(Extension->BusDeviceObject, irp);
}

// The idle check, queued by the timer. A shutdown stops the timer for good (until the system is back).
VOID IdleWorkRoutine(PDEVICE_OBJECT DeviceObject, PVOID Context) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(DeviceObject);
    auto* extension = static_cast<DeviceExtension*>(Context);
    if (InterlockedCompareExchange(&ShutdownSeen, 0, 0) != 0) {
        DisarmIdleTimer(extension);
    } else if (extension->IdleAllowed) {
        SubmitIdleRequest(extension);
    }
    auto* item = static_cast<PIO_WORKITEM>(
        InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&extension->Idle.WorkItem), nullptr));
    IoFreeWorkItem(item);
    KeSetEvent(&extension->Idle.WorkDone, IO_NO_INCREMENT, FALSE);
}

// Runs at DISPATCH_LEVEL, every IdleInterval while armed. Counts down the ticks to skip, then queues an
// idle check when the device may be suspended and no check is pending.
VOID IdleTimerDpc(PKDPC Dpc, PVOID Context, PVOID Argument1, PVOID Argument2) {
    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(Argument1);
    UNREFERENCED_PARAMETER(Argument2);
    auto* extension = static_cast<DeviceExtension*>(Context);
    IdleWatchState& idle = extension->Idle;
    if (extension->IdleCountdown > 0) {
        --extension->IdleCountdown;
        return;
    }
    extension->IdleInterval = kIdleIntervalMs;
    if (!extension->IdleAllowed || idle.WorkItem != nullptr) {
        return;
    }
    KeClearEvent(&idle.WorkDone);
    PIO_WORKITEM item = IoAllocateWorkItem(extension->ClassDeviceObject);
    if (item == nullptr) {
        KeSetEvent(&idle.WorkDone, IO_NO_INCREMENT, FALSE);
        return;
    }
    InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&idle.WorkItem), item);
    IoQueueWorkItem(item, IdleWorkRoutine, DelayedWorkQueue, extension);
}

// Runs at up to DISPATCH_LEVEL; the system notifies the state lock at PASSIVE_LEVEL.
VOID PowerStateCallback(PVOID Context, PVOID Argument1, PVOID Argument2) {
    if (reinterpret_cast<ULONG_PTR>(Argument1) != PO_CB_SYSTEM_STATE_LOCK) {
        return;
    }
    auto* extension = static_cast<DeviceExtension*>(Context);
    if (Argument2 == nullptr) {
        // The system leaves the working state: a suspended camera comes back for it, an idle request
        // that has not suspended it yet is withdrawn.
        extension->IdleAllowed = 0;
        if (IdleRequestPending(extension) && extension->CurrentPowerState != PowerDeviceD0) {
            RequestDevicePower(extension->ClassDeviceObject, PowerDeviceD0);
        } else {
            CancelIdleRequest(extension);
        }
        return;
    }
    if (reinterpret_cast<ULONG_PTR>(Argument2) != 1) {
        return;
    }
    InterlockedExchange(&ShutdownSeen, 0);
    extension->IdleCountdown = 0;
    extension->IdleWatchEnabled = kIdleWatchOn;
    if (!extension->IdleNotifyBusy) {
        extension->IdleAllowed = 1;
    }
    // A shutdown that was called off stopped the timer; the watch goes on now that the system is back.
    if (!IdleRequestPending(extension)) {
        RearmIdleTimer(extension);
    }
}

// Opens "\Callback\PowerState" and registers PowerStateCallback. False when either step fails.
bool RegisterPowerStateCallback(DeviceExtension* Extension) {
    PAGED_CODE();
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, WSTR(u"\\Callback\\PowerState"));
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                               nullptr);
    IdleWatchState& idle = Extension->Idle;
    if (!NT_SUCCESS(ExCreateCallback(&idle.PowerStateObject, &attributes, TRUE, FALSE))) {
        idle.PowerStateObject = nullptr;
        return false;
    }
    idle.PowerStateRegistration = ExRegisterCallback(idle.PowerStateObject, PowerStateCallback, Extension);
    if (idle.PowerStateRegistration == nullptr) {
        ObDereferenceObject(idle.PowerStateObject);
        idle.PowerStateObject = nullptr;
        return false;
    }
    return true;
}

}  // namespace

NTSTATUS StartIdleWatch(DeviceExtension* Extension) {
    PAGED_CODE();
    IdleWatchState& idle = Extension->Idle;
    RtlZeroMemory(&idle, sizeof(idle));
    KeInitializeSpinLock(&idle.Lock);
    KeInitializeEvent(&idle.WorkDone, NotificationEvent, TRUE);
    KeInitializeEvent(&idle.IrpDone, NotificationEvent, TRUE);
    KeInitializeTimerEx(&idle.Timer, NotificationTimer);
    KeInitializeDpc(&idle.TimerDpc, IdleTimerDpc, Extension);
    Extension->IdleCountdown = 0;
    Extension->IdleInterval = kIdleIntervalMs;
    Extension->SelectiveSuspendEnabled = ReadEnableSS() == 1 && RegisterPowerStateCallback(Extension) ? 1 : 0;
    // Without the switch no timer runs: nothing would stop it at uninitialization.
    if (Extension->SelectiveSuspendEnabled) {
        InterlockedExchange(&idle.TimerArmed, 1);
        ArmIdleTimer(Extension);
    }
    return STATUS_SUCCESS;
}

void QuiesceIdleWatch(DeviceExtension* Extension) {
    PAGED_CODE();
    IdleWatchState& idle = Extension->Idle;
    Extension->IdleAllowed = 0;
    DisarmIdleTimer(Extension);
    // A tick already queued may still queue its idle check, and the check may still submit a request.
    KeFlushQueuedDpcs();
    KeWaitForSingleObject(&idle.WorkDone, Executive, KernelMode, FALSE, nullptr);
    CancelIdleRequest(Extension);
    KeWaitForSingleObject(&idle.IrpDone, Executive, KernelMode, FALSE, nullptr);
}

void StopIdleWatch(DeviceExtension* Extension) {
    PAGED_CODE();
    QuiesceIdleWatch(Extension);
    IdleWatchState& idle = Extension->Idle;
    if (idle.PowerStateRegistration != nullptr) {
        ExUnregisterCallback(idle.PowerStateRegistration);
        idle.PowerStateRegistration = nullptr;
    }
    if (idle.PowerStateObject != nullptr) {
        ObDereferenceObject(idle.PowerStateObject);
        idle.PowerStateObject = nullptr;
    }
}

void CancelIdleRequest(DeviceExtension* Extension) {
    IdleWatchState& idle = Extension->Idle;
    KIRQL irql;
    KeAcquireSpinLock(&idle.Lock, &irql);
    PIRP irp = idle.Irp;
    idle.Irp = nullptr;
    KeReleaseSpinLock(&idle.Lock, irql);
    if (irp == nullptr) {
        return;
    }
    IoCancelIrp(irp);
    if (InterlockedDecrement(&idle.IrpRefs) == 0) {
        ReleaseIdleIrp(Extension, irp);
    }
}

bool IdleRequestPending(const DeviceExtension* Extension) {
    return __atomic_load_n(&Extension->Idle.RequestPending, __ATOMIC_ACQUIRE) != 0;
}
