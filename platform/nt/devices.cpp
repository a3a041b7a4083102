// Driver and device objects, device stacks, shutdown notification, power IRPs and the OS level.
#include <algorithm>

#include "platform/nt/internal.h"

namespace ntsim {
namespace detail {
namespace {

constexpr CSHORT kIoTypeDevice = 3;
constexpr CSHORT kIoTypeDriver = 4;

// One allocation holds the driver object, its extension and the name that DriverName points into,
// so the name lives exactly as long as the driver object. DeleteDriverObject finds the block by
// comparing the address of its driver field.
struct DriverBlock {
    DRIVER_OBJECT driver;
    DRIVER_EXTENSION extension;
    std::u16string name;
};

struct DeviceState {
    std::mutex mu;
    // Every device returned by IoCreateDevice and not yet deleted. IoDeleteDevice and
    // DeliverPowerRequest check pointers against this set.
    std::unordered_set<PDEVICE_OBJECT> devices;
    std::unordered_map<PDEVICE_OBJECT, PDEVICE_OBJECT> attachedTo;  // device -> the one below it
    // The last device state given to PoSetPowerState; a device with no entry counts as D0.
    std::unordered_map<PDEVICE_OBJECT, DEVICE_POWER_STATE> power;
    // Kept in registration order; duplicates are kept.
    std::vector<PDEVICE_OBJECT> shutdown;
    std::vector<DriverBlock*> drivers;
    uint8_t wdmMajor = 6;
    uint8_t wdmMinor = 0;
};

DeviceState& D() {
    static DeviceState* state = new DeviceState;
    return *state;
}

// Every MajorFunction slot of a new driver starts here, so an IRP for a major code the driver
// never set fails with zero Information.
NTSTATUS InvalidDeviceRequest(PDEVICE_OBJECT, PIRP Irp) {
    Irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

// Allocated by PoRequestPowerIrp and owned until the IRP ends. It is freed either by
// PowerRequestComplete or by DeliverPowerRequest when the device is gone.
struct PowerRequest {
    PDEVICE_OBJECT device;
    UCHAR minor;
    POWER_STATE state;
    PREQUEST_POWER_COMPLETE completion;
    PVOID context;
    PIRP irp = nullptr;
    WORK_QUEUE_ITEM work{};  // delivery at PASSIVE_LEVEL
};

// Passes the IRP's final status to the requester, then frees the IRP and the request.
// STATUS_MORE_PROCESSING_REQUIRED stops completion from going on with the IRP just freed.
NTSTATUS PowerRequestComplete(PDEVICE_OBJECT, PIRP Irp, PVOID Context) {
    auto* request = static_cast<PowerRequest*>(Context);
    if (request->completion != nullptr) {
        RoutineReturnCheck check("power completion routine",
                                 reinterpret_cast<const void*>(request->completion));
        request->completion(request->device, request->minor, request->state, request->context,
                            &Irp->IoStatus);
    }
    IoFreeIrp(Irp);
    delete request;
    return STATUS_MORE_PROCESSING_REQUIRED;
}

bool DeviceExists(PDEVICE_OBJECT device) {
    std::lock_guard<std::mutex> lock(D().mu);
    return D().devices.count(device) != 0;
}

// Runs on a worker thread at PASSIVE_LEVEL. The power manager holds a reference on the device while a
// request waits; here a device deleted meanwhile ends the request as a device being removed would.
void DeliverPowerRequest(PVOID Context) {
    auto* request = static_cast<PowerRequest*>(Context);
    if (!DeviceExists(request->device)) {
        IO_STATUS_BLOCK status{};
        status.Status = STATUS_DELETE_PENDING;
        if (request->completion != nullptr) {
            request->completion(request->device, request->minor, request->state, request->context, &status);
        }
        IoFreeIrp(request->irp);
        delete request;
        return;
    }
    // The IRP goes to the top of the stack as it is now, which may differ from the top when the
    // request was queued.
    PoCallDriver(IoGetAttachedDevice(request->device), request->irp);
}

}  // namespace

// Follows attachedTo downward until a device with nothing below it. For a stack C on B on A, a
// call with C visits B and then A and returns A. A device that is attached to nothing returns
// itself.
PDEVICE_OBJECT BottomOfStack(PDEVICE_OBJECT device) {
    std::lock_guard<std::mutex> lock(D().mu);
    for (;;) {
        auto it = D().attachedTo.find(device);
        if (it == D().attachedTo.end()) {
            return device;
        }
        device = it->second;
    }
}

// Releases every device and driver object handed out so far. Devices are freed with free to match
// the calloc in IoCreateDevice.
void ResetDevices(const Options& options) {
    std::lock_guard<std::mutex> lock(D().mu);
    for (PDEVICE_OBJECT device : D().devices) {
        std::free(device);
    }
    for (DriverBlock* block : D().drivers) {
        delete block;
    }
    D().devices.clear();
    D().drivers.clear();
    D().attachedTo.clear();
    D().power.clear();
    D().shutdown.clear();
    D().wdmMajor = options.wdmMajor;
    D().wdmMinor = options.wdmMinor;
}

}  // namespace detail

// Every MajorFunction entry starts as InvalidDeviceRequest until the caller replaces it.
// DriverName.Length is in bytes, so a three-character name gives 6.
PDRIVER_OBJECT CreateDriverObject(std::u16string_view name) {
    auto* block = new detail::DriverBlock{};
    block->name = name;
    PDRIVER_OBJECT driver = &block->driver;
    driver->Type = detail::kIoTypeDriver;
    driver->Size = sizeof(DRIVER_OBJECT);
    driver->DriverExtension = &block->extension;
    block->extension.DriverObject = driver;
    driver->DriverName.Buffer = WSTR(block->name.c_str());
    driver->DriverName.Length = (USHORT)(block->name.size() * sizeof(WCHAR));
    driver->DriverName.MaximumLength = driver->DriverName.Length;
    for (auto& dispatch : driver->MajorFunction) {
        dispatch = detail::InvalidDeviceRequest;
    }
    std::lock_guard<std::mutex> lock(detail::D().mu);
    detail::D().drivers.push_back(block);
    return driver;
}

// A pointer that CreateDriverObject did not return is ignored. The driver's devices are not
// deleted here.
void DeleteDriverObject(PDRIVER_OBJECT driver) {
    std::lock_guard<std::mutex> lock(detail::D().mu);
    auto& drivers = detail::D().drivers;
    auto it = std::find_if(drivers.begin(), drivers.end(), [&](auto* b) { return &b->driver == driver; });
    if (it != drivers.end()) {
        delete *it;
        drivers.erase(it);
    }
}

// Devices get IRP_MJ_SHUTDOWN in reverse registration order. The list is copied under the lock and
// sent without it, so dispatch routines may register or unregister meanwhile.
size_t DeliverShutdown() {
    detail::CheckPassive("DeliverShutdown");
    std::vector<PDEVICE_OBJECT> devices;
    {
        std::lock_guard<std::mutex> lock(detail::D().mu);
        devices.assign(detail::D().shutdown.rbegin(), detail::D().shutdown.rend());
    }
    for (PDEVICE_OBJECT device : devices) {
        KEVENT done;
        IO_STATUS_BLOCK iosb{};
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_SHUTDOWN, device, nullptr, 0, nullptr, &done, &iosb);
        if (irp == nullptr) {
            continue;
        }
        // The wait happens only on STATUS_PENDING; otherwise the IRP has already finished.
        if (IoCallDriver(device, irp) == STATUS_PENDING) {
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        }
    }
    // The count includes devices whose IRP could not be built.
    return devices.size();
}

size_t ShutdownRegistrationCount() {
    std::lock_guard<std::mutex> lock(detail::D().mu);
    return detail::D().shutdown.size();
}

namespace {

// Signals SendSystemPowerIrp. Returning STATUS_MORE_PROCESSING_REQUIRED keeps the IRP alive so the
// caller can read its status before freeing it.
NTSTATUS SystemPowerDone(PDEVICE_OBJECT, PIRP, PVOID Context) {
    KeSetEvent(static_cast<PKEVENT>(Context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

// Sends a system set-power IRP to the top of the device's stack and waits for it. Any state other
// than PowerSystemWorking is sent as a sleep action.
NTSTATUS SendSystemPowerIrp(PDEVICE_OBJECT device, SYSTEM_POWER_STATE state) {
    detail::CheckPassive("SendSystemPowerIrp");
    PDEVICE_OBJECT top = IoGetAttachedDevice(device);
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    if (irp == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // A stack that passes the IRP along without handling it leaves this status as the result.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_POWER;
    next->MinorFunction = IRP_MN_SET_POWER;
    next->Parameters.Power.Type = SystemPowerState;
    next->Parameters.Power.State.SystemState = state;
    next->Parameters.Power.ShutdownType = state == PowerSystemWorking ? PowerActionNone : PowerActionSleep;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // The routine is armed for success, error and cancel, so the event below is set however the
    // IRP ends.
    IoSetCompletionRoutine(irp, SystemPowerDone, &done, TRUE, TRUE, TRUE);
    PoCallDriver(top, irp);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    const NTSTATUS status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    return status;
}

// A device never given to PoSetPowerState reports D0.
DEVICE_POWER_STATE DevicePowerState(PDEVICE_OBJECT device) {
    std::lock_guard<std::mutex> lock(detail::D().mu);
    auto it = detail::D().power.find(device);
    return it == detail::D().power.end() ? PowerDeviceD0 : it->second;
}

}  // namespace ntsim

using namespace ntsim::detail;
using ntsim::Check;
using ntsim::RoutineReturnCheck;

// The name is ignored. calloc zeroes the object and its extension. The new device is pushed onto
// the front of the driver's DeviceObject list and keeps DO_DEVICE_INITIALIZING set.
NTSTATUS IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize, PUNICODE_STRING,
                        DEVICE_TYPE DeviceType, ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                        PDEVICE_OBJECT* DeviceObject) {
    CheckPassive("IoCreateDevice");
    // The header is rounded up to a multiple of 16 so the extension starts aligned. For example, a
    // 200-byte object gives a 208-byte header.
    size_t header = (sizeof(DEVICE_OBJECT) + 15) & ~(size_t)15;
    auto* device = static_cast<PDEVICE_OBJECT>(std::calloc(1, header + DeviceExtensionSize));
    if (device == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    device->Type = kIoTypeDevice;
    device->Size = (USHORT)sizeof(DEVICE_OBJECT);
    device->DriverObject = DriverObject;
    device->Flags = DO_DEVICE_INITIALIZING | (Exclusive ? DO_EXCLUSIVE : 0);
    device->Characteristics = DeviceCharacteristics;
    device->DeviceType = DeviceType;
    device->StackSize = 1;
    // A zero extension size gives a null DeviceExtension rather than a pointer past the object.
    device->DeviceExtension = DeviceExtensionSize ? reinterpret_cast<char*>(device) + header : nullptr;
    {
        std::lock_guard<std::mutex> lock(D().mu);
        D().devices.insert(device);
        if (DriverObject != nullptr) {
            device->NextDevice = DriverObject->DeviceObject;
            DriverObject->DeviceObject = device;
        }
    }
    *DeviceObject = device;
    return STATUS_SUCCESS;
}

void IoDeleteDevice(PDEVICE_OBJECT DeviceObject) {
    std::lock_guard<std::mutex> lock(D().mu);
    // An unknown pointer is reported and nothing else is touched.
    if (D().devices.erase(DeviceObject) == 0) {
        Report(Check::kBadParameter,
               Printf("IoDeleteDevice of %p, which is not a device", (void*)DeviceObject));
        return;
    }
    if (PDRIVER_OBJECT driver = DeviceObject->DriverObject) {
        // Walks the driver's singly linked list through a pointer to each link, so removing the
        // head or a middle entry is the same assignment.
        for (PDEVICE_OBJECT* link = &driver->DeviceObject; *link != nullptr; link = &(*link)->NextDevice) {
            if (*link == DeviceObject) {
                *link = DeviceObject->NextDevice;
                break;
            }
        }
    }
    // Drops the device's own link downward and the links of any devices attached directly above
    // it. AttachedDevice fields in other device objects are left as they are.
    D().attachedTo.erase(DeviceObject);
    for (auto it = D().attachedTo.begin(); it != D().attachedTo.end();) {
        it = it->second == DeviceObject ? D().attachedTo.erase(it) : std::next(it);
    }
    D().power.erase(DeviceObject);
    std::erase(D().shutdown, DeviceObject);
    std::free(DeviceObject);
}

// Walks AttachedDevice up to the top without taking the lock.
PDEVICE_OBJECT IoGetAttachedDevice(PDEVICE_OBJECT DeviceObject) {
    while (DeviceObject->AttachedDevice != nullptr) {
        DeviceObject = DeviceObject->AttachedDevice;
    }
    return DeviceObject;
}

// The source is attached to the top of the target's stack, not to the target itself, and that top
// is returned. StackSize becomes one more than the top's, so a top with 2 gives the source 3.
PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice, PDEVICE_OBJECT TargetDevice) {
    PDEVICE_OBJECT top = IoGetAttachedDevice(TargetDevice);
    top->AttachedDevice = SourceDevice;
    SourceDevice->StackSize = (CCHAR)(top->StackSize + 1);
    SourceDevice->AlignmentRequirement =
        std::max(SourceDevice->AlignmentRequirement, top->AlignmentRequirement);
    std::lock_guard<std::mutex> lock(D().mu);
    D().attachedTo[SourceDevice] = top;
    return top;
}

// Clears the target's link upward and the attachedTo entry of the device that was above it.
void IoDetachDevice(PDEVICE_OBJECT TargetDevice) {
    PDEVICE_OBJECT above = TargetDevice->AttachedDevice;
    TargetDevice->AttachedDevice = nullptr;
    if (above != nullptr) {
        std::lock_guard<std::mutex> lock(D().mu);
        D().attachedTo.erase(above);
    }
}

// Returns true when the requested version is at or below the configured one. With 6.0 configured,
// 5.2 and 6.0 pass while 6.1 and 7.0 fail.
BOOLEAN IoIsWdmVersionAvailable(UCHAR MajorVersion, UCHAR MinorVersion) {
    std::lock_guard<std::mutex> lock(D().mu);
    if (MajorVersion != D().wdmMajor) {
        return MajorVersion < D().wdmMajor;
    }
    return MinorVersion <= D().wdmMinor;
}

// Registering twice adds two entries, so the device gets two shutdown IRPs; unregistering erases
// every entry.
NTSTATUS IoRegisterShutdownNotification(PDEVICE_OBJECT DeviceObject) {
    CheckPassive("IoRegisterShutdownNotification");
    std::lock_guard<std::mutex> lock(D().mu);
    D().shutdown.push_back(DeviceObject);
    return STATUS_SUCCESS;
}

void IoUnregisterShutdownNotification(PDEVICE_OBJECT DeviceObject) {
    CheckPassive("IoUnregisterShutdownNotification");
    std::lock_guard<std::mutex> lock(D().mu);
    std::erase(D().shutdown, DeviceObject);
}

// IRQL above DISPATCH_LEVEL is reported but the request still goes ahead. Any sent request returns
// STATUS_PENDING even when the IRP finishes at once. The result always reaches CompletionFunction
// through PowerRequestComplete.
NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                           PREQUEST_POWER_COMPLETE CompletionFunction, PVOID Context, PIRP* Irp) {
    if (Self().irql > DISPATCH_LEVEL) {
        Report(Check::kIrqlOnReturn, Printf("PoRequestPowerIrp at IRQL %d", Self().irql));
    }
    if (MinorFunction != IRP_MN_SET_POWER && MinorFunction != IRP_MN_QUERY_POWER &&
        MinorFunction != IRP_MN_WAIT_WAKE) {
        return STATUS_INVALID_PARAMETER;
    }
    PDEVICE_OBJECT top = IoGetAttachedDevice(DeviceObject);
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    if (irp == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto* request = new PowerRequest{DeviceObject, MinorFunction, PowerState, CompletionFunction, Context};
    request->irp = irp;
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_POWER;
    next->MinorFunction = MinorFunction;
    // Wait-wake carries a system state; set and query carry a device power state.
    if (MinorFunction == IRP_MN_WAIT_WAKE) {
        next->Parameters.WaitWake.PowerState = PowerState.SystemState;
    } else {
        next->Parameters.Power.Type = DevicePowerState;
        next->Parameters.Power.State = PowerState;
    }
    IoSetCompletionRoutine(irp, PowerRequestComplete, request, TRUE, TRUE, TRUE);
    // *Irp is written before the IRP is sent.
    if (Irp != nullptr) {
        *Irp = irp;
    }
    // A pageable device's power routines run at PASSIVE_LEVEL: from a raised IRQL the power manager
    // hands the request to a worker thread.
    if (Self().irql > PASSIVE_LEVEL && (top->Flags & DO_POWER_PAGABLE) != 0) {
        ExInitializeWorkItem(&request->work, DeliverPowerRequest, request);
        ExQueueWorkItem(&request->work, DelayedWorkQueue);
        return STATUS_PENDING;
    }
    PoCallDriver(top, irp);
    return STATUS_PENDING;
}

// Nothing here serializes power IRPs, so there is nothing to start.
void PoStartNextPowerIrp(PIRP) {}

NTSTATUS PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    return IofCallDriver(DeviceObject, Irp);
}

// Only device states are recorded. For a system-state type, PowerSystemWorking comes back as the
// previous state and nothing is stored.
POWER_STATE PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type, POWER_STATE State) {
    POWER_STATE previous{};
    if (Type != DevicePowerState) {
        previous.SystemState = PowerSystemWorking;
        return previous;
    }
    std::lock_guard<std::mutex> lock(D().mu);
    auto it = D().power.find(DeviceObject);
    previous.DeviceState = it == D().power.end() ? PowerDeviceD0 : it->second;
    D().power[DeviceObject] = State.DeviceState;
    return previous;
}
