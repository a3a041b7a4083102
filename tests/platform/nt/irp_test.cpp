// IRPs through a two-driver stack: completion routines, the I/O manager's requests, cancel, and the
// checks on completing and freeing.
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "platform/nt/standin_gtest.h"

namespace {

using namespace std::chrono_literals;
using ntsim::Check;
using ntsim::ExpectViolation;

// A lower driver that completes at once, or parks the IRP until the test completes it.
struct Lower {
    PDRIVER_OBJECT driver = nullptr;
    PDEVICE_OBJECT device = nullptr;
    // Static because Dispatch and Cancel are plain function pointers with no context; the
    // constructor resets them so that no test sees another's values.
    static inline bool park = false;
    static inline PIRP parked = nullptr;
    static inline NTSTATUS status = STATUS_SUCCESS;
    static inline int cancels = 0;

    // Releases the cancel spin lock at the IRQL stored in CancelIrql before completing, so the
    // caller of IoCancelIrp is back at its own IRQL afterwards.
    static void Cancel(PDEVICE_OBJECT, PIRP irp) {
        cancels++;
        IoReleaseCancelSpinLock(irp->CancelIrql);
        parked = nullptr;
        irp->IoStatus.Status = STATUS_CANCELLED;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }

    static NTSTATUS Dispatch(PDEVICE_OBJECT, PIRP irp) {
        // In park mode the IRP is marked pending, kept in parked with Cancel set, and
        // STATUS_PENDING is returned; the test then completes or cancels it.
        if (park) {
            IoMarkIrpPending(irp);
            parked = irp;
            IoSetCancelRoutine(irp, Cancel);
            return STATUS_PENDING;
        }
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        // Only a device-control IRP with a system buffer gets the 5-byte "reply"; internal device
        // control, power and shutdown IRPs get the status alone.
        if (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL && irp->AssociatedIrp.SystemBuffer != nullptr) {
            std::memcpy(irp->AssociatedIrp.SystemBuffer, "reply", 5);
            irp->IoStatus.Information = 5;
        }
        irp->IoStatus.Status = status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        // Returns the same status it completed with, which is what IoCallDriver hands back to the
        // tests.
        return status;
    }

    Lower() {
        park = false;
        parked = nullptr;
        status = STATUS_SUCCESS;
        cancels = 0;
        // Only these four major functions are given a handler; IRP_MJ_PNP has none, which the last
        // test relies on.
        driver = ntsim::CreateDriverObject(u"\\Driver\\Lower");
        driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = Dispatch;
        driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = Dispatch;
        driver->MajorFunction[IRP_MJ_POWER] = Dispatch;
        driver->MajorFunction[IRP_MJ_SHUTDOWN] = Dispatch;
        EXPECT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device), STATUS_SUCCESS);
    }
};

class Irps : public ntsim::StandinTest {
protected:
    void SetUp() override {
        StandinTest::SetUp();
        // Each test gets a fresh driver, device and reset statics.
        lower = std::make_unique<Lower>();
    }
    std::unique_ptr<Lower> lower;
};

// calls counts runs of the completion routine, seen holds the last status it saw, and event is
// signaled on each run.
struct Completion {
    int calls = 0;
    NTSTATUS seen = 0;
    KEVENT event;
};

