// Runs the built `tovacam convert` command as a user would and checks its files and exit codes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "driver/image/colour_convert.h"
#include "driver/image/image_status.h"
#include "host/bmp.h"
#include "command_runner.h"

namespace host {
namespace {

namespace fs = std::filesystem;

// Writes input files through the host's file helper and ends the test at once if one can't be
// written.
class ConvertCommand : public CommandRunner {
protected:
    ConvertCommand() : CommandRunner("convert") {}

    void WriteFile(const std::string& name, const std::vector<uint8_t>& bytes) {
        std::string error;
        ASSERT_TRUE(WriteFileBytes(Path(name), bytes, &error)) << error;
    }
};

TEST_F(ConvertCommand, WritesTheDriversPixelsAsABmp) {
    // 6 x 2: studio black and white, pure red, grey, then random bytes (the vector paths need more
    // pixels, so the comparison with the library covers the rest).
    std::vector<uint8_t> frame = {16, 128, 235, 128, 81, 90, 81, 240, 128, 128, 128, 128};
    for (int i = 0; i < 12; ++i) {
        frame.push_back(static_cast<uint8_t>(i * 37 + 11));
    }
    WriteFile("in.yuy2", frame);
    ASSERT_EQ(Run(Path("in.yuy2") + " --size 6x2 -o " + Path("out.bmp")), 0) << stderr_;

    std::vector<uint8_t> file;
    BgrPicture picture;
    std::string error;
    ASSERT_TRUE(ReadFileBytes(Path("out.bmp"), &file, &error)) << error;
    ASSERT_TRUE(DecodeBmp(file, &picture, &error)) << error;
    ASSERT_EQ(picture.width, 6);
    ASSERT_EQ(picture.height, 2);
    // The six BGR pixels of row one. Y 16 gives black and Y 235 white. Y 81 with U 90 and V 240
    // gives red twice. Y 128 with neutral chroma gives grey 130 twice.
    const std::vector<uint8_t> firstRow = {0, 0, 0,   255, 255, 255, 0,   0,   255,
                                           0, 0, 255, 130, 130, 130, 130, 130, 130};
    EXPECT_EQ(std::vector<uint8_t>(picture.pixels.begin(), picture.pixels.begin() + 18), firstRow);
    std::vector<uint8_t> want(6 * 2 * 3);
    // The whole picture, random bytes included, must equal the library converter's output byte for
    // byte, so the command adds nothing of its own.
    ASSERT_EQ(image::ConvertYuy2ToBgr(frame.data(), want.data(), 6, 2), image::kOk);
    EXPECT_EQ(picture.pixels, want);
}

TEST_F(ConvertCommand, RefusesBadInputWithAClearMessage) {
    // The 8×4 frame is 8 × 4 × 2 = 64 bytes; asking for 8x3 expects 48, which is how the length
    // check is hit.
    WriteFile("in.yuy2", std::vector<uint8_t>(8 * 4 * 2, 128));
    const std::string in = Path("in.yuy2"), out = " -o " + Path("out.bmp");
    // --size must be two positive numbers joined by one x, no wider than 16384. The width must be
    // even, because YUY2 stores two pixels in four bytes.
    const Refusal cases[] = {
        {in + " --size 8x3" + out, "holds 64 bytes, but a 8x3 YUY2 frame is 48 bytes"},
        {in + " --size 640" + out, "bad --size '640'"},
        {in + " --size 0x4" + out, "bad --size '0x4'"},
        {in + " --size 8x-4" + out, "bad --size '8x-4'"},
        {in + " --size 8x4x1" + out, "bad --size '8x4x1'"},
        {in + " --size 99999999x4" + out, "bad --size"},
        {in + " --size 20000x2" + out, "larger than 16384"},
        {in + " --size 7x4" + out, "width is even"},
        {in + out, "usage: tovacam convert"},
        {in + " --size 8x4", "usage: tovacam convert"},
        {in + " --size 8x4 --fast" + out, "unknown option '--fast'"},
        {in + " " + in + " --size 8x4" + out, "more than one input file"},
        {Path("missing.yuy2") + " --size 8x4" + out, "missing.yuy2"},
    };
    // All cases share out.bmp, so a case that left a file behind would also fail every case after
    // it.
    ExpectRefused(cases, Path("out.bmp"));
}

}  // namespace
}  // namespace host
