#include <immintrin.h>

#include "driver/image/jpeg_enc_kernels.h"
#include "driver/image/jpeg_fdct_sse2_impl.h"
#include "driver/image/simd_lanes_avx2.h"

// Two blocks at once: each 256-bit row holds a row of block A in its low half and the same row of
// block B in its high half; every step of the kernel works within the halves.
namespace image::enc {

void FdctQuantPairAvx2(const uint8_t* a, const uint8_t* b, int32_t stride, const QuantFwdTable* table,
                       int16_t* outA, int16_t* outB) {
    using Kernel = FdctKernel<simd::Lanes256>;
    __m256i r[8];
    const __m256i level = _mm256_set1_epi16(128);
    for (int y = 0; y < 8; ++y) {
        const int64_t at = static_cast<int64_t>(y) * stride;
        const __m128i rowA = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(a + at));
        const __m128i rowB = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + at));
        r[y] = _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_unpacklo_epi64(rowA, rowB)), level);
    }
    Kernel::Transform(r);
    for (int v = 0; v < 8; ++v) {
        const __m256i reciprocal = _mm256_broadcastsi128_si256(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(table->reciprocal + 8 * v)));
        const __m256i q = Kernel::Quantise(r[v], reciprocal);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(outA + 8 * v), _mm256_castsi256_si128(q));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(outB + 8 * v), _mm256_extracti128_si256(q, 1));
    }
}

}  // namespace image::enc
