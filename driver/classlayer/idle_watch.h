// Selective suspend: the idle watch that lets an unused camera drop to D2.
#pragma once

#include <ntddk.h>

struct DeviceExtension;

// IdleWatchEnabled values.
inline constexpr UCHAR kIdleWatchOff = 0;
inline constexpr UCHAR kIdleWatchOn = 1;
inline constexpr UCHAR kIdleWatchRetired = 3;  // the adapter is uninitialized

// Part of the device start, after the configuration.
NTSTATUS StartIdleWatch(DeviceExtension* Extension);
// Cancels the timer and the pending idle request and waits until neither can run (surprise removal).
void QuiesceIdleWatch(DeviceExtension* Extension);
// QuiesceIdleWatch, then frees the idle buffers and unregisters the power-state callback.
void StopIdleWatch(DeviceExtension* Extension);
// Cancels an idle request at the bus, if one is out.
void CancelIdleRequest(DeviceExtension* Extension);
