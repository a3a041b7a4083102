// The frame pipeline: the camera callback that turns each completed raw frame (YUY2, or an MJPEG
// frame) into the picture the application negotiated for the stream, with the driver's own picture
// features on the way: digital zoom with pan and tilt, the privacy picture, rotation, mirror and flip,
// the repeated last frame after a still-image mark, and the one-shot snapshot bitmap.
#pragma once

#include <ntddk.h>

struct CameraContext;

// Quality of every MJPEG frame the pipeline re-encodes.
inline constexpr LONG kReencodeQuality = 65;

// Slot 5 of the camera callback table. FrameBuffer is the application's read buffer (FrameLength bytes),
// RawBuffer the class layer's raw frame buffer (RawLength bytes) holding ReceivedBytes of frame; the
// stream comes from the frame context. *BytesReturned is left alone when a still-marked frame repeats
// the last one, otherwise it is the size of the delivered picture (1 for an MJPEG frame that could not
// be re-encoded, 0 for a frame that cannot be produced into these buffers). A call without buffers
// (the class layer's notice that the read was cancelled) does nothing. Always STATUS_SUCCESS.
// Runs at PASSIVE_LEVEL in the stream's frame job, serialised per camera; the cancel notice comes at
// DISPATCH_LEVEL under the stream's frame spin lock.
NTSTATUS ProcessRawVideoFrame(PDEVICE_OBJECT BusDeviceObject, CameraContext* Context, PVOID FrameContext,
                              PVOID FrameBuffer, ULONG FrameLength, PVOID RawBuffer, ULONG RawLength,
                              ULONG PacketCount, PULONG BytesReturned, ULONG ReceivedBytes,
                              ULONG StreamNumber);
