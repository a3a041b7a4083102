// Forward 8x8 DCT with quantisation for the JPEG encoder.
#pragma once

#include <stdint.h>

#include "driver/image/jpeg_quant.h"

namespace image {

// Level-shifts an 8x8 block of 8-bit samples by -128, transforms it (ITU-T T.81 A.3.3) and divides
// each coefficient by its quantiser step with rounding to nearest, ties away from zero. The 64 results
// are in natural (row-major) order.
int ForwardDctQuant8x8(const uint8_t* samples, int32_t stride, const QuantFwdTable* table,
                       int16_t* coefficients);

}  // namespace image
