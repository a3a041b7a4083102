// Quantisation tables of the encoder: quality scaling of the example tables and the reciprocal
// table that the forward transform multiplies by.
#pragma once

#include <stdint.h>

namespace image {

// Reciprocals of the quantiser steps in natural order, in 15-bit fixed point: round(32768 / step).
struct QuantFwdTable {
    alignas(32) uint16_t reciprocal[64];
};

// Scales 64 table values (any order) by a quality of 1 to 100: scale = 200 - 2 * quality from 50 up,
// else 5000 / quality; each value becomes (scale * value + 50) / 100, held to 1...255.
int QuantTableScale(const uint8_t* values, int32_t quality, uint8_t* scaled);

// Builds the reciprocal table from 64 steps in zigzag order (as a DQT segment holds them).
int QuantFwdTableBuild(const uint8_t* zigzagSteps, QuantFwdTable* table);

}  // namespace image
