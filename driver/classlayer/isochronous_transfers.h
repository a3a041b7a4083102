// The ring of isochronous transfers of a stream: built once when the stream is prepared, submitted when
// it runs, returned to the bus by a 2-millisecond pacing timer after each completion, and parked when
// the stream stops, a reset is asked for or a transfer fails.
#pragma once

#include <ntddk.h>

struct DeviceExtension;
struct StreamExtension;

// 2 transfers of 32 packets, or 4 of 256 with high-bandwidth endpoints: 32 ms of bus time each.
inline constexpr ULONG kTransfersNormal = 2;
inline constexpr ULONG kPacketsNormal = 32;
inline constexpr ULONG kTransfersHighBandwidth = 4;
inline constexpr ULONG kPacketsHighBandwidth = 256;

// Allocates the stream's transfers for the data pipe's current packet size. On failure nothing stays.
NTSTATUS BuildIsochronousTransfers(DeviceExtension* Extension, StreamExtension* Stream);
// The stream must be quiet.
void FreeIsochronousTransfers(StreamExtension* Stream);
// Sets Streaming and submits every transfer of the ring.
void StartIsochronousTransfers(DeviceExtension* Extension, StreamExtension* Stream);
// Runs at up to DISPATCH_LEVEL: no transfer of the stream is at the bus or waiting to go back.
bool StreamIsQuiet(const StreamExtension* Stream);
