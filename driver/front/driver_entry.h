// The driver's entry point, its registration with the stream class driver, the shutdown dispatch
// routine, and the state kept once per driver image.
#pragma once

#include <ntddk.h>
#include <strmini.h>

// Registration values the stream class driver allocates and calls by.
inline constexpr ULONG kPerRequestExtensionSize = 92;
inline constexpr ULONG kPerStreamExtensionSize = 1880;
inline constexpr ULONG kBufferAlignment = 3;

// The registry path given to DriverEntry, cut to 260 wide characters; "%s\Param" is formed from it.
inline constexpr USHORT kSavedRegistryPathBytes = 520;
extern UNICODE_STRING SavedRegistryPath;
// Set by the shutdown dispatch routine; the idle watch stops at its next tick.
extern volatile LONG ShutdownSeen;
// One power-up request after the first successful idle-notification completion.
extern volatile LONG FirstWakeAllowance;

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

// IRP_MJ_SHUTDOWN: brings the camera to D0 so it is in a known state when the system goes down.
NTSTATUS ShutdownDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp);
