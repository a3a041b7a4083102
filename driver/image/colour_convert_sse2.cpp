// SSE2 variant of the YUY2 conversion, bit-exact with the generic code. The arithmetic is the one
// explained in colour_convert_avx2.cpp (halved luma weight, 16384 offset, saturating adds, signed
// pack and top-bit flip); without byte shuffles and pmaddubsw the chroma is spread with 16-bit
// shuffles and the green term is built from two multiplies, whose 16-bit wrap-around cancels out.
#include <emmintrin.h>

#include "driver/image/colour_convert.h"

namespace image::detail {
namespace {

struct Channels {
    __m128i b, g, r;  // the clamped values minus 128, shifted into the low byte, as signed 16 bits
};

// Eight pixels (four groups).
inline Channels ConvertEight(__m128i groups) {
    const __m128i y = _mm_and_si128(groups, _mm_set1_epi16(0x00FF));
    const __m128i yb = _mm_add_epi16(_mm_mullo_epi16(y, _mm_set1_epi16(149)), _mm_set1_epi16(-18550));
    const __m128i uv = _mm_srli_epi16(groups, 8);
    const __m128i u =
        _mm_shufflehi_epi16(_mm_shufflelo_epi16(uv, _MM_SHUFFLE(2, 2, 0, 0)), _MM_SHUFFLE(2, 2, 0, 0));
    const __m128i v =
        _mm_shufflehi_epi16(_mm_shufflelo_epi16(uv, _MM_SHUFFLE(3, 3, 1, 1)), _MM_SHUFFLE(3, 3, 1, 1));

    const __m128i bHalf = _mm_add_epi16(_mm_mullo_epi16(u, _mm_set1_epi16(129)), _mm_set1_epi16(-16589));
    const __m128i gTerm = _mm_add_epi16(
        _mm_add_epi16(_mm_mullo_epi16(u, _mm_set1_epi16(-50)), _mm_mullo_epi16(v, _mm_set1_epi16(-104))),
        _mm_set1_epi16(19558));
    const __m128i rTerm =
        _mm_add_epi16(_mm_mulhi_epu16(_mm_slli_epi16(v, 8), _mm_set1_epi16(static_cast<short>(52352))),
                      _mm_set1_epi16(-26330));

    return {_mm_srai_epi16(_mm_adds_epi16(_mm_adds_epi16(yb, bHalf), bHalf), 7),
            _mm_srai_epi16(_mm_adds_epi16(yb, gTerm), 7), _mm_srai_epi16(_mm_adds_epi16(yb, rTerm), 7)};
}

// Sixteen pixels' channel values as bytes.
inline __m128i PackChannel(__m128i lo, __m128i hi) {
    return _mm_xor_si128(_mm_packs_epi16(lo, hi), _mm_set1_epi8(static_cast<char>(0x80)));
}

// Writes four B, G, R, x dwords as 12 bytes with two 8-byte stores; the second one writes two bytes
// past the 12, which the caller leaves room for.
inline void StoreFourPixels(uint8_t* out, __m128i bgrx) {
    constexpr int kByte3 = static_cast<int>(0xFF000000u);
    const __m128i first = _mm_and_si128(bgrx, _mm_set_epi32(0, 0x00FFFFFF, 0, 0x00FFFFFF));
    const __m128i second =
        _mm_and_si128(_mm_srli_epi64(bgrx, 8), _mm_set_epi32(0x0000FFFF, kByte3, 0x0000FFFF, kByte3));
    const __m128i six = _mm_or_si128(first, second);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), six);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 6), _mm_unpackhi_epi64(six, six));
}

}  // namespace

void Yuy2ToBgrSse2(const uint8_t* src, uint8_t* dst, size_t pixels) {
    size_t i = 0;
    // Sixteen pixels a step while at least two pixels follow, which covers the last store's overhang.
    for (; i + 18 <= pixels; i += 16, src += 32, dst += 48) {
        const Channels lo = ConvertEight(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src)));
        const Channels hi = ConvertEight(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16)));
        const __m128i b = PackChannel(lo.b, hi.b);
        const __m128i g = PackChannel(lo.g, hi.g);
        const __m128i r = PackChannel(lo.r, hi.r);
        const __m128i bgLo = _mm_unpacklo_epi8(b, g);
        const __m128i bgHi = _mm_unpackhi_epi8(b, g);
        const __m128i rrLo = _mm_unpacklo_epi8(r, r);
        const __m128i rrHi = _mm_unpackhi_epi8(r, r);
        StoreFourPixels(dst, _mm_unpacklo_epi16(bgLo, rrLo));
        StoreFourPixels(dst + 12, _mm_unpackhi_epi16(bgLo, rrLo));
        StoreFourPixels(dst + 24, _mm_unpacklo_epi16(bgHi, rrHi));
        StoreFourPixels(dst + 36, _mm_unpackhi_epi16(bgHi, rrHi));
    }
    Yuy2ToBgrGeneric(src, dst, pixels - i);
}

}  // namespace image::detail
