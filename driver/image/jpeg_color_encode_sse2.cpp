/*
 * SSE2 BGR to YCbCr kernels take 16 pixels (48 bytes) per step. The bytes are regrouped so that
 * each pixel sits in its own 32-bit lane, converted with pairwise 16-bit multiply-adds, and
 * narrowed to bytes for the Y, Cb and Cr planes. The 4:2:2 kernel also averages neighbouring
 * chroma samples before narrowing. Leftover pixels or pairs go to the scalar functions.
 */
#include <emmintrin.h>

#include "driver/image/jpeg_enc_kernels.h"

namespace image::enc {
namespace {

struct Ycc4 {
    __m128i y, cb, cr;  // 32-bit lanes, one pixel each
};

// Four pixels whose bytes start at `offset` in `v`, each moved into its own 32-bit lane.
template <int offset>
inline __m128i GatherPixels(__m128i v) {
    const __m128i p0 = _mm_srli_si128(v, offset);
    const __m128i p1 = _mm_srli_si128(v, offset + 3);
    const __m128i p2 = _mm_srli_si128(v, offset + 6);
    const __m128i p3 = _mm_srli_si128(v, offset + 9);
    // Each lane holds B, G, R and then the next pixel's first byte, or zero for the last pixel;
    // Convert4 masks that fourth byte away.
    return _mm_unpacklo_epi64(_mm_unpacklo_epi32(p0, p1), _mm_unpacklo_epi32(p2, p3));
}

inline __m128i Pair(int32_t lo, int32_t hi) {
    return _mm_set1_epi32(static_cast<int32_t>((static_cast<uint32_t>(hi) << 16) | (lo & 0xFFFF)));
}

inline Ycc4 Convert4(__m128i pixels) {
    const __m128i br = _mm_and_si128(pixels, _mm_set1_epi32(0x00FF00FF));  // B | R << 16
    const __m128i g = _mm_and_si128(_mm_srli_epi32(pixels, 8), _mm_set1_epi32(0xFF));
    const __m128i b = _mm_and_si128(br, _mm_set1_epi32(0xFFFF));
    const __m128i r = _mm_srli_epi32(br, 16);
    Ycc4 out;
    // A coefficient too large for 16 signed bits is lowered by 65536 and the channel is added back
    // after the shift. This is exact because 65536 * G is a multiple of 65536: (sum + 65536 G +
    // round) >> 16 equals ((sum + round) >> 16) + G.
    __m128i sum = _mm_add_epi32(_mm_madd_epi16(br, Pair(kYB, kYR)), _mm_madd_epi16(g, Pair(kYG - 65536, 0)));
    out.y = _mm_add_epi32(_mm_srai_epi32(_mm_add_epi32(sum, _mm_set1_epi32(32768)), 16), g);
    sum = _mm_add_epi32(_mm_madd_epi16(br, Pair(kCbB - 65536, kCbR)), _mm_madd_epi16(g, Pair(kCbG, 0)));
    out.cb = _mm_add_epi32(_mm_srai_epi32(_mm_add_epi32(sum, _mm_set1_epi32(kChromaBias)), 16), b);
    sum = _mm_add_epi32(_mm_madd_epi16(br, Pair(kCrB, kCrR - 65536)), _mm_madd_epi16(g, Pair(kCrG, 0)));
    out.cr = _mm_add_epi32(_mm_srai_epi32(_mm_add_epi32(sum, _mm_set1_epi32(kChromaBias)), 16), r);
    return out;
}

// Converts 16 pixels (48 bytes) without reading past them.
inline void Convert16(const uint8_t* bgr, Ycc4 (&out)[4]) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bgr));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bgr + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bgr + 32));
    // Pixels 0-3 start at byte 0 of a; 4-7 at byte 12 of a (continuing into b); 8-11 at byte 8 of b;
    // 12-15 at byte 4 of c.
    const __m128i ab = _mm_or_si128(_mm_srli_si128(a, 12), _mm_slli_si128(b, 4));
    // ab holds bytes 12-27 (pixels 4-7) and bc holds bytes 24-39 (pixels 8-11); together with a
    // and c, the three loads cover exactly the 48 bytes.
    const __m128i bc = _mm_or_si128(_mm_srli_si128(b, 8), _mm_slli_si128(c, 8));
    out[0] = Convert4(GatherPixels<0>(a));
    out[1] = Convert4(GatherPixels<0>(ab));
    out[2] = Convert4(GatherPixels<0>(bc));
    out[3] = Convert4(GatherPixels<4>(c));
}

