// The vector inverse DCT. Written once over a small set of lane operations: SSE2 registers carry one
// block (the SSE2 variant, and the AVX2 variant's single blocks with VEX encodings), AVX2 registers
// two blocks side by side, one per 128-bit lane, since every operation used stays within its lane.
#pragma once

#include <emmintrin.h>
#include <stdint.h>
#ifdef __AVX2__
#include <immintrin.h>
#endif

namespace image::variants {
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
    static V Mul16(V a, V b) { return _mm_mullo_epi16(a, b); }
    static V Pack32(V a, V b) { return _mm_packs_epi32(a, b); }
    static V PackU8(V a, V b) { return _mm_packus_epi16(a, b); }
    template <int kShift>
    static V Sra32(V a) {
        return _mm_srai_epi32(a, kShift);
    }
};

#ifdef __AVX2__
struct Lanes256 {
    using V = __m256i;
    static V Set32(int32_t v) { return _mm256_set1_epi32(v); }
    static V UnpackLo16(V a, V b) { return _mm256_unpacklo_epi16(a, b); }
    static V UnpackHi16(V a, V b) { return _mm256_unpackhi_epi16(a, b); }
    static V UnpackLo32(V a, V b) { return _mm256_unpacklo_epi32(a, b); }
    static V UnpackHi32(V a, V b) { return _mm256_unpackhi_epi32(a, b); }
    static V UnpackLo64(V a, V b) { return _mm256_unpacklo_epi64(a, b); }
    static V UnpackHi64(V a, V b) { return _mm256_unpackhi_epi64(a, b); }
    static V Madd(V a, V b) { return _mm256_madd_epi16(a, b); }
    static V Add32(V a, V b) { return _mm256_add_epi32(a, b); }
    static V Sub32(V a, V b) { return _mm256_sub_epi32(a, b); }
    static V Add16(V a, V b) { return _mm256_add_epi16(a, b); }
    static V Mul16(V a, V b) { return _mm256_mullo_epi16(a, b); }
    static V Pack32(V a, V b) { return _mm256_packs_epi32(a, b); }
    static V PackU8(V a, V b) { return _mm256_packus_epi16(a, b); }
    template <int kShift>
    static V Sra32(V a) {
        return _mm256_srai_epi32(a, kShift);
    }
};
#endif

template <class L>
typename L::V PairConstant(int32_t first, int32_t second) {
    return L::Set32(static_cast<int32_t>((static_cast<uint32_t>(second) << 16) |
                                         (static_cast<uint32_t>(first) & 0xFFFF)));
}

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

template <class L>
void Transpose8x8(typename L::V r[8]) {
    using V = typename L::V;
    const V a0 = L::UnpackLo16(r[0], r[1]);
    const V a1 = L::UnpackHi16(r[0], r[1]);
    const V a2 = L::UnpackLo16(r[2], r[3]);
    const V a3 = L::UnpackHi16(r[2], r[3]);
    const V a4 = L::UnpackLo16(r[4], r[5]);
    const V a5 = L::UnpackHi16(r[4], r[5]);
    const V a6 = L::UnpackLo16(r[6], r[7]);
    const V a7 = L::UnpackHi16(r[6], r[7]);
    const V b0 = L::UnpackLo32(a0, a2);
    const V b1 = L::UnpackHi32(a0, a2);
    const V b2 = L::UnpackLo32(a1, a3);
    const V b3 = L::UnpackHi32(a1, a3);
    const V b4 = L::UnpackLo32(a4, a6);
    const V b5 = L::UnpackHi32(a4, a6);
    const V b6 = L::UnpackLo32(a5, a7);
    const V b7 = L::UnpackHi32(a5, a7);
    r[0] = L::UnpackLo64(b0, b4);
    r[1] = L::UnpackHi64(b0, b4);
    r[2] = L::UnpackLo64(b1, b5);
    r[3] = L::UnpackHi64(b1, b5);
    r[4] = L::UnpackLo64(b2, b6);
    r[5] = L::UnpackHi64(b2, b6);
    r[6] = L::UnpackLo64(b3, b7);
    r[7] = L::UnpackHi64(b3, b7);
}

// Dequantised rows in, eight rows of packed samples out: out[r] holds rows r (low 8 bytes of each
// 128-bit lane) and r + 1 (high 8 bytes), for r = 0, 2, 4, 6.
template <class L>
void IdctRows(typename L::V rows[8], typename L::V out[4]) {
    using V = typename L::V;
    V pass1[8];
    Idct8Lanes<L, 11>(rows, L::Set32(1 << 10), pass1);
    Transpose8x8<L>(pass1);
    V pass2[8];
    Idct8Lanes<L, 18>(pass1, L::Set32(1 << 17), pass2);
    Transpose8x8<L>(pass2);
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
