// The device property-set table the camera publishes: video proc-amp, camera control, the private
// custom set of the property pages, video control and video compression, in that order. The table is
// a pool copy of a fixed template; the proc-amp set gets its items from the descriptor parser.
#pragma once

#include <ntddk.h>
#include <ks.h>

#include "driver/classlayer/pool.h"

struct CameraContext;

// The private channel between the property pages and the driver.
inline constexpr GUID PROPSETID_CUSTOM_PROP = {
    0x755742BA, 0xC3AD, 0x450A, {0xBF, 0x7B, 0x8E, 0x4F, 0x9D, 0x20, 0xA8, 0x30}};
inline constexpr ULONG kCustomPropertyCount = 53;  // ids 0 to 52
inline constexpr ULONG kCustomPropRecordSize = 4200;

inline constexpr ULONG kDevicePropertySetEntries = 5;
inline constexpr ULONG kProcAmpSetIndex = 0;
inline constexpr ULONG kTagPropertySets = PoolTag("TcPs");

// Builds Context->DevicePropertySets; the proc-amp set starts with no items. STATUS_INSUFFICIENT_RESOURCES
// without pool.
NTSTATUS CreateDevicePropertySets(CameraContext* Context);
void FreeDevicePropertySets(CameraContext* Context);
