// Request intake, cancellation and completion of the bus stand-in, its port requests, the idle
// notification and the fault injection interface.
//
// Every accepted IRP lives in `requests` until a sweep of the bus thread completes it. The cancel
// routine only marks a request; the bus thread completes it. Before completing, the bus takes its
// cancel routine back: if IoCancelIrp got there first, the request ends as cancelled whatever it
// achieved, and the cancel spin lock is taken once so the racing cancel routine has finished with the
// IRP before it is completed.
#include "platform/usb/bus.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include "platform/usb/bus_core.h"

namespace usbsim {
namespace {

using detail::Completion;
using detail::Outcome;
using detail::Request;
using detail::Result;
using detail::Stage;

// The device extension holds only a pointer back to the Impl, written in the constructor and read
// by ImplOf.
constexpr ULONG kBusDeviceExtensionSize = sizeof(void*);

// Recovers the Impl from the device extension; this holds only for the device the Impl created.
Bus::Impl* ImplOf(PDEVICE_OBJECT device) {
    return *static_cast<Bus::Impl**>(device->DeviceExtension);
}

// Internal device control requests, both URBs and port requests, all go to DispatchInternal.
NTSTATUS InternalControlDispatch(PDEVICE_OBJECT device, PIRP irp) {
    return ImplOf(device)->DispatchInternal(irp);
}

NTSTATUS PowerDispatch(PDEVICE_OBJECT device, PIRP irp) {
    return ImplOf(device)->DispatchPower(irp);
}

// A physical device object leaves plug-and-play requests it does not handle as they are.
NTSTATUS PnpDispatch(PDEVICE_OBJECT, PIRP irp) {
    // The status is read before completion because the IRP must not be touched after
    // IoCompleteRequest.
    const NTSTATUS status = irp->IoStatus.Status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Runs at DISPATCH_LEVEL with the cancel spin lock held; releases it.
void CancelRoutine(PDEVICE_OBJECT device, PIRP irp) {
    ImplOf(device)->OnCancel(irp);
}

// Completes an IRP the bus never queued, at the caller's IRQL.
NTSTATUS CompleteAtOnce(PIRP irp, PURB urb, Outcome outcome) {
    // A null URB leaves the URB's status untouched; callers pass null when the URB memory failed
    // its check or belongs to another request.
    if (urb != nullptr) {
        urb->UrbHeader.Status = outcome.usbd;
    }
    irp->IoStatus.Status = outcome.status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    // The dispatch routine returns the status the IRP completed with, taken from outcome rather
    // than from the completed IRP.
    return outcome.status;
}

// The smallest header length each URB function needs before the bus reads any of it; 0 for a
// function the bus does not carry.
size_t MinimumUrbLength(USHORT function) {
    switch (function) {
        case URB_FUNCTION_SELECT_CONFIGURATION:
            return offsetof(_URB_SELECT_CONFIGURATION, Interface);
        case URB_FUNCTION_SELECT_INTERFACE:
            // For SELECT_INTERFACE, the header plus the fixed part of one interface record must be
            // present, but not its pipe array.
            return offsetof(_URB_SELECT_INTERFACE, Interface) + offsetof(USBD_INTERFACE_INFORMATION, Pipes);
        case URB_FUNCTION_ABORT_PIPE:
        case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
        case URB_FUNCTION_SYNC_RESET_PIPE:
        case URB_FUNCTION_SYNC_CLEAR_STALL:
            return sizeof(_URB_PIPE_REQUEST);
        case URB_FUNCTION_GET_CURRENT_FRAME_NUMBER:
            return sizeof(_URB_GET_CURRENT_FRAME_NUMBER);
        case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
            return sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER);
        case URB_FUNCTION_ISOCH_TRANSFER:
            return sizeof(_URB_ISOCH_TRANSFER);
        case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
        case URB_FUNCTION_VENDOR_DEVICE:
        case URB_FUNCTION_VENDOR_INTERFACE:
        case URB_FUNCTION_VENDOR_ENDPOINT:
        case URB_FUNCTION_VENDOR_OTHER:
        case URB_FUNCTION_CLASS_DEVICE:
        case URB_FUNCTION_CLASS_INTERFACE:
        case URB_FUNCTION_CLASS_ENDPOINT:
        case URB_FUNCTION_CLASS_OTHER:
        case URB_FUNCTION_GET_STATUS_FROM_DEVICE:
        case URB_FUNCTION_GET_STATUS_FROM_INTERFACE:
        case URB_FUNCTION_GET_STATUS_FROM_ENDPOINT:
        case URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT:
        case URB_FUNCTION_GET_CONFIGURATION:
        case URB_FUNCTION_GET_INTERFACE:
            // All these control-style functions share the length of the descriptor request.
            return sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST);
        default:
            return 0;
    }
}

// The transfer buffer of a URB that has one: its address (or its MDL's) and stated length.
bool TransferBufferOf(PURB urb, const void** buffer, ULONG* length) {
    PVOID address = nullptr;
    PMDL mdl = nullptr;
    switch (urb->UrbHeader.Function) {
        case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
            address = urb->UrbBulkOrInterruptTransfer.TransferBuffer;
            mdl = urb->UrbBulkOrInterruptTransfer.TransferBufferMDL;
            *length = urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
            break;
        case URB_FUNCTION_ISOCH_TRANSFER:
            address = urb->UrbIsochronousTransfer.TransferBuffer;
            mdl = urb->UrbIsochronousTransfer.TransferBufferMDL;
            *length = urb->UrbIsochronousTransfer.TransferBufferLength;
            break;
        case URB_FUNCTION_VENDOR_DEVICE:
        case URB_FUNCTION_VENDOR_INTERFACE:
        case URB_FUNCTION_VENDOR_ENDPOINT:
        case URB_FUNCTION_VENDOR_OTHER:
        case URB_FUNCTION_CLASS_DEVICE:
        case URB_FUNCTION_CLASS_INTERFACE:
        case URB_FUNCTION_CLASS_ENDPOINT:
        case URB_FUNCTION_CLASS_OTHER:
            address = urb->UrbControlVendorClassRequest.TransferBuffer;
            mdl = urb->UrbControlVendorClassRequest.TransferBufferMDL;
            *length = urb->UrbControlVendorClassRequest.TransferBufferLength;
            break;
        case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
        case URB_FUNCTION_GET_STATUS_FROM_DEVICE:
        case URB_FUNCTION_GET_STATUS_FROM_INTERFACE:
        case URB_FUNCTION_GET_STATUS_FROM_ENDPOINT:
        case URB_FUNCTION_GET_CONFIGURATION:
        case URB_FUNCTION_GET_INTERFACE:
            address = urb->UrbControlDescriptorRequest.TransferBuffer;
            mdl = urb->UrbControlDescriptorRequest.TransferBufferMDL;
            *length = urb->UrbControlDescriptorRequest.TransferBufferLength;
            break;
        default:
            return false;
    }
    // The MDL's virtual address is used only when no direct buffer pointer is given.
    if (address == nullptr && mdl != nullptr) {
        address = MmGetMdlVirtualAddress(mdl);
    }
    *buffer = address;
    // False for a missing buffer or a zero length, so CheckUrbMemory then checks only the URB.
    return address != nullptr && *length != 0;
}

// Empty when [start, start + length) lies in one live non-paged pool block; else why not.
std::string OutsideNonPagedPool(const void* start, size_t length) {
    // The block is looked up by the start address and the end is checked against that same block,
    // so a range spanning two adjacent blocks is rejected.
    const std::optional<ntsim::PoolBlock> block = ntsim::PoolBlockContaining(start);
    if (!block) {
        return "is not in any live pool block";
    }
    const size_t offset =
        static_cast<size_t>(static_cast<const char*>(start) - static_cast<const char*>(block->address));
    // Appended rather than summed from a literal: GCC 12 warns falsely on "literal" + string.
    std::string where = "'";
    where += ntsim::TagName(block->tag) + "' block (allocation #" + std::to_string(block->serial) + ") of " +
             std::to_string(block->size) + " bytes";
    // Paged pool is rejected before the bounds check, so a paged block is reported as paged even
    // when the range also overruns it.
    if (block->type == PagedPool || block->type == PagedPoolCacheAligned) {
        return "is in paged pool, " + where;
    }
    // Example: a 64-byte block with a range starting at offset 60 of length 8 gives 68 > 64,
    // reported as running past the end.
    if (offset + length > block->size) {
        return "runs past the end of " + where + " (it starts at offset " + std::to_string(offset) + ")";
    }
    return "";
}

// The verifier's view of a submitted URB: the URB and its transfer buffer each inside one live non-paged
// pool block at least as long as their stated lengths. Reports and returns false otherwise.
bool CheckUrbMemory(PURB urb) {
    std::string fault = OutsideNonPagedPool(urb, urb->UrbHeader.Length);
    std::string what = "the URB itself (" + std::to_string(urb->UrbHeader.Length) + " bytes)";
    const void* buffer = nullptr;
    ULONG length = 0;
    // The transfer buffer is checked only when the URB itself passed, so one report names one
    // fault; what then switches to describe the buffer.
    if (fault.empty() && TransferBufferOf(urb, &buffer, &length)) {
        fault = OutsideNonPagedPool(buffer, length);
        what = "its transfer buffer of " + std::to_string(length) + " bytes";
    }
    if (fault.empty()) {
        return true;
    }
    char head[96];
    std::snprintf(head, sizeof(head), "URB %p (function 0x%04X): ", static_cast<void*>(urb),
                  urb->UrbHeader.Function);
    ntsim::ReportViolation(ntsim::Check::kUrbInvalid, head + what + " " + fault);
    return false;
}

// The checks the bus driver makes before it accepts a request; a failure completes the IRP at once.
bool CheckShape(ULONG code, PIO_STACK_LOCATION stack, Outcome* failure) {
    switch (code) {
        case IOCTL_INTERNAL_USB_SUBMIT_URB: {
            auto* urb = static_cast<PURB>(stack->Parameters.Others.Argument1);
            // A null URB fails with both statuses given directly, because there is no URB to write
            // a status into.
            if (urb == nullptr) {
                *failure = {USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER};
                return false;
            }
            const size_t minimum = MinimumUrbLength(urb->UrbHeader.Function);
            if (minimum == 0) {
                *failure = Result(USBD_STATUS_INVALID_URB_FUNCTION);
                return false;
            }
            // Rejects a URB shorter than its function's fixed part before any field past the
            // header is read.
            if (urb->UrbHeader.Length < minimum) {
                *failure = Result(USBD_STATUS_INVALID_PARAMETER);
                return false;
            }
            return true;
        }
        case IOCTL_INTERNAL_USB_GET_PORT_STATUS:
            // The port status request needs a place for the ULONG that ExecutePortRequest writes.
            if (stack->Parameters.Others.Argument1 == nullptr) {
                *failure = {USBD_STATUS_SUCCESS, STATUS_INVALID_PARAMETER};
                return false;
            }
            return true;
        case IOCTL_INTERNAL_USB_RESET_PORT:
            return true;
        case IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION: {
            auto* info =
                static_cast<PUSB_IDLE_CALLBACK_INFO>(stack->Parameters.DeviceIoControl.Type3InputBuffer);
            // An idle notification needs its callback record, which the idle thread reads later.
            if (info == nullptr || info->IdleCallback == nullptr) {
                *failure = {USBD_STATUS_SUCCESS, STATUS_INVALID_PARAMETER};
                return false;
            }
            return true;
        }
        default:
            *failure = {USBD_STATUS_SUCCESS, STATUS_NOT_SUPPORTED};
            return false;
    }
}

}  // namespace

