// Runs the built `tovacam encode` command as a user would and checks its files and exit codes.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "driver/image/jpeg_enc_pictures.h"
#include "driver/image/jpeg_encoder.h"
#include "host/bmp.h"
#include "command_runner.h"

namespace host {
namespace {

namespace fs = std::filesystem;

// Fixture for `tovacam encode`; Path, Run and stderr_ come from CommandRunner, which is built with
// the subcommand name.
class EncodeCommand : public CommandRunner {
protected:
    EncodeCommand() : CommandRunner("encode") {}

    // Writes a BMP of generated pixels under the test folder. It keeps those pixels in pixels_ so
    // the test can hand the same picture to the driver's encoder. A failed write stops this helper
    // and fails the test.
    void WriteBmp(const std::string& name, int width, int height) {
        BgrPicture picture;
        picture.width = width;
        picture.height = height;
        picture.pixels = jpeg_enc_test::MakePhotoPicture(width, height, 8);
        std::string error;
        ASSERT_TRUE(WriteFileBytes(Path(name), EncodeBmp(picture), &error)) << error;
        pixels_ = picture.pixels;
    }

    // Pixels of the BMP written last, in the layout handed to EncodeBmp; they are also the input
    // to image::EncodeJpegPicture.
    std::vector<uint8_t> pixels_;
};

TEST_F(EncodeCommand, WritesTheDriversFrame) {
    WriteBmp("in.bmp", 100, 60);
    ASSERT_EQ(Run(Path("in.bmp") + " -o " + Path("out.jpg")), 0) << stderr_;
    std::vector<uint8_t> jpeg;
    std::string error;
    ASSERT_TRUE(ReadFileBytes(Path("out.jpg"), &jpeg, &error)) << error;

    // Byte for byte what the driver's encoder makes of the picture.
    std::vector<uint8_t> want(100 * 60 * 2);
    // The driver's encoder gets a limit of width x height x 2 bytes, 12000 for 100x60. It reports
    // the bytes it wrote in length, and the vector is cut to that so only the frame is compared.
    uint32_t length = 0;
    ASSERT_EQ(image::EncodeJpegPicture(pixels_.data(), 100, 60, want.data(),
                                       static_cast<int32_t>(want.size()), &length),
              0);
    want.resize(length);
    EXPECT_EQ(jpeg, want);

    // turbojpeg reads only the header here, so the test checks the frame's size and 4:2:2
    // subsampling without decoding pixels.
    tjhandle tj = tjInitDecompress();
    int width = 0, height = 0, subsampling = -1, colorspace = -1;
    ASSERT_EQ(tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &width, &height, &subsampling, &colorspace),
              0);
    tjDestroy(tj);
    EXPECT_EQ(width, 100);
    EXPECT_EQ(height, 60);
    EXPECT_EQ(subsampling, TJSAMP_422);
}

TEST_F(EncodeCommand, FailsClearlyOnBadInput) {
    WriteBmp("in.bmp", 16, 16);
    // A file with a .bmp name but text content, used to reach the "not a BMP file" refusal.
    std::ofstream(Path("text.bmp")) << "not a picture";
    const struct {
        std::string args;
        std::string message;
    } cases[] = {
        {"", "usage"},
        {Path("in.bmp"), "usage"},
        {Path("in.bmp") + " -o", "needs a file name"},
        {Path("in.bmp") + " -q 90 -o " + Path("x.jpg"), "unknown option"},
        {Path("missing.bmp") + " -o " + Path("x.jpg"), "missing.bmp"},
        {Path("text.bmp") + " -o " + Path("x.jpg"), "not a BMP file"},
        {Path("in.bmp") + " -o " + Path("no/such/folder/x.jpg"), "x.jpg"},
    };
    // Each case must fail, start its message with "tovacam: " and name its own problem. No case
    // may leave x.jpg behind, which is checked after the loop.
    for (const auto& c : cases) {
        EXPECT_NE(Run(c.args), 0) << c.args;
        EXPECT_NE(stderr_.find("tovacam: "), std::string::npos) << c.args << ": " << stderr_;
        EXPECT_NE(stderr_.find(c.message), std::string::npos) << c.args << ": " << stderr_;
    }
    EXPECT_FALSE(fs::exists(Path("x.jpg")));
}

// For 8x8 the driver's limit is 8 x 8 x 2 = 128 bytes. A file larger than that shows the command
// writes the whole frame anyway and only warns on stderr.
TEST_F(EncodeCommand, FrameBeyondTheDriversLimitIsWrittenWithANote) {
    // An 8 x 8 picture gets 128 bytes from the driver, less than the frame's headers.
    WriteBmp("tiny.bmp", 8, 8);
    ASSERT_EQ(Run(Path("tiny.bmp") + " -o " + Path("tiny.jpg")), 0) << stderr_;
    EXPECT_NE(stderr_.find("the driver would fail it"), std::string::npos) << stderr_;
    EXPECT_GT(fs::file_size(Path("tiny.jpg")), 8u * 8u * 2u);
}

}  // namespace
}  // namespace host
