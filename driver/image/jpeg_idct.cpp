/*
 * Builds natural-order dequantisation tables and runs the 8 x 8 inverse DCT. Each entry point
 * checks its pointers and stride, then uses DispatchIndex to pick the AVX2, SSE2 or generic
 * variant. The generic variant does a column pass and then a row pass. The column pass keeps each
 * column's result in a 16-bit workspace. The row pass then level-shifts by 128 and clamps to
 * bytes. The pair entry point transforms two blocks together only on the AVX2 path. The DC-only
 * entry point gives the flat block that the full transform yields when the AC coefficients are
 * zero.
 */
#include "driver/image/jpeg_idct.h"

#include "driver/image/cpu_dispatch.h"
#include "driver/image/image_status.h"
#include "driver/image/jpeg_dec_variants.h"
#include "driver/image/jpeg_std_tables.h"

namespace image {
namespace variants {

// Clamps to the int16 range, as the workspace holds it: 40000 becomes 32767 and -40000 becomes
// -32768.
inline int32_t Saturate16(int32_t v) {
    return v < -32768 ? -32768 : (v > 32767 ? 32767 : v);
}

namespace {

// Sums are taken modulo 2^32, as the vector variants' 32-bit lanes take them; only data no encoder
// produces comes near that range, but every variant must still agree on it.
inline uint32_t Mul(int32_t a, int32_t b) {
    return static_cast<uint32_t>(a * b);
}

// One 8-point inverse transform with the 13-bit constants of the LL&M factorisation, each output
// pair's constants folded into one multiplier per input. `bias` is the rounding term of the shift
// that follows.
inline void Idct8(const int32_t d[8], uint32_t bias, uint32_t out[8]) {
    // Even part: the sum and the difference of d0 and d4, scaled by 8192 (2^13). The rounding bias
    // is folded in here so that it reaches all eight outputs.
    const uint32_t tmp0 = Mul(d[0], 8192) + Mul(d[4], 8192) + bias;
    const uint32_t tmp1 = Mul(d[0], 8192) - Mul(d[4], 8192) + bias;
    // tmp2 and tmp3 rotate the d2, d6 pair. t10 to t13 combine them with tmp0 and tmp1.
    const uint32_t tmp2 = Mul(d[2], 4433) + Mul(d[6], -10704);
    const uint32_t tmp3 = Mul(d[2], 10703) + Mul(d[6], 4433);
    const uint32_t t10 = tmp0 + tmp3;
    const uint32_t t13 = tmp0 - tmp3;
    const uint32_t t11 = tmp1 + tmp2;
    const uint32_t t12 = tmp1 - tmp2;
    // Odd part: each of o0 to o3 mixes d1, d3, d5 and d7. Output k takes o[3 - k], added for k
    // below 4 and subtracted for 7 - k.
    const uint32_t o0 = Mul(d[7], -11363) + Mul(d[5], 9633) + Mul(d[3], -6436) + Mul(d[1], 2260);
    const uint32_t o1 = Mul(d[7], 9633) + Mul(d[5], 2261) + Mul(d[3], -11362) + Mul(d[1], 6437);
    const uint32_t o2 = Mul(d[7], -6436) + Mul(d[5], -11362) + Mul(d[3], -2259) + Mul(d[1], 9633);
    const uint32_t o3 = Mul(d[7], 2260) + Mul(d[5], 6437) + Mul(d[3], 9633) + Mul(d[1], 11363);
    out[0] = t10 + o3;
    out[7] = t10 - o3;
    out[1] = t11 + o2;
    out[6] = t11 - o2;
    out[2] = t12 + o1;
    out[5] = t12 - o1;
    out[3] = t13 + o0;
    out[4] = t13 - o0;
}

}  // namespace

void IdctGeneric(const int16_t* coefficients, const uint16_t* table, uint8_t* dst, int32_t stride) {
    int16_t workspace[64];
    for (int32_t c = 0; c < 8; ++c) {
        int32_t d[8];
        bool acZero = true;
        for (int32_t r = 0; r < 8; ++r) {
            // Dequantises with a wrapping 16-bit product, matching _mm_mullo_epi16 in the vector
            // variants. For example, 100 times 400 is 40000, whose low 16 bits read as the int16
            // -25536.
            const uint32_t product = static_cast<uint32_t>(coefficients[r * 8 + c]) * table[r * 8 + c];
            d[r] = static_cast<int16_t>(static_cast<uint16_t>(product));
            // Set only while rows 1 to 7 of this column are all zero after dequantisation.
            acZero = acZero && (r == 0 || d[r] == 0);
        }
        if (acZero) {
            // Same value the full transform gives: (d0 * 8192 + 1024) >> 11.
            const int16_t dc = static_cast<int16_t>(Saturate16(d[0] * 4));
            for (int32_t r = 0; r < 8; ++r) {
                workspace[r * 8 + c] = dc;
            }
            continue;
        }
        uint32_t out[8];
        // The column pass shifts by 11 with bias 2^10, so 2 of the 13 constant bits stay in the
        // workspace as extra precision.
        Idct8(d, 1u << 10, out);
        for (int32_t r = 0; r < 8; ++r) {
            workspace[r * 8 + c] = static_cast<int16_t>(Saturate16(static_cast<int32_t>(out[r]) >> 11));
        }
    }
    for (int32_t r = 0; r < 8; ++r) {
        int32_t d[8];
        for (int32_t c = 0; c < 8; ++c) {
            d[c] = workspace[r * 8 + c];
        }
        uint32_t out[8];
        // Shift 18 with bias 2^17 makes the DC sample d0 / 8. For d0 = 80 the workspace holds 320,
        // then (320 * 8192 + 2^17) >> 18 = 10, and the sample is 138.
        Idct8(d, 1u << 17, out);
        uint8_t* row = dst + static_cast<int64_t>(r) * stride;
        for (int32_t c = 0; c < 8; ++c) {
            // out is cast to a signed value before the shift, so negative results shift
            // arithmetically; the sample is then clamped to 0..255.
            const int32_t v = (static_cast<int32_t>(out[c]) >> 18) + 128;
            row[c] = static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
        }
    }
}

}  // namespace variants

// Size of one table in bytes: 64 uint16 values, 128 bytes.
int32_t DequantTableSize() {
    return static_cast<int32_t>(sizeof(DequantTable));
}

int DequantTableBuild(const uint16_t zigzagValues[64], DequantTable* table) {
    if (zigzagValues == nullptr || table == nullptr) {
        return kErrNullPointer;
    }
    // A DQT segment lists values in zigzag order; each value k is stored at its natural index.
    for (int32_t k = 0; k < 64; ++k) {
        table->values[kZigzagToNatural[k]] = zigzagValues[k];
    }
    return kOk;
}

int DequantInverseDct8x8(const int16_t coefficients[64], const DequantTable* table, uint8_t* dst,
                         int32_t stride) {
    if (coefficients == nullptr || table == nullptr || dst == nullptr) {
        return kErrNullPointer;
    }
    // Each row writes 8 bytes, so a stride under 8 would make rows overlap.
    if (stride < 8) {
        return kErrBadStride;
    }
    // Index 2 selects AVX2, 1 selects SSE2, and any other value selects the generic code.
    switch (DispatchIndex()) {
        case 2:
            variants::IdctAvx2(coefficients, table->values, dst, stride);
            break;
        case 1:
            variants::IdctSse2(coefficients, table->values, dst, stride);
            break;
        default:
            variants::IdctGeneric(coefficients, table->values, dst, stride);
            break;
    }
    return kOk;
}

int DequantInverseDct8x8Pair(const IdctJob& a, const IdctJob& b) {
    // Off the AVX2 path, block a is written before b is checked, so a bad b still leaves a's
    // samples written.
    if (DispatchIndex() != 2) {
        const int status = DequantInverseDct8x8(a.coefficients, a.table, a.dst, a.stride);
        return status != kOk ? status : DequantInverseDct8x8(b.coefficients, b.table, b.dst, b.stride);
    }
    const IdctJob* const jobs[2] = {&a, &b};
    // On the AVX2 path both jobs are checked before either block is written.
    for (const IdctJob* job : jobs) {
        if (job->coefficients == nullptr || job->table == nullptr || job->dst == nullptr) {
            return kErrNullPointer;
        }
        if (job->stride < 8) {
            return kErrBadStride;
        }
    }
    variants::IdctPairAvx2(variants::IdctBlock{a.coefficients, a.table->values, a.dst, a.stride},
                           variants::IdctBlock{b.coefficients, b.table->values, b.dst, b.stride});
    return kOk;
}

int DequantInverseDctDcOnly8x8(int16_t dc, const DequantTable* table, uint8_t* dst, int32_t stride) {
    if (table == nullptr || dst == nullptr) {
        return kErrNullPointer;
    }
    if (stride < 8) {
        return kErrBadStride;
    }
    // Column pass: (d * 8192 + 1024) >> 11 = 4 d, kept in 16 bits; row pass: (w * 8192 + 2^17) >> 18.
    const int16_t dequantised =
        static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(dc) * table->values[0]));
    // The column pass of an AC-free column gives 4 times the dequantised DC, saturated like the
    // generic workspace.
    const int32_t column = variants::Saturate16(dequantised * 4);
    // (column + 16) >> 5 is (column * 8192 + 2^17) >> 18 with both sides divided by 2^13. For
    // column 320: 336 >> 5 = 10, plus 128 gives 138.
    const int32_t v = ((column + 16) >> 5) + 128;
    const uint8_t sample = static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
    for (int32_t r = 0; r < 8; ++r) {
        __builtin_memset(dst + static_cast<int64_t>(r) * stride, sample, 8);
    }
    return kOk;
}

}  // namespace image
