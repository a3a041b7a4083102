// Runs the built `tovacam process` command as a user would: what it writes is byte for byte what the
// driver's ProcessRawVideoFrame delivers for the same settings, and bad input is refused with a reason.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <filesystem>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "command_runner.h"
#include "host/bmp.h"
#include "host/frame_lab.h"

namespace host {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Fixture for `tovacam process`; SetUp writes a YUY2 input and an MJPG input that every test
// shares.
class ProcessCommand : public CommandRunner {
protected:
    ProcessCommand() : CommandRunner("process") {}

    void SetUp() override {
        CommandRunner::SetUp();
        // The base SetUp may skip the test; the inputs are then not built.
        if (IsSkipped()) {
            return;
        }
        // A fixed seed makes the inputs the same on every run.
        std::mt19937 random(5);
        // 64x48 YUY2 is 2 bytes per pixel, 6144 bytes, 128 per row. Each byte is a ramp along the
        // row ((i/2 % 64) * 3) plus 2 per row plus noise below 16. For example, i = 130 gives 3 +
        // 2 plus noise.
        yuy2_.resize(64 * 48 * 2);
        for (size_t i = 0; i < yuy2_.size(); ++i) {
            yuy2_[i] = static_cast<uint8_t>((i / 2 % 64) * 3 + (i / 128) * 2 + random() % 16);
        }
        Bytes bgr(64 * 48 * 3);
        for (size_t i = 0; i < bgr.size(); ++i) {
            bgr[i] = static_cast<uint8_t>(i * 7 / 3 + random() % 8);
        }
        tjhandle handle = tjInitCompress();
        unsigned char* jpeg = nullptr;
        unsigned long size = 0;
        // BGR pixels are compressed to a 4:2:2 JPEG at quality 80; pitch 0 means rows packed at
        // width x 3 bytes.
        tjCompress2(handle, bgr.data(), 64, 0, 48, TJPF_BGR, &jpeg, &size, TJSAMP_422, 80, 0);
        // The bytes are copied out before turbojpeg's buffer is freed.
        mjpeg_.assign(jpeg, jpeg + size);
        tjFree(jpeg);
        tjDestroy(handle);
        Write("in.yuy2", yuy2_);
        Write("in.jpg", mjpeg_);
    }

    void Write(const std::string& name, const Bytes& bytes) {
        std::string error;
        ASSERT_TRUE(WriteFileBytes(Path(name), bytes, &error)) << error;
    }
    Bytes Read(const std::string& name) {
        Bytes bytes;
        std::string error;
        EXPECT_TRUE(ReadFileBytes(Path(name), &bytes, &error)) << error;
        return bytes;
    }

    // What the driver delivers through the callback, on a camera context of the same settings.
    Bytes Driver(const FrameLabSettings& settings) {
        std::string error;
        auto lab = FrameLab::Create(settings, &error);
        EXPECT_NE(lab, nullptr) << error;
        if (lab == nullptr) {
            return {};
        }
        Bytes raw = settings.output == kOutputMjpg ? mjpeg_ : yuy2_;
        const std::span<const uint8_t> out =
            lab->Process(raw, static_cast<uint32_t>(raw.size()), lab->FrameLength());
        return Bytes(out.begin(), out.end());
    }

