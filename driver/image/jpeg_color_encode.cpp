/*
 * Scalar BGR to YCbCr conversion is done here, both at full resolution and with 2:1 horizontal
 * chroma averaging. The entry points check their arguments and then run the AVX2, SSE2 or scalar
 * kernel that DispatchIndex picks on each call. The scalar functions also finish the tails that
 * the vector kernels leave.
 */
#include "driver/image/jpeg_color_encode.h"

#include "driver/image/cpu_dispatch.h"
#include "driver/image/image_status.h"
#include "driver/image/jpeg_enc_kernels.h"

namespace image {
namespace enc {
namespace {

inline void ConvertPixel(const uint8_t* p, uint8_t* y, int32_t* cb, int32_t* cr) {
    // Cb and Cr come back as 32-bit values so the 4:2:2 path can sum two of them before narrowing
    // to a byte.
    const int32_t b = p[0], g = p[1], r = p[2];
    *y = static_cast<uint8_t>((kYR * r + kYG * g + kYB * b + 32768) >> 16);
    *cb = (kCbR * r + kCbG * g + kCbB * b + kChromaBias) >> 16;
    *cr = (kCrR * r + kCrG * g + kCrB * b + kChromaBias) >> 16;
}

}  // namespace

void BgrToYCbCrGeneric(const uint8_t* bgr, int32_t pixels, uint8_t* y, uint8_t* cb, uint8_t* cr) {
    for (int32_t i = 0; i < pixels; ++i) {
        int32_t u, v;
        ConvertPixel(bgr + 3 * i, y + i, &u, &v);
        cb[i] = static_cast<uint8_t>(u);
        cr[i] = static_cast<uint8_t>(v);
    }
}

void BgrToYCbCr422Generic(const uint8_t* bgr, int32_t pairs, uint8_t* y, uint8_t* cb, uint8_t* cr) {
    for (int32_t i = 0; i < pairs; ++i) {
        int32_t u0, v0, u1, v1;
        ConvertPixel(bgr + 6 * i, y + 2 * i, &u0, &v0);
        ConvertPixel(bgr + 6 * i + 3, y + 2 * i + 1, &u1, &v1);
        // Odd pairs round halves up and even pairs round them down, so the error does not lean one
        // way: 100 and 101 average to 100 at pair 0 and to 101 at pair 1.
        const int32_t bias = i & 1;
        cb[i] = static_cast<uint8_t>((u0 + u1 + bias) >> 1);
        cr[i] = static_cast<uint8_t>((v0 + v1 + bias) >> 1);
    }
}

BgrToYCbCrFn SelectBgrToYCbCr() {
    switch (DispatchIndex()) {
        case 2:
            return BgrToYCbCrAvx2;
        case 1:
            return BgrToYCbCrSse2;
        default:
            return BgrToYCbCrGeneric;
    }
}

BgrToYCbCr422Fn SelectBgrToYCbCr422() {
    switch (DispatchIndex()) {
        case 2:
            return BgrToYCbCr422Avx2;
        case 1:
            return BgrToYCbCr422Sse2;
        default:
            return BgrToYCbCr422Generic;
    }
}

}  // namespace enc

int BgrToYCbCr(const uint8_t* bgr, int32_t pixels, uint8_t* y, uint8_t* cb, uint8_t* cr) {
    // Pointers are checked before the length, so a null pointer with a zero length reports
    // kErrNullPointer.
    if (bgr == nullptr || y == nullptr || cb == nullptr || cr == nullptr) {
        return kErrNullPointer;
    }
    if (pixels <= 0) {
        return kErrBadLength;
    }
    enc::SelectBgrToYCbCr()(bgr, pixels, y, cb, cr);
    return kOk;
}

int BgrToYCbCr422Row(const uint8_t* bgr, int32_t pairs, uint8_t* y, uint8_t* cb, uint8_t* cr) {
    if (bgr == nullptr || y == nullptr || cb == nullptr || cr == nullptr) {
        return kErrNullPointer;
    }
    if (pairs <= 0) {
        return kErrBadLength;
    }
    enc::SelectBgrToYCbCr422()(bgr, pairs, y, cb, cr);
    return kOk;
}

}  // namespace image
