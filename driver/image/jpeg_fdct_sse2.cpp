#include <emmintrin.h>

#include "driver/image/jpeg_enc_kernels.h"

namespace image::enc {
namespace {

inline __m128i Pair(int32_t lo, int32_t hi) {
    return _mm_set1_epi32(static_cast<int32_t>((static_cast<uint32_t>(hi) << 16) | (lo & 0xFFFF)));
}

template <int shift>
inline __m128i Descale(__m128i lo, __m128i hi) {
    const __m128i round = _mm_set1_epi32(1 << (shift - 1));
    lo = _mm_srai_epi32(_mm_add_epi32(lo, round), shift);
    hi = _mm_srai_epi32(_mm_add_epi32(hi, round), shift);
    return _mm_packs_epi32(lo, hi);
}

// a * ca + b * cb for 8 lanes, descaled.
template <int shift>
inline __m128i Rotate(__m128i a, __m128i b, int32_t ca, int32_t cb) {
    const __m128i k = Pair(ca, cb);
    return Descale<shift>(_mm_madd_epi16(_mm_unpacklo_epi16(a, b), k),
                          _mm_madd_epi16(_mm_unpackhi_epi16(a, b), k));
}

struct Interleaved {
    __m128i lo, hi;
};

inline Interleaved Interleave(__m128i a, __m128i b) {
    return {_mm_unpacklo_epi16(a, b), _mm_unpackhi_epi16(a, b)};
}

// d01 * (c0, c1) + d23 * (c2, c3) for 8 lanes, descaled.
template <int shift>
inline __m128i Odd(const Interleaved& d01, const Interleaved& d23, int32_t c0, int32_t c1, int32_t c2,
                   int32_t c3) {
    const __m128i k01 = Pair(c0, c1), k23 = Pair(c2, c3);
    const __m128i lo = _mm_add_epi32(_mm_madd_epi16(d01.lo, k01), _mm_madd_epi16(d23.lo, k23));
    const __m128i hi = _mm_add_epi32(_mm_madd_epi16(d01.hi, k01), _mm_madd_epi16(d23.hi, k23));
    return Descale<shift>(lo, hi);
}

// One 8-point pass down the columns of r[0..7]. With `pairwiseEven` the even outputs come from the
// sums s0..s3 in four-term products instead of from their second butterfly, which could overflow.
template <int shift, bool pairwiseEven>
inline void Pass(__m128i (&r)[8]) {
    const __m128i s0 = _mm_add_epi16(r[0], r[7]), d0 = _mm_sub_epi16(r[0], r[7]);
    const __m128i s1 = _mm_add_epi16(r[1], r[6]), d1 = _mm_sub_epi16(r[1], r[6]);
    const __m128i s2 = _mm_add_epi16(r[2], r[5]), d2 = _mm_sub_epi16(r[2], r[5]);
    const __m128i s3 = _mm_add_epi16(r[3], r[4]), d3 = _mm_sub_epi16(r[3], r[4]);
    if constexpr (pairwiseEven) {
        const Interleaved s01 = Interleave(s0, s1), s23 = Interleave(s2, s3);
        r[0] = Odd<shift>(s01, s23, kDctK, kDctK, kDctK, kDctK);
        r[4] = Odd<shift>(s01, s23, kDctK, -kDctK, -kDctK, kDctK);
        r[2] = Odd<shift>(s01, s23, kDctA, kDctB, -kDctB, -kDctA);
        r[6] = Odd<shift>(s01, s23, kDctB, -kDctA, kDctA, -kDctB);
    } else {
        const __m128i e0 = _mm_add_epi16(s0, s3), e1 = _mm_add_epi16(s1, s2);
        const __m128i e2 = _mm_sub_epi16(s0, s3), e3 = _mm_sub_epi16(s1, s2);
        r[0] = Rotate<shift>(e0, e1, kDctK, kDctK);
        r[4] = Rotate<shift>(e0, e1, kDctK, -kDctK);
        r[2] = Rotate<shift>(e2, e3, kDctA, kDctB);
        r[6] = Rotate<shift>(e2, e3, kDctB, -kDctA);
    }
    const Interleaved d01 = Interleave(d0, d1), d23 = Interleave(d2, d3);
    r[1] = Odd<shift>(d01, d23, kDctC1, kDctC3, kDctC5, kDctC7);
    r[3] = Odd<shift>(d01, d23, kDctC3, -kDctC7, -kDctC1, -kDctC5);
    r[5] = Odd<shift>(d01, d23, kDctC5, -kDctC1, kDctC7, kDctC3);
    r[7] = Odd<shift>(d01, d23, kDctC7, -kDctC5, kDctC3, -kDctC1);
}

inline void Transpose(__m128i (&r)[8]) {
    const __m128i t0 = _mm_unpacklo_epi16(r[0], r[1]), t1 = _mm_unpackhi_epi16(r[0], r[1]);
    const __m128i t2 = _mm_unpacklo_epi16(r[2], r[3]), t3 = _mm_unpackhi_epi16(r[2], r[3]);
    const __m128i t4 = _mm_unpacklo_epi16(r[4], r[5]), t5 = _mm_unpackhi_epi16(r[4], r[5]);
    const __m128i t6 = _mm_unpacklo_epi16(r[6], r[7]), t7 = _mm_unpackhi_epi16(r[6], r[7]);
    const __m128i u0 = _mm_unpacklo_epi32(t0, t2), u1 = _mm_unpackhi_epi32(t0, t2);
    const __m128i u2 = _mm_unpacklo_epi32(t1, t3), u3 = _mm_unpackhi_epi32(t1, t3);
    const __m128i u4 = _mm_unpacklo_epi32(t4, t6), u5 = _mm_unpackhi_epi32(t4, t6);
    const __m128i u6 = _mm_unpacklo_epi32(t5, t7), u7 = _mm_unpackhi_epi32(t5, t7);
    r[0] = _mm_unpacklo_epi64(u0, u4);
    r[1] = _mm_unpackhi_epi64(u0, u4);
    r[2] = _mm_unpacklo_epi64(u1, u5);
    r[3] = _mm_unpackhi_epi64(u1, u5);
    r[4] = _mm_unpacklo_epi64(u2, u6);
    r[5] = _mm_unpackhi_epi64(u2, u6);
    r[6] = _mm_unpacklo_epi64(u3, u7);
    r[7] = _mm_unpackhi_epi64(u3, u7);
}

// Divides by the quantiser step through its reciprocal: magnitude * reciprocal as a 32-bit product,
// rounded and shifted, the sign put back afterwards.
inline __m128i Quantise(__m128i x, __m128i reciprocal) {
    const __m128i sign = _mm_srai_epi16(x, 15);
    const __m128i magnitude = _mm_sub_epi16(_mm_xor_si128(x, sign), sign);
    const __m128i lo16 = _mm_mullo_epi16(magnitude, reciprocal);
    const __m128i hi16 = _mm_mulhi_epu16(magnitude, reciprocal);
    const __m128i round = _mm_set1_epi32(1 << (kQuantShift - 1));
    const __m128i lo = _mm_srli_epi32(_mm_add_epi32(_mm_unpacklo_epi16(lo16, hi16), round), kQuantShift);
    const __m128i hi = _mm_srli_epi32(_mm_add_epi32(_mm_unpackhi_epi16(lo16, hi16), round), kQuantShift);
    const __m128i q = _mm_packs_epi32(lo, hi);
    return _mm_sub_epi16(_mm_xor_si128(q, sign), sign);
}

}  // namespace

void FdctQuantSse2(const uint8_t* samples, int32_t stride, const QuantFwdTable* table, int16_t* out) {
    __m128i r[8];
    const __m128i zero = _mm_setzero_si128(), level = _mm_set1_epi16(128);
    for (int y = 0; y < 8; ++y) {
        const __m128i bytes =
            _mm_loadl_epi64(reinterpret_cast<const __m128i*>(samples + static_cast<int64_t>(y) * stride));
        r[y] = _mm_sub_epi16(_mm_unpacklo_epi8(bytes, zero), level);
    }
    Pass<kDctPass1Shift, false>(r);
    Transpose(r);
    Pass<kDctPass2Shift, true>(r);
    Transpose(r);
    for (int v = 0; v < 8; ++v) {
        const __m128i reciprocal =
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(table->reciprocal + 8 * v));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8 * v), Quantise(r[v], reciprocal));
    }
}

}  // namespace image::enc
