// The adapter SRB dispatcher: the few camera-specific things a request needs, then the class layer.
#pragma once

#include <ntddk.h>
#include <strmini.h>

#include "driver/front/driver_wide.h"

// The adapter SRB dispatch routine: PASSIVE_LEVEL, no locks held.
VOID ReceiveAdapterPacket(PHW_STREAM_REQUEST_BLOCK Srb);
