// Runs the built `tovacam decode` command as a user would and checks its pictures and exit codes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "driver/image/jpeg_dec_pictures.h"
#include "host/bmp.h"
#include "host/command_runner.h"

namespace host {
namespace {

namespace fs = std::filesystem;
using image::testing::Picture;

// ReadBmp uses EXPECT rather than ASSERT, because ASSERT can't be used in a function that returns
// a value. On failure it returns an empty picture, which then fails the callers' comparisons.
class DecodeCommand : public CommandRunner {
protected:
    DecodeCommand() : CommandRunner("decode") {}

    void WriteJpeg(const std::string& name, const std::vector<uint8_t>& jpeg) {
        std::string error;
        ASSERT_TRUE(WriteFileBytes(Path(name), jpeg, &error)) << error;
    }

    BgrPicture ReadBmp(const std::string& name) {
        std::vector<uint8_t> file;
        BgrPicture picture;
        std::string error;
        EXPECT_TRUE(ReadFileBytes(Path(name), &file, &error)) << error;
        EXPECT_TRUE(DecodeBmp(file, &picture, &error)) << error;
        return picture;
    }
};

TEST_F(DecodeCommand, WritesWhatLibjpegTurboDecodes) {
    // With 4:2:2 a block is 16×8 pixels. Neither 90 nor 50 is a multiple of that, so partial edge
    // blocks are decoded too, and all must equal libjpeg-turbo's pixels.
    const Picture photo = image::testing::MakePhotoPicture(90, 50, 6);
    const std::vector<uint8_t> jpeg = image::testing::TjEncode(photo, TJSAMP_422, 85);
    WriteJpeg("in.jpg", jpeg);
    ASSERT_EQ(Run(Path("in.jpg") + " -o " + Path("out.bmp")), 0) << stderr_;
    const BgrPicture out = ReadBmp("out.bmp");
    const Picture reference = image::testing::TjDecode(jpeg);
    EXPECT_EQ(out.width, 90);
    EXPECT_EQ(out.height, 50);
    EXPECT_EQ(out.pixels, reference.bgr);
}

// The driver path ignores a frame's DHT; --frame-tables uses it.
TEST_F(DecodeCommand, FrameTablesOption) {
    const Picture photo = image::testing::MakePhotoPicture(64, 32, 2);
    const std::vector<uint8_t> jpeg = image::testing::TestJpegWriter::Encode(
        photo, {.writeDht = true, .swapInDht = true, .swapInData = true});
    WriteJpeg("own.jpg", jpeg);
    const Picture reference = image::testing::TjDecode(jpeg);
    ASSERT_EQ(Run(Path("own.jpg") + " --frame-tables -o " + Path("own.bmp")), 0) << stderr_;
    EXPECT_EQ(ReadBmp("own.bmp").pixels, reference.bgr);
    ASSERT_EQ(Run(Path("own.jpg") + " -o " + Path("driver.bmp")), 0) << stderr_;
    EXPECT_NE(ReadBmp("driver.bmp").pixels, reference.bgr);
}

TEST_F(DecodeCommand, FailsWithAOneLineReason) {
    std::vector<uint8_t> progressive =
        image::testing::TjEncode(image::testing::MakePhotoPicture(16, 16, 1), TJSAMP_422, 85);
    // Rewrites the baseline SOF0 marker byte as 0xC2, a progressive SOF2, so the file stays well
    // formed and fails only on its frame type.
    progressive[image::testing::FindMarker(progressive, 0xC0) + 1] = 0xC2;
    WriteJpeg("progressive.jpg", progressive);
    std::ofstream(Path("text.jpg")) << "not a picture";
    const struct {
        std::string args;
        std::string message;
    } cases[] = {
        {"", "usage"},
        {Path("text.jpg"), "usage"},
        {Path("text.jpg") + " -o", "needs a file name"},
        {Path("text.jpg") + " --fast -o " + Path("x.bmp"), "unknown option"},
        {Path("missing.jpg") + " -o " + Path("x.bmp"), "missing.jpg"},
        {Path("text.jpg") + " -o " + Path("x.bmp"), "data ends before the picture (-3)"},
        {Path("progressive.jpg") + " -o " + Path("x.bmp"), "unsupported frame"},
    };
    // Every failure must be a single line that starts with "tovacam: " and whose only newline is
    // the last character.
    for (const auto& c : cases) {
        EXPECT_NE(Run(c.args), 0) << c.args;
        EXPECT_EQ(stderr_.rfind("tovacam: ", 0), 0u) << c.args << ": " << stderr_;
        EXPECT_NE(stderr_.find(c.message), std::string::npos) << c.args << ": " << stderr_;
        EXPECT_EQ(stderr_.find('\n'), stderr_.size() - 1) << c.args << ": " << stderr_;
    }
    // Several cases name x.bmp, so this one check covers all of them.
    EXPECT_FALSE(fs::exists(Path("x.bmp")));
}

}  // namespace
}  // namespace host
