/*
 * Turns three separate planes into rows of packed 3-byte pixels. YCbCrToBgr applies the JPEG
 * colour conversion, and PlanesToPixels3 only interleaves the bytes. Both validate their arguments
 * with CheckPlanes, choose a row routine from the dispatch index, and let ConvertRows step each
 * plane and the output by its own stride, one row at a time.
 */
#include "driver/image/jpeg_color.h"

#include "driver/image/cpu_dispatch.h"
#include "driver/image/image_status.h"
#include "driver/image/jpeg_dec_variants.h"

namespace image {
namespace variants {
namespace {

inline uint8_t Clamp255(int32_t v) {
    return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

}  // namespace

// Fixed point with 16 fraction bits: 116130, 91881, 22554 and 46802 over 65536 give the weights
// 1.772, 1.402, 0.344 and 0.714, and the added 32768 rounds before the shift. For example, y 100,
// cb 128 and cr 228 give B 100, G 100 + (-4647432 >> 16) = 29, and R 100 + 140 = 240.
void YCbCrRowGeneric(const uint8_t* y, const uint8_t* cb, const uint8_t* cr, int32_t width, uint8_t* bgr) {
    for (int32_t i = 0; i < width; ++i) {
        const int32_t luma = y[i];
        const int32_t blue = cb[i] - 128;
        const int32_t red = cr[i] - 128;
        bgr[3 * i] = Clamp255(luma + ((116130 * blue + 32768) >> 16));
        bgr[3 * i + 1] = Clamp255(luma + ((-22554 * blue - 46802 * red + 32768) >> 16));
        bgr[3 * i + 2] = Clamp255(luma + ((91881 * red + 32768) >> 16));
    }
}

// Copies without any conversion: the first plane lands in byte 0 of each pixel, the second in byte
// 1 and the third in byte 2.
void InterleaveRowGeneric(const uint8_t* p0, const uint8_t* p1, const uint8_t* p2, int32_t width,
                          uint8_t* out) {
    for (int32_t i = 0; i < width; ++i) {
        out[3 * i] = p0[i];
        out[3 * i + 1] = p1[i];
        out[3 * i + 2] = p2[i];
    }
}

}  // namespace variants

namespace {

using RowFn = void (*)(const uint8_t*, const uint8_t*, const uint8_t*, int32_t, uint8_t*);

int CheckPlanes(const ThreePlanes& planes, int32_t width, int32_t rows, const uint8_t* out, int32_t stride) {
    if (planes.plane[0] == nullptr || planes.plane[1] == nullptr || planes.plane[2] == nullptr ||
        out == nullptr) {
        return kErrNullPointer;
    }
    if (width <= 0 || rows <= 0) {
        return kErrBadLength;
    }
    // Dividing the output stride by 3 keeps width * 3 from overflowing. With width 640 the stride
    // must be at least 1920, because 1919 / 3 is 639 and fails the check.
    if (planes.stride[0] < width || planes.stride[1] < width || planes.stride[2] < width ||
        stride / 3 < width) {
        return kErrBadStride;
    }
    return kOk;
}

void ConvertRows(RowFn row, const ThreePlanes& planes, int32_t width, int32_t rows, uint8_t* out,
                 int32_t stride) {
    for (int32_t r = 0; r < rows; ++r) {
        // Row offsets are computed in 64 bits, so a large stride times the row number cannot
        // overflow.
        row(planes.plane[0] + static_cast<int64_t>(r) * planes.stride[0],
            planes.plane[1] + static_cast<int64_t>(r) * planes.stride[1],
            planes.plane[2] + static_cast<int64_t>(r) * planes.stride[2], width,
            out + static_cast<int64_t>(r) * stride);
    }
}

}  // namespace

int YCbCrToBgr(const ThreePlanes& planes, int32_t width, int32_t rows, uint8_t* bgr, int32_t bgrStride) {
    const int status = CheckPlanes(planes, width, rows, bgr, bgrStride);
    if (status != kOk) {
        return status;
    }
    // The index is read once per call, so every row of one call runs the same variant.
    const int32_t index = DispatchIndex();
    const RowFn row = index == 2   ? variants::YCbCrRowAvx2
                      : index == 1 ? variants::YCbCrRowSse2
                                   : variants::YCbCrRowGeneric;
    ConvertRows(row, planes, width, rows, bgr, bgrStride);
    return kOk;
}

int PlanesToPixels3(const ThreePlanes& planes, int32_t width, int32_t rows, uint8_t* pixels, int32_t stride) {
    const int status = CheckPlanes(planes, width, rows, pixels, stride);
    if (status != kOk) {
        return status;
    }
    const int32_t index = DispatchIndex();
    const RowFn row = index == 2   ? variants::InterleaveRowAvx2
                      : index == 1 ? variants::InterleaveRowSse2
                                   : variants::InterleaveRowGeneric;
    ConvertRows(row, planes, width, rows, pixels, stride);
    return kOk;
}

}  // namespace image
