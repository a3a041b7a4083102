// The MJPEG frame encoder: writes edited pictures back as baseline JPEG frames in the MJPEG-in-AVI
// form (an "AVI1" APP0 segment and no DHT segment, so readers apply the standard Huffman tables),
// YCbCr 4:2:2, quality 65, no restart interval.
#pragma once

#include <stdint.h>

namespace image {

inline constexpr int32_t kJpegEncodeQuality = 65;

// Encodes a top-down BGR picture (rows of width * 3 bytes, 1 to 65535 pixels a side) into
// `destination` and stores the frame's length. Returns 0 or a negative code: kErrNullPointer,
// kErrBadLength (a size or the capacity out of range), kErrOutputFull (the frame does not fit the
// capacity; nothing is written past it), kErrStep. On failure *length is left as it was.
// The work area is one for the whole driver: call at PASSIVE_LEVEL only, as a second caller spins
// until the frame in progress is done.
int EncodeJpegPicture(const uint8_t* bgr, int32_t width, int32_t height, uint8_t* destination,
                      int32_t capacity, uint32_t* length);

// The same for a picture whose rows are `stride` bytes apart from the top row down; a negative stride
// reads rows stored bottom-up (a bitmap file's pixels) where they lie. |stride| is at least width * 3.
// With `mirror` each row is read from right to left, so a negative stride and a mirror encode the
// picture turned by half a turn without turning it first.
int EncodeJpegRows(const uint8_t* top, int64_t stride, int32_t width, int32_t height, uint8_t* destination,
                   int32_t capacity, uint32_t* length, bool mirror = false);

// The pipeline's form of the same: the low 16 bits of the result are 0 on success and 1 on failure.
// The four unnamed integers are the pipeline's format arguments (it passes 1, 3 and 65, 1); none has
// an effect, the quality is always 65.
uint32_t EncodeJpegFrame(const uint8_t* bgr, int32_t, int32_t, uint8_t* destination, int32_t capacity,
                         uint32_t* length, int32_t width, int32_t height, int32_t, int32_t);

}  // namespace image
