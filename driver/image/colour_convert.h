// Colour conversions of the frame pipeline: the camera's YUY2 frames into the 24-bit BGR working
// picture, and a 24-bit bottom-up picture into planar 4:2:0 for the image-exchange property.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace image {

// Converts a top-down YUY2 picture (Y0 U Y1 V groups, even width) into a top-down 24-bit BGR picture
// with the BT.601 studio-range coefficients in 8-bit fixed point. `src` holds width * height * 2
// bytes and `dst` width * height * 3; they must not overlap. Returns kOk, kErrNullPointer, or
// kErrBadLength for a side that is zero, negative, too large, or an odd width.
int ConvertYuy2ToBgr(const uint8_t* src, uint8_t* dst, int32_t width, int32_t height);

// Converts a bottom-up 24-bit picture into a top-down luma plane of width * height bytes followed by
// two planes of width * height / 4 bytes, one sample per 2 x 2 block. The pixel bytes are taken as
// components c0, c1, c2 in memory order and c0 carries the red weight, so R, G, B bytes come out as
// Y, Cr, Cb planes. Both sides must be even; `src` and `dst` must not overlap.
int ConvertBgrToPlanar420(const uint8_t* src, uint8_t* dst, int32_t width, int32_t height);

namespace detail {

// Processor variants of the YUY2 conversion over `pixels` pixels of one contiguous run (an even
// count). Each gives exactly the bytes of the generic one; ConvertYuy2ToBgr picks one by the
// dispatch index.
void Yuy2ToBgrGeneric(const uint8_t* src, uint8_t* dst, size_t pixels);
void Yuy2ToBgrSse2(const uint8_t* src, uint8_t* dst, size_t pixels);
void Yuy2ToBgrAvx2(const uint8_t* src, uint8_t* dst, size_t pixels);

}  // namespace detail
}  // namespace image
