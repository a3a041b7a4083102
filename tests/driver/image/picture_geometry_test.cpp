/*
 * Tests the picture geometry routines: cropping, nearest-pixel scaling, quarter and half turns,
 * flips, and reversing runs of 24-bit pixels, in the BGR24 and YUY2 layouts. The helpers build
 * pictures whose bytes record each pixel's origin, so an expected result can be written as a list
 * of source positions. Buffers lends a GeometryContext its last-frame and TransformScratch
 * storage. Destinations usually carry 0xEE guard bytes to show that a routine writes nothing
 * beyond its picture, or nothing at all when it refuses. Each refusal is checked for its status
 * code, kErrBadLength or kErrNullPointer.
 */
#include "driver/image/picture_geometry.h"

#include <gtest/gtest.h>

#include <functional>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "driver/image/cpu_dispatch.h"
#include "driver/image/image_status.h"
#include "driver/image/picture_mirror.h"

namespace image {
namespace {

using Bytes = std::vector<uint8_t>;

// Marks a black pixel in an origin list; it can never collide with x + 16 * y for non-negative
// coordinates.
constexpr int kBlack = -1;

// A 24-bit test picture whose pixel (x, y) reads (x + 1, y + 1, 0x5A), so every pixel names its origin
// and none is black.
Bytes Coded24(int w, int h) {
    // Bytes are cast to uint8_t, so a coordinate wraps past 255; these pictures only identify
    // pixels in small frames.
    Bytes p(w * h * 3);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            uint8_t* px = &p[(y * w + x) * 3];
            px[0] = static_cast<uint8_t>(x + 1);
            px[1] = static_cast<uint8_t>(y + 1);
            px[2] = 0x5A;
        }
    }
    return p;
}

// The picture a list of origins describes: x + 16 * y per cell, kBlack for (0, 0, 0), top row first.
Bytes FromOrigins(const std::vector<int>& cells) {
    Bytes p;
    for (int c : cells) {
        if (c == kBlack) {
            p.insert(p.end(), {0, 0, 0});
        } else {
            // Decodes the origin as x = c % 16, y = c / 16, so it matches Coded24 only for
            // pictures at most 16 wide; for example 33 gives (2, 3, 0x5A), pixel (1, 2).
            p.insert(p.end(), {static_cast<uint8_t>(c % 16 + 1), static_cast<uint8_t>(c / 16 + 1), 0x5A});
        }
    }
    return p;
}

// Row y of the result is row h - 1 - y of the input, which turns a bottom-up picture into a
// top-row-first one.
Bytes ReverseRows(const Bytes& p, int w, int h, int bpp) {
    Bytes out(p.size());
    for (int y = 0; y < h; ++y) {
        std::memcpy(&out[y * w * bpp], &p[(h - 1 - y) * w * bpp], w * bpp);
    }
    return out;
}

// A YUY2 test picture: luma of pixel (x, y) is 16 y + x, chroma of group g on row y is 100 + 10 y + g
// (U) and 200 + 10 y + g (V).
Bytes CodedYuy2(int w, int h) {
    // Each group of two pixels is stored as Y0 U Y1 V. Only w / 2 groups are filled, so an odd
    // width leaves its last pixel zero. For example, pixel (2, 1) has luma 18, and group 1 of row
    // 1 has U 111 and V 211.
    Bytes p(w * h * 2);
    for (int y = 0; y < h; ++y) {
        for (int g = 0; g < w / 2; ++g) {
            uint8_t* q = &p[(y * w + 2 * g) * 2];
            q[0] = static_cast<uint8_t>(16 * y + 2 * g);
            q[1] = static_cast<uint8_t>(100 + 10 * y + g);
            q[2] = static_cast<uint8_t>(16 * y + 2 * g + 1);
            q[3] = static_cast<uint8_t>(200 + 10 * y + g);
        }
    }
    return p;
}

Bytes Random(size_t n, uint32_t seed) {
    // A fixed seed gives the same bytes on every run, so a failing case reproduces.
    std::mt19937 random(seed);
    Bytes p(n);
    for (auto& b : p) {
        b = static_cast<uint8_t>(random() | 1);  // never black, so a black band is unmistakable
    }
    return p;
}

