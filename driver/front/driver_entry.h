// The driver's entry point, its registration with the stream class driver and the shutdown dispatch
// routine. What the driver image keeps once for all cameras is in driver_wide.h.
#pragma once

#include <ntddk.h>
#include <strmini.h>

#include "driver/front/driver_wide.h"

// Registration values the stream class driver allocates and calls by.
inline constexpr ULONG kPerRequestExtensionSize = 92;
inline constexpr ULONG kPerStreamExtensionSize = 1880;
inline constexpr ULONG kBufferAlignment = 3;

// PASSIVE_LEVEL, no locks held, once when the system loads the driver.
extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

// IRP_MJ_SHUTDOWN: brings the camera to D0 so it is in a known state when the system goes down. Runs at
// PASSIVE_LEVEL as a rule, no locks held; above it the shutdown notification stays registered.
NTSTATUS ShutdownDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp);
