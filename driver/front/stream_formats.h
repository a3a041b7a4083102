// The camera front's side of stream formats: holding requested formats against the camera's format
// tables, data intersection, and the camera's stream routines that see stream requests first.
#pragma once

#include <ntddk.h>
#include <ksmedia.h>
#include <strmini.h>

struct CameraContext;

// 100-ns units: about 30 frames per second.
inline constexpr LONGLONG kDefaultFrameInterval = 333333;

// A video format that names no frame interval gets the default one, written into the caller's format.
void ApplyDefaultFrameInterval(PKSDATAFORMAT Format);

// TRUE when an entry of the stream's format table has the format's three GUIDs, width, height and image
// size. Frame interval, bit count and compression are not compared.
BOOLEAN FormatMatches(const KSDATAFORMAT* Format, ULONG StreamNumber, CameraContext* Context);

// SRB_GET_DATA_INTERSECTION; returns the SRB status.
NTSTATUS DataIntersection(PHW_STREAM_REQUEST_BLOCK Srb, CameraContext* Context);

// The camera's stream routines, handed to the class layer at SRB_OPEN_STREAM. Up to DISPATCH_LEVEL, no
// locks held.
VOID StreamDataFilter(CameraContext* Context, PHW_STREAM_REQUEST_BLOCK Srb, PBOOLEAN Claimed);
// Claims format proposals and new formats; stream-rate requests are left
// to the class layer, which does not implement them.
VOID StreamControlFilter(CameraContext* Context, PHW_STREAM_REQUEST_BLOCK Srb, PBOOLEAN Claimed);
