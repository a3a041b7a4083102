/*
 * Provides the checked entry points for the encoder's chroma halving and the portable reference
 * loops. Each entry point rejects null pointers and non-positive widths, then runs the kernel that
 * DispatchIndex() selects on one row. The vector kernels pass their leftover outputs down to these
 * generic loops, so every variant rounds the same way.
 */
#include "driver/image/jpeg_downsample.h"

#include "driver/image/cpu_dispatch.h"
#include "driver/image/image_status.h"
#include "driver/image/jpeg_enc_kernels.h"

namespace image {
namespace enc {

void DownsampleH2V1Generic(const uint8_t* src, int32_t outWidth, uint8_t* dst) {
    for (int32_t i = 0; i < outWidth; ++i) {
        // (i & 1) is the alternating bias: the inputs 10 and 11 give 10 at an even index and 11 at
        // an odd one.
        dst[i] = static_cast<uint8_t>((src[2 * i] + src[2 * i + 1] + (i & 1)) >> 1);
    }
}

void DownsampleH2V2Generic(const uint8_t* top, const uint8_t* bottom, int32_t outWidth, uint8_t* dst) {
    for (int32_t i = 0; i < outWidth; ++i) {
        const int32_t sum = top[2 * i] + top[2 * i + 1] + bottom[2 * i] + bottom[2 * i + 1];
        // A bias of 1 or 2 rounds a sum of four: a sum of 22 gives 5 at an even index and 6 at an
        // odd one.
        dst[i] = static_cast<uint8_t>((sum + 1 + (i & 1)) >> 2);
    }
}

DownsampleH2V1Fn SelectDownsampleH2V1() {
    switch (DispatchIndex()) {
        case 2:
            return DownsampleH2V1Avx2;
        case 1:
            return DownsampleH2V1Sse2;
        default:
            return DownsampleH2V1Generic;
    }
}

DownsampleH2V2Fn SelectDownsampleH2V2() {
    switch (DispatchIndex()) {
        case 2:
            return DownsampleH2V2Avx2;
        case 1:
            return DownsampleH2V2Sse2;
        default:
            return DownsampleH2V2Generic;
    }
}

}  // namespace enc

int DownsampleRowH2V1(const uint8_t* src, int32_t outWidth, uint8_t* dst) {
    if (src == nullptr || dst == nullptr) {
        return kErrNullPointer;
    }
    if (outWidth <= 0) {
        return kErrBadLength;
    }
    enc::SelectDownsampleH2V1()(src, outWidth, dst);
    return kOk;
}

int DownsampleRowsH2V2(const uint8_t* top, const uint8_t* bottom, int32_t outWidth, uint8_t* dst) {
    if (top == nullptr || bottom == nullptr || dst == nullptr) {
        return kErrNullPointer;
    }
    if (outWidth <= 0) {
        return kErrBadLength;
    }
    enc::SelectDownsampleH2V2()(top, bottom, outWidth, dst);
    return kOk;
}

}  // namespace image
