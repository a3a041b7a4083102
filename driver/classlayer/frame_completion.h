// Frame completion: a finished raw frame goes to a system worker thread, where the camera's pipeline
// turns it into the application's picture and the read completes with its time stamps.
#pragma once

#include <ntddk.h>

struct RequestExtension;
struct StreamExtension;

// Runs at DISPATCH_LEVEL with the stream's frame spin lock held; only allocates and queues. Without pool
// the read completes at once with STATUS_INSUFFICIENT_RESOURCES. StillMarker: the camera flagged the
// frame as a still image to be copied to a waiting still read (still method 1).
void CompleteFrame(StreamExtension* Stream, RequestExtension* Read, ULONG PacketCount, ULONG ReceivedBytes,
                   bool StillMarker);

// Runs at up to DISPATCH_LEVEL; no locks held: the bulk transfer of the stream's current read is over with
// Status after ReceivedBytes bytes. A frame goes to a worker thread; a read the application cancelled
// completes cancelled; a read whose transfer a stop or reset took back, or whose pipe failed (the
// watchdog then restarts it), waits at the head of the pending reads. Then the next frame read starts.
void CompleteBulkFrame(StreamExtension* Stream, NTSTATUS Status, ULONG ReceivedBytes);

// Waits until no frame job of the stream is queued or running. Below DISPATCH_LEVEL.
void WaitForFrameJobs(StreamExtension* Stream);

// Runs at up to DISPATCH_LEVEL: the camera's still button, as the device event applications enable.
void SignalStillButton(struct DeviceExtension* Extension);
