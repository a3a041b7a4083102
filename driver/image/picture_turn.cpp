// Rotation in quarter and half turns for the three picture layouts. A quarter turn keeps the frame
// size: the picture is shrunk so that, turned, it fills a centred vertical band of a black frame.
#include <stddef.h>

#include "driver/image/image_status.h"
#include "driver/image/picture_geometry.h"
#include "driver/image/picture_mirror.h"

namespace image {
namespace {

enum Turn : uint32_t { kUpright = 0, kClockwise = 1, kHalf = 2, kAnticlockwise = 3 };

// The shrunk picture of a quarter turn, in TransformScratch: `rows` rows of `height` pixels; row r
// becomes one column of the band.
struct QuarterTurnSource {
    const uint8_t* pixels;
    int32_t rows;
    int32_t bandLeft;  // first column of the band in the output frame
};

// Shrinks `src` into TransformScratch. A frame narrower than it is high has no room for the band.
// With height * height < width the band is empty and the frame is only blacked out.
int ShrinkForQuarterTurn(const GeometryContext& context, const uint8_t* src, int32_t width, int32_t height,
                         uint32_t layout, QuarterTurnSource* out) {
    if (width < height) {
        return kErrBadLength;
    }
    const int32_t bpp = layout == kLayoutYuy2 ? 2 : 3;
    const int32_t rows = height * height / width;  // at most 2^28, no overflow
    out->pixels = context.TransformScratch;
    out->rows = rows;
    out->bandLeft = (width - rows) / 2;
    if (rows == 0) {
        return kOk;
    }
    if (context.TransformScratch == nullptr) {
        return kErrNullPointer;
    }
    if (PictureBytes(height, rows, bpp) > context.TransformScratchSize) {
        return kErrBadLength;
    }
    return ScalePictureNearest(src, context.TransformScratch, width, height, height, rows, layout,
                               context.TransformScratchSize);
}

// Writes shrunk row r into output column column0 + r * columnStep, its pixel j into output row
// row0 + j * rowStep, on a frame of `width` 3-byte pixels a row.
void WriteBand24(const QuarterTurnSource& band, int32_t height, uint8_t* frame, int32_t width,
                 int32_t column0, int32_t columnStep, int32_t row0, int32_t rowStep) {
    const size_t stride = PictureBytes(width, 1, 3);
    for (int32_t r = 0; r < band.rows; ++r) {
        const uint8_t* from = band.pixels + PictureBytes(height, r, 3);
        uint8_t* column = frame + 3 * static_cast<size_t>(column0 + r * columnStep);
        for (int32_t j = 0; j < height; ++j, from += 3) {
            uint8_t* to = column + stride * static_cast<size_t>(row0 + j * rowStep);
            to[0] = from[0];
            to[1] = from[1];
            to[2] = from[2];
        }
    }
}

// A 24-bit quarter turn onto a black frame. Clockwise puts the first shrunk row in the band's right
// column; `topDown` says whether output buffer row 0 is the displayed top.
int QuarterTurn24(const GeometryContext& context, uint8_t* dst, const uint8_t* src, int32_t width,
                  int32_t height, bool clockwise, bool topDown) {
    QuarterTurnSource band;
    const int status = ShrinkForQuarterTurn(context, src, width, height, kLayoutBgr24, &band);
    if (status != kOk) {
        return status;
    }
    __builtin_memset(dst, 0, PictureBytes(width, height, 3));
    const int32_t firstColumn = clockwise ? band.bandLeft + band.rows - 1 : band.bandLeft;
    // Clockwise, each shrunk row is laid down the displayed picture; anticlockwise, up it.
    const bool runsDownBuffer = clockwise == topDown;
    WriteBand24(band, height, dst, width, firstColumn, clockwise ? -1 : 1, runsDownBuffer ? 0 : height - 1,
                runsDownBuffer ? 1 : -1);
    return kOk;
}

// A YUY2 quarter turn onto a black frame. Two shrunk rows make one output group column, so an odd
// last row is dropped and the band starts on a group boundary. Each shrunk group (two pixels, one
// chroma pair) feeds two output rows; the output group takes its U from the row that supplies the
// left pixel and its V from the row that supplies the right one.
int QuarterTurnYuy2(const GeometryContext& context, uint8_t* dst, const uint8_t* src, int32_t width,
                    int32_t height, bool clockwise) {
    if ((height & 1) != 0) {
        return kErrBadLength;  // the shrunk picture is `height` pixels wide and must hold whole groups
    }
    QuarterTurnSource band;
    const int status = ShrinkForQuarterTurn(context, src, width, height, kLayoutYuy2, &band);
    if (status != kOk) {
        return status;
    }
    uint8_t* const frameEnd = dst + PictureBytes(width, height, 2);
    for (uint8_t* p = dst; p < frameEnd; p += 2) {
        p[0] = 0;  // black: luma 0, neutral chroma
        p[1] = 128;
    }
    const int32_t pairs = band.rows / 2;
    const int32_t firstGroup = (band.bandLeft + 1) / 2;  // the band's left edge rounded up to even
    const size_t rowBytes = PictureBytes(height, 1, 2);
    const size_t stride = PictureBytes(width, 1, 2);
    for (int32_t p = 0; p < pairs; ++p) {
        const uint8_t* upper = band.pixels + rowBytes * static_cast<size_t>(2 * p);
        const uint8_t* lower = upper + rowBytes;
        // Clockwise, the pair's first row is the right pixel and the pairs fill the band leftwards.
        const uint8_t* left = clockwise ? lower : upper;
        const uint8_t* right = clockwise ? upper : lower;
        const int32_t group = clockwise ? firstGroup + pairs - 1 - p : firstGroup + p;
        uint8_t* column = dst + 4 * static_cast<size_t>(group);
        for (int32_t j = 0; j < height; ++j) {
            const int32_t row = clockwise ? j : height - 1 - j;
            const size_t at = 4 * static_cast<size_t>(j / 2);  // the shrunk group of pixel j
            const size_t luma = at + 2 * static_cast<size_t>(j & 1);
            uint8_t* to = column + stride * static_cast<size_t>(row);
            to[0] = left[luma];
            to[1] = left[at + 1];
            to[2] = right[luma];
            to[3] = right[at + 3];
        }
    }
    return kOk;
}

int CheckTurn(const GeometryContext* context, const void* a, const void* b, int32_t width, int32_t height,
              int32_t bpp, size_t dstCapacity) {
    if (context == nullptr || a == nullptr || b == nullptr) {
        return kErrNullPointer;
    }
    if (!PictureSizeValid(width, height) || PictureBytes(width, height, bpp) > dstCapacity) {
        return kErrBadLength;
    }
    return kOk;
}

}  // namespace

int TurnIntoBottomUp(const GeometryContext* context, uint8_t* dst, const uint8_t* src, int32_t width,
                     int32_t height, size_t dstCapacity) {
    const int status = CheckTurn(context, dst, src, width, height, 3, dstCapacity);
    if (status != kOk) {
        return status;
    }
    const size_t stride = PictureBytes(width, 1, 3);
    switch (context->Rotation) {
        case kClockwise:
        case kAnticlockwise:
            return QuarterTurn24(*context, dst, src, width, height, context->Rotation == kClockwise, false);
        case kHalf:
            // Upright rows into a bottom-up buffer turn the picture upside down; mirroring each row
            // completes the half turn.
            for (int32_t i = 0; i < height; ++i) {
                const uint8_t* from = src + stride * static_cast<size_t>(i) + stride - 3;
                uint8_t* to = dst + stride * static_cast<size_t>(i);
                for (int32_t j = 0; j < width; ++j, from -= 3, to += 3) {
                    to[0] = from[0];
                    to[1] = from[1];
                    to[2] = from[2];
                }
            }
            return kOk;
        default:
            for (int32_t i = 0; i < height; ++i) {
                __builtin_memcpy(dst + stride * static_cast<size_t>(i),
                                 src + stride * static_cast<size_t>(height - 1 - i), stride);
            }
            return kOk;
    }
}

int TurnInPlace(const GeometryContext* context, uint8_t* picture, int32_t width, int32_t height,
                size_t capacity) {
    const int status = CheckTurn(context, picture, picture, width, height, 3, capacity);
    if (status != kOk) {
        return status;
    }
    switch (context->Rotation) {
        case kClockwise:
        case kAnticlockwise:
            return QuarterTurn24(*context, picture, picture, width, height, context->Rotation == kClockwise,
                                 true);
        case kHalf:
            // Reversing the pixel order of the whole buffer is the point reflection; an odd middle
            // row is mirrored by the same reversal.
            ReversePixels24(picture, PictureBytes(width, height, 1));
            return kOk;
        default:
            return kOk;
    }
}

int TurnYuy2(const GeometryContext* context, uint8_t* dst, const uint8_t* src, int32_t width, int32_t height,
             size_t dstCapacity) {
    int status = CheckTurn(context, dst, src, width, height, 2, dstCapacity);
    if (status == kOk && (width & 1) != 0) {
        status = kErrBadLength;
    }
    if (status != kOk) {
        return status;
    }
    const size_t bytes = PictureBytes(width, height, 2);
    switch (context->Rotation) {
        case kClockwise:
        case kAnticlockwise:
            return QuarterTurnYuy2(*context, dst, src, width, height, context->Rotation == kClockwise);
        case kHalf: {
            // Groups from the end of the frame, each with its two lumas exchanged.
            const uint8_t* from = src + bytes - 4;
            for (uint8_t* to = dst; to < dst + bytes; to += 4, from -= 4) {
                to[0] = from[2];
                to[1] = from[1];
                to[2] = from[0];
                to[3] = from[3];
            }
            return kOk;
        }
        default:
            // A stored rotation of 4 to 7 is not a turn; deliver the frame upright rather than leave
            // the application's buffer unwritten.
            __builtin_memcpy(dst, src, bytes);
            return kOk;
    }
}

}  // namespace image