    Bytes yuy2_;
    Bytes mjpeg_;
};

TEST_F(ProcessCommand, WritesWhatTheDriverDeliversForEveryOption) {
    struct Case {
        std::string options;
        FrameLabSettings settings;
    };
    // Three outputs times eight option sets give 24 runs, each compared byte for byte.
    std::vector<Case> cases;
    const std::pair<std::string, uint32_t> outputs[] = {
        {"rgb24", kOutputRgb24}, {"yuy2", kOutputYuy2}, {"mjpg", kOutputMjpg}};
    for (const auto& [name, output] : outputs) {
        const FrameLabSettings base = {.width = 64, .height = 48, .output = output};
        const std::string o = " --output " + name;
        // Copies base and applies one change, so each case differs from the plain run only in its
        // options.
        auto with = [&](auto change) {
            FrameLabSettings s = base;
            change(s);
            return s;
        };
        cases.push_back({o, base});
        cases.push_back({o + " --rotate 1", with([](auto& s) { s.rotation = 1; })});
        // The comma operator sets several fields in one lambda expression.
        cases.push_back({o + " --rotate 3 --hflip", with([](auto& s) { s.rotation = 3, s.hflip = true; })});
        cases.push_back({o + " --rotate 2 --hflip --vflip",
                         with([](auto& s) { s.rotation = 2, s.hflip = s.vflip = true; })});
        cases.push_back({o + " --vflip --zoom 20 --pan 8 --tilt -4",
                         with([](auto& s) { s.vflip = true, s.zoom = 20, s.pan = 8, s.tilt = -4; })});
        cases.push_back({o + " --zoom 30 --face-zoom 0", with([](auto& s) { s.zoom = 30, s.faceZoom = 0; })});
        cases.push_back({o + " --privacy --hflip", with([](auto& s) { s.privacy = true, s.hflip = true; })});
        cases.push_back({o + " --still --rotate 2", with([](auto& s) { s.still = true, s.rotation = 2; })});
    }
    for (const Case& c : cases) {
        // The input file matches the one Driver feeds for the same output.
        const std::string in = Path(c.settings.output == kOutputMjpg ? "in.jpg" : "in.yuy2");
        ASSERT_EQ(Run(in + " --size 64x48" + c.options + " -o " + Path("out")), 0) << c.options << "\n"
                                                                                   << stderr_;
        const Bytes out = Read("out");
        EXPECT_FALSE(out.empty()) << c.options;
        EXPECT_EQ(out, Driver(c.settings)) << c.options;
    }
}

TEST_F(ProcessCommand, WrapsTwentyFourBitOutputInABitmap) {
    ASSERT_EQ(Run(Path("in.yuy2") + " --size 64x48 --output rgb24 --rotate 1 --bmp -o " + Path("out.bmp")), 0)
        << stderr_;
    const Bytes file = Read("out.bmp");
    const Bytes pixels = Driver({.width = 64, .height = 48, .output = kOutputRgb24, .rotation = 1});
    // A 54-byte header, then the pixels unchanged. With 3 bytes per pixel, a row 64 or 48 pixels
    // wide (192 or 144 bytes) is already a multiple of 4.
    ASSERT_EQ(file.size(), 54 + pixels.size());
    EXPECT_EQ(Bytes(file.begin() + 54, file.end()), pixels);  // rows of 192 bytes need no padding
}

TEST_F(ProcessCommand, WritesTheSnapshotIntoTheStateFolder) {
    ASSERT_EQ(Run(Path("in.yuy2") + " --size 64x48 --output rgb24 --snapshot -o " + Path("out")), 0)
        << stderr_;
    // 54 header bytes plus 64 x 48 x 3 = 9216 pixel bytes, 9270 in all.
    EXPECT_EQ(fs::file_size(FrameLab::SnapshotPath(dir_ / "state" / "files")), 54u + 64 * 48 * 3);
}

TEST_F(ProcessCommand, RefusesBadInputWithAReason) {
    const std::string yuy2 = Path("in.yuy2"), out = " -o " + Path("out");
    // The first case: the file holds 64 x 48 x 2 = 6144 bytes, but 64 x 47 x 2 = 6016 are
    // expected. The last case: 9000 is past the 8192-pixel limit.
    const Refusal cases[] = {
        {yuy2 + " --size 64x47 --output rgb24" + out,
         "holds 6144 bytes, but a 64x47 YUY2 frame is 6016 bytes"},
        {yuy2 + " --size 63x48 --output yuy2" + out, "width is even"},
        {yuy2 + " --size 64x48 --output nv12" + out, "bad --output 'nv12'"},
        {yuy2 + " --size 64x48 --output rgb24 --rotate 9" + out, "bad --rotate '9'"},
        {yuy2 + " --size 64x48 --output rgb24 --face-zoom 2" + out, "bad --face-zoom '2'"},
        {yuy2 + " --size 64x48 --output yuy2 --bmp" + out, "--bmp wraps 24-bit output only"},
        {yuy2 + " --size 64x48" + out, "usage: tovacam process"},
        {Path("in.jpg") + " --size 9000x4 --output mjpg" + out, "1 to 8192 pixels"},
    };
    // Each refusal is checked against its message, and the given output path must not be left
    // behind.
    ExpectRefused(cases, Path("out"));
}

}  // namespace
}  // namespace host
