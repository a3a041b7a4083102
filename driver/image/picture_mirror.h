// Reversing the pixel order of 24-bit pixel runs: a half turn of a whole packed picture is one reversal
// of all its pixels. The processor variants give the same bytes; ReversePixels24 picks one by the
// dispatch index.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace image {

// Reverses the order of `count` 3-byte pixels in place, each pixel's bytes kept.
void ReversePixels24(uint8_t* pixels, size_t count);

// Writes `count` 3-byte pixels of `src` into `dst` in reverse order; the runs must not overlap.
void ReverseCopyPixels24(const uint8_t* src, uint8_t* dst, size_t count);

namespace detail {

void ReversePixels24Generic(uint8_t* pixels, size_t count);
void ReversePixels24Avx2(uint8_t* pixels, size_t count);
void ReverseCopyPixels24Generic(const uint8_t* src, uint8_t* dst, size_t count);
void ReverseCopyPixels24Avx2(const uint8_t* src, uint8_t* dst, size_t count);

}  // namespace detail
}  // namespace image
