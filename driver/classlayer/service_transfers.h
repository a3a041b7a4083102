// Bulk and interrupt requests of the camera service interface: a request is read (or, on a bulk output
// pipe, written) in chunks of at most the pipe's MaximumTransferSize, a tail shorter than one packet
// read through a one-packet bounce buffer.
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

// Claims bulk pipe PipeIndex of the selected interface for a new read: the record is made and, under
// the pipe lock, becomes the pipe's transfer in flight, so two starters (at any IRQL) never both pass.
// With Stream, the read is one of the stream's frames and is refused while BulkStreamMayRead says no.
// Null with *Status STATUS_INVALID_PARAMETER (busy or refused) or STATUS_INSUFFICIENT_RESOURCES. Runs at
// up to DISPATCH_LEVEL; the caller checked the pipe.
struct StreamExtension;
struct Transfer;
Transfer* ClaimBulkPipe(DeviceExtension* Extension, ULONG PipeIndex, StreamExtension* Stream,
                        CAMERA_TRANSFER_COMPLETE Completion, PVOID CompletionContext, NTSTATUS* Status);
// Gives a claimed pipe back without reading. Up to DISPATCH_LEVEL.
void UnclaimBulkPipe(Transfer* Request);
// Reads Length bytes into Buffer on the claimed pipe (on an output pipe, writes them from it); the
// completion gets STATUS_MORE_PROCESSING_REQUIRED and the byte count when done, or the failure. At
// DISPATCH_LEVEL the read starts from a worker thread and STATUS_PENDING is returned; a start refused there
// reaches the completion. A start refused at once is only returned (and the claim given back).
NTSTATUS StartClaimedBulkRead(Transfer* Request, PVOID Buffer, ULONG Length);

// ClaimBulkPipe and StartClaimedBulkRead for a plain read (or write) of the camera's or a stream's write.
NTSTATUS StartBulkRead(DeviceExtension* Extension, ULONG PipeIndex, PVOID Buffer, ULONG Length,
                       CAMERA_TRANSFER_COMPLETE Completion, PVOID CompletionContext);

// Cancels the bulk read in flight on the pipe (only the one with this Serial, when not 0), waits for
// it, and calls its completion with STATUS_CANCELLED. PASSIVE_LEVEL; the caller checked the pipe.
NTSTATUS CancelBulkRead(DeviceExtension* Extension, ULONG PipeIndex, ULONG Serial);
