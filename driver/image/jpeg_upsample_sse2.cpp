/*
 * Doubles the width of a row of 8-bit samples with SSE2. Each output is a 3:1 blend of a source
 * sample and its left or right neighbour. H2V2 first blends a nearer row and a farther row 3:1
 * vertically, then does the same horizontal blend. Whole blocks of eight samples go through
 * vectors, and any tail goes to the generic functions.
 */
#include <emmintrin.h>

#include "driver/image/jpeg_dec_variants.h"

namespace image::variants {
namespace {

inline __m128i Load8(const uint8_t* p) {
    // Widens eight bytes into eight 16-bit lanes so that the weighted sums below cannot wrap.
    return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128());
}

}  // namespace

// Eight source samples per step; the rest, and rows shorter than one step, go the generic way.
void UpsampleH2V1Sse2(const uint8_t* src, int32_t width, uint8_t* dst) {
    const __m128i one = _mm_set1_epi16(1);
    const __m128i two = _mm_set1_epi16(2);
    int32_t i = 0;
    for (; i + 8 <= width; i += 8) {
        const __m128i left = Load8(src + i - 1);
        const __m128i centre = Load8(src + i);
        const __m128i right = Load8(src + i + 1);
        const __m128i triple = _mm_add_epi16(_mm_add_epi16(centre, centre), centre);
        // Even output is (3*c + left + 1) >> 2 and odd output is (3*c + right + 2) >> 2; with left
        // 10, centre 20 and right 40 these give 71 >> 2 = 17 and 102 >> 2 = 25.
        const __m128i even = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(triple, left), one), 2);
        const __m128i odd = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(triple, right), two), 2);
        // packus puts the eight even results in the low half and the eight odd ones in the high
        // half; interleaving the two halves gives e0 o0 e1 o1 and so on, for outputs 2i to 2i+15.
        const __m128i packed = _mm_packus_epi16(even, odd);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 2 * i),
                         _mm_unpacklo_epi8(packed, _mm_srli_si128(packed, 8)));
    }
    if (i < width) {
        UpsampleH2V1Generic(src + i, width - i, dst + 2 * i);
    }
}

void UpsampleH2V2Sse2(const uint8_t* nearer, const uint8_t* farther, int32_t width, uint8_t* dst) {
    const __m128i eight = _mm_set1_epi16(8);
    const __m128i seven = _mm_set1_epi16(7);
    int32_t i = 0;
    for (; i + 8 <= width; i += 8) {
        __m128i sums[3];
        for (int32_t k = 0; k < 3; ++k) {
            const __m128i n = Load8(nearer + i + k - 1);
            const __m128i f = Load8(farther + i + k - 1);
            // Column sum 3*nearer + farther for columns i-1, i and i+1 of this block, at most
            // 4*255 = 1020.
            sums[k] = _mm_add_epi16(_mm_add_epi16(_mm_add_epi16(n, n), n), f);
        }
        const __m128i triple = _mm_add_epi16(_mm_add_epi16(sums[1], sums[1]), sums[1]);
        // A horizontal 3:1 blend of the column sums gives weights 9:3:3:1 over 16; all samples 100
        // give (1200 + 400 + 8) >> 4 = 100.
        const __m128i even = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(triple, sums[0]), eight), 4);
        const __m128i odd = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(triple, sums[2]), seven), 4);
        const __m128i packed = _mm_packus_epi16(even, odd);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 2 * i),
                         _mm_unpacklo_epi8(packed, _mm_srli_si128(packed, 8)));
    }
    if (i < width) {
        UpsampleH2V2Generic(nearer + i, farther + i, width - i, dst + 2 * i);
    }
}

}  // namespace image::variants
