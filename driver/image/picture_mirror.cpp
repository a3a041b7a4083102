/*
 * Routes the 24-bit pixel reversals to the AVX2 variants when the dispatch index is 2, and to the
 * plain loops below otherwise.
 */
#include "driver/image/picture_mirror.h"

#include "driver/image/cpu_dispatch.h"

namespace image {

void ReversePixels24(uint8_t* pixels, size_t count) {
    if (DispatchIndex() == 2) {
        detail::ReversePixels24Avx2(pixels, count);
    } else {
        detail::ReversePixels24Generic(pixels, count);
    }
}

void ReverseCopyPixels24(const uint8_t* src, uint8_t* dst, size_t count) {
    if (DispatchIndex() == 2) {
        detail::ReverseCopyPixels24Avx2(src, dst, count);
    } else {
        detail::ReverseCopyPixels24Generic(src, dst, count);
    }
}

namespace detail {

void ReverseCopyPixels24Generic(const uint8_t* src, uint8_t* dst, size_t count) {
    // Starts one pixel past the end of src and steps back before each copy, so dst receives src's
    // last pixel first.
    const uint8_t* from = src + 3 * count;
    for (size_t i = 0; i < count; ++i, dst += 3) {
        from -= 3;
        dst[0] = from[0];
        dst[1] = from[1];
        dst[2] = from[2];
    }
}

void ReversePixels24Generic(uint8_t* pixels, size_t count) {
    if (count < 2) {
        return;
    }
    uint8_t* a = pixels;
    // Swaps the end pixels and moves both ends inward until they meet, so an odd middle pixel
    // stays in place.
    uint8_t* b = pixels + 3 * (count - 1);
    for (; a < b; a += 3, b -= 3) {
        for (int k = 0; k < 3; ++k) {
            const uint8_t t = a[k];
            a[k] = b[k];
            b[k] = t;
        }
    }
}

}  // namespace detail
}  // namespace image
