#include <immintrin.h>

#include "driver/image/jpeg_enc_kernels.h"
#include "driver/image/jpeg_fdct_sse2_impl.h"

// Two blocks at once: each 256-bit row holds a row of block A in its low half and the same row of
// block B in its high half; every step of the kernel works within the halves.
namespace image::enc {
namespace {

struct FdctLanes256 {
    using V = __m256i;
    static V Set32(int32_t v) { return _mm256_set1_epi32(v); }
    static V UnpackLo16(V a, V b) { return _mm256_unpacklo_epi16(a, b); }
    static V UnpackHi16(V a, V b) { return _mm256_unpackhi_epi16(a, b); }
    static V UnpackLo32(V a, V b) { return _mm256_unpacklo_epi32(a, b); }
    static V UnpackHi32(V a, V b) { return _mm256_unpackhi_epi32(a, b); }
    static V UnpackLo64(V a, V b) { return _mm256_unpacklo_epi64(a, b); }
    static V UnpackHi64(V a, V b) { return _mm256_unpackhi_epi64(a, b); }
    static V Madd(V a, V b) { return _mm256_madd_epi16(a, b); }
    static V Add32(V a, V b) { return _mm256_add_epi32(a, b); }
    static V Add16(V a, V b) { return _mm256_add_epi16(a, b); }
    static V Sub16(V a, V b) { return _mm256_sub_epi16(a, b); }
    static V Xor(V a, V b) { return _mm256_xor_si256(a, b); }
    static V MulLo16(V a, V b) { return _mm256_mullo_epi16(a, b); }
    static V MulHiU16(V a, V b) { return _mm256_mulhi_epu16(a, b); }
    static V Pack32(V a, V b) { return _mm256_packs_epi32(a, b); }
    template <int kShift>
    static V Sra16(V a) {
        return _mm256_srai_epi16(a, kShift);
    }
    template <int kShift>
    static V Sra32(V a) {
        return _mm256_srai_epi32(a, kShift);
    }
    template <int kShift>
    static V Srl32(V a) {
        return _mm256_srli_epi32(a, kShift);
    }
};

}  // namespace

void FdctQuantPairAvx2(const uint8_t* a, const uint8_t* b, int32_t stride, const QuantFwdTable* table,
                       int16_t* outA, int16_t* outB) {
    using Kernel = FdctKernel<FdctLanes256>;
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
