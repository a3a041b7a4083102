#include <immintrin.h>

#include "driver/image/jpeg_enc_kernels.h"

namespace image::enc {
namespace {

struct Ycc8 {
    __m256i y, cb, cr;  // 32-bit lanes, pixels 0-3 in the low half and 4-7 in the high half
};

inline __m256i Pair(int32_t lo, int32_t hi) {
    return _mm256_set1_epi32(static_cast<int32_t>((static_cast<uint32_t>(hi) << 16) | (lo & 0xFFFF)));
}

// Converts 8 pixels (24 bytes): the low half reads pixels 0-3 from bytes 0-11, the high half pixels
// 4-7 from bytes 12-23 of a load that starts at byte 8, so nothing past the pixels is read.
inline Ycc8 Convert8(const uint8_t* bgr) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bgr));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bgr + 8));
    const __m256i v = _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
    const char z = -128;  // a shuffle index that yields 0
    const __m256i brMask = _mm256_setr_epi8(0, z, 2, z, 3, z, 5, z, 6, z, 8, z, 9, z, 11, z,  //
                                            4, z, 6, z, 7, z, 9, z, 10, z, 12, z, 13, z, 15, z);
    const __m256i gMask = _mm256_setr_epi8(1, z, z, z, 4, z, z, z, 7, z, z, z, 10, z, z, z,  //
                                           5, z, z, z, 8, z, z, z, 11, z, z, z, 14, z, z, z);
    const __m256i br = _mm256_shuffle_epi8(v, brMask);  // B | R << 16
    const __m256i g = _mm256_shuffle_epi8(v, gMask);
    const __m256i b = _mm256_and_si256(br, _mm256_set1_epi32(0xFFFF));
    const __m256i r = _mm256_srli_epi32(br, 16);
    Ycc8 out;
    __m256i sum =
        _mm256_add_epi32(_mm256_madd_epi16(br, Pair(kYB, kYR)), _mm256_madd_epi16(g, Pair(kYG - 65536, 0)));
    out.y = _mm256_add_epi32(_mm256_srai_epi32(_mm256_add_epi32(sum, _mm256_set1_epi32(32768)), 16), g);
    sum = _mm256_add_epi32(_mm256_madd_epi16(br, Pair(kCbB - 65536, kCbR)),
                           _mm256_madd_epi16(g, Pair(kCbG, 0)));
    out.cb =
        _mm256_add_epi32(_mm256_srai_epi32(_mm256_add_epi32(sum, _mm256_set1_epi32(kChromaBias)), 16), b);
    sum = _mm256_add_epi32(_mm256_madd_epi16(br, Pair(kCrB, kCrR - 65536)),
                           _mm256_madd_epi16(g, Pair(kCrG, 0)));
    out.cr =
        _mm256_add_epi32(_mm256_srai_epi32(_mm256_add_epi32(sum, _mm256_set1_epi32(kChromaBias)), 16), r);
    return out;
}

// 16 pixels' 32-bit results (two groups of 8) as 16 ordered 16-bit lanes.
inline __m256i Ordered16(__m256i a, __m256i b) {
    return _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), 0xD8);
}

inline void StoreBytes16(uint8_t* dst, __m256i samples16) {
    const __m128i packed =
        _mm_packus_epi16(_mm256_castsi256_si128(samples16), _mm256_extracti128_si256(samples16, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), packed);
}

// Averages neighbouring pairs of 16 ordered 16-bit samples with the alternating 0, 1 bias.
inline __m256i HalvePairs(__m256i samples16) {
    const __m256i sums = _mm256_madd_epi16(samples16, _mm256_set1_epi16(1));
    return _mm256_srli_epi32(_mm256_add_epi32(sums, _mm256_set1_epi64x(int64_t{1} << 32)), 1);
}

}  // namespace

void BgrToYCbCrAvx2(const uint8_t* bgr, int32_t pixels, uint8_t* y, uint8_t* cb, uint8_t* cr) {
    int32_t i = 0;
    for (; i + 16 <= pixels; i += 16) {
        const Ycc8 a = Convert8(bgr + 3 * i);
        const Ycc8 b = Convert8(bgr + 3 * i + 24);
        StoreBytes16(y + i, Ordered16(a.y, b.y));
        StoreBytes16(cb + i, Ordered16(a.cb, b.cb));
        StoreBytes16(cr + i, Ordered16(a.cr, b.cr));
    }
    if (i < pixels) {
        BgrToYCbCrGeneric(bgr + 3 * i, pixels - i, y + i, cb + i, cr + i);
    }
}

void BgrToYCbCr422Avx2(const uint8_t* bgr, int32_t pairs, uint8_t* y, uint8_t* cb, uint8_t* cr) {
    int32_t i = 0;
    for (; i + 8 <= pairs; i += 8) {
        const Ycc8 a = Convert8(bgr + 6 * i);
        const Ycc8 b = Convert8(bgr + 6 * i + 24);
        StoreBytes16(y + 2 * i, Ordered16(a.y, b.y));
        const __m256i cbHalf = HalvePairs(Ordered16(a.cb, b.cb));
        const __m256i crHalf = HalvePairs(Ordered16(a.cr, b.cr));
        const __m256i both = Ordered16(cbHalf, crHalf);  // Cb 0-7 in the low half, Cr 0-7 in the high
        const __m128i packed =
            _mm_packus_epi16(_mm256_castsi256_si128(both), _mm256_extracti128_si256(both, 1));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(cb + i), packed);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(cr + i), _mm_srli_si128(packed, 8));
    }
    if (i < pairs) {
        BgrToYCbCr422Generic(bgr + 6 * i, pairs - i, y + 2 * i, cb + i, cr + i);
    }
}

}  // namespace image::enc
