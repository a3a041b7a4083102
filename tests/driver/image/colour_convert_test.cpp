#include "driver/image/colour_convert.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "driver/image/cpu_dispatch.h"
#include "driver/image/image_status.h"

namespace image {
namespace {

// Runs `body` once per processor variant this machine can execute, with the dispatch index forced.
template <typename Body>
void ForEachVariant(Body body) {
    for (int32_t index = 0; index <= MaxSupportedDispatchIndex(); ++index) {
        ForceDispatchIndex(index);
        SCOPED_TRACE(testing::Message() << "dispatch index " << index);
        body(index);
    }
    ForceDispatchIndex(0);
}

struct KnownGroup {
    uint8_t y0, u, y1, v;
    uint8_t first[3];   // B, G, R of the Y0 pixel
    uint8_t second[3];  // B, G, R of the Y1 pixel
};

// Worked by hand from R = (298C + 409E + 128) >> 8, G = (298C - 100D - 208E + 128) >> 8,
// B = (298C + 516D + 128) >> 8 with C = Y - 16, D = U - 128, E = V - 128.
constexpr KnownGroup kKnownGroups[] = {
    {16, 128, 235, 128, {0, 0, 0}, {255, 255, 255}},         // studio black and white
    {81, 90, 81, 240, {0, 0, 255}, {0, 0, 255}},             // pure red, B and G clamp at 0
    {128, 128, 128, 128, {130, 130, 130}, {130, 130, 130}},  // 298 * 112 + 128 = 33504, >> 8 = 130
    {100, 50, 100, 200, {0, 70, 213}, {0, 70, 213}},         // B = -15088 >> 8, clamped
    {60, 200, 60, 60, {196, 78, 0}, {196, 78, 0}},           // R = -14572 >> 8, clamped
    {0, 255, 255, 0, {237, 36, 0}, {255, 255, 74}},          // luma below and above the studio range
};

// The table repeated along a picture long enough for the vector paths and their scalar tails.
TEST(ColourConvert, KnownGroupsGiveHandComputedPixels) {
    constexpr int32_t kWidth = 76, kHeight = 3;
    constexpr size_t kCount = sizeof(kKnownGroups) / sizeof(kKnownGroups[0]);
    std::vector<uint8_t> yuy2(kWidth * kHeight * 2);
    for (size_t g = 0; g < yuy2.size() / 4; ++g) {
        const KnownGroup& k = kKnownGroups[g % kCount];
        const uint8_t bytes[4] = {k.y0, k.u, k.y1, k.v};
        std::memcpy(&yuy2[4 * g], bytes, 4);
    }
    ForEachVariant([&](int32_t) {
        std::vector<uint8_t> bgr(kWidth * kHeight * 3, 0xAA);
        ASSERT_EQ(ConvertYuy2ToBgr(yuy2.data(), bgr.data(), kWidth, kHeight), kOk);
        for (size_t g = 0; g < yuy2.size() / 4; ++g) {
            const KnownGroup& k = kKnownGroups[g % kCount];
            EXPECT_EQ(0, std::memcmp(&bgr[6 * g], k.first, 3)) << "group " << g;
            EXPECT_EQ(0, std::memcmp(&bgr[6 * g + 3], k.second, 3)) << "group " << g;
        }
    });
}

// Every (Y, U, V) combination, in both luma positions of a group, through every variant.
TEST(ColourConvert, VariantsMatchGenericOnEveryYuvCombination) {
    if (MaxSupportedDispatchIndex() == 0) {
        GTEST_SKIP() << "only the generic variant runs here";
    }
    constexpr int32_t kWidth = 512, kHeight = 128;  // one V value: 256 U x 256 Y
    std::vector<uint8_t> yuy2(kWidth * kHeight * 2);
    std::vector<uint8_t> want(kWidth * kHeight * 3), got(want.size());
    for (int v = 0; v < 256; ++v) {
        for (size_t g = 0; g < yuy2.size() / 4; ++g) {
            const uint8_t y = static_cast<uint8_t>(g & 0xFF);
            const uint8_t bytes[4] = {y, static_cast<uint8_t>(g >> 8), static_cast<uint8_t>(255 - y),
                                      static_cast<uint8_t>(v)};
            std::memcpy(&yuy2[4 * g], bytes, 4);
        }
        ForceDispatchIndex(0);
        ASSERT_EQ(ConvertYuy2ToBgr(yuy2.data(), want.data(), kWidth, kHeight), kOk);
        for (int32_t index = 1; index <= MaxSupportedDispatchIndex(); ++index) {
            ForceDispatchIndex(index);
            ASSERT_EQ(ConvertYuy2ToBgr(yuy2.data(), got.data(), kWidth, kHeight), kOk);
            ASSERT_EQ(want, got) << "V " << v << ", dispatch index " << index;
        }
    }
    ForceDispatchIndex(0);
}

// Random pictures of many widths: the variants agree and none writes past the picture.
TEST(ColourConvert, VariantsAgreeAndStayInsideOddSizedPictures) {
    std::mt19937 random(7);
    const int32_t sizes[][2] = {{2, 1},  {4, 3},  {18, 1}, {20, 1}, {22, 2},
                                {34, 5}, {36, 1}, {62, 7}, {640, 3}};
    for (const auto& size : sizes) {
        const int32_t w = size[0], h = size[1];
        std::vector<uint8_t> yuy2(w * h * 2);
        for (auto& b : yuy2) {
            b = static_cast<uint8_t>(random());
        }
        std::vector<uint8_t> reference;
        ForEachVariant([&](int32_t index) {
            std::vector<uint8_t> bgr(w * h * 3 + 64, 0x5A);
            ASSERT_EQ(ConvertYuy2ToBgr(yuy2.data(), bgr.data(), w, h), kOk) << w << "x" << h;
            for (size_t i = w * h * 3; i < bgr.size(); ++i) {
                ASSERT_EQ(bgr[i], 0x5A) << w << "x" << h << ": wrote past the picture at " << i;
            }
            bgr.resize(w * h * 3);
            if (index == 0) {
                reference = bgr;
            } else {
                EXPECT_EQ(bgr, reference) << w << "x" << h;
            }
        });
    }
}

TEST(ColourConvert, RefusesBadArgumentsWithoutWriting) {
    uint8_t src[64] = {}, dst[96];
    std::memset(dst, 0x77, sizeof(dst));
    EXPECT_EQ(ConvertYuy2ToBgr(nullptr, dst, 2, 2), kErrNullPointer);
    EXPECT_EQ(ConvertYuy2ToBgr(src, nullptr, 2, 2), kErrNullPointer);
    const int32_t bad[][2] = {{0, 2}, {2, 0}, {-2, 2}, {2, -1}, {3, 2}, {1, 1}, {16386, 2}, {2, 16385}};
    for (const auto& size : bad) {
        EXPECT_EQ(ConvertYuy2ToBgr(src, dst, size[0], size[1]), kErrBadLength) << size[0] << "x" << size[1];
        EXPECT_EQ(ConvertBgrToPlanar420(src, dst, size[0], size[1]), kErrBadLength)
            << size[0] << "x" << size[1];
    }
    EXPECT_EQ(ConvertBgrToPlanar420(src, dst, 2, 3), kErrBadLength);  // odd height: half a block row
    EXPECT_EQ(ConvertBgrToPlanar420(nullptr, dst, 2, 2), kErrNullPointer);
    for (uint8_t b : dst) {
        ASSERT_EQ(b, 0x77);
    }
}

struct PlanarCase {
    const char* name;
    int32_t width, height;
    std::vector<uint8_t> bottomUp;  // 3 bytes a pixel, the bottom row first
    std::vector<uint8_t> planes;    // luma (top row first), first chroma plane, second chroma plane
};

// Hand-worked: Y = (299 c0 + 587 c1 + 114 c2) / 1000; first = (500 a0 - 419 a1 - 81 a2) / 1000 + 128,
// second = (500 a2 - 331 a1 - 169 a0) / 1000 + 128 with a the block averages (sum >> 2) and division
// truncating towards zero (-41.9 gives -41).
TEST(ColourConvert, PlanarFourTwoZeroFromBottomUpPixels) {
    const PlanarCase cases[] = {
        {"4x2: a block with different rows beside a non-uniform block",
         4,
         2,
         {100, 50,  25, 100, 50,  25, 12, 20, 252, 10, 22, 250,   // bottom row
          200, 100, 50, 200, 100, 50, 10, 20, 250, 11, 21, 251},  // top row
         {124, 124, 43, 44, 62, 62, 44, 44, 168, 105, 97, 244}},
        {"2x4: block rows top first",
         2,
         4,
         {10,  20,  250, 10,  20,  250, 10,  20,  250, 10,  20,  250,  // bottom block
          200, 100, 50,  200, 100, 50,  200, 100, 50,  200, 100, 50},  // top block
         {124, 124, 124, 124, 43, 43, 43, 43, 182, 105, 87, 244}},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> planes(c.planes.size() + 8, 0xEE);
        ASSERT_EQ(ConvertBgrToPlanar420(c.bottomUp.data(), planes.data(), c.width, c.height), kOk) << c.name;
        EXPECT_EQ(std::vector<uint8_t>(planes.begin(), planes.begin() + c.planes.size()), c.planes) << c.name;
        EXPECT_EQ(planes.back(), 0xEE) << c.name;
    }
}

}  // namespace
}  // namespace image
