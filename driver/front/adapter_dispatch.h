// The adapter SRB dispatcher: the few camera-specific things a request needs, then the class layer.
#pragma once

#include <ntddk.h>
#include <strmini.h>

#include "driver/classlayer/camera_callback_table.h"

// The callback table installed at SRB_INITIALIZE_DEVICE: the camera's version 0x200 table. A test may
// point it at a table of its own before the adapter is initialized.
extern const CameraCallbackTable* InstalledCameraCallbacks;

VOID ReceiveAdapterPacket(PHW_STREAM_REQUEST_BLOCK Srb);
