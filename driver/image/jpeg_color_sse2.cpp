/*
 * SSE2 decoder row kernels widen YCbCr rows to 16-bit lanes, convert them eight pixels at a time
 * with split fixed-point constants, saturate to bytes and write 3-byte B, G, R pixels. Plain
 * three-plane rows are interleaved through the same 48-byte store. Both kernels take 16 pixels per
 * step and pass the last 0 to 15 to the generic row functions.
 */
#include <emmintrin.h>

#include "driver/image/jpeg_dec_variants.h"

namespace image::variants {
namespace {

// (k x + 32768) >> 16 for 16-bit x and k, exactly: the high half of the product plus the carry that
// the rounding term makes out of the low half.
inline __m128i RoundedHigh(__m128i x, __m128i k) {
    return _mm_add_epi16(_mm_mulhi_epi16(x, k), _mm_srli_epi16(_mm_mullo_epi16(x, k), 15));
}

// Eight pixels in 16-bit lanes. The constants above 32767 are split: 91881 = 65536 + 26345,
// 116130 = 131072 - 14942 and -46802 = -65536 + 18734, the multiples of 65536 leaving the shift exact.
inline void ConvertEight(__m128i y, __m128i cb, __m128i cr, __m128i* b, __m128i* g, __m128i* r) {
    const __m128i bias = _mm_set1_epi16(128);
    cb = _mm_sub_epi16(cb, bias);
    cr = _mm_sub_epi16(cr, bias);
    *r = _mm_add_epi16(y, _mm_add_epi16(cr, RoundedHigh(cr, _mm_set1_epi16(26345))));
    *b = _mm_add_epi16(y, _mm_add_epi16(_mm_add_epi16(cb, cb), RoundedHigh(cb, _mm_set1_epi16(-14942))));
    const __m128i k =
        _mm_set1_epi32(static_cast<int32_t>((18734u << 16) | (static_cast<uint32_t>(-22554) & 0xFFFF)));
    const __m128i half = _mm_set1_epi32(32768);
    // The madd pairs Cb with -22554 and Cr with 18734 in each 32-bit lane, with Cb in the low half
    // because unpacklo puts cb first. Subtracting cr afterwards supplies the -65536 part of
    // -46802.
    const __m128i lo = _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(cb, cr), k), half), 16);
    const __m128i hi = _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(cb, cr), k), half), 16);
    *g = _mm_add_epi16(y, _mm_sub_epi16(_mm_packs_epi32(lo, hi), cr));
}

// Four BGRX pixels to 12 bytes at the bottom of the register.
inline __m128i Squeeze(__m128i px) {
    const __m128i mask = _mm_set1_epi64x(0xFFFFFF);
    // Each 64-bit half holds two pixels as B, G, R, 0: the low pixel keeps bytes 0-2 and the high
    // pixel's three bytes move to bytes 3-5, six bytes per half.
    const __m128i pairs = _mm_or_si128(_mm_and_si128(px, mask), _mm_slli_epi64(_mm_srli_epi64(px, 32), 24));
    // The upper six bytes move to bytes 6-11 and bytes 12-15 stay zero; Store48's ORs depend on
    // that zero tail.
    return _mm_or_si128(_mm_move_epi64(pairs), _mm_slli_si128(_mm_srli_si128(pairs, 8), 6));
}

// Sixteen pixels from three byte planes to 48 bytes.
inline void Store48(uint8_t* out, __m128i p0, __m128i p1, __m128i p2) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i lo01 = _mm_unpacklo_epi8(p0, p1);
    const __m128i hi01 = _mm_unpackhi_epi8(p0, p1);
    // Unpacking plane 2 with zero gives each pixel the B, G, R, 0 layout that Squeeze needs.
    const __m128i lo2 = _mm_unpacklo_epi8(p2, zero);
    const __m128i hi2 = _mm_unpackhi_epi8(p2, zero);
    const __m128i c0 = Squeeze(_mm_unpacklo_epi16(lo01, lo2));
    const __m128i c1 = Squeeze(_mm_unpackhi_epi16(lo01, lo2));
    const __m128i c2 = Squeeze(_mm_unpacklo_epi16(hi01, hi2));
    const __m128i c3 = Squeeze(_mm_unpackhi_epi16(hi01, hi2));
    __m128i* dst = reinterpret_cast<__m128i*>(out);
    // c0 to c3 hold 12 bytes each, laid end to end. Block 0 is c0 plus the first 4 bytes of c1,
    // block 1 is the other 8 bytes of c1 plus 8 bytes of c2, and block 2 is the last 4 bytes of c2
    // plus all of c3.
    _mm_storeu_si128(dst, _mm_or_si128(c0, _mm_slli_si128(c1, 12)));
    _mm_storeu_si128(dst + 1, _mm_or_si128(_mm_srli_si128(c1, 4), _mm_slli_si128(c2, 8)));
    _mm_storeu_si128(dst + 2, _mm_or_si128(_mm_srli_si128(c2, 8), _mm_slli_si128(c3, 4)));
}

inline __m128i Load16(const uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

}  // namespace

void YCbCrRowSse2(const uint8_t* y, const uint8_t* cb, const uint8_t* cr, int32_t width, uint8_t* bgr) {
    const __m128i zero = _mm_setzero_si128();
    int32_t i = 0;
    for (; i + 16 <= width; i += 16) {
        const __m128i y8 = Load16(y + i);
        const __m128i cb8 = Load16(cb + i);
        const __m128i cr8 = Load16(cr + i);
        __m128i b[2], g[2], r[2];
        ConvertEight(_mm_unpacklo_epi8(y8, zero), _mm_unpacklo_epi8(cb8, zero), _mm_unpacklo_epi8(cr8, zero),
                     &b[0], &g[0], &r[0]);
        ConvertEight(_mm_unpackhi_epi8(y8, zero), _mm_unpackhi_epi8(cb8, zero), _mm_unpackhi_epi8(cr8, zero),
                     &b[1], &g[1], &r[1]);
        Store48(bgr + 3 * i, _mm_packus_epi16(b[0], b[1]), _mm_packus_epi16(g[0], g[1]),
                _mm_packus_epi16(r[0], r[1]));
    }
    YCbCrRowGeneric(y + i, cb + i, cr + i, width - i, bgr + 3 * i);
}

void InterleaveRowSse2(const uint8_t* p0, const uint8_t* p1, const uint8_t* p2, int32_t width, uint8_t* out) {
    int32_t i = 0;
    for (; i + 16 <= width; i += 16) {
        Store48(out + 3 * i, Load16(p0 + i), Load16(p1 + i), Load16(p2 + i));
    }
    InterleaveRowGeneric(p0 + i, p1 + i, p2 + i, width - i, out + 3 * i);
}

}  // namespace image::variants
