// The camera's side of isochronous streaming: each packet's payload header is checked, and the frame
// boundary, damage and still marks are reported to the streaming engine (callback slots 3 and 4).
#pragma once

#include <ntddk.h>
#include <usbdlib.h>

struct CameraContext;

// The camera's part of a read's frame context.
struct FrameContext {
    ULONG Unused;
    ULONG StreamNumber;
    ULONG StillFrame;  // a packet of this frame carried STI
};

// bmHeaderInfo bits of the payload header.
inline constexpr UCHAR kHeaderFid = 0x01;
inline constexpr UCHAR kHeaderEof = 0x02;
inline constexpr UCHAR kHeaderPts = 0x04;
inline constexpr UCHAR kHeaderScr = 0x08;
inline constexpr UCHAR kHeaderRes = 0x10;
inline constexpr UCHAR kHeaderSti = 0x20;
inline constexpr UCHAR kHeaderErr = 0x40;
inline constexpr UCHAR kHeaderEoh = 0x80;

// Runs at DISPATCH_LEVEL under the video stream's frame spin lock. Returns the packet bytes, header
// included, that belong to the image.
ULONG ProcessUsbPacket(PDEVICE_OBJECT BusDeviceObject, CameraContext* Context, PVOID FrameContext,
                       PUSBD_ISO_PACKET_DESCRIPTOR SyncPacket, PVOID SyncBuffer,
                       PUSBD_ISO_PACKET_DESCRIPTOR DataPacket, PVOID DataBuffer, PBOOLEAN NewFrame,
                       PULONG PacketFlags, PULONG PacketResult);

// Runs at up to DISPATCH_LEVEL: a read starts collecting a frame of StreamNumber.
VOID NewVideoFrame(CameraContext* Context, PVOID FrameContext, ULONG StreamNumber, PULONG FrameLength);
