// Device power states requested through SRB_CHANGE_POWER_STATE.
#pragma once

#include <ntddk.h>
#include <strmini.h>

struct DeviceExtension;

// D0 restores the camera's state; D3 from D0 saves it; D1 and D2 are only recorded. A D3 while the
// idle notification is out is refused (STATUS_IO_DEVICE_ERROR) and the notification withdrawn.
NTSTATUS ChangePowerState(DeviceExtension* Extension, PHW_STREAM_REQUEST_BLOCK Srb);

// Runs at up to DISPATCH_LEVEL. Asks for a device set-power on DeviceObject's stack and does not wait:
// nobody needs its outcome.
void RequestDevicePower(PDEVICE_OBJECT DeviceObject, DEVICE_POWER_STATE State);
