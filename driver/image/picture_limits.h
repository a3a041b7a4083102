// Size limits shared by the pixel routines. A picture side above the limit is refused before any
// arithmetic, which keeps every byte count and every 10-bit fixed-point step inside 32 bits.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace image {

// Larger than any frame a video-class camera describes, small enough that side * 1024 and
// width * height * 5 cannot overflow the 32-bit and pointer arithmetic of the routines.
inline constexpr int32_t kMaxPictureSide = 16384;

// Layout tags of the crop and scale routines: the FourCC "YUY2" for packed 4:2:2, 0 for 24-bit BGR.
inline constexpr uint32_t kLayoutYuy2 = 0x32595559;
inline constexpr uint32_t kLayoutBgr24 = 0;

inline constexpr bool PictureSideValid(int32_t side) {
    return side > 0 && side <= kMaxPictureSide;
}

inline constexpr bool PictureSizeValid(int32_t width, int32_t height) {
    return PictureSideValid(width) && PictureSideValid(height);
}

// Bytes of a packed picture; only meaningful for sizes that PictureSizeValid accepts.
inline constexpr size_t PictureBytes(int32_t width, int32_t height, int32_t bytesPerPixel) {
    return static_cast<size_t>(width) * static_cast<size_t>(height) * static_cast<size_t>(bytesPerPixel);
}

}  // namespace image