namespace detail {

// Maps a USBD status to the NTSTATUS an IRP completes with. Example: USBD_STATUS_STALL_PID is not
// listed, so a stalled transfer completes with STATUS_UNSUCCESSFUL.
NTSTATUS NtStatusFromUsbd(USBD_STATUS usbd) {
    switch (usbd) {
        case USBD_STATUS_SUCCESS:
            return STATUS_SUCCESS;
        case USBD_STATUS_CANCELED:
            return STATUS_CANCELLED;
        case USBD_STATUS_DEVICE_GONE:
            return STATUS_DEVICE_NOT_CONNECTED;
        case USBD_STATUS_INVALID_PARAMETER:
        case USBD_STATUS_INVALID_PIPE_HANDLE:
        case USBD_STATUS_INVALID_URB_FUNCTION:
        case USBD_STATUS_INTERFACE_NOT_FOUND:
        case USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR:
        case USBD_STATUS_BAD_START_FRAME:
            return STATUS_INVALID_PARAMETER;
        case USBD_STATUS_INSUFFICIENT_RESOURCES:
        case USBD_STATUS_NO_BANDWIDTH:
            return STATUS_INSUFFICIENT_RESOURCES;
        case USBD_STATUS_BUFFER_TOO_SMALL:
            return STATUS_BUFFER_TOO_SMALL;
        case USBD_STATUS_NOT_SUPPORTED:
            return STATUS_NOT_SUPPORTED;
        case USBD_STATUS_TIMEOUT:
            return STATUS_IO_TIMEOUT;
        case USBD_STATUS_ERROR_BUSY:
            return STATUS_DEVICE_BUSY;
        default:
            return STATUS_UNSUCCESSFUL;
    }
}

}  // namespace detail

