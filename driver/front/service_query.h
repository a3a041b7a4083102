// SRB_INITIALIZATION_COMPLETE: the camera layer asks the class layer for the camera service interface,
// through the device stack as a PnP query-interface request.
#pragma once

#include <ntddk.h>

struct CameraContext;
struct CameraServiceInterface;

// Sends IRP_MN_QUERY_INTERFACE for the camera service interface to the class device object and waits
// for it; Buffer (72 bytes) receives the answer. Returns the request's final status.
NTSTATUS QueryCameraServiceInterface(PDEVICE_OBJECT ClassDeviceObject, CameraServiceInterface* Buffer);

// Keeps the answer in the camera context, or marks the interface absent (version 0). The camera works
// on without it; only a missing buffer is reported.
NTSTATUS QueryServiceInterface(CameraContext* Context);
