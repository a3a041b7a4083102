// Sixteen pixels (48 bytes, three vectors) are reversed at a time from each end of the run: each output
// vector gathers its bytes from up to three input vectors with one byte shuffle each.
#include <immintrin.h>

#include "driver/image/picture_mirror.h"

namespace image::detail {
namespace {

constexpr int kBlockPixels = 16;
constexpr int kBlockBytes = 3 * kBlockPixels;

// Mask[j][i]: the bytes of output vector j that come from input vector i (0x80 for the others).
struct ReverseMasks {
    alignas(16) int8_t mask[3][3][16];
    constexpr ReverseMasks() : mask{} {
        for (int j = 0; j < 3; ++j) {
            for (int i = 0; i < 3; ++i) {
                for (int k = 0; k < 16; ++k) {
                    const int out = 16 * j + k;
                    const int in = 3 * (kBlockPixels - 1 - out / 3) + out % 3;
                    mask[j][i][k] = static_cast<int8_t>(in / 16 == i ? in % 16 : -128);
                }
            }
        }
    }
};
constexpr ReverseMasks kMasks;

struct Block {
    __m128i v[3];
};

inline Block Load(const uint8_t* p) {
    Block b;
    for (int i = 0; i < 3; ++i) {
        b.v[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    }
    return b;
}

inline void StoreReversed(const Block& b, uint8_t* p) {
    for (int j = 0; j < 3; ++j) {
        __m128i out = _mm_setzero_si128();
        for (int i = 0; i < 3; ++i) {
            const __m128i m = _mm_load_si128(reinterpret_cast<const __m128i*>(kMasks.mask[j][i]));
            out = _mm_or_si128(out, _mm_shuffle_epi8(b.v[i], m));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 16 * j), out);
    }
}

}  // namespace

void ReversePixels24Avx2(uint8_t* pixels, size_t count) {
    uint8_t* a = pixels;
    uint8_t* b = pixels + 3 * count;
    // Blocks from both ends while they do not meet; the middle, under two blocks, goes pixel by pixel.
    while (b - a >= 2 * kBlockBytes) {
        b -= kBlockBytes;
        const Block front = Load(a);
        const Block back = Load(b);
        StoreReversed(back, a);
        StoreReversed(front, b);
        a += kBlockBytes;
    }
    ReversePixels24Generic(a, static_cast<size_t>(b - a) / 3);
}

void ReverseCopyPixels24Avx2(const uint8_t* src, uint8_t* dst, size_t count) {
    const uint8_t* from = src + 3 * count;
    size_t left = count;
    for (; left >= kBlockPixels; left -= kBlockPixels, dst += kBlockBytes) {
        from -= kBlockBytes;
        StoreReversed(Load(from), dst);
    }
    ReverseCopyPixels24Generic(src, dst, left);
}

}  // namespace image::detail
