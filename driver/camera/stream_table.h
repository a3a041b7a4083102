// The camera's stream table: one HW_STREAM_INFORMATION per camera stream (capture, still), each with an
// empty format array that the descriptor parser fills. SRB_GET_STREAM_INFO copies the records.
#pragma once

#include <ntddk.h>
#include <strmini.h>

#include "driver/classlayer/pool.h"

struct CameraContext;

inline constexpr ULONG kCameraStreamCount = 2;
inline constexpr ULONG kStreamFormatSlots = 128;
inline constexpr ULONG kTagStreamTable = PoolTag("TcSt");

// Builds the table into Context->StreamTable (one pool block: the records, then each stream's format
// array) and sets StreamTableCount. STATUS_INSUFFICIENT_RESOURCES without pool.
NTSTATUS CreateStreamTable(CameraContext* Context);
// The ranges in the arrays belong to the descriptor tables and must be given back first.
void FreeStreamTable(CameraContext* Context);