// Sets up the bus driver and its device object, links the device extension back to this Impl, then
// starts the bus thread and the idle-callback thread last, so neither runs before the state it
// uses exists. Both events are auto-reset and start unsignalled; each signal wakes one wait and is
// consumed by it.
Bus::Impl::Impl(DeviceModel& m, BusOptions o)
    : model(m), options(o), highSpeed(m.HighSpeed()), configuration(m) {
    KeInitializeEvent(&wake, SynchronizationEvent, FALSE);
    KeInitializeEvent(&idleWork, SynchronizationEvent, FALSE);
    driver = ntsim::CreateDriverObject(u"\\Driver\\usbsim");
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = InternalControlDispatch;
    driver->MajorFunction[IRP_MJ_POWER] = PowerDispatch;
    driver->MajorFunction[IRP_MJ_PNP] = PnpDispatch;
    const NTSTATUS status =
        IoCreateDevice(driver, kBusDeviceExtensionSize, nullptr, FILE_DEVICE_USB, 0, FALSE, &device);
    ASSERT(NT_SUCCESS(status));
    *static_cast<Bus::Impl**>(device->DeviceExtension) = this;
    // Clearing the initializing flag lets other devices attach to this one.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    thread = std::make_unique<ntsim::SystemThread>("usb bus", [this] { Run(); });
    idleThread = std::make_unique<ntsim::SystemThread>("usb idle", [this] { RunIdleCallbacks(); });
}

