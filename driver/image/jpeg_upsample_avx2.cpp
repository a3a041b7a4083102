/*
 * AVX2 variants of both upsamplers. Each step widens 16 source samples to 16-bit lanes, forms the
 * even and odd outputs, and stores them as 32 interleaved bytes. A last partial step of 1 to 15
 * samples goes to the SSE2 variant with offset pointers, so its edge reads fall at the same bytes.
 */
#include <immintrin.h>

#include "driver/image/jpeg_dec_variants.h"

namespace image::variants {
namespace {

// Reads 16 bytes and zero-extends each to a 16-bit lane.
inline __m256i Load16(const uint8_t* p) {
    return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// packus(even, odd) leaves even 0-7, odd 0-7 in the low lane and even 8-15, odd 8-15 in the high
// lane; one in-lane shuffle interleaves them into 32 output samples in order.
inline void StoreInterleaved(uint8_t* dst, __m256i even, __m256i odd) {
    const __m256i order = _mm256_setr_epi8(0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15, 0, 8, 1, 9,
                                           2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15);
    // packus never saturates here: the largest even or odd result is 255.
    const __m256i packed = _mm256_shuffle_epi8(_mm256_packus_epi16(even, odd), order);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), packed);
}

}  // namespace

// Sixteen source samples per step; the rest go the SSE2 way.
void UpsampleH2V1Avx2(const uint8_t* src, int32_t width, uint8_t* dst) {
    const __m256i one = _mm256_set1_epi16(1);
    const __m256i two = _mm256_set1_epi16(2);
    int32_t i = 0;
    for (; i + 16 <= width; i += 16) {
        // These loads reach src[i - 1] and src[i + 16], which is src[width] on the last full step;
        // the caller's edge samples cover both.
        const __m256i left = Load16(src + i - 1);
        const __m256i centre = Load16(src + i);
        const __m256i right = Load16(src + i + 1);
        // The largest triple is 765, and adding a neighbour and rounding stays well inside 16
        // bits.
        const __m256i triple = _mm256_add_epi16(_mm256_add_epi16(centre, centre), centre);
        const __m256i even = _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(triple, left), one), 2);
        const __m256i odd = _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(triple, right), two), 2);
        StoreInterleaved(dst + 2 * i, even, odd);
    }
    if (i < width) {
        // The SSE2 variant reads src[i - 1] through the offset pointer, so it still uses the real
        // neighbour to the left.
        UpsampleH2V1Sse2(src + i, width - i, dst + 2 * i);
    }
}

void UpsampleH2V2Avx2(const uint8_t* nearer, const uint8_t* farther, int32_t width, uint8_t* dst) {
    const __m256i eight = _mm256_set1_epi16(8);
    const __m256i seven = _mm256_set1_epi16(7);
    int32_t i = 0;
    for (; i + 16 <= width; i += 16) {
        __m256i sums[3];
        // sums[0], sums[1] and sums[2] hold the column sums c[i - 1], c[i] and c[i + 1] for 16
        // columns.
        for (int32_t k = 0; k < 3; ++k) {
            const __m256i n = Load16(nearer + i + k - 1);
            const __m256i f = Load16(farther + i + k - 1);
            sums[k] = _mm256_add_epi16(_mm256_add_epi16(_mm256_add_epi16(n, n), n), f);
        }
        // The largest total is 3 * 1020 + 1020 + 8 = 4088, so the logical shift by 4 is exact in
        // 16 bits.
        const __m256i triple = _mm256_add_epi16(_mm256_add_epi16(sums[1], sums[1]), sums[1]);
        const __m256i even = _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(triple, sums[0]), eight), 4);
        const __m256i odd = _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(triple, sums[2]), seven), 4);
        StoreInterleaved(dst + 2 * i, even, odd);
    }
    if (i < width) {
        // The tail of 1 to 15 columns starts at i, so its left neighbour is the real column i - 1.
        UpsampleH2V2Sse2(nearer + i, farther + i, width - i, dst + 2 * i);
    }
}

}  // namespace image::variants
