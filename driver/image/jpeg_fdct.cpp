/*
 * Runs the forward DCT and quantisation on 8x8 blocks. ForwardDctQuant8x8 checks its arguments and
 * calls the kernel that SelectFdctQuant picks from DispatchIndex: an index of 1 or more selects
 * SSE2, anything else the scalar path. The scalar path level-shifts the samples into int32, runs
 * Dct8 down each column and then along each row, and quantises the result. The pair selectors
 * handle two blocks per call, and index 2 selects AVX2.
 */
#include "driver/image/jpeg_fdct.h"

#include "driver/image/cpu_dispatch.h"
#include "driver/image/image_status.h"
#include "driver/image/jpeg_enc_kernels.h"

namespace image {
namespace enc {
namespace {

// One 8-point pass (even/odd split of the inputs, then each output as a sum of products with the
// fixed-point cosines). The vector variants form exactly these sums with 16-bit multiply-adds.
template <int shift>
inline void Dct8(const int32_t* in, int32_t inStep, int32_t* out, int32_t outStep) {
    // s[k] and d[k] are the sums and differences of mirrored inputs k and 7 - k. The even outputs
    // use only the sums and the odd outputs only the differences.
    int32_t s[4], d[4];
    for (int k = 0; k < 4; ++k) {
        s[k] = in[k * inStep] + in[(7 - k) * inStep];
        d[k] = in[k * inStep] - in[(7 - k) * inStep];
    }
    const int32_t e0 = s[0] + s[3], e1 = s[1] + s[2], e2 = s[0] - s[3], e3 = s[1] - s[2];
    // Half of 2^shift, added before the arithmetic shift, so each output rounds to nearest with
    // ties toward positive infinity.
    constexpr int32_t round = 1 << (shift - 1);
    const int32_t f[8] = {
        e0 * kDctK + e1 * kDctK, d[0] * kDctC1 + d[1] * kDctC3 + d[2] * kDctC5 + d[3] * kDctC7,
        e2 * kDctA + e3 * kDctB, d[0] * kDctC3 - d[1] * kDctC7 - d[2] * kDctC1 - d[3] * kDctC5,
        e0 * kDctK - e1 * kDctK, d[0] * kDctC5 - d[1] * kDctC1 + d[2] * kDctC7 + d[3] * kDctC3,
        e2 * kDctB - e3 * kDctA, d[0] * kDctC7 - d[1] * kDctC5 + d[2] * kDctC3 - d[3] * kDctC1,
    };
    for (int u = 0; u < 8; ++u) {
        out[u * outStep] = (f[u] + round) >> shift;
    }
}

}  // namespace

// Columns first, then rows: the vector variants run the first pass on whole rows at once and
// transpose in between, which gives the same order of rounding.
void FdctQuantGeneric(const uint8_t* samples, int32_t stride, const QuantFwdTable* table, int16_t* out) {
    int32_t block[64], pass1[64], pass2[64];
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 8; ++x) {
            // The 64-bit product keeps 7 * stride from overflowing, and subtracting 128 maps
            // samples 0..255 to -128..127.
            block[8 * y + x] = samples[static_cast<int64_t>(y) * stride + x] - 128;
        }
    }
    for (int x = 0; x < 8; ++x) {
        // Column x of block: input and output both step by 8, so pass1 keeps the row-major layout.
        Dct8<kDctPass1Shift>(block + x, 8, pass1 + x, 8);
    }
    for (int v = 0; v < 8; ++v) {
        // Row v of the column results with step 1, so pass2 ends in natural order, row v and
        // column u.
        Dct8<kDctPass2Shift>(pass1 + 8 * v, 1, pass2 + 8 * v, 1);
    }
    for (int i = 0; i < 64; ++i) {
        const int32_t magnitude = pass2[i] < 0 ? -pass2[i] : pass2[i];
        // The magnitude is rounded rather than the signed value, so ties go away from zero once
        // the next line restores the sign.
        const int32_t q = (magnitude * table->reciprocal[i] + (1 << (kQuantShift - 1))) >> kQuantShift;
        out[i] = static_cast<int16_t>(pass2[i] < 0 ? -q : q);
    }
}

void FdctQuantPairGeneric(const uint8_t* a, const uint8_t* b, int32_t stride, const QuantFwdTable* table,
                          int16_t* outA, int16_t* outB) {
    FdctQuantGeneric(a, stride, table, outA);
    FdctQuantGeneric(b, stride, table, outB);
}

void FdctQuantPairSse2(const uint8_t* a, const uint8_t* b, int32_t stride, const QuantFwdTable* table,
                       int16_t* outA, int16_t* outB) {
    FdctQuantSse2(a, stride, table, outA);
    FdctQuantSse2(b, stride, table, outB);
}

FdctQuantFn SelectFdctQuant() {
    return DispatchIndex() >= 1 ? FdctQuantSse2 : FdctQuantGeneric;
}

FdctQuantPairFn SelectFdctQuantPair() {
    switch (DispatchIndex()) {
        case 2:
            return FdctQuantPairAvx2;
        case 1:
            return FdctQuantPairSse2;
        default:
            return FdctQuantPairGeneric;
    }
}

}  // namespace enc

int ForwardDctQuant8x8(const uint8_t* samples, int32_t stride, const QuantFwdTable* table,
                       int16_t* coefficients) {
    if (samples == nullptr || table == nullptr || coefficients == nullptr) {
        return kErrNullPointer;
    }
    if (stride < 8) {
        return kErrBadStride;
    }
    // The kernel is looked up again on every call.
    enc::SelectFdctQuant()(samples, stride, table, coefficients);
    return kOk;
}

}  // namespace image
