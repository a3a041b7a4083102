// The class layer's half of the stream description the stream class asks for at start.
#pragma once

#include <ntddk.h>
#include <strmini.h>

struct DeviceExtension;

// SRB_GET_STREAM_INFO after the front copied the camera's stream records: the header, the topology, the
// still-button event set and the class layer's per-stream fields.
void CompleteStreamInformation(DeviceExtension* Extension, PHW_STREAM_REQUEST_BLOCK Srb);

// Counts the subscribers of the still-button event.
NTSTATUS StillButtonEventRoutine(PHW_EVENT_DESCRIPTOR EventDescriptor);