// stopping is set under the lock, then both events are signalled so each thread wakes. The bus
// thread's last sweep finishes every held request with USBD_STATUS_DEVICE_GONE and completes it
// before returning. Both threads are joined before the device and driver are deleted, so no thread
// touches them afterwards.
Bus::Impl::~Impl() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    KeSetEvent(&wake, IO_NO_INCREMENT, FALSE);
    KeSetEvent(&idleWork, IO_NO_INCREMENT, FALSE);
    thread->Join();
    idleThread->Join();
    IoDeleteDevice(device);
    ntsim::DeleteDriverObject(driver);
}

// Checks run in this order: request shape, then URB and buffer memory when checkPool is set, then
// a URB already in flight, then the connection. Each failure completes the IRP here without
// queuing it. Only an accepted request gets a Request record and a possible fault, and then goes
// either to inline execution or to the queue.
NTSTATUS Bus::Impl::DispatchInternal(PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    auto* urb = code == IOCTL_INTERNAL_USB_SUBMIT_URB ? static_cast<PURB>(stack->Parameters.Others.Argument1)
                                                      : nullptr;
    Outcome failure;
    if (!CheckShape(code, stack, &failure)) {
        return CompleteAtOnce(irp, urb, failure);
    }
    // The URB status is not written when the URB memory itself failed the check.
    if (urb != nullptr && options.checkPool && !CheckUrbMemory(urb)) {
        return CompleteAtOnce(irp, nullptr, {USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER});
    }
    std::unique_lock<std::mutex> lock(mutex);
    if (urb != nullptr &&
        std::any_of(requests.begin(), requests.end(), [urb](const Request& q) { return q.urb == urb; })) {
        lock.unlock();
        char text[128];
        std::snprintf(text, sizeof(text),
                      "URB %p (function 0x%04X) submitted again while the bus still holds it",
                      static_cast<void*>(urb), urb->UrbHeader.Function);
        ntsim::ReportViolation(ntsim::Check::kUrbInFlight, text);
        // The URB belongs to the request in flight: this one fails without touching it.
        return CompleteAtOnce(irp, nullptr, {USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER});
    }
    // A port status request is still accepted while disconnected, so it can answer 0; anything
    // else fails with the device gone.
    if ((!connected || stopping) && code != IOCTL_INTERNAL_USB_GET_PORT_STATUS) {
        lock.unlock();
        return CompleteAtOnce(irp, urb, Result(USBD_STATUS_DEVICE_GONE));
    }
    Request r;
    r.irp = irp;
    r.code = code;
    r.urb = urb;
    // Only one idle notification may be held at a time; a second one gets STATUS_DEVICE_BUSY.
    if (code == IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION) {
        const bool busy = std::any_of(requests.begin(), requests.end(), [](const Request& q) {
            return q.code == IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION;
        });
        if (busy) {
            lock.unlock();
            return CompleteAtOnce(irp, nullptr, {USBD_STATUS_SUCCESS, STATUS_DEVICE_BUSY});
        }
        r.idle = static_cast<PUSB_IDLE_CALLBACK_INFO>(stack->Parameters.DeviceIoControl.Type3InputBuffer);
    }
    MatchFault(code, urb, r);
    // With inline completion, the request runs at once under the lock; if it finished, it
    // completes at the caller's IRQL without going pending. Otherwise it is queued below with the
    // stage Execute gave it, and Service runs Execute only for requests still at Stage::kNew.
    if (inlineCompletion) {
        Execute(r);
        if (r.finished) {
            lock.unlock();
            completed.fetch_add(1);
            return CompleteAtOnce(irp, urb, r.outcome);
        }
    }
    // The IRP is marked pending before the cancel routine is set, and STATUS_PENDING is returned
    // to match.
    IoMarkIrpPending(irp);
    IoSetCancelRoutine(irp, CancelRoutine);
    // A cancel that came before the routine was set called nobody: the request is ours to cancel.
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
        r.cancelRequested = true;
    }
    requests.push_back(r);
    lock.unlock();
    KeSetEvent(&wake, IO_NO_INCREMENT, FALSE);
    return STATUS_PENDING;
}