// Holds 4096-byte last-frame and scratch buffers filled with 0xCD. The contexts it returns point
// into these vectors, so a Buffers must outlive every context it makes. The fields are filled in
// order: rotation, flips, last frame and its size, scratch and its size.
struct Buffers {
    Bytes last = Bytes(4096, 0xCD);
    Bytes scratch = Bytes(4096, 0xCD);
    GeometryContext Context(uint32_t rotation, uint32_t hflip = 0, uint32_t vflip = 0) {
        return {rotation,
                hflip,
                vflip,
                last.data(),
                static_cast<uint32_t>(last.size()),
                scratch.data(),
                static_cast<uint32_t>(scratch.size())};
    }
};

TEST(PictureGeometry, CropCopiesTheWindowCountingRowsAsEachLayoutDoes) {
    const Bytes bgr = Coded24(4, 3);
    const Bytes yuy2 = CodedYuy2(4, 3);
    struct Case {
        const char* name;
        uint32_t layout;
        int w, h, left, top;
        Bytes want;
    };
    // Traced on the 4 x 3 picture, the 2 x 2 window at (1, 0) starts 3 - 2 - 0 = 1 row in, so it
    // takes rows 1 and 2, columns 1 and 2: origins 17, 18, 33, 34. The YUY2 window instead counts
    // top from the buffer start: rows 1 and 2, group 1.
    const Case cases[] = {
        // 24-bit windows start (3 - h - top) rows into the buffer: their top counts from the far end.
        {"24-bit 2x2 at (1, 0)", kLayoutBgr24, 2, 2, 1, 0, FromOrigins({1 + 16, 2 + 16, 1 + 32, 2 + 32})},
        {"24-bit 3x1 at (0, 2)", kLayoutBgr24, 3, 1, 0, 2, FromOrigins({0, 1, 2})},
        {"24-bit whole picture", kLayoutBgr24, 4, 3, 0, 0, bgr},
        {"YUY2 2x2 at (2, 1)", kLayoutYuy2, 2, 2, 2, 1, {18, 111, 19, 211, 34, 121, 35, 221}},
    };
    for (const auto& c : cases) {
        // The size passed includes the four extra guard bytes, so the untouched last byte shows
        // the crop wrote only its window, not that a size check stopped it.
        Bytes out(c.want.size() + 4, 0xEE);
        const Bytes& src = c.layout == kLayoutYuy2 ? yuy2 : bgr;
        ASSERT_EQ(CropPicture(src.data(), out.data(), 4, 3, c.w, c.h, c.left, c.top, c.layout, out.size()),
                  kOk)
            << c.name;
        EXPECT_EQ(Bytes(out.begin(), out.end() - 4), c.want) << c.name;
        EXPECT_EQ(out.back(), 0xEE) << c.name;
    }
}

TEST(PictureGeometry, CropRefusesWindowsOutsideThePicture) {
    const Bytes src = Coded24(4, 4);
    Bytes out(64, 0xEE);
    struct Case {
        int w, h, left, top;
        uint32_t layout;
    } const cases[] = {
        {3, 2, 2, 0, kLayoutBgr24},   // runs off the right edge
        {2, 3, 0, 2, kLayoutBgr24},   // runs off the far end
        {2, 2, -1, 0, kLayoutBgr24},  // negative left
        {2, 2, 0, -2, kLayoutBgr24},  // negative top: would start past the buffer's end
        {0, 2, 0, 0, kLayoutBgr24},   // empty window
        {2, 2, 0x7FFFFFFF, 0, kLayoutBgr24},
        {2, 2, 1, 0, kLayoutYuy2},  // odd left splits a group
        {3, 2, 0, 0, kLayoutYuy2},  // odd width
        {2, 2, 0, 0, 0x3231564E},   // unknown layout ("NV12")
    };
    // Every bad window, and the unknown layout too, is reported as kErrBadLength rather than with
    // a separate code.
    for (const auto& c : cases) {
        EXPECT_EQ(CropPicture(src.data(), out.data(), 4, 4, c.w, c.h, c.left, c.top, c.layout, out.size()),
                  kErrBadLength)
            << c.w << "x" << c.h << " at (" << c.left << ", " << c.top << ")";
    }
    EXPECT_EQ(CropPicture(nullptr, out.data(), 4, 4, 2, 2, 0, 0, kLayoutBgr24, out.size()), kErrNullPointer);
    // After every refusal, including the null source, the output still holds only guard bytes, so
    // checks come before any write.
    EXPECT_EQ(Bytes(out.size(), 0xEE), out);
}

