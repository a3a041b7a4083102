// The adapter's cancel and time-out handlers, registered with the stream class driver.
#pragma once

#include <ntddk.h>
#include <strmini.h>

// Runs at up to DISPATCH_LEVEL; no locks held. Completes a read the client gave up on, wherever it waits.
VOID CancelPacket(PHW_STREAM_REQUEST_BLOCK Srb);
// Runs at up to DISPATCH_LEVEL; no locks held. Never completes the SRB: a read waits until it is filled or
// cancelled.
VOID RequestTimeout(PHW_STREAM_REQUEST_BLOCK Srb);
