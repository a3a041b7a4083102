#include "driver/camera/working_buffers.h"

#include "driver/image/jpeg_decoder.h"

namespace {

// Below 320 pixels wide the pipeline still works in buffers of a 320 x 240 picture.
inline constexpr ULONG kSmallWidthLimit = 320;
// 320 x 240 x 3 = 230400 bytes.
inline constexpr ULONGLONG kSmallPictureBytes = 320 * 240 * 3;
// 320 x 240 x 5 = 384000 bytes.
inline constexpr ULONGLONG kSmallTransformBytes = 320 * 240 * 5;
// LastFrameBuffer keeps room for a bitmap file header in front of the pixels.
inline constexpr ULONGLONG kBitmapHeaderRoom = 256;
// This is the largest ULONG, since Allocate and WorkBufferBytes take a ULONG size.
inline constexpr ULONGLONG kLargestBlock = 0xFFFFFFFFull;

constexpr ULONGLONG Larger(ULONGLONG a, ULONGLONG b) {
    return a > b ? a : b;
}

// Context is ignored. Decoder tables come from nonpaged pool under their own tag, and
// DecoderRelease frees them under the same tag.
void* DecoderAllocate(void* Context, uint32_t Bytes) {
    UNREFERENCED_PARAMETER(Context);
    return ExAllocatePoolWithTag(NonPagedPool, Bytes, kTagDecoderTables);
}

void DecoderRelease(void* Context, void* Block) {
    UNREFERENCED_PARAMETER(Context);
    if (Block != nullptr) {
        ExFreePoolWithTag(Block, kTagDecoderTables);
    }
}

// A failed PoolBlock yields null here, which the callers test. The pointer is taken with Release,
// as the other pool blocks in these files are.
template <class T>
T* Allocate(ULONG Bytes, ULONG Tag) {
    PoolBlock block(Bytes, Tag);
    return static_cast<T*>(block.Release());
}

}  // namespace

WorkBufferSizes ComputeWorkBufferSizes(ULONG Width, ULONG Height, ULONG StillWidth, ULONG StillHeight) {
    const ULONGLONG capture = (ULONGLONG)Width * Height;
    const ULONGLONG still = (ULONGLONG)StillWidth * StillHeight;
    // Each buffer must fit the larger of the two pictures. For a 640 x 480 capture and a 1280 x
    // 960 still, picture is 3686400 bytes and transform is 6144000 bytes.
    const ULONGLONG picture = Larger(capture * 3, still * 3);
    const ULONGLONG transform = Larger(capture * 5, still * 5);
    // Only when both widths are below 320 do the fixed small sizes apply. For example, a 176 x 144
    // capture and still give 230400, 230656, 384000 and 230400 bytes.
    const bool large = Width >= kSmallWidthLimit || StillWidth >= kSmallWidthLimit;
    WorkBufferSizes sizes;
    sizes.Bytes[0] = large ? picture : kSmallPictureBytes;
    sizes.Bytes[1] = large ? picture + kBitmapHeaderRoom : kSmallPictureBytes + kBitmapHeaderRoom;
    sizes.Bytes[2] = large ? transform : kSmallTransformBytes;
    // TransformScratch follows the capture width alone; from 320 pixels on it holds the largest flipped
    // YUY2 frame (a 320 x 480 frame is 307200 bytes, more than the small buffer).
    sizes.Bytes[3] = Width >= kSmallWidthLimit ? transform : kSmallPictureBytes;
    return sizes;
}

NTSTATUS AllocateConfigurationBuffers(CameraState* State) {
    State->FrameBuffer = Allocate<UCHAR>(kFrameBufferBytes, kTagFrameBuffer);
    State->ShortBuffer = Allocate<UCHAR>(kShortBufferBytes, kTagShortBuffer);
    State->Decoder = Allocate<image::JpegDecoderState>(kDecoderContextBytes, kTagDecoderContext);
    State->ParamFilePath = Allocate<WCHAR>(kParamFilePathBytes, kTagParamFilePath);
    // All four allocations are attempted before one check covers every failure, and
    // FreeConfigurationBuffers gives back whichever ones succeeded.
    if (State->FrameBuffer == nullptr || State->ShortBuffer == nullptr || State->Decoder == nullptr ||
        State->ParamFilePath == nullptr) {
        FreeConfigurationBuffers(State);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The decoder's tables come from DecoderAllocate from now on, so they can be released before
    // the record itself is freed.
    image::SetJpegDecoderMemory(State->Decoder,
                                {.allocate = DecoderAllocate, .release = DecoderRelease, .context = nullptr});
    State->DecoderTablesLoaded = 0;
    State->DecoderFailed = 0;
    constexpr char16_t kPrefix[] = u"\\DosDevices\\";
    // The assert checks that the prefix is 12 characters plus its terminator. Only the 12
    // characters are copied, so the file name continues the path directly.
    static_assert(sizeof(kPrefix) / sizeof(kPrefix[0]) == kDosDevicesPrefixChars + 1);
    RtlCopyMemory(State->ParamFilePath, kPrefix, kDosDevicesPrefixChars * sizeof(WCHAR));
    // ParamFileName is a view into ParamFilePath just past the prefix. It starts empty and can
    // hold 520 - 24 = 496 bytes.
    State->ParamFileName.Buffer = State->ParamFilePath + kDosDevicesPrefixChars;
    State->ParamFileName.Length = 0;
    State->ParamFileName.MaximumLength = kParamFileNameBytes;
    return STATUS_SUCCESS;
}

void FreeConfigurationBuffers(CameraState* State) {
    if (State->Decoder != nullptr) {
        // The tables hang off the decoder record, so they are released while the record still
        // exists.
        image::ReleaseHuffmanTables(State->Decoder);
    }
    FreePoolAndClear(State->Decoder, kTagDecoderContext);
    FreePoolAndClear(State->FrameBuffer, kTagFrameBuffer);
    FreePoolAndClear(State->ShortBuffer, kTagShortBuffer);
    FreePoolAndClear(State->ParamFilePath, kTagParamFilePath);
    State->ParamFileName.Buffer = nullptr;
    State->ParamFileName.Length = 0;
    State->ParamFileName.MaximumLength = 0;
    State->DecoderTablesLoaded = 0;
    State->DecoderFailed = 0;
}

NTSTATUS AllocateWorkBuffers(CameraState* State) {
    // Old buffers are freed first, so a second call replaces them rather than leaking them.
    FreeWorkBuffers(State);
    const WorkBufferSizes sizes = ComputeWorkBufferSizes(State->Capture.Width, State->Capture.Height,
                                                         State->Still.Width, State->Still.Height);
    for (ULONG i = 0; i < kWorkBufferCount; ++i) {
        // A size the descriptors could never describe is refused before pool is asked.
        if (sizes.Bytes[i] > kLargestBlock) {
            FreeWorkBuffers(State);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        State->WorkBuffers[i] = Allocate<UCHAR>((ULONG)sizes.Bytes[i], kTagWorkBuffer);
        if (State->WorkBuffers[i] == nullptr) {
            FreeWorkBuffers(State);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        // The size is recorded only once the buffer exists, so a WorkBufferBytes entry is non-zero
        // only beside a live buffer.
        State->WorkBufferBytes[i] = (ULONG)sizes.Bytes[i];
    }
    return STATUS_SUCCESS;
}

void FreeWorkBuffers(CameraState* State) {
    for (ULONG i = 0; i < kWorkBufferCount; ++i) {
        FreePoolAndClear(State->WorkBuffers[i], kTagWorkBuffer);
        State->WorkBufferBytes[i] = 0;
    }
}
