/*
 * SSE2 single-block inverse DCT: it runs the shared lane code on 128-bit registers.
 */
#include "driver/image/jpeg_dec_variants.h"
#include "driver/image/jpeg_idct_sse2_impl.h"

namespace image::variants {

void IdctSse2(const int16_t* coefficients, const uint16_t* table, uint8_t* dst, int32_t stride) {
    IdctLanes(coefficients, table, dst, stride);
}

}  // namespace image::variants
