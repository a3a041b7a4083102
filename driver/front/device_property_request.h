// SRB_GET_DEVICE_PROPERTY and SRB_SET_DEVICE_PROPERTY: the device property sets of the camera.
#pragma once

#include <ntddk.h>
#include <strmini.h>

struct CameraContext;

// Answers the request and sets the SRB status; the caller completes the SRB.
void DevicePropertyRequest(PDEVICE_OBJECT BusDeviceObject, CameraContext* Context,
                           PHW_STREAM_REQUEST_BLOCK Srb, BOOLEAN Set);