inline __m128i Pack16(__m128i l0, __m128i l1, __m128i l2, __m128i l3) {
    // packs_epi32 keeps the 32-bit results in order as 16-bit values, and packus then saturates
    // them to 0..255, giving 16 bytes in pixel order.
    return _mm_packus_epi16(_mm_packs_epi32(l0, l1), _mm_packs_epi32(l2, l3));
}

// Averages neighbouring pairs of eight 16-bit samples with the alternating 0, 1 bias.
inline __m128i HalvePairs(__m128i samples16) {
    const __m128i sums = _mm_madd_epi16(samples16, _mm_set1_epi16(1));
    // set_epi32 lists lanes high first, so pairs 0 and 2 get bias 0 and pairs 1 and 3 get bias 1,
    // the same parity as the scalar i & 1.
    return _mm_srli_epi32(_mm_add_epi32(sums, _mm_set_epi32(1, 0, 1, 0)), 1);
}

}  // namespace

void BgrToYCbCrSse2(const uint8_t* bgr, int32_t pixels, uint8_t* y, uint8_t* cb, uint8_t* cr) {
    int32_t i = 0;
    for (; i + 16 <= pixels; i += 16) {
        Ycc4 v[4];
        Convert16(bgr + 3 * i, v);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(y + i), Pack16(v[0].y, v[1].y, v[2].y, v[3].y));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(cb + i), Pack16(v[0].cb, v[1].cb, v[2].cb, v[3].cb));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(cr + i), Pack16(v[0].cr, v[1].cr, v[2].cr, v[3].cr));
    }
    if (i < pixels) {
        BgrToYCbCrGeneric(bgr + 3 * i, pixels - i, y + i, cb + i, cr + i);
    }
}

void BgrToYCbCr422Sse2(const uint8_t* bgr, int32_t pairs, uint8_t* y, uint8_t* cb, uint8_t* cr) {
    int32_t i = 0;
    for (; i + 8 <= pairs; i += 8) {
        Ycc4 v[4];
        Convert16(bgr + 6 * i, v);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(y + 2 * i), Pack16(v[0].y, v[1].y, v[2].y, v[3].y));
        const __m128i cbLo = HalvePairs(_mm_packs_epi32(v[0].cb, v[1].cb));
        const __m128i cbHi = HalvePairs(_mm_packs_epi32(v[2].cb, v[3].cb));
        const __m128i crLo = HalvePairs(_mm_packs_epi32(v[0].cr, v[1].cr));
        const __m128i crHi = HalvePairs(_mm_packs_epi32(v[2].cr, v[3].cr));
        // Bytes 0-7 are Cb for pairs 0-7 and bytes 8-15 are Cr; cbHi starts at pair 4, which is
        // even, so its bias pattern still lines up.
        const __m128i both = Pack16(cbLo, cbHi, crLo, crHi);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(cb + i), both);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(cr + i), _mm_srli_si128(both, 8));
    }
    if (i < pairs) {
        // i is a multiple of 8 here, so the scalar loop, whose index restarts at 0, keeps the same
        // alternating bias parity.
        BgrToYCbCr422Generic(bgr + 6 * i, pairs - i, y + 2 * i, cb + i, cr + i);
    }
}

}  // namespace image::enc
