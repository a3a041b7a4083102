// The class layer's half of stream open and stream close.
#pragma once

#include <ntddk.h>
#include <strmini.h>

struct DeviceExtension;

// SRB_OPEN_STREAM after the front accepted the format; returns the SRB status.
NTSTATUS OpenStream(DeviceExtension* Extension, PHW_STREAM_REQUEST_BLOCK Srb);
// SRB_CLOSE_STREAM; runs the final teardown when this was the last stream of an uninitialized adapter.
NTSTATUS CloseStream(DeviceExtension* Extension, PHW_STREAM_REQUEST_BLOCK Srb);
