// BGR to YCbCr conversion for the JPEG encoder (JFIF, full range, 16-bit fixed point).
#pragma once

#include <stdint.h>

namespace image {

// Converts `pixels` B, G, R pixels into the three planes:
//   Y  = (19595 R + 38470 G + 7471 B + 32768) >> 16
//   Cb = (-11059 R - 21709 G + 32768 B + 128 * 65536 + 32767) >> 16
//   Cr = (32768 R - 27439 G - 5329 B + 128 * 65536 + 32767) >> 16
int BgrToYCbCr(const uint8_t* bgr, int32_t pixels, uint8_t* y, uint8_t* cb, uint8_t* cr);

// The encoder's 4:2:2 row step: converts 2 * `pairs` pixels to Y and hands Cb and Cr to the
// horizontal 2:1 downsampler, giving `pairs` samples each. The result equals BgrToYCbCr followed by
// DownsampleRowH2V1 on both chroma rows; fusing them keeps the full-width chroma out of memory.
int BgrToYCbCr422Row(const uint8_t* bgr, int32_t pairs, uint8_t* y, uint8_t* cb, uint8_t* cr);

}  // namespace image
