// The streaming engine's operations on one stream, as stream open and close, uninitialization, surprise
// removal, the time-out handler and the alternate-setting service use them.
#pragma once

#include <ntddk.h>
#include <ksmedia.h>

struct DeviceExtension;
struct StreamExtension;

// At stream open, under StreamSemaphore: keeps a copy of the opening format and sets up the stream's
// read list, locks and semaphore.
NTSTATUS PrepareStream(DeviceExtension* Extension, StreamExtension* Stream,
                       const KS_DATAFORMAT_VIDEOINFOHEADER* Format);
// At stream open: the camera's bandwidth and capture start, the stream's pipes. Takes StreamSemaphore.
NTSTATUS StartStream(DeviceExtension* Extension, StreamExtension* Stream);
// KSSTATE_RUN: lets data flow. STATUS_UNSUCCESSFUL when it already flows. Takes StreamSemaphore.
NTSTATUS RunStream(DeviceExtension* Extension, StreamExtension* Stream);
// Stops data flow and waits (at most 8 seconds) for quiet. Takes StreamSemaphore.
NTSTATUS HaltStream(DeviceExtension* Extension, StreamExtension* Stream);
// At stream close: the camera's capture stop and bandwidth release. Takes StreamSemaphore.
NTSTATUS StopStream(DeviceExtension* Extension, StreamExtension* Stream);
// Runs at up to DISPATCH_LEVEL: gives the read its raw buffer and appends it to PendingReads.
NTSTATUS QueueRead(StreamExtension* Stream, struct RequestExtension* Read);
// Runs at up to DISPATCH_LEVEL: asks for the stream's transfers to be reset.
void RequestStreamReset(StreamExtension* Stream);

// The video pipe held and given back, for the camera's pipe-state switch and for power-down. Holding
// halts the stream; with KeepReads it sets PipeStopped and the reads stay queued (the watchdog puts the
// one being filled back), without it they are cancelled. Giving back clears PipeStopped and starts the
// camera's capture again on a checked port; the transfers start only when StartTransfers is set. Take
// StreamSemaphore.
NTSTATUS StopVideoPipe(DeviceExtension* Extension, StreamExtension* Video, bool KeepReads);
NTSTATUS StartVideoPipe(DeviceExtension* Extension, StreamExtension* Video, bool StartTransfers);

// The interrupt pipe's transfers: stopped at uninitialization, set aside and restarted around an
// alternate-setting change.
void StopInterruptTransfers(DeviceExtension* Extension);
NTSTATUS SuspendPipeTransfers(DeviceExtension* Extension);
void ResumePipeTransfers(DeviceExtension* Extension);
