// Everything the driver image keeps once for all the cameras it runs, each with the reason it is not
// in a camera's context. Whatever a camera tells about itself (its formats, extension unit, bandwidth,
// capture state) lives in its CameraContext: two cameras of the family on one machine are common.
//
// Also once per image, but kept beside the code that owns them: the image code's processor dispatch
// index and the JPEG encoder's work area (driver/image; encoding is serialized, and the image code is
// freestanding and cannot see this header).
#pragma once

#include <ntdef.h>

struct CameraCallbackTable;

// The service key DriverEntry was given, cut to 260 wide characters: every camera's "%s\Param" key
// (product name, parameter file, selective suspend) is formed from the one installation of the driver.
inline constexpr USHORT kSavedRegistryPathBytes = 520;
extern UNICODE_STRING SavedRegistryPath;

// The system is shutting down (set by the shutdown dispatch routine, cleared when the system is back
// in the working state): it stops every camera's idle watch.
extern volatile LONG ShutdownSeen;

// One power-up request after the first successful idle-notification completion since the driver
// loaded, whichever camera it came from.
extern volatile LONG FirstWakeAllowance;

// Adapters initialized and not yet torn down: a count across the cameras. Changed atomically.
extern volatile LONG AdapterCount;

// The callback table every adapter installs at SRB_INITIALIZE_DEVICE: the camera layer is the same
// code for every camera. A test may point it at a table of its own before an adapter is initialized.
extern const CameraCallbackTable* InstalledCameraCallbacks;

// "ProductName" of the driver's Param key, 8-bit and cut to 31 characters: it names the product's
// registry keys, which all cameras of the installation share.
inline constexpr ULONG kProductNameBytes = 32;
extern char ProductName[kProductNameBytes];

// "DebugMessage" of the product's CONTROL key: 1 turns the driver's debug traces on, for the image.
extern UCHAR TraceSwitch;
// "Flip" of the product's CONTROL key: a flip that every picture the driver produces gets.
extern UCHAR PipelineFlip;

// The processor the image primitives run on (1 Intel, 2 AMD x86 family 15, 3 AMD64 family 15, 0
// other), from the registry's description of processor 0: a fact of the machine, not of a camera.
extern ULONG ProcessorKind;