// A device power request that reaches the bus: a lower state suspends the port; D0 resumes it, and an
// idle notification the device was suspended for then completes with success.
NTSTATUS Bus::Impl::DispatchPower(PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = irp->IoStatus.Status;
    // Set and query power requests succeed; other minor functions keep the status they came with.
    if (stack->MinorFunction == IRP_MN_SET_POWER || stack->MinorFunction == IRP_MN_QUERY_POWER) {
        status = STATUS_SUCCESS;
    }
    // System power requests do not change the port's suspension.
    if (stack->MinorFunction == IRP_MN_SET_POWER && stack->Parameters.Power.Type == DevicePowerState) {
        const DEVICE_POWER_STATE state = stack->Parameters.Power.State.DeviceState;
        SetSuspended(state != PowerDeviceD0);
        if (state == PowerDeviceD0) {
            ResumeFromIdleRequest();
        }
    }
    // PoStartNextPowerIrp comes before completion, as power IRPs require.
    PoStartNextPowerIrp(irp);
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// The model hears only about actual changes, so repeated requests for the same state do not reach
// it.
void Bus::Impl::SetSuspended(bool suspend) {
    std::lock_guard<std::mutex> lock(mutex);
    if (suspend != suspended) {
        suspended = suspend;
        model.SetSuspended(suspend);
    }
}

// A held idle notification completes only when its callback has already run; one not yet called
// back stays held. Finish only marks the request; the wake lets the bus thread sweep and complete
// it.
void Bus::Impl::ResumeFromIdleRequest() {
    std::lock_guard<std::mutex> lock(mutex);
    for (Request& r : requests) {
        if (r.stage == Stage::kIdle && !r.finished && idleCallbackCalled) {
            r.Finish({USBD_STATUS_SUCCESS, STATUS_SUCCESS});
        }
    }
    KeSetEvent(&wake, IO_NO_INCREMENT, FALSE);
}

// Runs at DISPATCH_LEVEL with the cancel spin lock held.
void Bus::Impl::OnCancel(PIRP irp) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Only marks the request. If a sweep already removed it, nothing is marked, and the
        // completion path sees the cancel routine gone and ends the request cancelled.
        for (Request& r : requests) {
            if (r.irp == irp) {
                r.cancelRequested = true;
                break;
            }
        }
    }
    // The cancel spin lock is released after the bus mutex, with the IRQL saved in the IRP, as a
    // cancel routine must do.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    KeSetEvent(&wake, IO_NO_INCREMENT, FALSE);
}

// Faults are tried in the order they were injected, and the first match wins. A count of 0 means
// spent; a negative count never decreases, so that fault matches every time. ioControlCode 0
// matches any code and a negative urbFunction matches any request; any other urbFunction needs a
// URB with that function. Example: a fault with count 2 applies to the next two matching requests
// and is skipped after that.
bool Bus::Impl::MatchFault(ULONG code, PURB urb, Request& r) {
    for (Fault& f : faults) {
        if (f.count == 0 || (f.filter.ioControlCode != 0 && f.filter.ioControlCode != code)) {
            continue;
        }
        if (f.filter.urbFunction >= 0 &&
            (urb == nullptr || urb->UrbHeader.Function != f.filter.urbFunction)) {
            continue;
        }
        if (f.count > 0) {
            --f.count;
        }
        r.hasFault = true;
        r.fault = f;
        return true;
    }
    return false;
}

