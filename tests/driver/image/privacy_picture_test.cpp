// The privacy picture: a grey field with the listed number of white pixels for each table's frame size,
// both forms painting the same pixels, and frames the tables were not laid out for.
#include "driver/image/privacy_picture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "driver/image/image_status.h"

namespace image {
namespace {

using Bytes = std::vector<uint8_t>;

// Indices of the white pixels of a 24-bit picture; fails the test on a byte that is neither form.
std::vector<size_t> WhitePixels(const Bytes& bgr) {
    std::vector<size_t> white;
    for (size_t i = 0; i < bgr.size(); i += 3) {
        if (bgr[i] == 255 && bgr[i + 1] == 255 && bgr[i + 2] == 255) {
            white.push_back(i / 3);
        } else {
            EXPECT_TRUE(bgr[i] == 128 && bgr[i + 1] == 128 && bgr[i + 2] == 128) << i;
        }
    }
    return white;
}

TEST(PrivacyPicture, EachTableHasItsCountOfWhitePixelsCentredInBothForms) {
    struct Case {
        int32_t w, h;
        size_t count;
    } const cases[] = {
        {160, 120, 990},   {176, 144, 1278},  {320, 240, 3713},   {424, 240, 3613},
        {352, 288, 5476},  {640, 360, 8327},  {800, 448, 13668},  {640, 480, 15118},
        {960, 544, 11782}, {800, 600, 23821}, {1280, 720, 20807},
    };
    for (const Case& c : cases) {
        Bytes bgr(static_cast<size_t>(c.w) * c.h * 3, 7);
        ASSERT_EQ(PaintPrivacyBgr(bgr.data(), c.w, c.h, bgr.size()), kOk);
        const std::vector<size_t> white = WhitePixels(bgr);
        EXPECT_EQ(white.size(), c.count) << c.w << "x" << c.h;
        EXPECT_EQ(PrivacyPixelCount(c.w, c.h), c.count);
        // Centred, about two fifths of the height tall.
        const size_t top = white.front() / c.w, bottom = white.back() / c.w;
        EXPECT_NEAR(static_cast<double>(bottom - top) / c.h, 0.4, 0.05) << c.w << "x" << c.h;
        EXPECT_NEAR(static_cast<double>(top + bottom) / 2, c.h / 2.0, c.h * 0.05) << c.w << "x" << c.h;

        Bytes yuy2(static_cast<size_t>(c.w) * c.h * 2, 7);
        ASSERT_EQ(PaintPrivacyYuy2(yuy2.data(), c.w, c.h, yuy2.size()), kOk);
        std::vector<size_t> whiteLuma;
        for (size_t i = 0; i < yuy2.size(); ++i) {
            if (i % 2 == 0 && yuy2[i] == 255) {
                whiteLuma.push_back(i / 2);
            } else {
                ASSERT_EQ(yuy2[i], 128) << c.w << "x" << c.h << " byte " << i;
            }
        }
        EXPECT_EQ(whiteLuma, white) << c.w << "x" << c.h;
    }
}

TEST(PrivacyPicture, OtherSizesGetTheIndicesAsTheyAreOrGreyAlone) {
    struct Case {
        int32_t w, h;
        size_t white;
    } const cases[] = {
        {640, 240, 3613},  // every height-240 width but 320 uses the 424 x 240 table
        {1024, 768, 0},    // no table
        {2, 720, 0},       // the 1280 x 720 indices all lie past a 2-pixel-wide frame
    };
    for (const Case& c : cases) {
        Bytes bgr(static_cast<size_t>(c.w) * c.h * 3 + 3, 7);
        ASSERT_EQ(PaintPrivacyBgr(bgr.data(), c.w, c.h, bgr.size() - 3), kOk);
        EXPECT_EQ(bgr.back(), 7) << c.w << "x" << c.h;  // nothing past the picture
        bgr.resize(bgr.size() - 3);
        EXPECT_EQ(WhitePixels(bgr).size(), c.white) << c.w << "x" << c.h;
    }
}

TEST(PrivacyPicture, RefusesPicturesItCannotHold) {
    Bytes buffer(320 * 240 * 3, 7);
    EXPECT_EQ(PaintPrivacyBgr(buffer.data(), 320, 240, buffer.size() - 1), kErrBadLength);
    EXPECT_EQ(PaintPrivacyYuy2(buffer.data(), 320, 240, 320 * 240 * 2 - 1), kErrBadLength);
    EXPECT_EQ(PaintPrivacyBgr(buffer.data(), 0, 240, buffer.size()), kErrBadLength);
    EXPECT_EQ(PaintPrivacyYuy2(nullptr, 320, 240, buffer.size()), kErrNullPointer);
    EXPECT_EQ(buffer, Bytes(320 * 240 * 3, 7));
}

}  // namespace
}  // namespace image
