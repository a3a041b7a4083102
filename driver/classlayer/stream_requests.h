// The class layer's stream routines, installed in the stream object at open.
#pragma once

#include <ntddk.h>
#include <strmini.h>

struct StreamExtension;

// Runs at up to DISPATCH_LEVEL; no locks held.
VOID ReceiveStreamData(PHW_STREAM_REQUEST_BLOCK Srb);
// Runs at up to DISPATCH_LEVEL; no locks held.
VOID ReceiveStreamControl(PHW_STREAM_REQUEST_BLOCK Srb);

// Completes every read still waiting in the stream's list with STATUS_CANCELLED and nothing in it.
void CancelPendingReads(StreamExtension* Stream);
