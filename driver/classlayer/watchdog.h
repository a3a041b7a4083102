// The per-stream watchdog: a DPC every 250 ms (stream 0) or 290 ms (stream 1) that turns transfer
// errors into a recovery once the stream is quiet, finishes stop and reset hand-shakes, and cancels the
// reads of a stream that stopped or whose device went away.
#pragma once

#include <ntddk.h>

struct DeviceExtension;
struct StreamExtension;

void StartWatchdog(StreamExtension* Stream);
// Stops re-arming and waits until the watchdog is idle. Below DISPATCH_LEVEL.
void StopWatchdog(StreamExtension* Stream);
// Waits until no recovery of the stream's number is queued or running. Below DISPATCH_LEVEL.
void WaitForRecovery(DeviceExtension* Extension, StreamExtension* Stream);

// Under StreamSemaphore: abort the pipes, wait for the stream to go quiet, reset the pipes and start
// capture and the transfers again. STATUS_TIMEOUT when the stream does not go quiet within 8 seconds.
NTSTATUS RestartStreamPipes(DeviceExtension* Extension, StreamExtension* Stream, bool PortKnown,
                            ULONG PortStatus);
// Re-reads the stream's pipes from the pipe roles.
void ChooseStreamPipes(DeviceExtension* Extension, StreamExtension* Stream);
