// The class layer's adapter-request function and the adapter's lifetime: initialization,
// uninitialization, surprise removal and the final teardown.
#pragma once

#include <ntddk.h>
#include <strmini.h>

#include "driver/classlayer/camera_callback_table.h"

struct CameraContext;
struct DeviceExtension;

// The class layer's share of an adapter SRB: PASSIVE_LEVEL, no locks held, called by the front's
// dispatch routine. Handles the SRB and completes it (DeviceRequestComplete); returns the status it was
// completed with, since the SRB itself may be gone on return. The camera context stays the caller's to use.
NTSTATUS AdapterRequest(PHW_STREAM_REQUEST_BLOCK Srb, const CameraCallbackTable* Callbacks);

// The camera layer's record in the adapter's device extension, and the bus device object every USB
// request and camera callback gets.
CameraContext* AdapterCameraContext(PVOID HwDeviceExtension);
PDEVICE_OBJECT AdapterBusDeviceObject(PVOID HwDeviceExtension);

// The camera layer's part of SRB_INITIALIZE_DEVICE: its callback table and the features it wants.
void InstallCameraLayer(PVOID HwDeviceExtension, const CameraCallbackTable* Callbacks, ULONG FeatureBits);

// Streams the adapter exposes (the stream-information answer has room for this many).
ULONG AdapterStreamCount(PVOID HwDeviceExtension);

// Runs once per initialized adapter, at the later of uninitialization and the last stream close.
void FinalTeardown(DeviceExtension* Extension);
