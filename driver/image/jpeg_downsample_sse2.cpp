/*
 * Runs the two halving kernels with SSE2, 16 outputs per pass from 32 source bytes of each row.
 * Even and odd bytes are split by a mask and a shift, summed as 16-bit lanes, biased, shifted and
 * packed back with unsigned saturation. The remaining fewer than 16 outputs go to the generic
 * loop.
 */
#include <emmintrin.h>

#include "driver/image/jpeg_enc_kernels.h"

namespace image::enc {
namespace {

// Sums of neighbouring byte pairs as 16-bit lanes, for 8 outputs.
inline __m128i PairSums(__m128i bytes) {
    const __m128i low = _mm_set1_epi16(0x00FF);
    // In little-endian order the mask keeps each lane's even-indexed byte and the shift brings
    // down its odd one, so the lane holds their sum.
    return _mm_add_epi16(_mm_and_si128(bytes, low), _mm_srli_epi16(bytes, 8));
}

}  // namespace

void DownsampleH2V1Sse2(const uint8_t* src, int32_t outWidth, uint8_t* dst) {
    // As 16-bit lanes this reads 0, 1, 0, 1. Because i is a multiple of 16, lane k's bias equals
    // (i + k) & 1, and the generic tail restarts its count at an even index.
    const __m128i bias = _mm_set1_epi32(0x00010000);  // 0, 1, 0, 1, ...
    int32_t i = 0;
    for (; i + 16 <= outWidth; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * i + 16));
        const __m128i lo = _mm_srli_epi16(_mm_add_epi16(PairSums(a), bias), 1);
        const __m128i hi = _mm_srli_epi16(_mm_add_epi16(PairSums(b), bias), 1);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_packus_epi16(lo, hi));
    }
    if (i < outWidth) {
        DownsampleH2V1Generic(src + 2 * i, outWidth - i, dst + i);
    }
}

void DownsampleH2V2Sse2(const uint8_t* top, const uint8_t* bottom, int32_t outWidth, uint8_t* dst) {
    const __m128i bias = _mm_set1_epi32(0x00020001);  // 1, 2, 1, 2, ...
    int32_t i = 0;
    for (; i + 16 <= outWidth; i += 16) {
        __m128i half[2];
        for (int h = 0; h < 2; ++h) {
            const int32_t at = 2 * i + 16 * h;
            const __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(top + at));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bottom + at));
            const __m128i sum = _mm_add_epi16(_mm_add_epi16(PairSums(t), PairSums(b)), bias);
            half[h] = _mm_srli_epi16(sum, 2);
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_packus_epi16(half[0], half[1]));
    }
    if (i < outWidth) {
        DownsampleH2V2Generic(top + 2 * i, bottom + 2 * i, outWidth - i, dst + i);
    }
}

}  // namespace image::enc
