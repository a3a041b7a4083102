#include "driver/image/colour_convert.h"

#include "driver/image/cpu_dispatch.h"
#include "driver/image/image_status.h"
#include "driver/image/picture_limits.h"

namespace image {
namespace {

inline uint8_t ClampToByte(int32_t v) {
    return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

// One pixel of the studio-range conversion; the chroma terms already hold their rounding constant.
inline void PutBgr(uint8_t* out, int32_t y, int32_t bTerm, int32_t gTerm, int32_t rTerm) {
    const int32_t c = 298 * (y - 16);
    out[0] = ClampToByte((c + bTerm) >> 8);
    out[1] = ClampToByte((c + gTerm) >> 8);
    out[2] = ClampToByte((c + rTerm) >> 8);
}

}  // namespace

namespace detail {

void Yuy2ToBgrGeneric(const uint8_t* src, uint8_t* dst, size_t pixels) {
    for (size_t i = 0; i < pixels; i += 2, src += 4, dst += 6) {
        const int32_t d = src[1] - 128;
        const int32_t e = src[3] - 128;
        const int32_t bTerm = 516 * d + 128;
        const int32_t gTerm = -100 * d - 208 * e + 128;
        const int32_t rTerm = 409 * e + 128;
        PutBgr(dst, src[0], bTerm, gTerm, rTerm);
        PutBgr(dst + 3, src[2], bTerm, gTerm, rTerm);
    }
}

}  // namespace detail

int ConvertYuy2ToBgr(const uint8_t* src, uint8_t* dst, int32_t width, int32_t height) {
    if (src == nullptr || dst == nullptr) {
        return kErrNullPointer;
    }
    // An odd width would split a group across two rows and leave the last pixel without its pair.
    if (!PictureSizeValid(width, height) || (width & 1) != 0) {
        return kErrBadLength;
    }
    // Rows are packed without gaps and hold whole groups, so the picture is one run of groups.
    const size_t pixels = PictureBytes(width, height, 1);
    switch (DispatchIndex()) {
        case 2:
            detail::Yuy2ToBgrAvx2(src, dst, pixels);
            break;
        case 1:
            detail::Yuy2ToBgrSse2(src, dst, pixels);
            break;
        default:
            detail::Yuy2ToBgrGeneric(src, dst, pixels);
            break;
    }
    return kOk;
}

namespace {

// Luma of one pixel. The weights sum to 1000, so the clamp never acts on 8-bit components.
inline uint8_t LumaOf(const uint8_t* p) {
    return ClampToByte((299 * p[0] + 587 * p[1] + 114 * p[2]) / 1000);
}

// Chroma of one 2 x 2 block whose top-left pixel is `top` and whose lower row is `below` (one
// buffer row earlier, since the source is bottom-up). Division truncates towards zero, then the
// offset is added modulo 256.
void ChromaOfBlock(const uint8_t* top, const uint8_t* below, uint8_t* first, uint8_t* second) {
    int32_t a[3];
    for (int k = 0; k < 3; ++k) {
        a[k] = (top[k] + top[3 + k] + below[k] + below[3 + k]) >> 2;
    }
    *first = static_cast<uint8_t>((500 * a[0] - 419 * a[1] - 81 * a[2]) / 1000 + 128);
    *second = static_cast<uint8_t>((500 * a[2] - 331 * a[1] - 169 * a[0]) / 1000 + 128);
}

}  // namespace

int ConvertBgrToPlanar420(const uint8_t* src, uint8_t* dst, int32_t width, int32_t height) {
    if (src == nullptr || dst == nullptr) {
        return kErrNullPointer;
    }
    if (!PictureSizeValid(width, height) || (width & 1) != 0 || (height & 1) != 0) {
        return kErrBadLength;
    }
    const size_t stride = PictureBytes(width, 1, 3);
    const size_t lumaBytes = PictureBytes(width, height, 1);
    uint8_t* luma = dst;
    uint8_t* first = dst + lumaBytes;
    uint8_t* second = first + lumaBytes / 4;
    // The displayed top row is the last row of the bottom-up buffer.
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t* row = src + stride * static_cast<size_t>(height - 1 - y);
        for (int32_t x = 0; x < width; ++x) {
            *luma++ = LumaOf(row + 3 * x);
        }
    }
    for (int32_t y = 0; y < height; y += 2) {
        const uint8_t* top = src + stride * static_cast<size_t>(height - 1 - y);
        const uint8_t* below = top - stride;
        for (int32_t x = 0; x < width; x += 2) {
            ChromaOfBlock(top + 3 * x, below + 3 * x, first++, second++);
        }
    }
    return kOk;
}

}  // namespace image
