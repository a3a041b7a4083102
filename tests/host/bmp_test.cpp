/*
 * Checks the BMP encoder and decoder against each other. A picture with an odd width must survive
 * the round trip with its row padding. Files that are cut short, too small to hold a header, or
 * not 24 bits a pixel must be refused.
 */
#include "host/bmp.h"

#include <gtest/gtest.h>

namespace host {
namespace {

TEST(Bmp, RoundTripKeepsPixelsAndOddWidthPadding) {
    BgrPicture in;
    in.width = 5;  // 15 bytes a row: padded to 16 in the file
    in.height = 3;
    for (int i = 0; i < in.width * in.height * 3; ++i) {
        in.pixels.push_back(static_cast<uint8_t>(i * 7));
    }
    const auto file = EncodeBmp(in);
    // 54 header bytes come before the pixels, then 3 rows of 16 bytes each: 5 pixels × 3 bytes =
    // 15, rounded up to a multiple of 4.
    EXPECT_EQ(file.size(), 54u + 16u * 3u);
    BgrPicture out;
    std::string error;
    ASSERT_TRUE(DecodeBmp(file, &out, &error)) << error;
    EXPECT_EQ(out.width, 5);
    EXPECT_EQ(out.height, 3);
    EXPECT_EQ(out.pixels, in.pixels);
}

TEST(Bmp, RefusesTruncatedAndForeignFiles) {
    BgrPicture in;
    in.width = 4;
    in.height = 4;
    in.pixels.assign(48, 9);
    auto file = EncodeBmp(in);
    file.resize(file.size() - 1);
    BgrPicture out;
    std::string error;
    EXPECT_FALSE(DecodeBmp(file, &out, &error));
    EXPECT_FALSE(DecodeBmp(std::vector<uint8_t>(10, 'B'), &out, &error));
    file = EncodeBmp(in);
    file[28] = 32;  // 32 bits a pixel
    EXPECT_FALSE(DecodeBmp(file, &out, &error));
}

}  // namespace
}  // namespace host
