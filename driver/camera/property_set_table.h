// The device property-set table the camera publishes: video proc-amp, camera control, the private
// custom set of the property pages, video control and video compression, in that order. The table is
// a pool copy of a fixed template; the proc-amp set gets its items from the descriptor parser.
#pragma once

#include <ntddk.h>
#include <ks.h>

#include "driver/classlayer/pool.h"
#include "driver/controls/custom_prop_record.h"

struct CameraContext;

inline constexpr ULONG kDevicePropertySetEntries = 5;
inline constexpr ULONG kProcAmpSetIndex = 0;
inline constexpr ULONG kTagPropertySets = PoolTag("TcPs");

// Builds Context->DevicePropertySets; the proc-amp set starts with no items. STATUS_INSUFFICIENT_RESOURCES
// without pool.
NTSTATUS CreateDevicePropertySets(CameraContext* Context);
void FreeDevicePropertySets(CameraContext* Context);