TEST(PictureGeometry, ScaleTakesNearestPixelsInTenBitSteps) {
    struct Case {
        const char* name;
        uint32_t layout;
        int sw, sh, dw, dh;
        Bytes want;
    };
    // The wanted values follow source index = (i * step) >> 10 with step = src * 1024 / dst
    // truncated. For example, 3 to 2 rows gives step 1536, so row 1 takes source row 1; 2 to 6
    // columns gives step 341, so destination pixels 0 to 5 take 0, 0, 0, 0, 1, 1.
    const Case cases[] = {
        {"24-bit doubling", kLayoutBgr24, 2, 2, 4, 4,
         FromOrigins({0, 0, 1, 1, 0, 0, 1, 1, 16, 16, 17, 17, 16, 16, 17, 17})},
        // Step 4096 / 6 = 682 truncates, so column 3 takes source 1 where exact arithmetic gives 2.
        {"24-bit 4 to 6 columns", kLayoutBgr24, 4, 1, 6, 1, FromOrigins({0, 0, 1, 1, 2, 3})},
        {"24-bit 3 to 2 rows", kLayoutBgr24, 1, 3, 1, 2, FromOrigins({0, 16})},
        // Lumas of pixels 0, 2, 4, 6; chroma of groups 0 and 2.
        {"YUY2 halving", kLayoutYuy2, 8, 1, 4, 1, {0, 100, 2, 200, 4, 102, 6, 202}},
        {"YUY2 2 to 6 columns", kLayoutYuy2, 2, 1, 6, 1, {0, 100, 0, 200, 0, 100, 0, 200, 1, 100, 1, 200}},
    };
    for (const auto& c : cases) {
        const Bytes src = c.layout == kLayoutYuy2 ? CodedYuy2(c.sw, c.sh) : Coded24(c.sw, c.sh);
        // Four guard bytes past the expected size catch any write beyond the scaled picture.
        Bytes out(c.want.size() + 4, 0xEE);
        ASSERT_EQ(ScalePictureNearest(src.data(), out.data(), c.sw, c.sh, c.dw, c.dh, c.layout, out.size()),
                  kOk)
            << c.name;
        EXPECT_EQ(Bytes(out.begin(), out.end() - 4), c.want) << c.name;
        EXPECT_EQ(out.back(), 0xEE) << c.name;
    }
}

TEST(PictureGeometry, ScalingVgaToQvgaKeepsEverySecondRowAndColumn) {
    const Bytes src = Random(640 * 480 * 3, 3);
    Bytes out(320 * 240 * 3);
    ASSERT_EQ(ScalePictureNearest(src.data(), out.data(), 640, 480, 320, 240, kLayoutBgr24, out.size()), kOk);
    for (int y = 0; y < 240; ++y) {
        for (int x = 0; x < 320; ++x) {
            // With step 2048 exactly, destination (x, y) must equal source (2x, 2y), byte for
            // byte.
            ASSERT_EQ(0, std::memcmp(&out[(y * 320 + x) * 3], &src[(2 * y * 640 + 2 * x) * 3], 3))
                << x << "," << y;
        }
    }
}

// Shrinking into the source's own buffer (a flipped YUY2 frame in TransformScratch being turned)
// must give what a separate destination gets.
TEST(PictureGeometry, ScaleShrinksInPlaceAndRefusesOtherOverlaps) {
    for (uint32_t layout : {kLayoutBgr24, kLayoutYuy2}) {
        const int bpp = layout == kLayoutYuy2 ? 2 : 3;
        const Bytes src = Random(64 * 48 * bpp, 5);
        Bytes apart(40 * 30 * bpp);
        ASSERT_EQ(ScalePictureNearest(src.data(), apart.data(), 64, 48, 40, 30, layout, apart.size()), kOk);
        Bytes inPlace = src;
        ASSERT_EQ(ScalePictureNearest(inPlace.data(), inPlace.data(), 64, 48, 40, 30, layout, inPlace.size()),
                  kOk);
        // Only the first apart.size() bytes of the shared buffer hold the result; whatever stays
        // after them is not checked.
        EXPECT_EQ(Bytes(inPlace.begin(), inPlace.begin() + apart.size()), apart) << bpp << " bytes a pixel";

        Bytes big(64 * 48 * bpp * 2);
        // Enlarging into the source's own buffer is refused, as is a destination starting 6 bytes
        // into the source, even though that call shrinks.
        EXPECT_EQ(ScalePictureNearest(big.data(), big.data(), 32, 24, 64, 48, layout, big.size()),
                  kErrBadLength);
        EXPECT_EQ(ScalePictureNearest(big.data(), big.data() + 6, 64, 48, 40, 30, layout, big.size() - 6),
                  kErrBadLength);
    }
}

