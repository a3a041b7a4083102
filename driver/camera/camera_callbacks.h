// The camera's callback table (version 0x200), installed by the front at SRB_INITIALIZE_DEVICE, and the
// callbacks behind it: the camera side of the device lifetime and of starting and stopping streams.
#pragma once

#include <ntddk.h>

#include "driver/classlayer/camera_callback_table.h"
#include "driver/classlayer/pool.h"

extern const CameraCallbackTable CameraCallbacks;

// Raw frame length of a stream number the camera does not have.
inline constexpr ULONG kOtherStreamRawFrameLength = 3840000;
// Room after a raw frame for the payload headers of its packets.
inline constexpr ULONG kRawFrameSlack = 1024;

inline constexpr ULONG kTagVideoInterface = PoolTag("TcVi");
inline constexpr ULONG kTagControlInterface = PoolTag("TcCi");
inline constexpr ULONG kTagInterruptBuffer = PoolTag("TcIb");

// The callbacks run at PASSIVE_LEVEL; bandwidth, start and stop hold the class layer's StreamSemaphore,
// the others no lock (camera_callback_table.h says when each is called).
NTSTATUS CameraInitialize(PDEVICE_OBJECT BusDeviceObject, CameraContext* Context);
// Keeps a read waiting on the control interface's status pipe, whose packets report the still button;
// needs the service interface. Nothing without an interrupt pipe.
void WatchStillButton(CameraContext* Context);
NTSTATUS CameraUninitialize(PDEVICE_OBJECT BusDeviceObject, CameraContext* Context);
NTSTATUS CameraConfigure(PDEVICE_OBJECT BusDeviceObject, CameraContext* Context,
                         PUSBD_INTERFACE_INFORMATION Interface,
                         PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor, ULONG PipeCount,
                         PUSHORT PipeConfig, PUSB_DEVICE_DESCRIPTOR DeviceDescriptor);
NTSTATUS CameraAllocateBandwidth(PDEVICE_OBJECT BusDeviceObject, CameraContext* Context,
                                 PULONG RawFrameLength, PVOID Format, ULONG StreamNumber);
NTSTATUS CameraFreeBandwidth(PDEVICE_OBJECT BusDeviceObject, CameraContext* Context, ULONG StreamNumber);
NTSTATUS CameraStartCapture(PDEVICE_OBJECT BusDeviceObject, CameraContext* Context, ULONG StreamNumber);
NTSTATUS CameraStopCapture(PDEVICE_OBJECT BusDeviceObject, CameraContext* Context, ULONG StreamNumber);
NTSTATUS CameraSaveState(PDEVICE_OBJECT BusDeviceObject, CameraContext* Context);
NTSTATUS CameraRestoreState(PDEVICE_OBJECT BusDeviceObject, CameraContext* Context, PVOID Argument1,
                            PVOID Argument2);