void Bus::Impl::ApplyFault(Request& r) {
    switch (r.fault.action) {
        case FaultAction::kFail:
            // A URB request takes the fault's USBD status; a port or idle request keeps USBD
            // success and fails only with the fault's NTSTATUS.
            r.Finish({r.urb != nullptr ? r.fault.usbdStatus : USBD_STATUS_SUCCESS, r.fault.status});
            break;
        case FaultAction::kStall:
            // A stall on a bulk or interrupt transfer also marks its pipe halted; other requests
            // just fail with the stall status.
            if (r.urb != nullptr && r.urb->UrbHeader.Function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) {
                if (detail::OpenPipe* pipe =
                        configuration.FindPipe(r.urb->UrbBulkOrInterruptTransfer.PipeHandle)) {
                    pipe->halted = true;
                }
            }
            r.Finish(Result(USBD_STATUS_STALL_PID));
            break;
        // A held request never finishes on its own: a cancel, a disconnect or the bus stopping
        // ends it.
        case FaultAction::kHold:
            r.stage = Stage::kHeld;
            break;
    }
}

// Caller holds the bus mutex. An injected fault replaces normal handling, so it applies even when
// the port is disabled. URBs fail with USBD_STATUS_DEV_NOT_RESPONDING while the port is disabled.
// An idle notification only moves to Stage::kIdle and completes later, and the remaining codes are
// port requests.
void Bus::Impl::Execute(Request& r) {
    if (r.hasFault) {
        ApplyFault(r);
        return;
    }
    switch (r.code) {
        case IOCTL_INTERNAL_USB_SUBMIT_URB:
            if (!portEnabled) {
                r.Finish(Result(USBD_STATUS_DEV_NOT_RESPONDING));
                return;
            }
            ExecuteUrb(r);
            return;
        case IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION:
            r.stage = Stage::kIdle;
            return;
        default:
            ExecutePortRequest(r);
            return;
    }
}

// Caller holds the bus mutex. The port status request writes into the ULONG whose address
// CheckShape required.
void Bus::Impl::ExecutePortRequest(Request& r) {
    if (r.code == IOCTL_INTERNAL_USB_GET_PORT_STATUS) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(r.irp);
        *static_cast<PULONG>(stack->Parameters.Others.Argument1) = PortStatusLocked();
        r.Finish({USBD_STATUS_SUCCESS, STATUS_SUCCESS});
        return;
    }
    // IOCTL_INTERNAL_USB_RESET_PORT: the device is reset and the bus driver restores its configuration
    // and alternate settings, so the client's handles stay valid. Transfers in flight do not survive.
    EndTransfers(configuration.PipesOf(-1), Result(USBD_STATUS_CANCELED));
    // A reset always enables the port again. If restoring the configuration fails, the request
    // completes with STATUS_UNSUCCESSFUL while the USBD status stays success.
    portEnabled = true;
    r.Finish(configuration.Restore() ? Outcome{} : Outcome{USBD_STATUS_SUCCESS, STATUS_UNSUCCESSFUL});
}

// Example: connected with the port enabled gives USBD_PORT_CONNECTED | USBD_PORT_ENABLED, and
// connected but disabled gives only USBD_PORT_CONNECTED. Disconnected gives 0 whatever portEnabled
// holds.
ULONG Bus::Impl::PortStatusLocked() const {
    if (!connected) {
        return 0;
    }
    return USBD_PORT_CONNECTED | (portEnabled ? USBD_PORT_ENABLED : 0);
}

// Caller holds the bus mutex. Only unfinished requests in an isochronous or bulk stage whose pipe
// is in the list are finished; port, idle and held requests are left alone. Finish only marks
// them, and the next sweep completes them.
void Bus::Impl::EndTransfers(const std::vector<USBD_PIPE_HANDLE>& pipes, Outcome outcome) {
    for (Request& r : requests) {
        if (r.finished || (r.stage != Stage::kIsochronous && r.stage != Stage::kBulk)) {
            continue;
        }
        if (std::find(pipes.begin(), pipes.end(), r.pipe) != pipes.end()) {
            r.Finish(outcome);
        }
    }
}

// Uses the same test as EndTransfers, for a single pipe.
bool Bus::Impl::HasTransfers(USBD_PIPE_HANDLE pipe) const {
    return std::any_of(requests.begin(), requests.end(), [pipe](const Request& r) {
        return !r.finished && (r.stage == Stage::kIsochronous || r.stage == Stage::kBulk) && r.pipe == pipe;
    });
}

