// The class layer's stream routines, installed in the stream object at open.
#pragma once

#include <ntddk.h>
#include <strmini.h>

struct RequestExtension;
struct StreamExtension;

// Runs at up to DISPATCH_LEVEL; no locks held.
VOID ReceiveStreamData(PHW_STREAM_REQUEST_BLOCK Srb);
// Runs at up to DISPATCH_LEVEL; no locks held.
VOID ReceiveStreamControl(PHW_STREAM_REQUEST_BLOCK Srb);

// Runs at up to DISPATCH_LEVEL: completes every read still waiting in the stream's list with
// STATUS_CANCELLED and nothing in it.
void CancelPendingReads(StreamExtension* Stream);

// Runs at up to DISPATCH_LEVEL: completes one read with its status, bytes, time stamp and (for the
// capture stream) picture number and drop count, and gives its raw buffer back.
void CompleteReadRequest(StreamExtension* Stream, RequestExtension* Read, NTSTATUS Status, ULONG BytesUsed);
