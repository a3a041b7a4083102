// The snapshot file: a picture taken at the user's request (or with the camera's button) written as a
// 24-bit bitmap under the application's folder, and its arrival announced through the registry.
#pragma once

#include <ntddk.h>

struct CameraContext;

inline constexpr ULONG kBitmapHeaderBytes = 54;  // 14-byte file header and 40-byte information header

// Writes Picture (24-bit BGR, bottom-up, rows of Width * 3 bytes without gaps) to
// "\DosDevices\<AppBasePath>\SystemRoot\QXSNAP.bmp", after making sure "<AppBasePath>\Temp" and the
// file's own folder exist. Rows are padded to 4 bytes in the file, as every bitmap reader expects. On
// success sets the snapshot-saved flag and writes "HwSnapSaveOK" = 1 under the user's CONTROL key;
// on failure nothing is announced. PASSIVE_LEVEL.
NTSTATUS WriteSnapshotBitmap(CameraContext* Context, const UCHAR* Picture, ULONG Width, ULONG Height,
                             PCWSTR AppBasePath);

// Reads and clears the snapshot-saved flag with one exchange. Any IRQL.
LONG TakeSnapshotSaved(CameraContext* Context);