NTSTATUS KeepIrp(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* c = static_cast<Completion*>(context);
    c->calls++;
    c->seen = irp->IoStatus.Status;
    KeSetEvent(&c->event, IO_NO_INCREMENT, FALSE);
    // Stops completion from going further up, so the IRP stays with whoever set the routine and
    // may be reused or freed.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

TEST_F(Irps, MoreProcessingRequiredKeepsTheIrpWithItsOwner) {
    Completion c;
    KeInitializeEvent(&c.event, NotificationEvent, FALSE);
    PIRP irp = IoAllocateIrp(lower->device->StackSize, FALSE);
    ASSERT_NE(irp, nullptr);
    // One IRP serves both passes; IoReuseIrp at the end of each pass readies it for the next.
    for (NTSTATUS status : {STATUS_SUCCESS, STATUS_DEVICE_DATA_ERROR}) {
        Lower::status = status;
        IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        // The three TRUE values run the routine on success, on error and on cancel.
        IoSetCompletionRoutine(irp, KeepIrp, &c, TRUE, TRUE, TRUE);
        // The lower driver completes at once and returns Lower::status, which IoCallDriver passes
        // back unchanged.
        EXPECT_EQ(IoCallDriver(lower->device, irp), status);
        EXPECT_EQ(c.seen, status);
        IoReuseIrp(irp, STATUS_NOT_SUPPORTED);  // still ours: reusable and freeable
    }
    EXPECT_EQ(c.calls, 2);
    IoFreeIrp(irp);
    EXPECT_EQ(ntsim::LiveIrpCount(), 0u);
    EXPECT_TRUE(ntsim::CheckNoLeaks());
}

TEST_F(Irps, DeviceIoControlRequestSignalsItsEventAndCopiesBufferedOutput) {
    for (bool pending : {false, true}) {
        Lower::park = pending;
        KEVENT done;
        IO_STATUS_BLOCK iosb{};
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        char input[4] = "abc";
        char output[8] = {};
        // METHOD_BUFFERED copies the 4 input bytes into the system buffer, which 389 checks, and
        // on completion copies the reply back into output; FALSE makes it IRP_MJ_DEVICE_CONTROL,
        // so Dispatch writes the reply.
        PIRP irp = IoBuildDeviceIoControlRequest(
            CTL_CODE(FILE_DEVICE_UNKNOWN, 1, METHOD_BUFFERED, FILE_ANY_ACCESS), lower->device, input, 4,
            output, sizeof(output), FALSE, &done, &iosb);
        ASSERT_NE(irp, nullptr);
        EXPECT_EQ(std::memcmp(irp->AssociatedIrp.SystemBuffer, "abc", 4), 0);
        NTSTATUS status = IoCallDriver(lower->device, irp);
        if (pending) {
            EXPECT_EQ(status, STATUS_PENDING);
            // While the IRP is parked the event stays unsignaled.
            EXPECT_EQ(KeReadStateEvent(&done), 0);
            PIRP parked = Lower::parked;
            // The cancel routine is cleared before completing, since completing with one still set
            // is reported as kIrpCancelRoutineSet.
            IoSetCancelRoutine(parked, nullptr);
            std::memcpy(parked->AssociatedIrp.SystemBuffer, "reply", 5);
            parked->IoStatus.Status = STATUS_SUCCESS;
            parked->IoStatus.Information = 5;
            std::thread([parked] {  // completed by another thread at DISPATCH_LEVEL, like a bus
                ntsim::IrqlScope dispatch(DISPATCH_LEVEL);
                IoCompleteRequest(parked, IO_NO_INCREMENT);
            })
                .join();
        }
        // Both paths end with the event signaled and 5 bytes returned through the status block and
        // output.
        EXPECT_EQ(KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
        EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
        EXPECT_EQ(iosb.Information, 5u);
        EXPECT_STREQ(output, "reply");
    }
    // The I/O manager freed each built IRP on completion, so none are left.
    EXPECT_EQ(ntsim::LiveIrpCount(), 0u);
    EXPECT_TRUE(ntsim::CheckNoLeaks());
}

// The synchronous-URB pattern: the routine signals and keeps the IRP; the owner then hands it back for
// final completion, which fills the status block, signals the event again and frees the IRP.
TEST_F(Irps, HandingAKeptIrpBackFinishesIt) {
    Completion c;
    KeInitializeEvent(&c.event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    // TRUE builds an internal device-control IRP, which 423 checks.
    PIRP irp =
        IoBuildDeviceIoControlRequest(0x220003, lower->device, nullptr, 0, nullptr, 0, TRUE, &c.event, &iosb);
    ASSERT_NE(irp, nullptr);
    EXPECT_EQ(IoGetNextIrpStackLocation(irp)->MajorFunction, IRP_MJ_INTERNAL_DEVICE_CONTROL);
    IoSetCompletionRoutine(irp, KeepIrp, &c, TRUE, TRUE, TRUE);
    EXPECT_EQ(IoCallDriver(lower->device, irp), STATUS_SUCCESS);
    // KeepIrp kept the IRP, so it is still live after IoCallDriver returns.
    EXPECT_EQ(ntsim::LiveIrpCount(), 1u);
    // KeepIrp already signaled the event, so it is cleared to show that the final completion
    // signals it again.
    KeClearEvent(&c.event);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    EXPECT_EQ(KeReadStateEvent(&c.event), 1);
    EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(ntsim::LiveIrpCount(), 0u);
}

TEST_F(Irps, CancelRunsTheCancelRoutineOnce) {
    Lower::park = true;
    Completion c;
    KeInitializeEvent(&c.event, NotificationEvent, FALSE);
    PIRP irp = IoAllocateIrp(lower->device->StackSize, FALSE);
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    IoSetCompletionRoutine(irp, KeepIrp, &c, TRUE, TRUE, TRUE);
    EXPECT_EQ(IoCallDriver(lower->device, irp), STATUS_PENDING);
    {
        ExpectViolation owned(Check::kIrpFreedWhileOwned);
        // Reported, but the test goes on to cancel this same IRP and frees it only at the end.
        IoFreeIrp(irp);  // the lower driver still holds it
        EXPECT_EQ(owned.Count(), 1u);
    }
    // The first cancel finds the parked IRP and runs Cancel; the second returns FALSE and does not
    // run it again.
    EXPECT_TRUE(IoCancelIrp(irp));
    EXPECT_FALSE(IoCancelIrp(irp));
    EXPECT_EQ(Lower::cancels, 1);
    EXPECT_EQ(c.calls, 1);
    EXPECT_EQ(c.seen, STATUS_CANCELLED);
    EXPECT_TRUE(irp->Cancel);
    // Cancel released the spin lock at the saved IRQL, so the thread is back at PASSIVE_LEVEL.
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    // KeepIrp returned STATUS_MORE_PROCESSING_REQUIRED, so the IRP belongs to the test again and
    // may be freed.
    IoFreeIrp(irp);
}

TEST_F(Irps, CompletionMisuseIsReported) {
    KEVENT done;
    IO_STATUS_BLOCK iosb{};
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    PIRP irp =
        IoBuildSynchronousFsdRequest(IRP_MJ_SHUTDOWN, lower->device, nullptr, 0, nullptr, &done, &iosb);
    IoCallDriver(lower->device, irp);
    {
        ExpectViolation twice(Check::kIrpCompletedTwice);
        IoCompleteRequest(irp, IO_NO_INCREMENT);  // already completed and freed by the I/O manager
        EXPECT_EQ(twice.Count(), 1u);
    }
    Lower::park = true;
    // Parked, so the IRP still has its cancel routine set when the test completes it with
    // STATUS_PENDING: two reports from one call.
    irp = IoBuildSynchronousFsdRequest(IRP_MJ_SHUTDOWN, lower->device, nullptr, 0, nullptr, &done, &iosb);
    IoCallDriver(lower->device, irp);
    {
        ExpectViolation pending(Check::kIrpCompletedPending);
        ExpectViolation cancel(Check::kIrpCancelRoutineSet);
        irp->IoStatus.Status = STATUS_PENDING;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        EXPECT_EQ(pending.Count(), 1u);
        EXPECT_EQ(cancel.Count(), 1u);
    }
    Lower::park = false;
    // No completion routine is set, so nothing stops completion on its way up an IRP the test
    // allocated itself.
    PIRP owned = IoAllocateIrp(1, FALSE);
    IoGetNextIrpStackLocation(owned)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    ExpectViolation noOwner(Check::kIrpNoOwner);
    IoCallDriver(lower->device, owned);  // no routine stops completion on its way up
    EXPECT_EQ(noOwner.Count(), 1u);
    IoFreeIrp(owned);
    ExpectViolation noStack(Check::kIrpNoStackLocation);
    // With one stack location, IoSetNextIrpStackLocation uses it up and IoCallDriver has none left
    // to pass down.
    PIRP shallow = IoAllocateIrp(1, FALSE);
    IoSetNextIrpStackLocation(shallow);
    IoCallDriver(lower->device, shallow);
    EXPECT_EQ(noStack.Count(), 1u);
    IoFreeIrp(shallow);
}

struct PowerResult {
    int calls = 0;
    UCHAR minor = 0;
    DEVICE_POWER_STATE state = PowerDeviceUnspecified;
    NTSTATUS status = 0;
};

// Records how often it ran and the minor code, device state and final status it was given.
void PowerDone(PDEVICE_OBJECT, UCHAR minor, POWER_STATE state, PVOID context, PIO_STATUS_BLOCK iosb) {
    auto* r = static_cast<PowerResult*>(context);
    r->calls++;
    r->minor = minor;
    r->state = state.DeviceState;
    r->status = iosb->Status;
}

TEST_F(Irps, PowerRequestReachesTheTopOfTheStackAndCallsBack) {
    PDEVICE_OBJECT upper;
    ASSERT_EQ(IoCreateDevice(lower->driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &upper),
              STATUS_SUCCESS);
    // Attaching makes the upper device the top of the stack, with StackSize 1 + 1 = 2.
    EXPECT_EQ(IoAttachDeviceToDeviceStack(upper, lower->device), lower->device);
    EXPECT_EQ(upper->StackSize, 2);
    PowerResult result;
    POWER_STATE d2;
    d2.DeviceState = PowerDeviceD2;
    // Sent to the top of the stack, whose driver is Lower's; STATUS_PENDING is returned, yet the
    // callback has already run once when the call returns.
    EXPECT_EQ(PoRequestPowerIrp(lower->device, IRP_MN_SET_POWER, d2, PowerDone, &result, nullptr),
              STATUS_PENDING);
    EXPECT_EQ(result.calls, 1);
    EXPECT_EQ(result.minor, IRP_MN_SET_POWER);
    EXPECT_EQ(result.state, PowerDeviceD2);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(ntsim::LiveIrpCount(), 0u);
    EXPECT_TRUE(ntsim::CheckNoLeaks());
}

// A power-pageable device gets its power IRPs at PASSIVE_LEVEL: requested at DISPATCH_LEVEL, the IRP
// goes to a worker thread.
TEST_F(Irps, PowerRequestFromDispatchLevelReachesAPageableDeviceAtPassiveLevel) {
    // Static so the capture-free lambda can convert to a dispatch function pointer; it starts at
    // HIGH_LEVEL so PASSIVE_LEVEL later shows the handler ran.
    static KIRQL seen = HIGH_LEVEL;
    lower->driver->MajorFunction[IRP_MJ_POWER] = [](PDEVICE_OBJECT device, PIRP irp) {
        seen = KeGetCurrentIrql();
        return Lower::Dispatch(device, irp);
    };
    // With DO_POWER_PAGABLE set, a request made at DISPATCH_LEVEL goes through a worker thread.
    lower->device->Flags |= DO_POWER_PAGABLE;
    POWER_STATE d0;
    d0.DeviceState = PowerDeviceD0;
    PowerResult result;
    {
        ntsim::IrqlScope dispatch(DISPATCH_LEVEL);
        // The worker may finish before this thread goes on, so only the answer is checked here.
        EXPECT_EQ(PoRequestPowerIrp(lower->device, IRP_MN_SET_POWER, d0, PowerDone, &result, nullptr),
                  STATUS_PENDING);
    }
    // Waits for the worker, after which the callback and the handler's IRQL can be checked.
    ASSERT_TRUE(ntsim::DrainAll());
    EXPECT_EQ(result.calls, 1);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(seen, PASSIVE_LEVEL);
    EXPECT_EQ(ntsim::LiveIrpCount(), 0u);
}

NTSTATUS CountShutdown(PDEVICE_OBJECT device, PIRP irp) {
    // The extension is sized for one int that counts shutdown IRPs; unregistering makes later
    // deliveries skip the device.
    ++*static_cast<int*>(device->DeviceExtension);
    IoUnregisterShutdownNotification(device);
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

TEST_F(Irps, ShutdownGoesToRegisteredDevices) {
    PDRIVER_OBJECT driver = ntsim::CreateDriverObject(u"\\Driver\\Counting");
    driver->MajorFunction[IRP_MJ_SHUTDOWN] = CountShutdown;
    PDEVICE_OBJECT a, b;
    IoCreateDevice(driver, sizeof(int), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &a);
    IoCreateDevice(driver, sizeof(int), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &b);
    *static_cast<int*>(a->DeviceExtension) = 0;
    *static_cast<int*>(b->DeviceExtension) = 0;
    IoRegisterShutdownNotification(a);
    // Only a is registered, so one device gets the IRP and b's count stays 0.
    EXPECT_EQ(ntsim::DeliverShutdown(), 1u);
    EXPECT_EQ(*static_cast<int*>(a->DeviceExtension), 1);
    EXPECT_EQ(*static_cast<int*>(b->DeviceExtension), 0);
    EXPECT_EQ(ntsim::ShutdownRegistrationCount(), 0u);  // the dispatch routine unregistered
    // a unregistered itself during the first delivery, so none remain to deliver to.
    EXPECT_EQ(ntsim::DeliverShutdown(), 0u);
}

TEST_F(Irps, UnhandledMajorFunctionIsRefused) {
    KEVENT done;
    IO_STATUS_BLOCK iosb{};
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, lower->device, nullptr, 0, nullptr, &done, &iosb);
    // Lower has no handler for IRP_MJ_PNP, so the request is refused, and the same status reaches
    // the status block.
    EXPECT_EQ(IoCallDriver(lower->device, irp), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(iosb.Status, STATUS_INVALID_DEVICE_REQUEST);
}

}  // namespace
