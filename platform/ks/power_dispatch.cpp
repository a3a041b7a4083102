/*
 * Routes IRP_MJ_POWER requests for an adapter's class device. Requests other than set-power are
 * passed to the bus device and completed with its status. A device set-power is paired with
 * SRB_CHANGE_POWER_STATE to the minidriver, in an order that depends on the direction of the
 * change. A system set-power first requests a matching device set-power and waits for it, then
 * passes the system IRP down. Each path ends in Finish, and ForwardAndWait waits with no timeout,
 * which the kernel allows only below DISPATCH_LEVEL.
 */
#include "platform/ks/power_dispatch.h"

#include "platform/ks/srb_tracking.h"

namespace kssim::detail {
namespace {

// Returning STATUS_MORE_PROCESSING_REQUIRED halts completion, so the IRP is still this driver's to
// complete in Finish after the bus is done with it. The event wakes ForwardAndWait.
NTSTATUS SignalForwarded(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends the IRP to the bus's device object and waits until the bus is done with it.
NTSTATUS ForwardAndWait(AdapterCore* core, PIRP irp) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    // The three TRUE arguments run the routine on success, error and cancel alike, so the waiter
    // is woken in every case.
    IoSetCompletionRoutine(irp, SignalForwarded, &done, TRUE, TRUE, TRUE);
    PoCallDriver(core->attachedTo, irp);
    // The event lives on this stack frame; waiting here keeps it alive until the completion
    // routine has set it.
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    return irp->IoStatus.Status;
}

// PoStartNextPowerIrp comes before completion so the power manager may send this device its next
// power IRP; every dispatch path ends here once.
NTSTATUS Finish(PIRP irp, NTSTATUS status) {
    PoStartNextPowerIrp(irp);
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// SRB_CHANGE_POWER_STATE on the calling thread, as the stream class sends it to a minidriver that does
// its own synchronization. A minidriver that does not handle it has nothing to do for the change.
NTSTATUS TellMinidriver(AdapterCore* core, DEVICE_POWER_STATE state) {
    // While the core's powerManaged flag is clear, the minidriver is not told and the change
    // counts as done.
    if (!core->powerManaged.load()) {
        return STATUS_SUCCESS;
    }
    auto request = NewRequestState(core, SRB_CHANGE_POWER_STATE);
    request->srb.CommandData.DeviceState = state;
    // The request is registered with the tracker before the minidriver can complete it. It is then
    // waited on until its done event is set, even when HwReceivePacket returns at once.
    Tracker::Get().Sent(request);
    core->init.HwReceivePacket(&request->srb);
    KeWaitForSingleObject(&request->done, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS status;
    {
        std::lock_guard<std::mutex> lock(request->mutex);
        status = request->status;
    }
    Tracker::Get().Release(request.get());
    return status == STATUS_NOT_IMPLEMENTED ? STATUS_SUCCESS : status;
}

NTSTATUS SetDevicePower(AdapterCore* core, PIRP irp) {
    const DEVICE_POWER_STATE target = IoGetCurrentIrpStackLocation(irp)->Parameters.Power.State.DeviceState;
    NTSTATUS status;
    // DEVICE_POWER_STATE grows as power drops, so a larger target is a step down. From D0 to D3
    // the minidriver hears first and then the bus; an equal target takes the bus-first path.
    if (target > core->devicePower.load()) {
        // Down: the minidriver stops what it does while the device still answers.
        status = TellMinidriver(core, target);
        if (NT_SUCCESS(status)) {
            status = ForwardAndWait(core, irp);
        }
    } else {
        status = ForwardAndWait(core, irp);
        if (NT_SUCCESS(status)) {
            status = TellMinidriver(core, target);
        }
    }
    // Only a change that fully succeeded is recorded: in devicePower, which the next direction
    // test compares against, and with the power manager.
    if (NT_SUCCESS(status)) {
        core->devicePower.store(target);
        POWER_STATE state;
        state.DeviceState = target;
        PoSetPowerState(core->fdo, DevicePowerState, state);
    }
    return Finish(irp, status);
}

struct DeviceRequest {
    KEVENT done;
    NTSTATUS status = STATUS_PENDING;
};

// Completion callback for the device IRP requested by SetSystemPower; it stores the IRP's final
// status before waking the waiter.
VOID DeviceRequestDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK ioStatus) {
    auto* request = static_cast<DeviceRequest*>(context);
    request->status = ioStatus->Status;
    KeSetEvent(&request->done, IO_NO_INCREMENT, FALSE);
}

NTSTATUS SetSystemPower(AdapterCore* core, PIRP irp) {
    const SYSTEM_POWER_STATE system = IoGetCurrentIrpStackLocation(irp)->Parameters.Power.State.SystemState;
    POWER_STATE device;
    // S0 maps to D0 and every other system state to D3; for example, S3 becomes D3.
    device.DeviceState = system == PowerSystemWorking ? PowerDeviceD0 : PowerDeviceD3;
    DeviceRequest request;
    KeInitializeEvent(&request.done, NotificationEvent, FALSE);
    NTSTATUS status =
        PoRequestPowerIrp(core->fdo, IRP_MN_SET_POWER, device, DeviceRequestDone, &request, nullptr);
    // STATUS_PENDING means the device IRP was sent. Any other status means there is no IRP and no
    // callback, so that status stands as the result.
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&request.done, Executive, KernelMode, FALSE, nullptr);
        status = request.status;
    }
    // The system IRP goes down only after the device has reached its new state; on failure it
    // completes here with that status.
    if (NT_SUCCESS(status)) {
        status = ForwardAndWait(core, irp);
    }
    return Finish(irp, status);
}

}  // namespace

// Device objects the tracker does not know complete with STATUS_NO_SUCH_DEVICE. Minor codes other
// than set-power go to the bus and complete with its status.
NTSTATUS PowerDispatch(PDEVICE_OBJECT deviceObject, PIRP irp) {
    AdapterCore* core = Tracker::Get().AdapterByDevice(deviceObject);
    if (core == nullptr) {
        return Finish(irp, STATUS_NO_SUCH_DEVICE);
    }
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MinorFunction != IRP_MN_SET_POWER) {
        return Finish(irp, ForwardAndWait(core, irp));
    }
    if (stack->Parameters.Power.Type == SystemPowerState) {
        return SetSystemPower(core, irp);
    }
    return SetDevicePower(core, irp);
}

}  // namespace kssim::detail
