/*
 * Runs the two halving kernels with AVX2, 32 outputs per pass. Each pass forms pair sums as 16-bit
 * lanes, adds the alternating bias as a lane constant, shifts, and packs back to bytes in order.
 * Outputs after the last full group of 32 go to the SSE2 variant, which leaves its own remainder
 * to the generic loop.
 */
#include <immintrin.h>

#include "driver/image/jpeg_enc_kernels.h"

namespace image::enc {
namespace {

// Sums of neighbouring byte pairs as 16-bit lanes, for 16 outputs.
inline __m256i PairSums(const uint8_t* p) {
    const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    // maddubs reads the data as unsigned and the ones as signed, so each lane is the exact pair
    // sum, at most 510.
    return _mm256_maddubs_epi16(bytes, _mm256_set1_epi8(1));
}

// Packs two vectors of 16 16-bit results into 32 bytes in order (the pack works per 128-bit lane).
inline void Store32(uint8_t* dst, __m256i lo, __m256i hi) {
    // After the per-lane pack the 64-bit quarters hold lo 0-7, hi 0-7, lo 8-15 and hi 8-15; 0xD8
    // puts them in the order 0, 2, 1, 3.
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(lo, hi), 0xD8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), packed);
}

}  // namespace

void DownsampleH2V1Avx2(const uint8_t* src, int32_t outWidth, uint8_t* dst) {
    const __m256i bias = _mm256_set1_epi32(0x00010000);  // 0, 1, 0, 1, ...
    int32_t i = 0;
    for (; i + 32 <= outWidth; i += 32) {
        const __m256i lo = _mm256_srli_epi16(_mm256_add_epi16(PairSums(src + 2 * i), bias), 1);
        const __m256i hi = _mm256_srli_epi16(_mm256_add_epi16(PairSums(src + 2 * i + 32), bias), 1);
        Store32(dst + i, lo, hi);
    }
    if (i < outWidth) {
        DownsampleH2V1Sse2(src + 2 * i, outWidth - i, dst + i);
    }
}

void DownsampleH2V2Avx2(const uint8_t* top, const uint8_t* bottom, int32_t outWidth, uint8_t* dst) {
    const __m256i bias = _mm256_set1_epi32(0x00020001);  // 1, 2, 1, 2, ...
    int32_t i = 0;
    for (; i + 32 <= outWidth; i += 32) {
        __m256i half[2];
        for (int h = 0; h < 2; ++h) {
            const int32_t at = 2 * i + 32 * h;
            const __m256i sum =
                _mm256_add_epi16(_mm256_add_epi16(PairSums(top + at), PairSums(bottom + at)), bias);
            half[h] = _mm256_srli_epi16(sum, 2);
        }
        Store32(dst + i, half[0], half[1]);
    }
    if (i < outWidth) {
        DownsampleH2V2Sse2(top + 2 * i, bottom + 2 * i, outWidth - i, dst + i);
    }
}

}  // namespace image::enc
