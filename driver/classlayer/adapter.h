// The class layer's adapter-request function and the adapter's lifetime: initialization,
// uninitialization, surprise removal and the final teardown.
#pragma once

#include <ntddk.h>
#include <strmini.h>

#include "driver/classlayer/camera_callback_table.h"

struct CameraContext;
struct DeviceExtension;

// Handles an adapter SRB and completes it (DeviceRequestComplete) when NeedsCompletion is TRUE; with
// FALSE it only returns the camera context. BusDeviceObject, when given, receives the bus device
// object; Status, when given, receives the SRB's status (the SRB itself may be gone on return).
// Returns the camera context, which the caller may use after the SRB is completed.
CameraContext* AdapterRequest(PHW_STREAM_REQUEST_BLOCK Srb, const CameraCallbackTable* Callbacks,
                              PDEVICE_OBJECT* BusDeviceObject, BOOLEAN NeedsCompletion,
                              PNTSTATUS Status = nullptr);

// The camera layer's part of SRB_INITIALIZE_DEVICE: its callback table and the features it wants.
void InstallCameraLayer(PVOID HwDeviceExtension, const CameraCallbackTable* Callbacks, ULONG FeatureBits);

// Streams the adapter exposes (the stream-information answer has room for this many).
ULONG AdapterStreamCount(PVOID HwDeviceExtension);

// Runs once per initialized adapter, at the later of uninitialization and the last stream close.
void FinalTeardown(DeviceExtension* Extension);