// Runs on the bus thread with the bus lock held: one pass over everything the bus holds.
void Bus::Impl::Service(std::vector<Completion>& done, int64_t* wakeAt) {
    const int64_t now = ntsim::Now100ns();
    // First pass, per request, in priority order: stopping finishes it with the device gone, a
    // cancel finishes it as cancelled, and a new request is executed. A request already finished
    // keeps its outcome.
    for (Request& r : requests) {
        if (stopping && !r.finished) {
            r.Finish(Result(USBD_STATUS_DEVICE_GONE));
        } else if (r.cancelRequested && !r.finished) {
            r.Finish(Result(USBD_STATUS_CANCELED));
        } else if (r.stage == Stage::kNew && !r.finished) {
            Execute(r);
        }
    }
    // The transfer services may lower wakeAt to the next time they need the thread.
    ServiceIsochronous(now, wakeAt);
    ServiceBulk(now, wakeAt);
    for (auto it = requests.begin(); it != requests.end();) {
        if (!it->finished) {
            // An idle request still waiting for its callback signals the idle thread once;
            // idleCallbackDue keeps later sweeps from signalling again.
            if (it->stage == Stage::kIdle && !idleCallbackCalled && !idleCallbackDue) {
                idleCallbackDue = true;
                KeSetEvent(&idleWork, IO_NO_INCREMENT, FALSE);
            }
            ++it;
            continue;
        }
        // Finishing an idle request clears both flags, so the next idle notification gets a new
        // callback.
        if (it->stage == Stage::kIdle) {
            idleCallbackCalled = false;
            idleCallbackDue = false;
        }
        // Moved out for completion without the lock and then erased, so a cancel that arrives
        // later finds no record; Complete then sees the cancel routine gone.
        done.push_back({it->irp, it->urb, it->outcome, true});
        it = requests.erase(it);
    }
}

// Completes swept requests at DISPATCH_LEVEL, without the bus mutex. Each IRP first gets its
// cancel routine back. A configured cancelledCompletionDelay sleeps before each cancelled
// completion. The URB and IRP statuses are written last, and the completion count is raised before
// IoCompleteRequest.
void Bus::Impl::Complete(std::vector<Completion>& done) {
    if (done.empty()) {
        return;
    }
    ntsim::IrqlScope dispatch(DISPATCH_LEVEL);
    for (Completion& c : done) {
        if (c.cancellable && IoSetCancelRoutine(c.irp, nullptr) == nullptr) {
            // IoCancelIrp took the routine: wait until it has let go of the IRP, then end it cancelled.
            KIRQL irql;
            IoAcquireCancelSpinLock(&irql);
            IoReleaseCancelSpinLock(irql);
            c.outcome = Result(USBD_STATUS_CANCELED);
        }
        if (c.outcome.usbd == USBD_STATUS_CANCELED && options.cancelledCompletionDelay.count() > 0) {
            std::this_thread::sleep_for(options.cancelledCompletionDelay);
        }
        if (c.urb != nullptr) {
            c.urb->UrbHeader.Status = c.outcome.usbd;
        }
        c.irp->IoStatus.Status = c.outcome.status;
        c.irp->IoStatus.Information = 0;
        completed.fetch_add(1);
        IoCompleteRequest(c.irp, IO_NO_INCREMENT);
    }
}

// Each pass sweeps under the mutex and completes outside it, so a completion routine that submits
// a new request can take the mutex in DispatchInternal. When stopping was seen, the same pass
// finished and completed everything before the thread returns. With no deadline it waits on wake;
// otherwise it waits with a relative timeout in 100 ns units. Example: a deadline 10,000 units (1
// ms) away becomes -10,000. A deadline already past starts the next pass at once.
void Bus::Impl::Run() {
    for (;;) {
        std::vector<Completion> done;
        int64_t wakeAt = INT64_MAX;
        bool leave = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            Service(done, &wakeAt);
            leave = stopping;
        }
        Complete(done);
        if (leave) {
            return;
        }
        if (wakeAt == INT64_MAX) {
            KeWaitForSingleObject(&wake, Executive, KernelMode, FALSE, nullptr);
            continue;
        }
        const int64_t delta = wakeAt - ntsim::Now100ns();
        if (delta > 0) {
            LARGE_INTEGER timeout;
            timeout.QuadPart = -delta;
            KeWaitForSingleObject(&wake, Executive, KernelMode, FALSE, &timeout);
        }
    }
}

