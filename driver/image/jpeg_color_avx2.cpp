/*
 * Decoder row kernels for AVX2 take sixteen pixels per step and either convert them from Y, Cb, Cr
 * to B, G, R or interleave three plain planes. Each result is scattered into 48 bytes of 3-byte
 * pixels by byte shuffles built at compile time. Both row functions pass the last 0 to 15 pixels,
 * with pointers and width advanced past the processed part, to the generic row functions.
 */
#include <immintrin.h>

#include "driver/image/jpeg_dec_variants.h"

namespace image::variants {
namespace {

// Byte shuffles that spread one plane's 16 bytes over the three 16-byte blocks of 48 output bytes.
struct SpreadMasks {
    alignas(16) uint8_t mask[3][3][16];  // [plane][output block][byte]
};

constexpr SpreadMasks MakeSpreadMasks() {
    SpreadMasks m{};
    for (int plane = 0; plane < 3; ++plane) {
        for (int block = 0; block < 3; ++block) {
            for (int t = 0; t < 16; ++t) {
                const int j = 16 * block + t;
                // Output byte j of the 48 belongs to pixel j / 3 and plane j % 3; every other
                // plane gets 0x80, which the shuffle turns into zero. Example: block 1, byte 0 is
                // j = 16, so plane 1 supplies its byte 5.
                m.mask[plane][block][t] = static_cast<uint8_t>(j % 3 == plane ? j / 3 : 0x80);
            }
        }
    }
    return m;
}

constexpr SpreadMasks kSpread = MakeSpreadMasks();

inline __m128i Mask(int plane, int block) {
    // The aligned load relies on alignas(16): every mask row is 16 bytes, so each one starts on a
    // 16-byte boundary.
    return _mm_load_si128(reinterpret_cast<const __m128i*>(kSpread.mask[plane][block]));
}

inline void Store48(uint8_t* out, __m128i p0, __m128i p1, __m128i p2) {
    __m128i* dst = reinterpret_cast<__m128i*>(out);
    for (int block = 0; block < 3; ++block) {
        // Each output block is the OR of three shuffles, because the positions one plane zeroes
        // are exactly where the other two place their bytes.
        const __m128i v = _mm_or_si128(
            _mm_or_si128(_mm_shuffle_epi8(p0, Mask(0, block)), _mm_shuffle_epi8(p1, Mask(1, block))),
            _mm_shuffle_epi8(p2, Mask(2, block)));
        _mm_storeu_si128(dst + block, v);
    }
}

inline __m256i RoundedHigh(__m256i x, __m256i k) {
    // The logical shift of the low product by 15 is the carry that adding 32768 to the low half
    // would make, giving (k x + 32768) >> 16 exactly.
    return _mm256_add_epi16(_mm256_mulhi_epi16(x, k), _mm256_srli_epi16(_mm256_mullo_epi16(x, k), 15));
}

// 16 lanes of 16-bit values, saturated to bytes, back in order in one 16-byte register.
inline __m128i PackBytes(__m256i v) {
    const __m256i packed = _mm256_packus_epi16(v, v);
    // packus works within each 128-bit lane, which leaves pixels 0-7 in qword 0 and pixels 8-15 in
    // qword 2; selector 0x08 moves qword 2 next to qword 0.
    return _mm256_castsi256_si128(_mm256_permute4x64_epi64(packed, 0x08));
}

inline __m128i Load16(const uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

}  // namespace

// Sixteen pixels per step with the same split constants as the SSE2 variant.
void YCbCrRowAvx2(const uint8_t* y, const uint8_t* cb, const uint8_t* cr, int32_t width, uint8_t* bgr) {
    const __m256i bias = _mm256_set1_epi16(128);
    const __m256i kR = _mm256_set1_epi16(26345);
    const __m256i kB = _mm256_set1_epi16(-14942);
    const __m256i kG =
        _mm256_set1_epi32(static_cast<int32_t>((18734u << 16) | (static_cast<uint32_t>(-22554) & 0xFFFF)));
    const __m256i half = _mm256_set1_epi32(32768);
    int32_t i = 0;
    for (; i + 16 <= width; i += 16) {
        const __m256i luma = _mm256_cvtepu8_epi16(Load16(y + i));
        const __m256i blue = _mm256_sub_epi16(_mm256_cvtepu8_epi16(Load16(cb + i)), bias);
        const __m256i red = _mm256_sub_epi16(_mm256_cvtepu8_epi16(Load16(cr + i)), bias);
        // The largest value before saturation stays inside 16 bits: Y 255 and Cr 255 give 255 +
        // 127 + 51 = 433.
        const __m256i r = _mm256_add_epi16(luma, _mm256_add_epi16(red, RoundedHigh(red, kR)));
        const __m256i b =
            _mm256_add_epi16(luma, _mm256_add_epi16(_mm256_add_epi16(blue, blue), RoundedHigh(blue, kB)));
        // unpacklo, unpackhi and packs_epi32 all work within 128-bit lanes, so their reorderings
        // cancel and g comes back in pixel order 0-15.
        const __m256i lo = _mm256_srai_epi32(
            _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(blue, red), kG), half), 16);
        const __m256i hi = _mm256_srai_epi32(
            _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(blue, red), kG), half), 16);
        const __m256i g = _mm256_add_epi16(luma, _mm256_sub_epi16(_mm256_packs_epi32(lo, hi), red));
        Store48(bgr + 3 * i, PackBytes(b), PackBytes(g), PackBytes(r));
    }
    YCbCrRowGeneric(y + i, cb + i, cr + i, width - i, bgr + 3 * i);
}

void InterleaveRowAvx2(const uint8_t* p0, const uint8_t* p1, const uint8_t* p2, int32_t width, uint8_t* out) {
    int32_t i = 0;
    for (; i + 16 <= width; i += 16) {
        Store48(out + 3 * i, Load16(p0 + i), Load16(p1 + i), Load16(p2 + i));
    }
    InterleaveRowGeneric(p0 + i, p1 + i, p2 + i, width - i, out + 3 * i);
}

}  // namespace image::variants
