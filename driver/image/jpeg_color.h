// The decoder's colour conversions into packed 3-byte B, G, R pixels.
#pragma once

#include <stdint.h>

namespace image {

// Three source planes of one picture, each with its own row stride.
struct ThreePlanes {
    const uint8_t* plane[3];
    int32_t stride[3];
};

// JFIF YCbCr to BGR in 16-bit fixed point, each channel saturated to 0..255:
// R = Y + ((91881 (Cr - 128) + 32768) >> 16), G = Y + ((-22554 (Cb - 128) - 46802 (Cr - 128) + 32768) >> 16),
// B = Y + ((116130 (Cb - 128) + 32768) >> 16). Planes are Y, Cb, Cr.
int YCbCrToBgr(const ThreePlanes& planes, int32_t width, int32_t rows, uint8_t* bgr, int32_t bgrStride);

// Interleaves three planes into 3-byte pixels: byte 0 from plane 0, byte 1 from plane 1, byte 2 from
// plane 2 (grey passes its plane three times, RGB its planes in B, G, R order).
int PlanesToPixels3(const ThreePlanes& planes, int32_t width, int32_t rows, uint8_t* pixels, int32_t stride);

}  // namespace image
