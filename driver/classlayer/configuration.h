// The device start on the USB side: the device descriptor, the configuration descriptor, the selection
// of the configuration with the camera's Configure and Initialize, and the pipe table.
#pragma once

#include <ntddk.h>

struct DeviceExtension;

// Run once from adapter initialization, in this order. A failure leaves nothing of the step behind.
NTSTATUS ReadDeviceDescriptor(DeviceExtension* Extension);
NTSTATUS ReadConfiguration(DeviceExtension* Extension);

// Frees the descriptor copies, the interface copies, the pipe table and the pipe-configuration words.
void FreeConfiguration(DeviceExtension* Extension);
