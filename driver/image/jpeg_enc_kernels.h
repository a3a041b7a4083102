// The processor variants behind the encoder's row and block operations. Callers have checked the
// arguments; every variant of one operation gives bit-identical results. The AVX2 variants may only
// run when DispatchIndex() is 2.
#pragma once

#include <stdint.h>

#include "driver/image/jpeg_quant.h"

namespace image::enc {

using BgrToYCbCrFn = void (*)(const uint8_t* bgr, int32_t pixels, uint8_t* y, uint8_t* cb, uint8_t* cr);
using BgrToYCbCr422Fn = void (*)(const uint8_t* bgr, int32_t pairs, uint8_t* y, uint8_t* cb, uint8_t* cr);
using DownsampleH2V1Fn = void (*)(const uint8_t* src, int32_t outWidth, uint8_t* dst);
using DownsampleH2V2Fn = void (*)(const uint8_t* top, const uint8_t* bottom, int32_t outWidth, uint8_t* dst);
// Transforms and quantises two blocks with the same table (the encoder pairs the two luma blocks of
// an MCU, and Cb with Cr).
using FdctQuantPairFn = void (*)(const uint8_t* a, const uint8_t* b, int32_t stride,
                                 const QuantFwdTable* table, int16_t* outA, int16_t* outB);
// Bit i set when coefficient i (natural order) is nonzero.
using NonzeroMaskFn = uint64_t (*)(const int16_t* coefficients);
using FdctQuantFn = void (*)(const uint8_t* samples, int32_t stride, const QuantFwdTable* table,
                             int16_t* out);

void BgrToYCbCrGeneric(const uint8_t* bgr, int32_t pixels, uint8_t* y, uint8_t* cb, uint8_t* cr);
void BgrToYCbCrSse2(const uint8_t* bgr, int32_t pixels, uint8_t* y, uint8_t* cb, uint8_t* cr);
void BgrToYCbCrAvx2(const uint8_t* bgr, int32_t pixels, uint8_t* y, uint8_t* cb, uint8_t* cr);

void BgrToYCbCr422Generic(const uint8_t* bgr, int32_t pairs, uint8_t* y, uint8_t* cb, uint8_t* cr);
void BgrToYCbCr422Sse2(const uint8_t* bgr, int32_t pairs, uint8_t* y, uint8_t* cb, uint8_t* cr);
void BgrToYCbCr422Avx2(const uint8_t* bgr, int32_t pairs, uint8_t* y, uint8_t* cb, uint8_t* cr);

void DownsampleH2V1Generic(const uint8_t* src, int32_t outWidth, uint8_t* dst);
void DownsampleH2V1Sse2(const uint8_t* src, int32_t outWidth, uint8_t* dst);
void DownsampleH2V1Avx2(const uint8_t* src, int32_t outWidth, uint8_t* dst);
void DownsampleH2V2Generic(const uint8_t* top, const uint8_t* bottom, int32_t outWidth, uint8_t* dst);
void DownsampleH2V2Sse2(const uint8_t* top, const uint8_t* bottom, int32_t outWidth, uint8_t* dst);
void DownsampleH2V2Avx2(const uint8_t* top, const uint8_t* bottom, int32_t outWidth, uint8_t* dst);

void FdctQuantGeneric(const uint8_t* samples, int32_t stride, const QuantFwdTable* table, int16_t* out);
void FdctQuantSse2(const uint8_t* samples, int32_t stride, const QuantFwdTable* table, int16_t* out);
void FdctQuantPairGeneric(const uint8_t* a, const uint8_t* b, int32_t stride, const QuantFwdTable* table,
                          int16_t* outA, int16_t* outB);
void FdctQuantPairSse2(const uint8_t* a, const uint8_t* b, int32_t stride, const QuantFwdTable* table,
                       int16_t* outA, int16_t* outB);
void FdctQuantPairAvx2(const uint8_t* a, const uint8_t* b, int32_t stride, const QuantFwdTable* table,
                       int16_t* outA, int16_t* outB);

uint64_t NonzeroMaskGeneric(const int16_t* coefficients);
uint64_t NonzeroMaskSse2(const int16_t* coefficients);

// The variants for the current dispatch index.
BgrToYCbCrFn SelectBgrToYCbCr();
BgrToYCbCr422Fn SelectBgrToYCbCr422();
DownsampleH2V1Fn SelectDownsampleH2V1();
DownsampleH2V2Fn SelectDownsampleH2V2();
FdctQuantFn SelectFdctQuant();
FdctQuantPairFn SelectFdctQuantPair();
NonzeroMaskFn SelectNonzeroMask();

// Fixed-point constants shared by the variants of the colour conversion. Luma's green weight (38470)
// and the chroma planes' 32768 do not fit a signed 16-bit multiplier, so the vector variants take
// 65536 * sample out of the sum and add the sample back after the shift; the result is the same.
inline constexpr int32_t kYR = 19595, kYG = 38470, kYB = 7471;
inline constexpr int32_t kCbR = -11059, kCbG = -21709, kCbB = 32768;
inline constexpr int32_t kCrR = 32768, kCrG = -27439, kCrB = -5329;
inline constexpr int32_t kChromaBias = 128 * 65536 + 32767;

// The transform's fixed-point cosines, 15 fraction bits: c(u) / 2 * cos(j * pi / 16) for the outputs
// of one 8-point pass. The first pass keeps 5 fraction bits in its 16-bit results (|value| < 11700),
// the second pass ends at 16 times the T.81 coefficient (|value| < 16400), so the quantiser removes 4
// more bits. In the
// second pass a sum of four first-pass values would overflow 16 bits, so the vector variants form its
// even outputs from the pairwise sums directly; the integer results are the same.
inline constexpr int32_t kDctK = 11585;  // 1 / (2 sqrt 2)
inline constexpr int32_t kDctA = 15137;  // cos(2 pi / 16) / 2
inline constexpr int32_t kDctB = 6270;   // cos(6 pi / 16) / 2
inline constexpr int32_t kDctC1 = 16069, kDctC3 = 13623, kDctC5 = 9102, kDctC7 = 3196;
inline constexpr int kDctPass1Shift = 10;
inline constexpr int kDctPass2Shift = 16;
inline constexpr int kQuantShift = 19;  // 15 reciprocal bits + the 4 bits of the transform's scale

}  // namespace image::enc
