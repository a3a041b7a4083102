// Chroma downsampling for the JPEG encoder. The rounding bias alternates between neighbouring output
// samples so that the halving does not drift a flat area up or down.
#pragma once

#include <stdint.h>

namespace image {

// dst[i] = (src[2i] + src[2i + 1] + b) >> 1, b = 0, 1, 0, 1, ... from i = 0; src holds 2 * outWidth.
int DownsampleRowH2V1(const uint8_t* src, int32_t outWidth, uint8_t* dst);

// dst[i] = (top[2i] + top[2i + 1] + bottom[2i] + bottom[2i + 1] + b) >> 2, b = 1, 2, 1, 2, ...
int DownsampleRowsH2V2(const uint8_t* top, const uint8_t* bottom, int32_t outWidth, uint8_t* dst);

}  // namespace image
