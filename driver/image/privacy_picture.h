// The privacy picture: what the application sees instead of the camera's picture while privacy is on.
// A mid-grey field with a white pictogram of a camera struck through by a diagonal bar, centred and
// about two fifths of the frame height tall.
//
// The pictogram is laid out for one frame size per table, chosen by the frame's height (and for height
// 240 by its width); its white pixels are listed as indices row * table width + column. A frame of a
// listed height but another width gets the indices as they are (indices past its end are skipped);
// a frame of any other height gets the grey field alone.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace image {

// Grey and white of both forms: luma or B, G, R 128 with neutral chroma, and 255.
inline constexpr uint8_t kPrivacyGrey = 128;
inline constexpr uint8_t kPrivacyWhite = 255;

// Paints a top-down 24-bit picture of width x height: every byte grey, all three bytes of each listed
// pixel white. kOk, kErrNullPointer, or kErrBadLength for a bad size or a capacity below the picture.
int PaintPrivacyBgr(uint8_t* picture, int32_t width, int32_t height, size_t capacity);

// Paints a YUY2 frame of width x height: every byte grey (grey luma, neutral chroma), the luma byte of
// each listed pixel white. Same results as PaintPrivacyBgr.
int PaintPrivacyYuy2(uint8_t* frame, int32_t width, int32_t height, size_t capacity);

// The number of white pixels of the table a frame of this size gets (0 for a height without one).
uint32_t PrivacyPixelCount(int32_t width, int32_t height);

}  // namespace image
