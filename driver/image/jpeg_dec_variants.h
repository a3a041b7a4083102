// The processor-specific variants of the decoder's hot primitives. The public entry points check the
// arguments and pick a variant by the dispatch index; every variant gives the generic results.
#pragma once

#include <stdint.h>

#include "driver/image/jpeg_idct.h"

namespace image::variants {

// Gathers the four arguments of one Idct call so IdctPairAvx2 can take two blocks in a single
// call.
struct IdctBlock {
    const int16_t* coefficients;
    const uint16_t* table;
    uint8_t* dst;
    int32_t stride;
};

// Each primitive below is declared in Generic, Sse2 and Avx2 forms with identical parameters, so
// the dispatch index can switch between them without the caller changing; only the IDCT also has a
// paired form.
void IdctGeneric(const int16_t* coefficients, const uint16_t* table, uint8_t* dst, int32_t stride);
void IdctSse2(const int16_t* coefficients, const uint16_t* table, uint8_t* dst, int32_t stride);
void IdctAvx2(const int16_t* coefficients, const uint16_t* table, uint8_t* dst, int32_t stride);
// Each block carries its own table, destination and stride, so the two blocks need not share an
// output.
void IdctPairAvx2(const IdctBlock& a, const IdctBlock& b);

void UpsampleH2V1Generic(const uint8_t* src, int32_t width, uint8_t* dst);
void UpsampleH2V1Sse2(const uint8_t* src, int32_t width, uint8_t* dst);
void UpsampleH2V1Avx2(const uint8_t* src, int32_t width, uint8_t* dst);

// Unlike the H2V1 form, takes two source rows, nearer and farther, for each output row.
void UpsampleH2V2Generic(const uint8_t* nearer, const uint8_t* farther, int32_t width, uint8_t* dst);
void UpsampleH2V2Sse2(const uint8_t* nearer, const uint8_t* farther, int32_t width, uint8_t* dst);
void UpsampleH2V2Avx2(const uint8_t* nearer, const uint8_t* farther, int32_t width, uint8_t* dst);

// Reads one row from each of three planes and writes one combined row to bgr.
void YCbCrRowGeneric(const uint8_t* y, const uint8_t* cb, const uint8_t* cr, int32_t width, uint8_t* bgr);
void YCbCrRowSse2(const uint8_t* y, const uint8_t* cb, const uint8_t* cr, int32_t width, uint8_t* bgr);
void YCbCrRowAvx2(const uint8_t* y, const uint8_t* cb, const uint8_t* cr, int32_t width, uint8_t* bgr);

void InterleaveRowGeneric(const uint8_t* p0, const uint8_t* p1, const uint8_t* p2, int32_t width,
                          uint8_t* out);
void InterleaveRowSse2(const uint8_t* p0, const uint8_t* p1, const uint8_t* p2, int32_t width, uint8_t* out);
void InterleaveRowAvx2(const uint8_t* p0, const uint8_t* p1, const uint8_t* p2, int32_t width, uint8_t* out);

}  // namespace image::variants
