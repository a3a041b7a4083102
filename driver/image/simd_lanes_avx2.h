// The lane operations of simd_lanes_sse2.h on AVX2 registers, each working within its 128-bit lane.
// Include only from *_avx2.cpp files: they are the ones built for AVX2.
#pragma once

#include <immintrin.h>
#include <stdint.h>

#include "driver/image/simd_lanes_sse2.h"

namespace image::simd {
namespace {

// Mirrors Lanes128 member for member, so PairConstant and Transpose8x8 instantiate unchanged. Each
// unpack and pack acts on each 128-bit half separately, so one register holds two 8 x 8 blocks
// that never mix.
struct Lanes256 {
    using V = __m256i;
    // The value is broadcast to both halves, so one PairConstant serves both blocks.
    static V Set32(int32_t v) { return _mm256_set1_epi32(v); }
    static V UnpackLo16(V a, V b) { return _mm256_unpacklo_epi16(a, b); }
    static V UnpackHi16(V a, V b) { return _mm256_unpackhi_epi16(a, b); }
    static V UnpackLo32(V a, V b) { return _mm256_unpacklo_epi32(a, b); }
    static V UnpackHi32(V a, V b) { return _mm256_unpackhi_epi32(a, b); }
    static V UnpackLo64(V a, V b) { return _mm256_unpacklo_epi64(a, b); }
    static V UnpackHi64(V a, V b) { return _mm256_unpackhi_epi64(a, b); }
    // Multiplies signed 16-bit pairs and adds each adjacent pair of products into one 32-bit lane.
    static V Madd(V a, V b) { return _mm256_madd_epi16(a, b); }
    static V Add32(V a, V b) { return _mm256_add_epi32(a, b); }
    static V Sub32(V a, V b) { return _mm256_sub_epi32(a, b); }
    static V Add16(V a, V b) { return _mm256_add_epi16(a, b); }
    static V Sub16(V a, V b) { return _mm256_sub_epi16(a, b); }
    static V Xor(V a, V b) { return _mm256_xor_si256(a, b); }
    static V MulLo16(V a, V b) { return _mm256_mullo_epi16(a, b); }
    static V MulHiU16(V a, V b) { return _mm256_mulhi_epu16(a, b); }
    // Narrows signed 32-bit to 16-bit with saturation, a's four lanes then b's within each half.
    static V Pack32(V a, V b) { return _mm256_packs_epi32(a, b); }
    // Saturates signed 16-bit to 0..255.
    static V PackU8(V a, V b) { return _mm256_packus_epi16(a, b); }
    // The count stays a compile-time constant, matching the immediate shift form.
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
}  // namespace image::simd
