// The vector inverse DCT, written once over the lane operations of simd_lanes_sse2.h: SSE2 registers
// carry one block (the SSE2 variant, and the AVX2 variant's single blocks with VEX encodings), AVX2
// registers (jpeg_idct_avx2.cpp) two blocks side by side.
#pragma once

#include <emmintrin.h>
#include <stdint.h>

#include "driver/image/simd_lanes_sse2.h"

namespace image::variants {
namespace {

using simd::Lanes128;
using simd::PairConstant;

// One 8-point transform across eight registers (element i of each register belongs to column i),
// with the same folded constants as the generic code: pmaddwd forms each pair of products exactly.
template <class L, int kShift>
void Idct8Lanes(const typename L::V in[8], typename L::V bias, typename L::V out[8]) {
    using V = typename L::V;
    const V p04l = L::UnpackLo16(in[0], in[4]);
    const V p04h = L::UnpackHi16(in[0], in[4]);
    const V p26l = L::UnpackLo16(in[2], in[6]);
    const V p26h = L::UnpackHi16(in[2], in[6]);
    const V p75l = L::UnpackLo16(in[7], in[5]);
    const V p75h = L::UnpackHi16(in[7], in[5]);
    const V p31l = L::UnpackLo16(in[3], in[1]);
    const V p31h = L::UnpackHi16(in[3], in[1]);

    const V kSum = PairConstant<L>(8192, 8192);
    const V kDiff = PairConstant<L>(8192, -8192);
    const V tmp0l = L::Add32(L::Madd(p04l, kSum), bias);
    const V tmp0h = L::Add32(L::Madd(p04h, kSum), bias);
    const V tmp1l = L::Add32(L::Madd(p04l, kDiff), bias);
    const V tmp1h = L::Add32(L::Madd(p04h, kDiff), bias);
    const V k2 = PairConstant<L>(4433, -10704);
    const V k3 = PairConstant<L>(10703, 4433);
    const V tmp2l = L::Madd(p26l, k2);
    const V tmp2h = L::Madd(p26h, k2);
    const V tmp3l = L::Madd(p26l, k3);
    const V tmp3h = L::Madd(p26h, k3);

    const V even[8] = {
        L::Add32(tmp0l, tmp3l), L::Add32(tmp0h, tmp3h),  // t10
        L::Add32(tmp1l, tmp2l), L::Add32(tmp1h, tmp2h),  // t11
        L::Sub32(tmp1l, tmp2l), L::Sub32(tmp1h, tmp2h),  // t12
        L::Sub32(tmp0l, tmp3l), L::Sub32(tmp0h, tmp3h),  // t13
    };

    // Odd part: o[j] = (d7, d5) . a[j] + (d3, d1) . b[j]; output j pairs with o[3 - j].
    const V a[4] = {PairConstant<L>(-11363, 9633), PairConstant<L>(9633, 2261),
                    PairConstant<L>(-6436, -11362), PairConstant<L>(2260, 6437)};
    const V b[4] = {PairConstant<L>(-6436, 2260), PairConstant<L>(-11362, 6437), PairConstant<L>(-2259, 9633),
                    PairConstant<L>(9633, 11363)};
    for (int j = 0; j < 4; ++j) {
        const V ol = L::Add32(L::Madd(p75l, a[3 - j]), L::Madd(p31l, b[3 - j]));
        const V oh = L::Add32(L::Madd(p75h, a[3 - j]), L::Madd(p31h, b[3 - j]));
        const V el = even[2 * j];
        const V eh = even[2 * j + 1];
        out[j] = L::Pack32(L::template Sra32<kShift>(L::Add32(el, ol)),
                           L::template Sra32<kShift>(L::Add32(eh, oh)));
        out[7 - j] = L::Pack32(L::template Sra32<kShift>(L::Sub32(el, ol)),
                               L::template Sra32<kShift>(L::Sub32(eh, oh)));
    }
}

// Dequantised rows in, eight rows of packed samples out: out[r] holds rows r (low 8 bytes of each
// 128-bit lane) and r + 1 (high 8 bytes), for r = 0, 2, 4, 6.
template <class L>
void IdctRows(typename L::V rows[8], typename L::V out[4]) {
    using V = typename L::V;
    V pass1[8];
    Idct8Lanes<L, 11>(rows, L::Set32(1 << 10), pass1);
    simd::Transpose8x8<L>(pass1);
    V pass2[8];
    Idct8Lanes<L, 18>(pass1, L::Set32(1 << 17), pass2);
    simd::Transpose8x8<L>(pass2);
    const V level = L::Set32(0x00800080);  // 128 in every 16-bit lane
    for (int r = 0; r < 8; r += 2) {
        out[r / 2] = L::PackU8(L::Add16(pass2[r], level), L::Add16(pass2[r + 1], level));
    }
}

inline void StoreRows(const __m128i packed[4], uint8_t* dst, int32_t stride) {
    for (int r = 0; r < 4; ++r) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + static_cast<int64_t>(2 * r) * stride), packed[r]);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + static_cast<int64_t>(2 * r + 1) * stride),
                         _mm_srli_si128(packed[r], 8));
    }
}

inline void IdctLanes(const int16_t* coefficients, const uint16_t* table, uint8_t* dst, int32_t stride) {
    __m128i rows[8];
    for (int r = 0; r < 8; ++r) {
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(coefficients + 8 * r));
        const __m128i q = _mm_loadu_si128(reinterpret_cast<const __m128i*>(table + 8 * r));
        rows[r] = _mm_mullo_epi16(c, q);
    }
    __m128i packed[4];
    IdctRows<Lanes128>(rows, packed);
    StoreRows(packed, dst, stride);
}

}  // namespace
}  // namespace image::variants
