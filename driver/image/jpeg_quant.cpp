/*
 * Scales quantisation tables by quality and builds the natural-order reciprocal table that the
 * forward transform multiplies by.
 */
#include "driver/image/jpeg_quant.h"

#include "driver/image/image_status.h"
#include "driver/image/jpeg_std_tables.h"

namespace image {

int QuantTableScale(const uint8_t* values, int32_t quality, uint8_t* scaled) {
    if (values == nullptr || scaled == nullptr) {
        return kErrNullPointer;
    }
    if (quality < 1 || quality > 100) {
        return kErrBadLength;
    }
    // Quality 75 gives scale 50, turning 16 into (800 + 50) / 100 = 8. Quality 10 gives scale 500,
    // turning 16 into 80.
    const int32_t scale = quality >= 50 ? 200 - 2 * quality : 5000 / quality;
    for (int i = 0; i < 64; ++i) {
        int32_t v = (scale * values[i] + 50) / 100;
        if (v < 1) {
            v = 1;
        } else if (v > 255) {
            v = 255;
        }
        scaled[i] = static_cast<uint8_t>(v);
    }
    return kOk;
}

int QuantFwdTableBuild(const uint8_t* zigzagSteps, QuantFwdTable* table) {
    if (zigzagSteps == nullptr || table == nullptr) {
        return kErrNullPointer;
    }
    for (int k = 0; k < 64; ++k) {
        // Zero steps are rejected before anything is written, so a failing call leaves the table
        // unchanged.
        if (zigzagSteps[k] == 0) {
            return kErrBadLength;
        }
    }
    for (int k = 0; k < 64; ++k) {
        const uint32_t step = zigzagSteps[k];
        // Rounded reciprocal: step 3 gives 32769 / 3 = 10923, and step 1 gives 32768, which still
        // fits in 16 bits.
        table->reciprocal[kZigzagToNatural[k]] = static_cast<uint16_t>((32768 + step / 2) / step);
    }
    return kOk;
}

}  // namespace image
