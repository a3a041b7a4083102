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

namespace detail {

void ReversePixels24Generic(uint8_t* pixels, size_t count) {
    if (count < 2) {
        return;
    }
    uint8_t* a = pixels;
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
