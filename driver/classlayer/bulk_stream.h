// Frames of a stream whose data pipe is bulk: each frame is one payload transfer (payload header, then
// the image) read whole into a read's raw buffer. While the stream runs and reads wait, one frame read
// is kept in flight: one starts when a read is queued and none is out, when the stream starts running,
// after each frame comes back and after a recovery.
#pragma once

#include <ntddk.h>

struct DeviceExtension;
struct RequestExtension;
struct StreamExtension;

// Whether a frame read may start on the stream now: it runs, and neither a stop, a reset, a held pipe,
// a transfer error awaiting recovery nor a removed device says otherwise. Any IRQL; ClaimBulkPipe asks
// it under the pipe lock, which is what makes a stop's cancel final.
bool BulkStreamMayRead(const StreamExtension* Stream);

// The frame form of TransferBulkData: the head of the pending reads of the stream reading pipe
// PipeIndex becomes its CurrentRead and the frame is read into its raw buffer. STATUS_INVALID_PARAMETER
// when no such stream, no read waits, a read is already being filled or the pipe is busy. Runs at up to
// DISPATCH_LEVEL; no locks held.
NTSTATUS ReadBulkFrame(DeviceExtension* Extension, ULONG PipeIndex);

// Starts the next frame read when the stream may read, a read waits and none is in flight. Runs at up
// to DISPATCH_LEVEL; no locks held.
void StartNextBulkFrame(StreamExtension* Stream);

// The application cancelled Read, whose frame is on its way over the bulk pipe: the read is marked and
// its transfer is cancelled from a worker thread; the read completes, cancelled, when the transfer is
// back. Runs at DISPATCH_LEVEL with the frame spin lock held.
void CancelBulkFrame(StreamExtension* Stream, RequestExtension* Read);

// Bytes of the payload header at the start of a bulk frame of Received bytes, or 0 when the frame is
// unusable: a header length short of what its fields need (2, plus 4 with a presentation time, plus 6
// with a clock reference; bytes beyond them are the header's too), no end-of-header bit, the error bit,
// or no image bytes behind the header. The device's lengths are checked against what arrived.
// *EndOfFrame: a usable header's end-of-frame bit.
ULONG BulkPayloadHeaderLength(const UCHAR* Frame, ULONG Received, bool* EndOfFrame);
