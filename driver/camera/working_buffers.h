// The camera's working memory: the buffers Configure sets up once (the frame buffer, the short buffer,
// the MJPEG decoder's record and the parameter-file path) and the four picture buffers of the image
// pipeline, sized from the capture and still formats whenever a stream is opened.
#pragma once

#include <ntddk.h>

#include "driver/camera/camera_state.h"
#include "driver/classlayer/pool.h"

inline constexpr ULONG kFrameBufferBytes = 922240;
inline constexpr ULONG kShortBufferBytes = 256;
inline constexpr ULONG kDecoderContextBytes = 3896;
inline constexpr ULONG kParamFilePathBytes = 520;
// "\DosDevices\" leads the parameter-file path; the file name that follows has the rest of the buffer.
inline constexpr ULONG kDosDevicesPrefixChars = 12;
inline constexpr USHORT kParamFileNameBytes = kParamFilePathBytes - kDosDevicesPrefixChars * sizeof(WCHAR);

inline constexpr ULONG kTagFrameBuffer = PoolTag("TcFb");
inline constexpr ULONG kTagShortBuffer = PoolTag("TcSb");
inline constexpr ULONG kTagDecoderContext = 0x44435052;  // "RPCD" in a pool dump
inline constexpr ULONG kTagDecoderTables = PoolTag("TcJd");
inline constexpr ULONG kTagParamFilePath = PoolTag("TcPp");
inline constexpr ULONG kTagWorkBuffer = PoolTag("TcWb");

// The pipeline's picture buffers in CameraState::WorkBuffers: the 3-byte working picture, the copy of
// the last capture frame (also the crop target of zoom and the flip source), a spare buffer the
// pipeline does not use, and the scaled picture of quarter turns and the flipped YUY2 frame.
enum WorkBuffer : ULONG { kImageScratch = 0, kLastFrameBuffer = 1, kSpareBuffer = 2, kTransformScratch = 3 };
static_assert(kTransformScratch < kWorkBufferCount);

// Sizes of the pipeline's picture buffers for a W x H capture and a Ws x Hs still (either may be 0 x 0).
struct WorkBufferSizes {
    ULONGLONG Bytes[kWorkBufferCount];
};
WorkBufferSizes ComputeWorkBufferSizes(ULONG Width, ULONG Height, ULONG StillWidth, ULONG StillHeight);

// The frame buffer, the short buffer, the decoder record (zeroed, its memory source set) and the
// parameter-file path. On failure nothing of them stays and STATUS_INSUFFICIENT_RESOURCES is returned.
NTSTATUS AllocateConfigurationBuffers(CameraState* State);
// Releases the decoder's tables first; every pointer is cleared. Safe on a partly set-up record.
void FreeConfigurationBuffers(CameraState* State);

// Replaces the picture buffers with ones sized for State->Capture and State->Still. When one cannot be
// had none stays and STATUS_INSUFFICIENT_RESOURCES is returned.
NTSTATUS AllocateWorkBuffers(CameraState* State);
void FreeWorkBuffers(CameraState* State);