// The bus driver calls the client's idle callback at PASSIVE_LEVEL on a thread of its own: the client
// may wait there for its own power request, which must not hold up the bus.
void Bus::Impl::RunIdleCallbacks() {
    for (;;) {
        // Each signal of idleWork is consumed by this wait; stopping and the due flag are then
        // read under the bus mutex.
        KeWaitForSingleObject(&idleWork, Executive, KernelMode, FALSE, nullptr);
        USB_IDLE_CALLBACK callback = nullptr;
        PVOID context = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (stopping) {
                return;
            }
            // A wake with nothing due goes back to waiting.
            if (!idleCallbackDue) {
                continue;
            }
            idleCallbackDue = false;
            for (const Request& r : requests) {
                // A cancelled idle request gets no callback, though idleCallbackDue has still been
                // cleared.
                if (r.stage == Stage::kIdle && !r.finished && !r.cancelRequested) {
                    // Copied now: the record may be freed as soon as the request completes.
                    callback = r.idle->IdleCallback;
                    context = r.idle->IdleContext;
                    idleCallbackCalled = true;
                }
            }
        }
        // The callback runs without the bus mutex and under a RoutineReturnCheck.
        if (callback != nullptr) {
            ntsim::RoutineReturnCheck check("idle callback", reinterpret_cast<const void*>(callback));
            callback(context);
        }
    }
}

// The Impl starts its threads in its constructor, so the bus is live on return.
Bus::Bus(DeviceModel& model, BusOptions options) : impl_(std::make_unique<Impl>(model, options)) {}

// Destroying the Impl stops and joins both threads and completes any held request with the device
// gone.
Bus::~Bus() = default;

PDEVICE_OBJECT Bus::DeviceObject() const {
    return impl_->device;
}

// Appended after existing faults, so an earlier matching fault takes precedence.
void Bus::InjectFault(const Fault& fault) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->faults.push_back(fault);
}

// Replaces both the count and the status; ClearFaults resets the count to 0.
void Bus::FailIsochronousPackets(int count, USBD_STATUS status) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->isoPacketFaults = count;
    impl_->isoPacketStatus = status;
}

// Affects only requests dispatched afterwards.
void Bus::SetInlineCompletion(bool inlineCompletion) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->inlineCompletion = inlineCompletion;
}

// Also turns inline completion off.
void Bus::ClearFaults() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->faults.clear();
    impl_->isoPacketFaults = 0;
    impl_->inlineCompletion = false;
}

// Every unfinished request is finished with the device gone and the configuration is forgotten;
// the wake makes the bus thread complete them. Until Reconnect, new requests other than port
// status fail at once.
void Bus::Disconnect() {
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->connected = false;
        impl_->portEnabled = false;
        for (Request& r : impl_->requests) {
            if (!r.finished) {
                r.Finish(Result(USBD_STATUS_DEVICE_GONE));
            }
        }
        impl_->configuration.Forget();
    }
    KeSetEvent(&impl_->wake, IO_NO_INCREMENT, FALSE);
}

// Enables the port together with the connection and forgets the configuration again. It does not
// signal the bus thread.
void Bus::Reconnect() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->connected = true;
    impl_->portEnabled = true;
    impl_->configuration.Forget();
}

// Ends running transfers with USBD_STATUS_DEV_NOT_RESPONDING. Later URBs fail the same way in
// Execute until a port reset or Reconnect enables the port again.
void Bus::DisablePort() {
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->portEnabled = false;
        impl_->EndTransfers(impl_->configuration.PipesOf(-1), Result(USBD_STATUS_DEV_NOT_RESPONDING));
    }
    KeSetEvent(&impl_->wake, IO_NO_INCREMENT, FALSE);
}

// Takes the same path as a D0 power request, without the power IRP and without changing
// suspension.
void Bus::ResumeFromIdle() {
    impl_->ResumeFromIdleRequest();
}

ULONG Bus::PortStatus() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->PortStatusLocked();
}

// Includes requests already finished but not yet swept.
size_t Bus::HeldRequests() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->requests.size();
}

// Read without the mutex. It counts inline completions and completions by the bus thread, not IRPs
// failed at dispatch.
uint64_t Bus::CompletedRequests() const {
    return impl_->completed.load();
}

bool Bus::Suspended() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->suspended;
}

bool Bus::IdleCallbackCalled() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->idleCallbackCalled;
}

}  // namespace usbsim
