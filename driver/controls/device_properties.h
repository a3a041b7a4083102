// The device property sets: video proc-amp, camera control, the private custom set, video control and
// video compression. The stream class routes a request here only for a set and item of the published
// table, but the sizes are the caller's and are checked again before anything is read or written.
#pragma once

#include <ntddk.h>
#include <strmini.h>

struct CameraContext;

// SRB_GET_DEVICE_PROPERTY / SRB_SET_DEVICE_PROPERTY: sets Srb->Status and Srb->ActualBytesTransferred and
// returns the status. The caller completes the SRB.
NTSTATUS HandleDeviceProperty(CameraContext* Context, PHW_STREAM_REQUEST_BLOCK Srb, BOOLEAN Set);
