// Bulk and interrupt requests of the camera service interface: a request is read in chunks of at most
// the pipe's MaximumTransferSize, a tail shorter than one packet through a one-packet bounce buffer.
#pragma once

#include <ntddk.h>

#include "driver/classlayer/service_interface.h"

struct DeviceExtension;

// Starts a repeating or one-shot read on pipe PipeIndex of the control interface. Runs at up to
// DISPATCH_LEVEL; no locks held. STATUS_SUCCESS at once when a read is already out on that pipe.
NTSTATUS StartInterruptRead(DeviceExtension* Extension, ULONG PipeIndex, PVOID Buffer, ULONG Length,
                            CAMERA_TRANSFER_COMPLETE Completion, PVOID CompletionContext, BOOLEAN Repeat);

// Cancels every interrupt read and waits for each to come back; with SetAside the reads are kept to be
// started again by RestartInterruptReads, otherwise they are freed without calling their completion.
// PASSIVE_LEVEL.
void CancelInterruptReads(DeviceExtension* Extension, bool SetAside);

// Starts again every read CancelInterruptReads set aside. PASSIVE_LEVEL.
void RestartInterruptReads(DeviceExtension* Extension);

// Reads Length bytes from bulk pipe PipeIndex of the selected interface into Buffer; the completion gets
// STATUS_MORE_PROCESSING_REQUIRED and the byte count when done, or the failure. The caller checked the
// pipe. At DISPATCH_LEVEL the read starts from a worker thread and STATUS_PENDING is returned.
NTSTATUS StartBulkRead(DeviceExtension* Extension, ULONG PipeIndex, PVOID Buffer, ULONG Length,
                       CAMERA_TRANSFER_COMPLETE Completion, PVOID CompletionContext);

// Cancels the bulk read in flight on the pipe, waits for it, and calls its completion with
// STATUS_CANCELLED. PASSIVE_LEVEL; the caller checked the pipe.
NTSTATUS CancelBulkRead(DeviceExtension* Extension, ULONG PipeIndex);
