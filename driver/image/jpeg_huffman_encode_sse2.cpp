/*
 * Returns a 64-bit mask whose bit n is set when coefficient n of a 64-entry block is nonzero,
 * sixteen coefficients per SSE2 step.
 */
#include <emmintrin.h>

#include "driver/image/jpeg_enc_kernels.h"

namespace image::enc {

uint64_t NonzeroMaskSse2(const int16_t* coefficients) {
    const __m128i zero = _mm_setzero_si128();
    uint64_t mask = 0;
    for (int i = 0; i < 4; ++i) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(coefficients + 16 * i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(coefficients + 16 * i + 8));
        // Saturating packs keep nonzero values nonzero.
        const __m128i isZero = _mm_cmpeq_epi8(_mm_packs_epi16(a, b), zero);
        // movemask sets a bit for each zero byte; inverting it and keeping the low 16 bits leaves
        // bit j set for a nonzero coefficient 16 i + j, because packs puts a in bytes 0-7 and b in
        // bytes 8-15.
        mask |= static_cast<uint64_t>(static_cast<uint16_t>(~_mm_movemask_epi8(isZero))) << (16 * i);
    }
    return mask;
}

}  // namespace image::enc
