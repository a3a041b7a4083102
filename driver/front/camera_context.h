// The camera layer's own record: the second section of the device extension, after the class layer's.
// Every camera callback receives its address as the device context. The record is byte-packed like the
// whole extension; pointers and kernel objects are kept at 8-byte offsets (asserted below).
#pragma once

#include <ntddk.h>
#include <strmini.h>

#include "driver/classlayer/camera_callback_table.h"
#include "driver/classlayer/service_interface.h"
#include "driver/camera/camera_state.h"
#include "driver/camera/format_tables.h"
#include "driver/controls/controls_state.h"

// Device property sets the camera publishes once its table is built.
inline constexpr ULONG kDevicePropertySetCount = 5;

// URB function used by SendControlRequest for vendor requests to the device.
inline constexpr USHORT kControlKindVendorDevice = 0x17;

#pragma pack(push, 1)
struct CameraContext {
    // Must stay the first 16-bit field: the class layer's control transfer takes its URB function here.
    USHORT ControlRequestKind;
    UCHAR CaptureStreamOpened;  // set at every open of stream 0
    UCHAR Reserved0[5];
    // Copy of the class layer's answer; Header.Version is 0 when the query failed, so test it first.
    CameraServiceInterface ServiceInterface;
    PDEVICE_OBJECT ClassDeviceObject;
    PDEVICE_OBJECT LowerDeviceObject;
    // One HW_STREAM_INFORMATION per camera stream, each with its format array; null until Configure
    // has built it.
    PHW_STREAM_INFORMATION StreamTable;
    PKSPROPERTY_SET DevicePropertySets;  // the device property-set table, null until it is built
    ULONG StreamTableCount;
    ULONG CaptureWidth;
    ULONG CaptureHeight;
    ULONG StillStreamOpen;
    ULONG DeviceRemoved;
    ULONG LastIntersectionWidth;
    ControlsState Controls;
    DescriptorTables Descriptors;
    CameraState Device;
    UCHAR Reserved[kCameraContextSize - 136 - sizeof(ControlsState) - sizeof(DescriptorTables) -
                   sizeof(CameraState)];
};
#pragma pack(pop)

static_assert(sizeof(CameraContext) == kCameraContextSize);
static_assert(offsetof(CameraContext, ControlRequestKind) == 0);
static_assert(offsetof(CameraContext, ServiceInterface) % 8 == 0);
static_assert(offsetof(CameraContext, ClassDeviceObject) % 8 == 0);
static_assert(offsetof(CameraContext, StreamTable) % 8 == 0);
static_assert(offsetof(CameraContext, LastIntersectionWidth) == 132);
