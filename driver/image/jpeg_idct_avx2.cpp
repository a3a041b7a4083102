/*
 * AVX2 inverse DCT entry points. A single block runs the shared 128-bit lane code. A pair loads
 * row r of both blocks into one 256-bit register, transforms them together and stores each 128-bit
 * lane to its own block.
 */
#include <immintrin.h>

#include "driver/image/jpeg_dec_variants.h"
#include "driver/image/jpeg_idct_sse2_impl.h"
#include "driver/image/simd_lanes_avx2.h"

namespace image::variants {
namespace {

// Block a's 8 values go to the low lane and block b's to the high lane.
inline __m256i LoadPair(const int16_t* a, const int16_t* b) {
    return _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(b)), 1);
}

inline __m256i LoadPair(const uint16_t* a, const uint16_t* b) {
    return LoadPair(reinterpret_cast<const int16_t*>(a), reinterpret_cast<const int16_t*>(b));
}

}  // namespace

void IdctAvx2(const int16_t* coefficients, const uint16_t* table, uint8_t* dst, int32_t stride) {
    IdctLanes(coefficients, table, dst, stride);
}

// Two blocks at once, block A in the low 128-bit lane and block B in the high one.
void IdctPairAvx2(const IdctBlock& a, const IdctBlock& b) {
    __m256i rows[8];
    for (int r = 0; r < 8; ++r) {
        // The wrapping 16-bit product dequantises the same way as the generic and SSE2 variants.
        rows[r] = _mm256_mullo_epi16(LoadPair(a.coefficients + 8 * r, b.coefficients + 8 * r),
                                     LoadPair(a.table + 8 * r, b.table + 8 * r));
    }
    __m256i packed[4];
    IdctRows<simd::Lanes256>(rows, packed);
    __m128i low[4], high[4];
    // The low lane holds block a's packed rows and the high lane holds block b's.
    for (int r = 0; r < 4; ++r) {
        low[r] = _mm256_castsi256_si128(packed[r]);
        high[r] = _mm256_extracti128_si256(packed[r], 1);
    }
    StoreRows(low, a.dst, a.stride);
    StoreRows(high, b.dst, b.stride);
}

}  // namespace image::variants
