/*
 * Each routine checks its pointers and lengths, then copies or zeroes plain bytes, or copies a
 * block of rows between planes with different strides, returning an ImageStatus code.
 */
#include "driver/image/buffer_ops.h"

#include "driver/image/image_status.h"

namespace image {

int CopyBytes(void* dst, const void* src, int32_t length) {
    if (dst == nullptr || src == nullptr) {
        return kErrNullPointer;
    }
    if (length <= 0) {
        return kErrBadLength;
    }
    // Uses memmove, so overlapping buffers are allowed. A zero length is rejected as kErrBadLength
    // rather than treated as an empty copy.
    __builtin_memmove(dst, src, static_cast<uint32_t>(length));
    return kOk;
}

int ZeroBytes(void* dst, int32_t length) {
    if (dst == nullptr) {
        return kErrNullPointer;
    }
    if (length <= 0) {
        return kErrBadLength;
    }
    __builtin_memset(dst, 0, static_cast<uint32_t>(length));
    return kOk;
}

int CopyPlaneRows(uint8_t* dst, int32_t dstStride, const uint8_t* src, int32_t srcStride, int32_t width,
                  int32_t rows) {
    if (dst == nullptr || src == nullptr) {
        return kErrNullPointer;
    }
    if (width <= 0 || rows <= 0) {
        return kErrBadLength;
    }
    if (dstStride < width || srcStride < width) {
        return kErrBadStride;
    }
    for (int32_t y = 0; y < rows; ++y) {
        // Each row offset is computed in 64 bits, so y * stride cannot overflow int32 on tall
        // planes.
        __builtin_memcpy(dst + static_cast<int64_t>(y) * dstStride, src + static_cast<int64_t>(y) * srcStride,
                         static_cast<uint32_t>(width));
    }
    return kOk;
}

}  // namespace image
