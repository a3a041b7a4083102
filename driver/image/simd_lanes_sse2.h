// Lane operations on 16- and 32-bit integers in SSE2 registers, and the helpers the DCT kernels build
// from them. The helpers are templates over the lane type so simd_lanes_avx2.h can supply 256-bit
// registers that carry two 8 x 8 blocks side by side: every operation used stays within its 128-bit
// lane. The anonymous namespace keeps each translation unit's copy apart, since the *_avx2.cpp files
// compile the same inline code with VEX encodings.
#pragma once

#include <emmintrin.h>
#include <stdint.h>

namespace image::simd {
namespace {

struct Lanes128 {
    using V = __m128i;
    static V Set32(int32_t v) { return _mm_set1_epi32(v); }
    static V UnpackLo16(V a, V b) { return _mm_unpacklo_epi16(a, b); }
    static V UnpackHi16(V a, V b) { return _mm_unpackhi_epi16(a, b); }
    static V UnpackLo32(V a, V b) { return _mm_unpacklo_epi32(a, b); }
    static V UnpackHi32(V a, V b) { return _mm_unpackhi_epi32(a, b); }
    static V UnpackLo64(V a, V b) { return _mm_unpacklo_epi64(a, b); }
    static V UnpackHi64(V a, V b) { return _mm_unpackhi_epi64(a, b); }
    static V Madd(V a, V b) { return _mm_madd_epi16(a, b); }
    static V Add32(V a, V b) { return _mm_add_epi32(a, b); }
    static V Sub32(V a, V b) { return _mm_sub_epi32(a, b); }
    static V Add16(V a, V b) { return _mm_add_epi16(a, b); }
    static V Sub16(V a, V b) { return _mm_sub_epi16(a, b); }
    static V Xor(V a, V b) { return _mm_xor_si128(a, b); }
    static V MulLo16(V a, V b) { return _mm_mullo_epi16(a, b); }
    static V MulHiU16(V a, V b) { return _mm_mulhi_epu16(a, b); }
    static V Pack32(V a, V b) { return _mm_packs_epi32(a, b); }
    static V PackU8(V a, V b) { return _mm_packus_epi16(a, b); }
    template <int kShift>
    static V Sra16(V a) {
        return _mm_srai_epi16(a, kShift);
    }
    template <int kShift>
    static V Sra32(V a) {
        return _mm_srai_epi32(a, kShift);
    }
    template <int kShift>
    static V Srl32(V a) {
        return _mm_srli_epi32(a, kShift);
    }
};

// Two 16-bit constants in every 32-bit lane, `first` in the low half, as pmaddwd pairs them with an
// interleaved (first, second) operand.
template <class L>
typename L::V PairConstant(int32_t first, int32_t second) {
    return L::Set32(static_cast<int32_t>((static_cast<uint32_t>(second) << 16) |
                                         (static_cast<uint32_t>(first) & 0xFFFF)));
}

// Transposes the 8 x 8 block of 16-bit values held one row a register (per 128-bit lane).
template <class L>
void Transpose8x8(typename L::V (&r)[8]) {
    using V = typename L::V;
    const V a0 = L::UnpackLo16(r[0], r[1]), a1 = L::UnpackHi16(r[0], r[1]);
    const V a2 = L::UnpackLo16(r[2], r[3]), a3 = L::UnpackHi16(r[2], r[3]);
    const V a4 = L::UnpackLo16(r[4], r[5]), a5 = L::UnpackHi16(r[4], r[5]);
    const V a6 = L::UnpackLo16(r[6], r[7]), a7 = L::UnpackHi16(r[6], r[7]);
    const V b0 = L::UnpackLo32(a0, a2), b1 = L::UnpackHi32(a0, a2);
    const V b2 = L::UnpackLo32(a1, a3), b3 = L::UnpackHi32(a1, a3);
    const V b4 = L::UnpackLo32(a4, a6), b5 = L::UnpackHi32(a4, a6);
    const V b6 = L::UnpackLo32(a5, a7), b7 = L::UnpackHi32(a5, a7);
    r[0] = L::UnpackLo64(b0, b4);
    r[1] = L::UnpackHi64(b0, b4);
    r[2] = L::UnpackLo64(b1, b5);
    r[3] = L::UnpackHi64(b1, b5);
    r[4] = L::UnpackLo64(b2, b6);
    r[5] = L::UnpackHi64(b2, b6);
    r[6] = L::UnpackLo64(b3, b7);
    r[7] = L::UnpackHi64(b3, b7);
}

}  // namespace
}  // namespace image::simd
