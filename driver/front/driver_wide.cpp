/*
 * Defines the image-wide globals. The saved registry path starts empty over a static 520-byte
 * buffer, and the installed callback table starts as the camera layer's own.
 */
#include "driver/front/driver_wide.h"

#include "driver/camera/camera_callbacks.h"

namespace {
WCHAR savedRegistryPathBuffer[kSavedRegistryPathBytes / sizeof(WCHAR)];
}  // namespace

UNICODE_STRING SavedRegistryPath = {0, kSavedRegistryPathBytes, savedRegistryPathBuffer};
volatile LONG ShutdownSeen = 0;
volatile LONG FirstWakeAllowance = 0;
volatile LONG AdapterCount = 0;
const CameraCallbackTable* InstalledCameraCallbacks = &CameraCallbacks;
char ProductName[kProductNameBytes];
UCHAR TraceSwitch = 0;
UCHAR PipelineFlip = 0;
ULONG ProcessorKind = 0;
