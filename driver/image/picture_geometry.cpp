// Crop and nearest-neighbour scaling: the two halves of digital zoom.
#include "driver/image/picture_geometry.h"

#include <stddef.h>

#include "driver/image/image_status.h"

namespace image {
namespace {

// Bytes per pixel of a layout tag, 0 for an unknown tag.
int32_t BytesPerPixel(uint32_t layout) {
    if (layout == kLayoutYuy2) {
        return 2;
    }
    return layout == kLayoutBgr24 ? 3 : 0;
}

bool Overlap(const uint8_t* a, size_t aBytes, const uint8_t* b, size_t bBytes) {
    const uintptr_t a0 = reinterpret_cast<uintptr_t>(a);
    const uintptr_t b0 = reinterpret_cast<uintptr_t>(b);
    return a0 < b0 + bBytes && b0 < a0 + aBytes;
}

void ScaleRowBgr24(const uint8_t* src, uint8_t* dst, int32_t dstWidth, uint32_t xStep) {
    uint32_t x = 0;  // (j * xStep) stays below srcWidth * 1024, so it cannot overflow
    for (int32_t j = 0; j < dstWidth; ++j, x += xStep, dst += 3) {
        const uint8_t* p = src + 3 * (x >> 10);
        dst[0] = p[0];
        dst[1] = p[1];
        dst[2] = p[2];
    }
}

// Each destination group takes its two lumas from the nearest source pixels and its chroma from the
// nearest source group, so colours never bleed between groups.
void ScaleRowYuy2(const uint8_t* src, uint8_t* dst, int32_t dstWidth, uint32_t xStep) {
    for (int32_t k = 0; k < dstWidth / 2; ++k, dst += 4) {
        const uint32_t k2 = 2 * static_cast<uint32_t>(k);
        const uint8_t y0 = src[2 * ((k2 * xStep) >> 10)];
        const uint8_t y1 = src[2 * (((k2 + 1) * xStep) >> 10)];
        const uint8_t* group = src + 4 * ((static_cast<uint32_t>(k) * xStep) >> 10);
        const uint8_t u = group[1];
        const uint8_t v = group[3];
        dst[0] = y0;
        dst[1] = u;
        dst[2] = y1;
        dst[3] = v;
    }
}

}  // namespace

int CropPicture(const uint8_t* src, uint8_t* dst, int32_t srcWidth, int32_t srcHeight, int32_t windowWidth,
                int32_t windowHeight, int32_t windowLeft, int32_t windowTop, uint32_t layout,
                size_t dstCapacity) {
    if (src == nullptr || dst == nullptr) {
        return kErrNullPointer;
    }
    const int32_t bpp = BytesPerPixel(layout);
    if (bpp == 0 || !PictureSizeValid(srcWidth, srcHeight) || !PictureSizeValid(windowWidth, windowHeight)) {
        return kErrBadLength;
    }
    if (windowLeft < 0 || windowTop < 0 || windowWidth > srcWidth - windowLeft ||
        windowHeight > srcHeight - windowTop) {
        return kErrBadLength;
    }
    // A YUY2 window on odd pixels would pair each luma with the wrong chroma.
    if (bpp == 2 && ((srcWidth | windowWidth | windowLeft) & 1) != 0) {
        return kErrBadLength;
    }
    if (PictureBytes(windowWidth, windowHeight, bpp) > dstCapacity) {
        return kErrBadLength;
    }
    const int32_t firstRow = bpp == 2 ? windowTop : srcHeight - windowHeight - windowTop;
    const size_t srcStride = PictureBytes(srcWidth, 1, bpp);
    const size_t rowBytes = PictureBytes(windowWidth, 1, bpp);
    const uint8_t* from = src + srcStride * static_cast<size_t>(firstRow) + PictureBytes(windowLeft, 1, bpp);
    for (int32_t k = 0; k < windowHeight; ++k, from += srcStride, dst += rowBytes) {
        __builtin_memmove(dst, from, rowBytes);
    }
    return kOk;
}

int ScalePictureNearest(const uint8_t* src, uint8_t* dst, int32_t srcWidth, int32_t srcHeight,
                        int32_t dstWidth, int32_t dstHeight, uint32_t layout, size_t dstCapacity) {
    if (src == nullptr || dst == nullptr) {
        return kErrNullPointer;
    }
    const int32_t bpp = BytesPerPixel(layout);
    if (bpp == 0 || !PictureSizeValid(srcWidth, srcHeight) || !PictureSizeValid(dstWidth, dstHeight)) {
        return kErrBadLength;
    }
    if (bpp == 2 && ((srcWidth | dstWidth) & 1) != 0) {
        return kErrBadLength;
    }
    const size_t srcBytes = PictureBytes(srcWidth, srcHeight, bpp);
    const size_t dstBytes = PictureBytes(dstWidth, dstHeight, bpp);
    if (dstBytes > dstCapacity) {
        return kErrBadLength;
    }
    const bool shrinksInPlace = src == dst && dstWidth <= srcWidth && dstHeight <= srcHeight;
    if (!shrinksInPlace && Overlap(src, srcBytes, dst, dstBytes)) {
        return kErrBadLength;
    }
    if (srcWidth == dstWidth && srcHeight == dstHeight) {
        __builtin_memmove(dst, src, srcBytes);
        return kOk;
    }
    const uint32_t xStep = (static_cast<uint32_t>(srcWidth) << 10) / static_cast<uint32_t>(dstWidth);
    const uint32_t yStep = (static_cast<uint32_t>(srcHeight) << 10) / static_cast<uint32_t>(dstHeight);
    const size_t srcStride = PictureBytes(srcWidth, 1, bpp);
    const size_t dstStride = PictureBytes(dstWidth, 1, bpp);
    uint32_t y = 0;  // the running sum stays below srcHeight * 1024
    for (int32_t i = 0; i < dstHeight; ++i, y += yStep, dst += dstStride) {
        const uint8_t* row = src + srcStride * (y >> 10);
        if (i > 0 && ((y - yStep) >> 10) == (y >> 10)) {
            // Enlarging repeats source rows; copying the row just built is far cheaper than
            // picking its pixels again. (Shrinking never repeats a row, so in place is unaffected.)
            __builtin_memcpy(dst, dst - dstStride, dstStride);
        } else if (bpp == 2) {
            ScaleRowYuy2(row, dst, dstWidth, xStep);
        } else {
            ScaleRowBgr24(row, dst, dstWidth, xStep);
        }
    }
    return kOk;
}

}  // namespace image