TEST(PictureGeometry, ScaleRefusesBadSizes) {
    Bytes a(64), b(64);
    const int sizes[][4] = {
        {0, 2, 2, 2}, {2, 2, 2, -2}, {3, 2, 2, 2}, {2, 2, 5, 2}, {kMaxPictureSide + 2, 2, 2, 2}};
    for (const auto& s : sizes) {
        EXPECT_EQ(ScalePictureNearest(a.data(), b.data(), s[0], s[1], s[2], s[3], kLayoutYuy2, b.size()),
                  kErrBadLength)
            << s[0] << "x" << s[1] << " to " << s[2] << "x" << s[3];
    }
    EXPECT_EQ(ScalePictureNearest(a.data(), b.data(), 2, 2, 2, 2, 7, b.size()), kErrBadLength);
    // A null destination with size 0 reports kErrNullPointer, not a length error.
    EXPECT_EQ(ScalePictureNearest(a.data(), nullptr, 2, 2, 2, 2, kLayoutBgr24, 0), kErrNullPointer);
}

// One turn to check, as the picture it should display. Rotation 1 is clockwise, 3 anticlockwise
// and 2 a half turn. In the clockwise case, shrunk rows 0 (0, 1, 3, 4) and 2 (32, 33, 35, 36)
// become the displayed rows (32, 0), (33, 1), (35, 3), (36, 4) in columns 2 and 3.
struct TurnCase {
    const char* name;
    uint32_t rotation;
    int w, h;
    std::vector<int> displayed;  // origins of the displayed picture, top row first
};

// A 6 x 4 quarter turn shrinks to 4 x 2 (columns 0, 1, 3, 4 of rows 0 and 2) and stands the two
// shrunk rows in columns 2 and 3.
const TurnCase kTurnCases[] = {
    {"upright", 0, 3, 2, {0, 1, 2, 16, 17, 18}},
    {"rotation 5 is upright", 5, 3, 2, {0, 1, 2, 16, 17, 18}},
    {"half turn, odd rows", 2, 3, 3, {34, 33, 32, 18, 17, 16, 2, 1, 0}},
    {"clockwise", 1, 6, 4, {kBlack, kBlack, 32, 0, kBlack, kBlack, kBlack, kBlack, 33, 1, kBlack, kBlack,  //
                            kBlack, kBlack, 35, 3, kBlack, kBlack, kBlack, kBlack, 36, 4, kBlack, kBlack}},
    {"anticlockwise", 3, 6, 4, {kBlack, kBlack, 4, 36, kBlack, kBlack,
                                kBlack, kBlack, 3, 35, kBlack, kBlack,  //
                                kBlack, kBlack, 1, 33, kBlack, kBlack,
                                kBlack, kBlack, 0, 32, kBlack, kBlack}},
    {"square clockwise fills the frame", 1, 2, 2, {16, 0, 17, 1}},
};

// The bottom-up writer and the in-place turn must show the same picture.
TEST(PictureGeometry, TurnsShowTheSamePictureInBothTwentyFourBitLayouts) {
    for (const auto& c : kTurnCases) {
        Buffers buffers;
        const GeometryContext context = buffers.Context(c.rotation);
        const Bytes src = Coded24(c.w, c.h);
        const Bytes want = FromOrigins(c.displayed);

        // The bottom-up writer stores the bottom displayed row first, so its rows are reversed
        // before comparing.
        Bytes bottomUp(src.size(), 0xEE);
        ASSERT_EQ(TurnIntoBottomUp(&context, bottomUp.data(), src.data(), c.w, c.h, bottomUp.size()), kOk)
            << c.name;
        EXPECT_EQ(ReverseRows(bottomUp, c.w, c.h, 3), want) << c.name << ", bottom-up";

        Bytes picture = src;
        ASSERT_EQ(TurnInPlace(&context, picture.data(), c.w, c.h, picture.size()), kOk) << c.name;
        // TurnInPlace leaves the picture as it was for rotations above 3; for rotation 5 that is
        // also the upright want.
        EXPECT_EQ(picture, c.rotation > 3 ? src : want) << c.name << ", in place";
    }
}

