// Power against the stream class, the bus and the virtual camera, on the virtual clock: system sleep,
// and selective suspend with its switch, the idle timer and its countdown, the idle notification and its
// cancel, the D2 request, the system power-state callback and shutdown, and the idle watch's end at
// uninitialization and surprise removal.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "driver/classlayer/adapter_harness.h"
#include "driver/classlayer/pool.h"
#include "driver/front/driver_wide.h"

namespace tova_test {
namespace {

using namespace std::chrono_literals;

const std::u16string kParamKey = std::u16string(ntsim::kDriverServiceKey) + u"\\Param";
constexpr char16_t kPowerState[] = u"\\Callback\\PowerState";
constexpr ULONG kTagIdle = PoolTag("TvId");

class IdleWatchTest : public DriverTest {
protected:
    // Selective suspend on, the virtual camera plugged in and the adapter initialized.
    void StartWithSelectiveSuspend() {
        ntsim::RegSetDword(kParamKey, u"EnableSS", 1);
        UseVirtualCamera();
        ASSERT_EQ(Initialize(), STATUS_SUCCESS);
        ASSERT_EQ(Extension().SelectiveSuspendEnabled, 1);
    }
    // Timer ticks of the idle watch (one a second).
    void Ticks(int n) { ntsim::AdvanceTime(std::chrono::seconds(n)); }
    ULONG PowerState() { return Extension().CurrentPowerState; }
    bool Suspended() { return virtualCamera_->Suspended(); }
    // Asks for a device power state on the adapter's stack, as any power policy owner would.
    NTSTATUS RequestPower(DEVICE_POWER_STATE state) {
        struct Result {
            KEVENT done;
            NTSTATUS status;
        } result;
        KeInitializeEvent(&result.done, NotificationEvent, FALSE);
        POWER_STATE power;
        power.DeviceState = state;
        auto done = [](PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK iosb) {
            auto* r = static_cast<Result*>(context);
            r->status = iosb->Status;
            KeSetEvent(&r->done, IO_NO_INCREMENT, FALSE);
        };
        PoRequestPowerIrp(adapter_->ClassDeviceObject(), IRP_MN_SET_POWER, power, done, &result, nullptr);
        KeWaitForSingleObject(&result.done, Executive, KernelMode, FALSE, nullptr);
        ntsim::DrainAll();
        return result.status;
    }
    // Lets the camera idle until the bus has it suspended.
    void Suspend() {
        ASSERT_EQ(adapter_->NotifyIdle(TRUE), STATUS_SUCCESS);
        Ticks(1);
        ASSERT_EQ(PowerState(), PowerDeviceD2);
        ASSERT_TRUE(Suspended());
    }
};

// Without the switch, or without the power-state callback, the camera never suspends itself and no
// idle request reaches the bus, however long it idles.
TEST_F(IdleWatchTest, WithoutTheSwitchNoTimerRuns) {
    struct Case {
        const char* name;
        std::optional<uint32_t> enableSS;
        bool failCallback;
    };
    const Case cases[] = {{"absent", std::nullopt, false},
                          {"0", 0, false},
                          {"2", 2, false},
                          {"1, callback object refused", 1, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ntsim::RegDeleteValue(kParamKey, u"EnableSS");
        if (c.enableSS) {
            ntsim::RegSetDword(kParamKey, u"EnableSS", *c.enableSS);
        }
        ntsim::FailCallbackCreation(c.failCallback);
        UseVirtualCamera();
        ASSERT_EQ(Initialize(), STATUS_SUCCESS);
        ntsim::FailCallbackCreation(false);
        EXPECT_EQ(Extension().SelectiveSuspendEnabled, 0);
        EXPECT_EQ(ntsim::CallbackRegistrationCount(kPowerState), 0u);
        EXPECT_EQ(adapter_->NotifyIdle(TRUE), STATUS_SUCCESS);
        Ticks(5);
        EXPECT_EQ(LONG(Extension().Idle.TimerArmed), 0);
        EXPECT_EQ(bus_->HeldRequests(), 0u);
        EXPECT_EQ(PowerState(), PowerDeviceD0);
        EXPECT_FALSE(Suspended());
        TakeDown();
    }
}

// An idle camera goes to D2 and its port is suspended; when the stream class says it is in use again the
// idle request is withdrawn and the camera comes back to D0 with its state restored.
TEST_F(IdleWatchTest, AnIdleCameraSuspendsAndComesBackWhenInUse) {
    StartWithSelectiveSuspend();
    Ticks(3);  // not idle yet: nothing happens
    EXPECT_EQ(bus_->HeldRequests(), 0u);
    Suspend();
    EXPECT_TRUE(bus_->IdleCallbackCalled());
    EXPECT_EQ(ntsim::DevicePowerState(adapter_->ClassDeviceObject()), PowerDeviceD2);
    EXPECT_EQ(TestCamera::Get().saveCalls, 0);  // D2 is only recorded

    EXPECT_EQ(adapter_->NotifyIdle(FALSE), STATUS_SUCCESS);
    ntsim::DrainAll();
    EXPECT_EQ(PowerState(), PowerDeviceD0);
    EXPECT_FALSE(Suspended());
    EXPECT_EQ(TestCamera::Get().restoreCalls, 1);
    EXPECT_EQ(bus_->HeldRequests(), 0u);
    EXPECT_FALSE(IdleRequestPending(&Extension()));
    Ticks(5);  // in use: it stays up
    EXPECT_EQ(PowerState(), PowerDeviceD0);
}

// A camera the bus resumed (its idle request completed with success) is left alone for 600 ticks;
// the 601st looks again.
TEST_F(IdleWatchTest, AfterAResumeTheNextIdleRequestWaits600Ticks) {
    StartWithSelectiveSuspend();
    Suspend();
    EXPECT_EQ(RequestPower(PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_EQ(PowerState(), PowerDeviceD0);
    EXPECT_FALSE(IdleRequestPending(&Extension()));
    EXPECT_EQ(Extension().IdleCountdown, kIdleTicksAfterResume);
    Ticks(600);
    EXPECT_EQ(PowerState(), PowerDeviceD0);
    EXPECT_EQ(bus_->HeldRequests(), 0u);
    Ticks(1);
    EXPECT_EQ(PowerState(), PowerDeviceD2);
    EXPECT_TRUE(Suspended());
}

// The device resumes on its own (remote wake): only the first such completion since the driver loaded
// asks for D0; after that the camera stays where it was until someone asks.
TEST_F(IdleWatchTest, OnlyTheFirstIdleCompletionAfterLoadAsksForD0) {
    StartWithSelectiveSuspend();
    ASSERT_EQ(LONG(FirstWakeAllowance), 1);
    Suspend();
    bus_->ResumeFromIdle();
    ntsim::DrainAll();
    EXPECT_EQ(LONG(FirstWakeAllowance), 0);
    EXPECT_EQ(PowerState(), PowerDeviceD0);
    EXPECT_FALSE(Suspended());

    Ticks(601);
    ASSERT_EQ(PowerState(), PowerDeviceD2);
    bus_->ResumeFromIdle();
    ntsim::DrainAll();
    EXPECT_FALSE(IdleRequestPending(&Extension()));
    EXPECT_EQ(PowerState(), PowerDeviceD2);
    EXPECT_EQ(LONG(FirstWakeAllowance), 0);
}

// D3 while the bus holds the idle request is refused and withdraws the request; the state is kept and
// the camera is not told to save anything.
TEST_F(IdleWatchTest, D3WhileTheIdleRequestIsOutIsRefused) {
    for (const bool callbackCalled : {false, true}) {
        SCOPED_TRACE(callbackCalled ? "suspended for it" : "request held by the bus");
        TestCamera::Get().Reset();
        StartWithSelectiveSuspend();
        if (!callbackCalled) {
            bus_->InjectFault({usbsim::FaultAction::kHold,
                               usbsim::RequestFilter::Ioctl(IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION)});
        }
        ASSERT_EQ(adapter_->NotifyIdle(TRUE), STATUS_SUCCESS);
        Ticks(1);
        ASSERT_TRUE(IdleRequestPending(&Extension()));
        const ULONG before = PowerState();
        EXPECT_EQ(before, callbackCalled ? PowerDeviceD2 : PowerDeviceD0);
        EXPECT_EQ(adapter_->ChangePowerState(PowerDeviceD3), STATUS_IO_DEVICE_ERROR);
        ntsim::DrainAll();
        EXPECT_EQ(PowerState(), before);
        EXPECT_EQ(TestCamera::Get().saveCalls, 0);
        EXPECT_FALSE(IdleRequestPending(&Extension()));
        EXPECT_EQ(bus_->HeldRequests(), 0u);
        TakeDown();
    }
}

// The system leaves the working state: a suspended camera is brought back; when the system returns the
// watch starts over (no countdown), and a shutdown that stopped the timer is forgotten.
TEST_F(IdleWatchTest, ThePowerStateCallbackEndsAndRestartsSuspend) {
    StartWithSelectiveSuspend();
    Suspend();
    ntsim::NotifyCallback(kPowerState, reinterpret_cast<void*>(PO_CB_SYSTEM_STATE_LOCK), nullptr);
    ntsim::DrainAll();
    EXPECT_EQ(PowerState(), PowerDeviceD0);
    EXPECT_FALSE(Suspended());
    EXPECT_EQ(Extension().IdleAllowed, 0);
    Ticks(700);
    EXPECT_EQ(PowerState(), PowerDeviceD0);

    // A shutdown stops the timer at its next tick, even for a camera that may idle...
    EXPECT_EQ(ntsim::DeliverShutdown(), 1u);
    EXPECT_EQ(LONG(ShutdownSeen), 1);
    ASSERT_EQ(adapter_->NotifyIdle(TRUE), STATUS_SUCCESS);
    Ticks(2);
    EXPECT_EQ(LONG(Extension().Idle.TimerArmed), 0);
    EXPECT_EQ(PowerState(), PowerDeviceD0);
    // ...and the system back in the working state starts it again.
    ntsim::NotifyCallback(kPowerState, reinterpret_cast<void*>(PO_CB_SYSTEM_STATE_LOCK),
                          reinterpret_cast<void*>(1));
    EXPECT_EQ(LONG(ShutdownSeen), 0);
    Ticks(1);
    EXPECT_EQ(PowerState(), PowerDeviceD2);
}

// Without pool, an IRP or a work item the idle check does not happen; the next tick tries again.
TEST_F(IdleWatchTest, AMissingAllocationPutsTheSuspendOff) {
    for (const ULONG tag : {kTagIdle, ntsim::kIrpTag, ntsim::kIoWorkItemTag}) {
        SCOPED_TRACE(ntsim::TagName(tag));
        StartWithSelectiveSuspend();
        ASSERT_EQ(adapter_->NotifyIdle(TRUE), STATUS_SUCCESS);
        ntsim::FailAllocationsWithTag(tag);
        Ticks(3);
        ntsim::ClearAllocationFailures();
        EXPECT_EQ(PowerState(), PowerDeviceD0);
        EXPECT_FALSE(IdleRequestPending(&Extension()));
        Ticks(1);
        EXPECT_EQ(PowerState(), PowerDeviceD2);
        TakeDown();
    }
}

// Uninitialization and surprise removal end the idle watch wherever it is: no timer, no request at the
// bus, no callback registration, nothing left in pool.
TEST_F(IdleWatchTest, TheWatchEndsWithTheAdapter) {
    enum class Where { kIdle, kRequestHeld, kSuspended };
    for (const bool surprise : {false, true}) {
        for (const Where where : {Where::kIdle, Where::kRequestHeld, Where::kSuspended}) {
            SCOPED_TRACE(std::string(surprise ? "surprise removal, " : "") + std::to_string(int(where)));
            StartWithSelectiveSuspend();
            EXPECT_EQ(ntsim::CallbackRegistrationCount(kPowerState), 1u);
            if (where == Where::kRequestHeld) {
                bus_->InjectFault(
                    {usbsim::FaultAction::kHold,
                     usbsim::RequestFilter::Ioctl(IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION)});
            }
            if (where != Where::kIdle) {
                ASSERT_EQ(adapter_->NotifyIdle(TRUE), STATUS_SUCCESS);
                Ticks(1);
                ASSERT_TRUE(IdleRequestPending(&Extension()));
            }
            if (surprise) {
                EXPECT_EQ(adapter_->SurpriseRemoval(), STATUS_SUCCESS);
                EXPECT_EQ(LONG(Extension().Idle.TimerArmed), 0);
                EXPECT_FALSE(IdleRequestPending(&Extension()));
            }
            EXPECT_EQ(Uninitialize(), STATUS_SUCCESS);
            ntsim::DrainAll();
            EXPECT_EQ(ntsim::CallbackRegistrationCount(kPowerState), 0u);
            EXPECT_EQ(LONG(Extension().Idle.TimerArmed), 0);
            EXPECT_EQ(bus_->HeldRequests(), 0u);
            EXPECT_EQ(ntsim::OutstandingCount(kTagIdle), 0u);
            Ticks(3);
            TakeDown();
            EXPECT_EQ(ntsim::LiveIrpCount(), 0u);
        }
    }
}

// A system sleep reaches the camera as D3 through the stream class: the camera saves its state and its
// port is suspended; the working state brings it back through D0.
TEST_F(IdleWatchTest, ASystemSleepTakesTheCameraToD3AndBack) {
    UseVirtualCamera();
    ASSERT_EQ(Initialize(), STATUS_SUCCESS);
    PDEVICE_OBJECT fdo = adapter_->ClassDeviceObject();
    EXPECT_EQ(ntsim::SendSystemPowerIrp(fdo, PowerSystemSleeping3), STATUS_SUCCESS);
    EXPECT_EQ(PowerState(), PowerDeviceD3);
    EXPECT_EQ(TestCamera::Get().saveCalls, 1);
    EXPECT_TRUE(Suspended());
    EXPECT_EQ(ntsim::SendSystemPowerIrp(fdo, PowerSystemWorking), STATUS_SUCCESS);
    EXPECT_EQ(PowerState(), PowerDeviceD0);
    EXPECT_EQ(TestCamera::Get().restoreCalls, 1);
    EXPECT_FALSE(Suspended());
}

// The system sleeps while the camera is suspended for being idle: the power-state callback brings it
// back, so the sleep's D3 is not refused; after the sleep the idle camera suspends again at once.
TEST_F(IdleWatchTest, ASleepWhileSuspendedGoesThroughD0) {
    StartWithSelectiveSuspend();
    Suspend();
    PDEVICE_OBJECT fdo = adapter_->ClassDeviceObject();
    ntsim::NotifyCallback(kPowerState, reinterpret_cast<void*>(PO_CB_SYSTEM_STATE_LOCK), nullptr);
    ntsim::DrainAll();
    EXPECT_EQ(PowerState(), PowerDeviceD0);
    EXPECT_EQ(ntsim::SendSystemPowerIrp(fdo, PowerSystemSleeping3), STATUS_SUCCESS);
    EXPECT_EQ(PowerState(), PowerDeviceD3);
    EXPECT_EQ(TestCamera::Get().saveCalls, 1);
    Ticks(700);  // asleep: nothing happens
    EXPECT_EQ(PowerState(), PowerDeviceD3);
    EXPECT_EQ(ntsim::SendSystemPowerIrp(fdo, PowerSystemWorking), STATUS_SUCCESS);
    ntsim::NotifyCallback(kPowerState, reinterpret_cast<void*>(PO_CB_SYSTEM_STATE_LOCK),
                          reinterpret_cast<void*>(1));
    EXPECT_EQ(PowerState(), PowerDeviceD0);
    Ticks(1);
    EXPECT_EQ(PowerState(), PowerDeviceD2);
}

// A hundred suspend and wake cycles of an idle camera: each one suspends and resumes the camera, and
// nothing is left behind.
TEST_F(IdleWatchTest, AHundredSuspendCyclesLeaveNothingBehind) {
    StartWithSelectiveSuspend();
    const size_t poolBefore = ntsim::OutstandingCount();
    for (int cycle = 0; cycle < 100; ++cycle) {
        SCOPED_TRACE(cycle);
        Suspend();
        ASSERT_EQ(adapter_->NotifyIdle(FALSE), STATUS_SUCCESS);
        ntsim::DrainAll();
        ASSERT_EQ(PowerState(), PowerDeviceD0);
        ASSERT_FALSE(Suspended());
    }
    EXPECT_EQ(virtualCamera_->SuspendCount(), 100u);
    EXPECT_EQ(TestCamera::Get().restoreCalls, 100);
    EXPECT_EQ(ntsim::OutstandingCount(), poolBefore);
    EXPECT_EQ(ntsim::LiveIrpCount(), 0u);
    EXPECT_EQ(bus_->HeldRequests(), 0u);
}

}  // namespace
}  // namespace tova_test
