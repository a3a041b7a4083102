// Which bridge chip the camera has, found through its vendor extension unit, and whether that unit
// says the camera streams over high-bandwidth endpoints.
#pragma once

#include <ntddk.h>

struct CameraContext;

// Chip ids of the two supported bridge families.
constexpr bool ChipIdSupported(UCHAR ChipId) {
    return (ChipId >= 0x80 && ChipId <= 0x8F) || (ChipId >= 0xA0 && ChipId <= 0xBF);
}

// Finds the extension unit (3, else 4), reads the chip id register and records the chip in the
// context. STATUS_UNSUCCESSFUL when the register cannot be read or the chip is not supported.
NTSTATUS IdentifyChip(CameraContext* Context);

// Asks the extension unit for the high-bandwidth flag and records it in the context; the streaming
// engine sizes the camera's transfer ring by it.
void ReadHighBandwidthFlag(CameraContext* Context);