// Band placement on the frame sizes the cameras deliver: black outside the band, picture inside.
TEST(PictureGeometry, QuarterTurnBandsSitWhereTheFrameSizeSays) {
    struct Band {
        uint32_t layout;
        int w, h, first, last;
    } const bands[] = {
        {kLayoutBgr24, 640, 480, 140, 499},  // 360 columns
        {kLayoutYuy2, 352, 288, 58, 291},    // 235 shrunk rows: the odd one is dropped
        {kLayoutYuy2, 640, 480, 140, 499},
    };
    for (const auto& band : bands) {
        const int bpp = band.layout == kLayoutYuy2 ? 2 : 3;
        for (uint32_t rotation : {1u, 3u}) {
            Buffers buffers;
            // A whole frame does not fit in the 4096-byte default, so the scratch is enlarged to w
            // * h * 5 zero bytes.
            buffers.scratch.assign(band.w * band.h * 5, 0);
            const GeometryContext context = buffers.Context(rotation);
            const Bytes src = Random(band.w * band.h * bpp, rotation);
            Bytes out(src.size(), 0xEE);
            if (bpp == 2) {
                ASSERT_EQ(TurnYuy2(&context, out.data(), src.data(), band.w, band.h, out.size()), kOk);
            } else {
                ASSERT_EQ(TurnIntoBottomUp(&context, out.data(), src.data(), band.w, band.h, out.size()),
                          kOk);
            }
            for (int y = 0; y < band.h; ++y) {
                for (int x = 0; x < band.w; ++x) {
                    const uint8_t* px = &out[(y * band.w + x) * bpp];
                    // YUY2 black is luma 0 with chroma 128; 24-bit black is three zeros. Random
                    // bytes are all odd, so no picture byte can look black.
                    const bool black =
                        px[0] == 0 && px[1] == (bpp == 2 ? 128 : 0) && (bpp == 2 || px[2] == 0);
                    const bool inside = x >= band.first && x <= band.last;
                    ASSERT_EQ(black, !inside)
                        << band.w << "x" << band.h << " rotation " << rotation << " at " << x << "," << y;
                }
            }
        }
    }
}

TEST(PictureGeometry, Yuy2TurnsPairShrunkRowsIntoGroups) {
    // 8 x 4 shrinks to 4 x 2: lumas of pixels 0, 2, 4, 6 and chroma of groups 0 and 2, from rows 0
    // and 2. One pair of shrunk rows fills group 2 of every row.
    const Bytes src = CodedYuy2(8, 4);
    // Each turned group takes one luma from each shrunk row, with chroma from the shrunk group
    // holding those pixels. Clockwise, the first luma and U come from shrunk row 1 (source row 2)
    // and the second luma and V from row 0. Anticlockwise reverses both the rows and the reading
    // direction.
    const uint8_t clockwise[4][4] = {
        {32, 120, 0, 200}, {34, 120, 2, 200}, {36, 122, 4, 202}, {38, 122, 6, 202}};
    const uint8_t anticlockwise[4][4] = {
        {6, 102, 38, 222}, {4, 102, 36, 222}, {2, 100, 34, 220}, {0, 100, 32, 220}};
    for (uint32_t rotation : {1u, 3u}) {
        Buffers buffers;
        const GeometryContext context = buffers.Context(rotation);
        Bytes out(src.size(), 0xEE);
        ASSERT_EQ(TurnYuy2(&context, out.data(), src.data(), 8, 4, out.size()), kOk);
        for (int y = 0; y < 4; ++y) {
            for (int g = 0; g < 4; ++g) {
                // YUY2 black, as luma, U, luma, V.
                const uint8_t black[4] = {0, 128, 0, 128};
                const uint8_t* want = g != 2 ? black : (rotation == 1 ? clockwise[y] : anticlockwise[y]);
                EXPECT_EQ(0, std::memcmp(&out[(y * 8 + 2 * g) * 2], want, 4))
                    << "rotation " << rotation << ", row " << y << ", group " << g;
            }
        }
    }
}

