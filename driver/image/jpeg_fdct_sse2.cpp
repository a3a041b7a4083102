/*
 * Runs the SSE2 forward DCT and quantiser on one block. Eight 8-byte rows become 16-bit registers,
 * FdctKernel<Lanes128>::Transform turns them into coefficient rows in place, and each row is
 * quantised with its own eight reciprocals.
 */
#include <emmintrin.h>

#include "driver/image/jpeg_enc_kernels.h"
#include "driver/image/jpeg_fdct_sse2_impl.h"

namespace image::enc {

void FdctQuantSse2(const uint8_t* samples, int32_t stride, const QuantFwdTable* table, int16_t* out) {
    using Kernel = FdctKernel<Lanes128>;
    __m128i r[8];
    const __m128i zero = _mm_setzero_si128(), level = _mm_set1_epi16(128);
    for (int y = 0; y < 8; ++y) {
        const __m128i bytes =
            _mm_loadl_epi64(reinterpret_cast<const __m128i*>(samples + static_cast<int64_t>(y) * stride));
        // Unpacking with zero widens the bytes to 16 bits before 128 is subtracted.
        r[y] = _mm_sub_epi16(_mm_unpacklo_epi8(bytes, zero), level);
    }
    Kernel::Transform(r);
    for (int v = 0; v < 8; ++v) {
        const __m128i reciprocal =
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(table->reciprocal + 8 * v));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8 * v), Kernel::Quantise(r[v], reciprocal));
    }
}

}  // namespace image::enc
