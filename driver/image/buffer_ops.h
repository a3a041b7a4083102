// Plain buffer operations shared by the decoder and the encoder.
#pragma once

#include <stdint.h>

namespace image {

int CopyBytes(void* dst, const void* src, int32_t length);
int ZeroBytes(void* dst, int32_t length);

// Copies `rows` rows of `width` bytes between planes with their own strides.
int CopyPlaneRows(uint8_t* dst, int32_t dstStride, const uint8_t* src, int32_t srcStride, int32_t width,
                  int32_t rows);

}  // namespace image
