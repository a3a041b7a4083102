// Dequantisation and the 8 x 8 inverse DCT of the decoder (ITU-T T.81 A.3.3), in the accurate
// integer form: 13-bit constants, two extra bits kept between the column and the row pass.
#pragma once

#include <stdint.h>

namespace image {

// Natural-order multipliers for one quantisation table.
struct DequantTable {
    uint16_t values[64];
};

int32_t DequantTableSize();

// Builds the natural-order table from the 64 values of a DQT segment (8- or 16-bit values, given
// here widened to 16 bits) in zigzag order.
int DequantTableBuild(const uint16_t zigzagValues[64], DequantTable* table);

// Multiplies the natural-order coefficients by the table (keeping the low 16 bits of each product),
// inverse-transforms them, adds 128 and writes the 8 x 8 samples, saturated to 0..255, as 8 rows of
// 8 bytes `stride` bytes apart.
int DequantInverseDct8x8(const int16_t coefficients[64], const DequantTable* table, uint8_t* dst,
                         int32_t stride);

// One block for DequantInverseDct8x8Pair.
struct IdctJob {
    const int16_t* coefficients;
    const DequantTable* table;
    uint8_t* dst;
    int32_t stride;
};

// Two independent blocks with the results of two DequantInverseDct8x8 calls; the AVX2 variant
// transforms them together.
int DequantInverseDct8x8Pair(const IdctJob& a, const IdctJob& b);

// The same samples DequantInverseDct8x8 gives for a block whose AC coefficients are all zero, as
// one flat fill.
int DequantInverseDctDcOnly8x8(int16_t dc, const DequantTable* table, uint8_t* dst, int32_t stride);

}  // namespace image
