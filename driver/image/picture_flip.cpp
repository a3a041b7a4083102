// Horizontal and vertical flips of YUY2 and 24-bit pictures. Both work from a copy in
// LastFrameBuffer, so the flipped picture may be written over its own source.
#include <stddef.h>

#include "driver/image/image_status.h"
#include "driver/image/picture_geometry.h"

namespace image {
namespace {

// A mirrored YUY2 row: groups in reverse order, and the two lumas of each group exchanged so that
// the pixels themselves run in reverse order too.
void MirrorRowYuy2(const uint8_t* src, uint8_t* dst, int32_t groups) {
    const uint8_t* from = src + 4 * static_cast<size_t>(groups - 1);
    for (int32_t g = 0; g < groups; ++g, from -= 4, dst += 4) {
        // Y0 U Y1 V as one little-endian word: exchange its low and third bytes.
        uint32_t v;
        __builtin_memcpy(&v, from, 4);
        v = (v & 0xFF00FF00u) | ((v >> 16) & 0xFFu) | ((v & 0xFFu) << 16);
        __builtin_memcpy(dst, &v, 4);
    }
}

void MirrorRowBgr24(const uint8_t* src, uint8_t* dst, int32_t pixels) {
    const uint8_t* from = src + 3 * static_cast<size_t>(pixels - 1);
    for (int32_t j = 0; j < pixels; ++j, from -= 3, dst += 3) {
        dst[0] = from[0];
        dst[1] = from[1];
        dst[2] = from[2];
    }
}

// Writes `dst` from the copy in `src` with the flips applied; bpp is 2 (YUY2) or 3.
void WriteFlipped(const GeometryContext& context, const uint8_t* src, uint8_t* dst, int32_t width,
                  int32_t height, int32_t bpp) {
    const size_t stride = PictureBytes(width, 1, bpp);
    for (int32_t i = 0; i < height; ++i, dst += stride) {
        const int32_t from = context.VFlip != 0 ? height - 1 - i : i;
        const uint8_t* row = src + stride * static_cast<size_t>(from);
        if (context.HFlip == 0) {
            __builtin_memcpy(dst, row, stride);
        } else if (bpp == 2) {
            MirrorRowYuy2(row, dst, width / 2);
        } else {
            MirrorRowBgr24(row, dst, width);
        }
    }
}

// Checks common to both flips; kOk means the copy in LastFrameBuffer can hold the picture.
int CheckFlip(const GeometryContext* context, const void* picture, int32_t width, int32_t height, int32_t bpp,
              size_t dstCapacity) {
    if (context == nullptr || picture == nullptr || context->LastFrameBuffer == nullptr) {
        return kErrNullPointer;
    }
    if (!PictureSizeValid(width, height) || (bpp == 2 && (width & 1) != 0)) {
        return kErrBadLength;
    }
    const size_t bytes = PictureBytes(width, height, bpp);
    if (bytes > context->LastFrameBufferSize || bytes > dstCapacity) {
        return kErrBadLength;
    }
    return kOk;
}

}  // namespace

int FlipYuy2(const GeometryContext* context, const uint8_t* src, uint8_t* dst, int32_t width, int32_t height,
             size_t dstCapacity) {
    if (dst == nullptr) {
        return kErrNullPointer;
    }
    const int status = CheckFlip(context, src, width, height, 2, dstCapacity);
    if (status != kOk || (context->HFlip == 0 && context->VFlip == 0)) {
        return status;
    }
    // Only a flip over its own source needs the copy to read from.
    const size_t bytes = PictureBytes(width, height, 2);
    const uintptr_t s = reinterpret_cast<uintptr_t>(src), d = reinterpret_cast<uintptr_t>(dst);
    if (s < d + bytes && d < s + bytes) {
        __builtin_memmove(context->LastFrameBuffer, src, bytes);
        src = context->LastFrameBuffer;
    }
    WriteFlipped(*context, src, dst, width, height, 2);
    return kOk;
}

int Flip24(const GeometryContext* context, uint8_t* picture, int32_t width, int32_t height, size_t capacity) {
    const int status = CheckFlip(context, picture, width, height, 3, capacity);
    if (status != kOk || (context->HFlip == 0 && context->VFlip == 0)) {
        return status;
    }
    WriteFlipped(*context, context->LastFrameBuffer, picture, width, height, 3);
    return kOk;
}

}  // namespace image
