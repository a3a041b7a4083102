// The pipe table of the selected interface and the classification of its pipes by the roles the
// camera gave them.
#pragma once

#include <ntddk.h>
#include <usbdlib.h>

struct DeviceExtension;

// Builds PipeTable from the interface's pipes and the camera's pipe-configuration words; a pipe beyond
// the words has no role.
NTSTATUS BuildPipeTable(DeviceExtension* Extension, PUSBD_INTERFACE_INFORMATION Interface,
                        const USHORT* PipeConfig, ULONG PipeConfigCount);

// Finds the isochronous, bulk and synchronisation pipes and the streams they serve, and sets StreamCount.
// STATUS_INVALID_PARAMETER when there is no input data pipe or more than two data streams.
NTSTATUS ClassifyPipes(DeviceExtension* Extension);

// The first bulk output pipe of the table, which frames the application writes go out on; -1 when the
// device has none.
LONG BulkOutPipeIndex(const DeviceExtension* Extension);
