// Selective suspend: the idle watch that lets an unused camera drop to D2. With "EnableSS" 1 in the
// driver's Param key, a one-second timer looks for an idle device; an idle one gets a USB idle
// notification at the bus, and when the bus calls back the camera asks for D2. The system's
// "\Callback\PowerState" ends suspend when the system leaves the working state and lets it start again
// when the system is back.
#pragma once

#include <ntddk.h>
#include <usbioctl.h>

struct DeviceExtension;

// IdleWatchEnabled values.
inline constexpr UCHAR kIdleWatchOff = 0;
inline constexpr UCHAR kIdleWatchOn = 1;
inline constexpr UCHAR kIdleWatchRetired = 3;  // the adapter is uninitialized

inline constexpr ULONG kIdleIntervalMs = 1000;
// Timer ticks skipped after the device came back from a suspend: ten minutes at the usual interval.
inline constexpr ULONG kIdleTicksAfterResume = 600;

// The idle watch's part of the DeviceExtension.
struct IdleWatchState {
    KTIMER Timer;  // notification timer, period IdleInterval
    KDPC TimerDpc;
    KEVENT WorkDone;  // notification event; signalled while no idle work item is pending
    KEVENT IrpDone;   // notification event; signalled while no idle notification IRP exists
    KSPIN_LOCK Lock;  // Protects Irp, CallbackInfo and RequestPending.
    PIRP Irp;         // the idle notification at the bus, until its completion or a cancel takes it
    PUSB_IDLE_CALLBACK_INFO CallbackInfo;
    volatile LONG RequestPending;
    volatile LONG TimerArmed;  // changed by atomic exchange
    // References on the IRP while it is out: its completion and its canceller. Whichever drops the last
    // frees it. Kept per camera: two cameras may each have a request out.
    volatile LONG IrpRefs;
    ULONG Reserved;
    PIO_WORKITEM WorkItem;  // the pending idle check; exchanged atomically
    PCALLBACK_OBJECT PowerStateObject;
    PVOID PowerStateRegistration;
};

// Part of the device start, after the configuration: reads "EnableSS", registers for the system's
// power-state callback and starts the idle timer. Always succeeds; without the switch (or without the
// callback) the device never suspends itself.
NTSTATUS StartIdleWatch(DeviceExtension* Extension);
// Stops the timer, lets a pending idle check finish, cancels the idle request and waits until its IRP
// is gone (surprise removal). Only after StartIdleWatch turned selective suspend on.
void QuiesceIdleWatch(DeviceExtension* Extension);
// QuiesceIdleWatch, then unregisters the power-state callback (uninitialization).
void StopIdleWatch(DeviceExtension* Extension);
// Runs at up to DISPATCH_LEVEL. Cancels the idle request at the bus, if one is out.
void CancelIdleRequest(DeviceExtension* Extension);
// Runs at up to DISPATCH_LEVEL. True while an idle notification is at the bus.
bool IdleRequestPending(const DeviceExtension* Extension);
