// The KS_DATARANGE_VIDEO ranges the camera streams offer, one pool block each, built from a frame size,
// a frame interval and the stream's description flag.
#pragma once

#include <ntddk.h>
#include <ksmedia.h>
#include <strmini.h>

enum class RangeKind : UCHAR {
    Yuy2,   // what the camera sends uncompressed
    Rgb24,  // converted by the driver from YUY2 (or decoded from MJPEG for stills)
    Mjpg,   // passed through from the camera
};

inline constexpr ULONG kStreamFlagCapture = KS_VIDEOSTREAM_CAPTURE;  // stream 0
inline constexpr ULONG kStreamFlagStill = KS_VIDEOSTREAM_STILL;      // stream 1
inline constexpr ULONG kStillFrameInterval = 10000000;               // one second, 100-ns units

// Fills Range for a Width x Height picture every Interval (100-ns units, not 0). Sides must be at most
// image::kMaxPictureSide so that the sizes fit their fields; bit rates saturate at the largest LONG.
void FillDataRange(KS_DATARANGE_VIDEO* Range, RangeKind Kind, ULONG Width, ULONG Height, ULONG Interval,
                   ULONG StreamFlag);

// Builds a range into slot Slot of the stream's format array (below kStreamRangeCapacity). Without pool
// the slot stays null and STATUS_INSUFFICIENT_RESOURCES is returned.
NTSTATUS BuildDataRange(PHW_STREAM_INFORMATION Stream, ULONG Slot, RangeKind Kind, ULONG Width, ULONG Height,
                        ULONG Interval, ULONG StreamFlag);

// Closes the gaps that ranges which could not be built left in the first Count slots, keeping the
// order, and makes the stream's entry count the number of ranges present.
void SettleStreamRanges(PHW_STREAM_INFORMATION Stream, ULONG Count);
