// The snapshot file: a picture taken at the user's request (or with the camera's button) written as a
// 24-bit bitmap under the application's folder, and its arrival announced through the registry.
#pragma once

#include <ntddk.h>

struct CameraContext;

inline constexpr ULONG kBitmapHeaderBytes = 54;  // 14-byte file header and 40-byte information header

// Row order of the picture handed to the snapshot writer: the application's RGB24 buffer is bottom-up,
// a decoded MJPEG frame top-down.
enum class SnapshotRows { BottomUp, TopDown };

// Writes Picture (24-bit BGR, rows of Width * 3 bytes without gaps, in the given order) to
// "\DosDevices\<AppBasePath>\SystemRoot\QXSNAP.bmp", after making sure "<AppBasePath>\Temp" and the
// file's own folder exist. Rows are padded to 4 bytes in the file, as every bitmap reader expects. On
// success sets the snapshot-saved flag, writes "HwSnapSaveOK" = 1 under the user's CONTROL key and sets
// RepeatLastFrame, so the application's next capture frame repeats the one that was saved (the file
// write took a frame's time); on failure nothing is announced. PASSIVE_LEVEL.
NTSTATUS WriteSnapshotBitmap(CameraContext* Context, const UCHAR* Picture, ULONG Width, ULONG Height,
                             PCWSTR AppBasePath, SnapshotRows Rows = SnapshotRows::BottomUp);

// Reads and clears the snapshot-saved flag with one exchange. Any IRQL.
LONG TakeSnapshotSaved(CameraContext* Context);
