// Device power states requested through SRB_CHANGE_POWER_STATE.
#pragma once

#include <ntddk.h>
#include <strmini.h>

struct DeviceExtension;

NTSTATUS ChangePowerState(DeviceExtension* Extension, PHW_STREAM_REQUEST_BLOCK Srb);
