/*
 * Upsamples one chroma row by two with the triangle filter. The entry points reject null pointers
 * and widths below 1, then dispatch by DispatchIndex. The variants read one source sample before
 * the row and one past its end.
 */
#include "driver/image/jpeg_upsample.h"

#include "driver/image/cpu_dispatch.h"
#include "driver/image/image_status.h"
#include "driver/image/jpeg_dec_variants.h"

namespace image {
namespace variants {

void UpsampleH2V1Generic(const uint8_t* src, int32_t width, uint8_t* dst) {
    for (int32_t i = 0; i < width; ++i) {
        const int32_t centre = 3 * src[i];
        // The rounding terms differ: 1 for the even output and 2 for the odd one. For samples 10,
        // 20, 40: even = 71 >> 2 = 17 and odd = 102 >> 2 = 25.
        dst[2 * i] = static_cast<uint8_t>((centre + src[i - 1] + 1) >> 2);
        dst[2 * i + 1] = static_cast<uint8_t>((centre + src[i + 1] + 2) >> 2);
    }
}

void UpsampleH2V2Generic(const uint8_t* nearer, const uint8_t* farther, int32_t width, uint8_t* dst) {
    // The loop slides a window of column sums c = 3 n + f, so each sum is computed once, including
    // the edge columns at -1 and width.
    int32_t previous = 3 * nearer[-1] + farther[-1];
    int32_t current = 3 * nearer[0] + farther[0];
    for (int32_t i = 0; i < width; ++i) {
        const int32_t next = 3 * nearer[i + 1] + farther[i + 1];
        // The weights total 16 units. For a flat 100 in both rows, c = 400, and (1200 + 400 + 8)
        // >> 4 and (1600 + 7) >> 4 both give 100.
        dst[2 * i] = static_cast<uint8_t>((3 * current + previous + 8) >> 4);
        dst[2 * i + 1] = static_cast<uint8_t>((3 * current + next + 7) >> 4);
        previous = current;
        current = next;
    }
}

}  // namespace variants

int UpsampleRowH2V1(const uint8_t* src, int32_t width, uint8_t* dst) {
    if (src == nullptr || dst == nullptr) {
        return kErrNullPointer;
    }
    if (width <= 0) {
        return kErrBadLength;
    }
    switch (DispatchIndex()) {
        case 2:
            variants::UpsampleH2V1Avx2(src, width, dst);
            break;
        case 1:
            variants::UpsampleH2V1Sse2(src, width, dst);
            break;
        default:
            variants::UpsampleH2V1Generic(src, width, dst);
            break;
    }
    return kOk;
}

int UpsampleRowH2V2(const uint8_t* nearer, const uint8_t* farther, int32_t width, uint8_t* dst) {
    if (nearer == nullptr || farther == nullptr || dst == nullptr) {
        return kErrNullPointer;
    }
    if (width <= 0) {
        return kErrBadLength;
    }
    switch (DispatchIndex()) {
        case 2:
            variants::UpsampleH2V2Avx2(nearer, farther, width, dst);
            break;
        case 1:
            variants::UpsampleH2V2Sse2(nearer, farther, width, dst);
            break;
        default:
            variants::UpsampleH2V2Generic(nearer, farther, width, dst);
            break;
    }
    return kOk;
}

}  // namespace image
