// Picture geometry of the frame pipeline: the crop and nearest-neighbour scaler behind digital zoom,
// and rotation in quarter turns and flipping for the three picture layouts (YUY2 top-down, 24-bit BGR
// top-down working pictures, 24-bit BGR bottom-up application buffers). Every routine works on
// caller-supplied packed pictures and returns kOk, kErrNullPointer for a missing picture or working
// buffer, or kErrBadLength for a size, window or layout that does not fit, or a destination whose
// capacity (`dstCapacity`, in bytes) is smaller than what the routine writes (nothing is written then).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "driver/image/picture_limits.h"

namespace image {

// What the rotation and flip routines read from the camera's context. The pipeline fills one per
// frame, so a property request that lands mid-frame cannot change the geometry halfway through.
struct GeometryContext {
    uint32_t Rotation;         // 0 none, 1 quarter turn clockwise, 2 half turn, 3 quarter turn anticlockwise
    uint32_t HFlip;            // non-zero mirrors left to right
    uint32_t VFlip;            // non-zero mirrors top to bottom
    uint8_t* LastFrameBuffer;  // flip source; clobbered by the flips
    uint32_t LastFrameBufferSize;
    uint8_t* TransformScratch;  // the scaled picture of a quarter turn; clobbered by quarter turns
    uint32_t TransformScratchSize;
};

// Copies the windowWidth x windowHeight window at (windowLeft, windowTop) into a packed destination.
// For 24-bit pictures the window's top is counted from the far end of the buffer (from the bottom of
// a top-down picture). YUY2 windows must start and end on whole groups (even left and width).
int CropPicture(const uint8_t* src, uint8_t* dst, int32_t srcWidth, int32_t srcHeight, int32_t windowWidth,
                int32_t windowHeight, int32_t windowLeft, int32_t windowTop, uint32_t layout,
                size_t dstCapacity);

// Nearest-neighbour scaling with 10-bit fixed-point steps. YUY2 widths must be even. `dst` may be
// `src` itself when the picture shrinks (or keeps) in both directions, because every destination pixel
// then comes from at or after its own position; any other overlap is refused.
int ScalePictureNearest(const uint8_t* src, uint8_t* dst, int32_t srcWidth, int32_t srcHeight,
                        int32_t dstWidth, int32_t dstHeight, uint32_t layout, size_t dstCapacity);

// Quarter turns keep the frame size: the picture is scaled into TransformScratch to fit a centred
// vertical band on a black frame, so they need a frame at least as wide as it is high.

// Writes a top-down 24-bit picture into a bottom-up 24-bit buffer with the rotation applied; rotation
// values other than 1 to 3 give the upright picture. The buffers must not overlap.
int TurnIntoBottomUp(const GeometryContext* context, uint8_t* dst, const uint8_t* src, int32_t width,
                     int32_t height, size_t dstCapacity);

// Applies the rotation to a top-down 24-bit picture in its own buffer; values other than 1 to 3 leave
// it unchanged.
int TurnInPlace(const GeometryContext* context, uint8_t* picture, int32_t width, int32_t height,
                size_t capacity);

// Writes a top-down YUY2 picture into a YUY2 buffer with the rotation applied; values other than 1
// to 3 copy it upright. Quarter turns need an even height; `src` may be TransformScratch itself (the
// flipped frame), other overlaps are not allowed.
int TurnYuy2(const GeometryContext* context, uint8_t* dst, const uint8_t* src, int32_t width, int32_t height,
             size_t dstCapacity);

// Writes a YUY2 picture flipped as HFlip and VFlip say. `src` and `dst` may be the same buffer: a flip
// in place goes by way of a copy in LastFrameBuffer. With neither flip set nothing is written.
int FlipYuy2(const GeometryContext* context, const uint8_t* src, uint8_t* dst, int32_t width, int32_t height,
             size_t dstCapacity);

// Rewrites a 24-bit picture flipped as HFlip and VFlip say, from the copy of it that the caller has
// put at the start of LastFrameBuffer. With neither flip set nothing is written.
int Flip24(const GeometryContext* context, uint8_t* picture, int32_t width, int32_t height, size_t capacity);

}  // namespace image
