// Stands in for the frame pipeline in callback slot 5 until the pipeline lands: hands the raw frame to
// the application as it is (YUY2 and MJPEG), or converted row by row into bottom-up RGB24.
#pragma once

#include <ntddk.h>

struct CameraContext;

NTSTATUS CopyRawVideoFrame(PDEVICE_OBJECT BusDeviceObject, CameraContext* Context, PVOID FrameContext,
                           PVOID FrameBuffer, ULONG FrameLength, PVOID RawBuffer, ULONG RawLength,
                           ULONG PacketCount, PULONG BytesReturned, ULONG ReceivedBytes, ULONG StreamNumber);