TEST(PictureGeometry, Yuy2HalfTurnEqualsBothFlipsAndOtherValuesCopy) {
    const Bytes src = CodedYuy2(4, 3);
    const Bytes halfTurn = {35, 121, 34, 221, 33, 120, 32, 220, 19, 111, 18, 211,  //
                            17, 110, 16, 210, 3,  101, 2,  201, 1,  100, 0,  200};
    // Rotation 2 together with both flips: the half turn and the double flip must agree. Both
    // reverse the row order and the group order, and swap the two lumas within a group, while each
    // group keeps its U and V.
    Buffers buffers;
    GeometryContext context = buffers.Context(2, 1, 1);
    Bytes turned(src.size()), flipped(src.size());
    ASSERT_EQ(TurnYuy2(&context, turned.data(), src.data(), 4, 3, turned.size()), kOk);
    ASSERT_EQ(FlipYuy2(&context, src.data(), flipped.data(), 4, 3, flipped.size()), kOk);
    EXPECT_EQ(turned, halfTurn);
    EXPECT_EQ(flipped, halfTurn);
    // Rotations 0, 4 and 7 give a straight copy from TurnYuy2, even though both flip flags are
    // still set in the context.
    for (uint32_t rotation : {0u, 4u, 7u}) {
        context.Rotation = rotation;
        Bytes out(src.size(), 0xEE);
        ASSERT_EQ(TurnYuy2(&context, out.data(), src.data(), 4, 3, out.size()), kOk);
        EXPECT_EQ(out, src) << "rotation " << rotation;
    }
}

// The YUY2 branch flips into TransformScratch and then turns from there.
TEST(PictureGeometry, Yuy2QuarterTurnFromTransformScratchItself) {
    Buffers buffers;
    const GeometryContext context = buffers.Context(1);
    const Bytes src = Random(16 * 8 * 2, 9);
    Bytes apart(src.size()), inPlace(src.size());
    ASSERT_EQ(TurnYuy2(&context, apart.data(), src.data(), 16, 8, apart.size()), kOk);
    std::memcpy(buffers.scratch.data(), src.data(), src.size());
    // The source pointer here is TransformScratch itself, and the result must match a turn from
    // separate memory.
    ASSERT_EQ(TurnYuy2(&context, inPlace.data(), buffers.scratch.data(), 16, 8, inPlace.size()), kOk);
    EXPECT_EQ(inPlace, apart);
}

TEST(PictureGeometry, FlipsMirrorRowsColumnsOrBoth) {
    struct Case {
        uint32_t hflip, vflip;
        // For the 3 x 2 picture, a horizontal flip reverses each row and a vertical flip reverses
        // the row order. In YUY2, a horizontal flip also swaps the lumas within each group while U
        // and V stay together.
        std::vector<int> want24;  // 3 x 2
        Bytes wantYuy2;           // 4 x 2
    } const cases[] = {
        {1, 0, {2, 1, 0, 18, 17, 16}, {3, 101, 2, 201, 1, 100, 0, 200, 19, 111, 18, 211, 17, 110, 16, 210}},
        {0, 1, {16, 17, 18, 0, 1, 2}, {16, 110, 17, 210, 18, 111, 19, 211, 0, 100, 1, 200, 2, 101, 3, 201}},
        {1, 1, {18, 17, 16, 2, 1, 0}, {19, 111, 18, 211, 17, 110, 16, 210, 3, 101, 2, 201, 1, 100, 0, 200}},
    };
    for (const auto& c : cases) {
        Buffers buffers;
        const GeometryContext context = buffers.Context(0, c.hflip, c.vflip);
        Bytes picture = Coded24(3, 2);
        std::memcpy(buffers.last.data(), picture.data(), picture.size());  // the caller's copy
        ASSERT_EQ(Flip24(&context, picture.data(), 3, 2, picture.size()), kOk);
        EXPECT_EQ(picture, FromOrigins(c.want24)) << "H " << c.hflip << " V " << c.vflip;

        Bytes frame = CodedYuy2(4, 2);  // flipped over its own source
        ASSERT_EQ(FlipYuy2(&context, frame.data(), frame.data(), 4, 2, frame.size()), kOk);
        EXPECT_EQ(frame, c.wantYuy2) << "H " << c.hflip << " V " << c.vflip;
    }
}

