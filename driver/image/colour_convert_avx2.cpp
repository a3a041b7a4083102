// AVX2 variant of the YUY2 conversion, sixteen pixels a step, bit-exact with the generic code.
//
// With C = Y - 16, each channel is clamp(floor((298 C + K) / 256)) for a chroma term K of its group.
// 298 C is even, so this equals floor((149 Y + k) / 128) with k = floor((K - 4768) / 2). Offsetting by
// 16384 puts the useful range 0 <= 149 Y + k < 32768 into signed 16 bits: saturating adds clamp
// whatever falls outside, an arithmetic shift by 7 and a signed saturating pack give the clamped
// value minus 128, and flipping the top bit restores it. Per channel, minus 16384:
//   B: 149 Y + 258 U - 51728              = yb + 2 h, h = 129 U - 16589 (two adds, see below)
//   G: 149 Y - 50 U - 104 V + 1008        = yb + (-50 D - 104 E - 154), one pmaddubsw
//   R: 149 Y + floor(409 V / 2) - 44880   = yb + floor(409 V / 2) - 26330, floor(409 V / 2) by pmulhuw
// with yb = 149 Y - 18550. B's chroma range is wider than 16 bits, so h is added twice; the first
// sum can only saturate when h has the sign that keeps the second one saturated.
#include <immintrin.h>

#include "driver/image/colour_convert.h"

namespace image::detail {
namespace {

constexpr char kZ = -128;  // a shuffle index with the top bit set writes a zero byte

struct Channels {
    __m256i b, g, r;  // the clamped values minus 128, shifted into the low byte, as signed 16 bits
};

// Sixteen pixels (eight groups, four per 128-bit lane).
inline Channels ConvertSixteen(__m256i groups) {
    const __m256i takeUv = _mm256_setr_epi8(1, 3, 1, 3, 5, 7, 5, 7, 9, 11, 9, 11, 13, 15, 13, 15,  //
                                            1, 3, 1, 3, 5, 7, 5, 7, 9, 11, 9, 11, 13, 15, 13, 15);
    const __m256i y = _mm256_and_si256(groups, _mm256_set1_epi16(0x00FF));
    const __m256i yb =
        _mm256_add_epi16(_mm256_mullo_epi16(y, _mm256_set1_epi16(149)), _mm256_set1_epi16(-18550));
    const __m256i uv = _mm256_shuffle_epi8(groups, takeUv);  // U | V << 8 in every pixel's lane

    // U ^ 0x7F read as a signed byte is -1 - D (and likewise for V), which lets the negative green
    // weights act as unsigned multipliers.
    const __m256i negUv = _mm256_xor_si256(uv, _mm256_set1_epi16(0x7F7F));
    const __m256i gTerm = _mm256_maddubs_epi16(_mm256_set1_epi16(104 << 8 | 50), negUv);
    const __m256i u = _mm256_and_si256(uv, _mm256_set1_epi16(0x00FF));
    const __m256i bHalf =
        _mm256_add_epi16(_mm256_mullo_epi16(u, _mm256_set1_epi16(129)), _mm256_set1_epi16(-16589));
    const __m256i v256 = _mm256_and_si256(uv, _mm256_set1_epi16(static_cast<short>(0xFF00)));
    const __m256i rTerm = _mm256_add_epi16(
        _mm256_mulhi_epu16(v256, _mm256_set1_epi16(static_cast<short>(52352))), _mm256_set1_epi16(-26330));

    return {_mm256_srai_epi16(_mm256_adds_epi16(_mm256_adds_epi16(yb, bHalf), bHalf), 7),
            _mm256_srai_epi16(_mm256_adds_epi16(yb, gTerm), 7),
            _mm256_srai_epi16(_mm256_adds_epi16(yb, rTerm), 7)};
}

}  // namespace

void Yuy2ToBgrAvx2(const uint8_t* src, uint8_t* dst, size_t pixels) {
    // Per lane, `bg` holds B0..B7 then G0..G7 and `rr` R0..R7 twice; the first 16 output bytes of the
    // lane's eight pixels come from the head masks, the last 8 from the tail masks.
    const __m256i headBg = _mm256_setr_epi8(0, 8, kZ, 1, 9, kZ, 2, 10, kZ, 3, 11, kZ, 4, 12, kZ, 5,  //
                                            0, 8, kZ, 1, 9, kZ, 2, 10, kZ, 3, 11, kZ, 4, 12, kZ, 5);
    const __m256i headR = _mm256_setr_epi8(kZ, kZ, 0, kZ, kZ, 1, kZ, kZ, 2, kZ, kZ, 3, kZ, kZ, 4, kZ,  //
                                           kZ, kZ, 0, kZ, kZ, 1, kZ, kZ, 2, kZ, kZ, 3, kZ, kZ, 4, kZ);
    const __m256i tailBg = _mm256_setr_epi8(13, kZ, 6, 14, kZ, 7, 15, kZ, kZ, kZ, kZ, kZ, kZ, kZ, kZ, kZ,  //
                                            13, kZ, 6, 14, kZ, 7, 15, kZ, kZ, kZ, kZ, kZ, kZ, kZ, kZ, kZ);
    const __m256i tailR = _mm256_setr_epi8(kZ, 5, kZ, kZ, 6, kZ, kZ, 7, kZ, kZ, kZ, kZ, kZ, kZ, kZ, kZ,  //
                                           kZ, 5, kZ, kZ, 6, kZ, kZ, 7, kZ, kZ, kZ, kZ, kZ, kZ, kZ, kZ);
    const __m256i topBit = _mm256_set1_epi8(kZ);
    size_t i = 0;
    // Each lane's tail is stored as 16 bytes of which 8 are valid, so at least four more pixels must
    // follow a step to absorb the last overhang.
    for (; i + 20 <= pixels; i += 16, src += 32, dst += 48) {
        const Channels c = ConvertSixteen(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src)));
        const __m256i bg = _mm256_xor_si256(_mm256_packs_epi16(c.b, c.g), topBit);
        const __m256i rr = _mm256_xor_si256(_mm256_packs_epi16(c.r, c.r), topBit);
        const __m256i head = _mm256_or_si256(_mm256_shuffle_epi8(bg, headBg), _mm256_shuffle_epi8(rr, headR));
        const __m256i tail = _mm256_or_si256(_mm256_shuffle_epi8(bg, tailBg), _mm256_shuffle_epi8(rr, tailR));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm256_castsi256_si128(head));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16), _mm256_castsi256_si128(tail));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 24), _mm256_extracti128_si256(head, 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 40), _mm256_extracti128_si256(tail, 1));
    }
    Yuy2ToBgrGeneric(src, dst, pixels - i);
}

}  // namespace image::detail
