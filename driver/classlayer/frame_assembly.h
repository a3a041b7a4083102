// Cutting frames out of isochronous packets: every packet of a completed transfer goes to the camera's
// ProcessUsbPacket, whose answer says how much of it is image, where a frame ends and whether the frame
// is damaged or a still; the payload is appended to the raw buffer of the read being filled, and each
// finished frame goes to frame completion.
#pragma once

#include <ntddk.h>

struct Transfer;
struct StreamExtension;

// PacketFlags of ProcessUsbPacket.
inline constexpr ULONG kPacketDropFrame = 0x2;
inline constexpr ULONG kPacketStill = 0x8;

// Bytes of the payload header at the start of every packet.
inline constexpr ULONG kPayloadHeaderBytes = 12;

// Runs at DISPATCH_LEVEL, from the transfer's completion; takes the video stream's frame spin lock and,
// while a still stream is fed from the same pipe, the still stream's after it.
void ProcessTransferPackets(Transfer* Owner);

// Runs at DISPATCH_LEVEL with the stream's frame spin lock held: the next pending read becomes the one
// being filled, or none when nobody waits.
void TakeNextRead(StreamExtension* Stream);