TEST(PictureGeometry, FlipsWithoutFlagsOrBuffersWriteNothing) {
    Buffers buffers;
    GeometryContext context = buffers.Context(0, 0, 0);
    const Bytes src = CodedYuy2(4, 2);
    Bytes out(src.size(), 0xEE);
    // With no flip flags, FlipYuy2 and Flip24 both return kOk and leave the destination untouched.
    EXPECT_EQ(FlipYuy2(&context, src.data(), out.data(), 4, 2, out.size()), kOk);
    EXPECT_EQ(Flip24(&context, out.data(), 2, 2, out.size()), kOk);
    EXPECT_EQ(out, Bytes(src.size(), 0xEE));

    context.HFlip = 1;
    context.LastFrameBufferSize = 15;  // one byte short of the 4 x 2 frame
    EXPECT_EQ(FlipYuy2(&context, src.data(), out.data(), 4, 2, out.size()), kErrBadLength);
    EXPECT_EQ(Flip24(&context, out.data(), 3, 2, out.size()), kErrBadLength);  // needs 18 bytes
    context.LastFrameBuffer = nullptr;
    EXPECT_EQ(FlipYuy2(&context, src.data(), out.data(), 4, 2, out.size()), kErrNullPointer);
    EXPECT_EQ(Flip24(&context, out.data(), 2, 2, out.size()), kErrNullPointer);
    // With LastFrameBuffer null, the odd width 3 still gives kErrNullPointer, so the null pointer
    // is reported ahead of the frame's shape.
    EXPECT_EQ(FlipYuy2(&context, src.data(), out.data(), 3, 2, out.size()), kErrNullPointer);
    EXPECT_EQ(out, Bytes(src.size(), 0xEE));
}

TEST(PictureGeometry, TurnsRefuseWhatTheyCannotDoWithoutWriting) {
    struct Case {
        const char* name;
        uint32_t rotation;
        int w, h;
        uint32_t scratchSize;
        bool scratchMissing;
        int want;
    } const cases[] = {
        {"portrait frame", 1, 4, 6, 4096, false, kErrBadLength},
        {"no TransformScratch", 3, 8, 4, 0, true, kErrNullPointer},
        {"TransformScratch too small", 1, 8, 4, 15, false, kErrBadLength},
        {"zero height", 0, 8, 0, 4096, false, kErrBadLength},
        {"oversized width", 2, kMaxPictureSide + 2, 2, 4096, false, kErrBadLength},
    };
    // All three turn routines must give the same status for each case and leave the destination
    // full of guard bytes. A portrait frame is refused for a quarter turn, and 15 bytes of scratch
    // is too small for the 8 x 4 frame.
    for (const auto& c : cases) {
        Buffers buffers;
        GeometryContext context = buffers.Context(c.rotation);
        context.TransformScratchSize = c.scratchSize;
        if (c.scratchMissing) {
            context.TransformScratch = nullptr;
        }
        const Bytes src(4096, 7);
        Bytes out(4096, 0xEE);
        EXPECT_EQ(TurnIntoBottomUp(&context, out.data(), src.data(), c.w, c.h, out.size()), c.want) << c.name;
        EXPECT_EQ(TurnYuy2(&context, out.data(), src.data(), c.w, c.h, out.size()), c.want) << c.name;
        EXPECT_EQ(TurnInPlace(&context, out.data(), c.w, c.h, out.size()), c.want) << c.name;
        EXPECT_EQ(out, Bytes(4096, 0xEE)) << c.name;
    }
    Buffers buffers;
    const GeometryContext context = buffers.Context(1);
    Bytes out(64, 0xEE);
    // Source and destination are the same buffer here, but the odd side is refused before anything
    // is written.
    EXPECT_EQ(TurnYuy2(&context, out.data(), out.data(), 6, 3, out.size()), kErrBadLength);  // odd height
    EXPECT_EQ(TurnYuy2(&context, out.data(), out.data(), 5, 2, out.size()), kErrBadLength);  // odd width
    EXPECT_EQ(TurnIntoBottomUp(nullptr, out.data(), out.data(), 4, 2, out.size()), kErrNullPointer);
}

