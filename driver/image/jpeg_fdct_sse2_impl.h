// The vector forward DCT and quantiser, written once over the lane operations of simd_lanes_sse2.h:
// SSE2 registers carry one block, AVX2 registers (jpeg_fdct_avx2.cpp) two blocks side by side.
#pragma once

#include <stdint.h>

#include "driver/image/jpeg_enc_kernels.h"
#include "driver/image/simd_lanes_sse2.h"

namespace image::enc {
namespace {

using simd::Lanes128;

template <class L>
struct FdctKernel {
    using V = typename L::V;

    // The 8 x 8 block in r[0..7], one row a register (16-bit, level-shifted), becomes its coefficients
    // in the same layout.
    static void Transform(V (&r)[8]) {
        Pass<kDctPass1Shift, false>(r);
        simd::Transpose8x8<L>(r);
        Pass<kDctPass2Shift, true>(r);
        simd::Transpose8x8<L>(r);
    }

    // Divides by the quantiser step through its reciprocal: magnitude * reciprocal as a 32-bit product,
    // rounded and shifted, the sign put back afterwards.
    static V Quantise(V x, V reciprocal) {
        const V sign = L::template Sra16<15>(x);
        const V magnitude = L::Sub16(L::Xor(x, sign), sign);
        const V lo16 = L::MulLo16(magnitude, reciprocal);
        const V hi16 = L::MulHiU16(magnitude, reciprocal);
        const V round = L::Set32(1 << (kQuantShift - 1));
        const V lo = L::template Srl32<kQuantShift>(L::Add32(L::UnpackLo16(lo16, hi16), round));
        const V hi = L::template Srl32<kQuantShift>(L::Add32(L::UnpackHi16(lo16, hi16), round));
        const V q = L::Pack32(lo, hi);
        return L::Sub16(L::Xor(q, sign), sign);
    }

private:
    struct Interleaved {
        V lo, hi;
    };

    template <int shift>
    static V Descale(V lo, V hi) {
        const V round = L::Set32(1 << (shift - 1));
        lo = L::template Sra32<shift>(L::Add32(lo, round));
        hi = L::template Sra32<shift>(L::Add32(hi, round));
        return L::Pack32(lo, hi);
    }

    // a * ca + b * cb for each lane, descaled.
    template <int shift>
    static V Rotate(V a, V b, int32_t ca, int32_t cb) {
        const V k = simd::PairConstant<L>(ca, cb);
        return Descale<shift>(L::Madd(L::UnpackLo16(a, b), k), L::Madd(L::UnpackHi16(a, b), k));
    }

    static Interleaved Interleave(V a, V b) { return {L::UnpackLo16(a, b), L::UnpackHi16(a, b)}; }

    // d01 * (c0, c1) + d23 * (c2, c3) for each lane, descaled.
    template <int shift>
    static V Odd(const Interleaved& d01, const Interleaved& d23, int32_t c0, int32_t c1, int32_t c2,
                 int32_t c3) {
        const V k01 = simd::PairConstant<L>(c0, c1), k23 = simd::PairConstant<L>(c2, c3);
        const V lo = L::Add32(L::Madd(d01.lo, k01), L::Madd(d23.lo, k23));
        const V hi = L::Add32(L::Madd(d01.hi, k01), L::Madd(d23.hi, k23));
        return Descale<shift>(lo, hi);
    }

    // One 8-point pass down the columns of r[0..7]. With `pairwiseEven` the even outputs come from the
    // sums s0..s3 in four-term products instead of from their second butterfly, which could overflow.
    template <int shift, bool pairwiseEven>
    static void Pass(V (&r)[8]) {
        const V s0 = L::Add16(r[0], r[7]), d0 = L::Sub16(r[0], r[7]);
        const V s1 = L::Add16(r[1], r[6]), d1 = L::Sub16(r[1], r[6]);
        const V s2 = L::Add16(r[2], r[5]), d2 = L::Sub16(r[2], r[5]);
        const V s3 = L::Add16(r[3], r[4]), d3 = L::Sub16(r[3], r[4]);
        if constexpr (pairwiseEven) {
            const Interleaved s01 = Interleave(s0, s1), s23 = Interleave(s2, s3);
            r[0] = Odd<shift>(s01, s23, kDctK, kDctK, kDctK, kDctK);
            r[4] = Odd<shift>(s01, s23, kDctK, -kDctK, -kDctK, kDctK);
            r[2] = Odd<shift>(s01, s23, kDctA, kDctB, -kDctB, -kDctA);
            r[6] = Odd<shift>(s01, s23, kDctB, -kDctA, kDctA, -kDctB);
        } else {
            const V e0 = L::Add16(s0, s3), e1 = L::Add16(s1, s2);
            const V e2 = L::Sub16(s0, s3), e3 = L::Sub16(s1, s2);
            r[0] = Rotate<shift>(e0, e1, kDctK, kDctK);
            r[4] = Rotate<shift>(e0, e1, kDctK, -kDctK);
            r[2] = Rotate<shift>(e2, e3, kDctA, kDctB);
            r[6] = Rotate<shift>(e2, e3, kDctB, -kDctA);
        }
        const Interleaved d01 = Interleave(d0, d1), d23 = Interleave(d2, d3);
        r[1] = Odd<shift>(d01, d23, kDctC1, kDctC3, kDctC5, kDctC7);
        r[3] = Odd<shift>(d01, d23, kDctC3, -kDctC7, -kDctC1, -kDctC5);
        r[5] = Odd<shift>(d01, d23, kDctC5, -kDctC1, kDctC7, kDctC3);
        r[7] = Odd<shift>(d01, d23, kDctC7, -kDctC5, kDctC3, -kDctC1);
    }
};

}  // namespace
}  // namespace image::enc
