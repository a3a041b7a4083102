// The alternate-setting service the camera layer uses to choose its bandwidth.
#pragma once

#include <ntddk.h>
#include <usbdlib.h>

struct CameraContext;

// Selects Interface->AlternateSetting of Interface->InterfaceNumber; the caller fills those two and
// Length (bytes of its record). On success the record and the class layer's copy of that interface
// receive the bus's answer. Alternate setting 0 of the streaming interface has no pipes, yet both
// records keep their one-pipe shape.
NTSTATUS SelectAlternateSetting(CameraContext* Context, PUSBD_INTERFACE_INFORMATION Interface);