TEST(PictureGeometry, EveryVariantReversesPixelRunsAlike) {
    for (size_t count : {0u, 1u, 2u, 31u, 32u, 33u, 64u, 95u, 96u, 97u, 1000u}) {
        // Three guard bytes sit on each side of the run, which starts at offset 3; the counts lie
        // on either side of 32 and 96 pixels.
        const Bytes src = Random(count * 3 + 6, static_cast<uint32_t>(count));
        Bytes generic = src;
        detail::ReversePixels24Generic(generic.data() + 3, count);
        for (size_t i = 0; i < count; ++i) {
            ASSERT_EQ(std::memcmp(&generic[3 + 3 * i], &src[3 + 3 * (count - 1 - i)], 3), 0) << count;
        }
        // The pixel just after the run must be unchanged.
        EXPECT_EQ(std::memcmp(&generic[3 * count + 3], &src[3 * count + 3], 3), 0) << "past the run";
        Bytes copied(src.size(), 0xEE);
        detail::ReverseCopyPixels24Generic(src.data() + 3, copied.data() + 3, count);
        // Only the interior is compared, because the copy's guard bytes are still 0xEE while the
        // in-place buffer keeps its random ones.
        EXPECT_EQ(Bytes(copied.begin() + 3, copied.end() - 3), Bytes(generic.begin() + 3, generic.end() - 3));
        // The AVX2 variants run only when the dispatch index shows AVX2 support. They are compared
        // over the whole buffer, guards included.
        if (MaxSupportedDispatchIndex() >= 2) {
            Bytes vector = src;
            detail::ReversePixels24Avx2(vector.data() + 3, count);
            EXPECT_EQ(vector, generic) << count;
            Bytes vectorCopy(src.size(), 0xEE);
            detail::ReverseCopyPixels24Avx2(src.data() + 3, vectorCopy.data() + 3, count);
            EXPECT_EQ(vectorCopy, copied) << count;
        }
    }
}

// A 320 x 480 capture once had a rotation buffer sized for 320 x 240: each routine that writes a
// whole picture is told its destination's size and refuses one byte too few without writing.
TEST(PictureGeometry, EveryWriterRefusesADestinationOneByteShort) {
    constexpr int w = 8, h = 4;
    const Bytes src = Random(w * h * 3, 3);
    // Rotations 0, 1 and 2 with both flips set, so each turn and flip takes a path that writes.
    for (const uint32_t rotation : {0u, 1u, 2u}) {
        Buffers buffers;
        const GeometryContext context = buffers.Context(rotation, 1, 1);
        struct Writer {
            const char* name;
            size_t bytes;
            std::function<int(uint8_t*, size_t)> write;
        } const writers[] = {
            {"crop", 4 * 2 * 3,
             [&](uint8_t* d, size_t n) {
                 return CropPicture(src.data(), d, w, h, 4, 2, 0, 0, kLayoutBgr24, n);
             }},
            {"scale", 4 * 2 * 2,
             [&](uint8_t* d, size_t n) {
                 return ScalePictureNearest(src.data(), d, w, h, 4, 2, kLayoutYuy2, n);
             }},
            {"turn into bottom-up", w * h * 3,
             [&](uint8_t* d, size_t n) { return TurnIntoBottomUp(&context, d, src.data(), w, h, n); }},
            {"turn in place", w * h * 3,
             [&](uint8_t* d, size_t n) { return TurnInPlace(&context, d, w, h, n); }},
            {"turn YUY2", w * h * 2,
             [&](uint8_t* d, size_t n) { return TurnYuy2(&context, d, src.data(), w, h, n); }},
            {"flip YUY2", w * h * 2,
             [&](uint8_t* d, size_t n) { return FlipYuy2(&context, src.data(), d, w, h, n); }},
            {"flip 24-bit", w * h * 3, [&](uint8_t* d, size_t n) { return Flip24(&context, d, w, h, n); }},
        };
        for (const Writer& writer : writers) {
            Bytes out(writer.bytes, 0xEE);
            // One byte short must give kErrBadLength with nothing written. The exact size must
            // then succeed, so the limit is tight.
            EXPECT_EQ(writer.write(out.data(), writer.bytes - 1), kErrBadLength)
                << writer.name << " " << rotation;
            EXPECT_EQ(out, Bytes(writer.bytes, 0xEE)) << writer.name << " " << rotation;
            EXPECT_EQ(writer.write(out.data(), writer.bytes), kOk) << writer.name << " " << rotation;
        }
    }
}

}  // namespace
}  // namespace image
