// Runs the built `tovacam capture` command as a user would: containers that ffprobe reads with the
// right codec, size, rate and frame count, per-frame files, and refused arguments.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "command_runner.h"

namespace host {
namespace {

namespace fs = std::filesystem;

class CaptureCommand : public CommandRunner {
protected:
    CaptureCommand() : CommandRunner("capture") {}

    // "codec_name=...|width=...|..." of the file's video stream, as ffprobe reads it.
    std::string Probe(const std::string& file) {
        const std::string command =
            "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
            "stream=codec_name,width,height,r_frame_rate,nb_read_frames -of "
            "compact=p=0 " +
            file + " 2>&1";
        std::string out;
        if (FILE* pipe = popen(command.c_str(), "r")) {
            char buffer[512];
            while (fgets(buffer, sizeof(buffer), pipe) != nullptr) {
                out += buffer;
            }
            pclose(pipe);
        }
        return out;
    }
};

TEST_F(CaptureCommand, ContainersOpenWithTheRightStream) {
    if (std::system("ffprobe -version >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "ffprobe is not installed";
    }
    struct Case {
        std::string args;
        std::string file;
        std::string expected;
        std::string globals = "";
    };
    const Case cases[] = {
        {"--format MJPG --size 640x480 --fps 15 --count 5", "mjpeg.avi",
         "codec_name=mjpeg|width=640|height=480|r_frame_rate=15/1|nb_read_frames=5\n"},
        {"--format YUY2 --size 320x240 --count 4", "yuy2.mkv",
         "codec_name=rawvideo|width=320|height=240|r_frame_rate=30/1|nb_read_frames=4\n"},
        {"--format RGB24 --size 320x240 --count 3", "rgb.avi",
         "codec_name=rawvideo|width=320|height=240|r_frame_rate=30/1|nb_read_frames=3\n"},
        // The bulk camera, its frames read whole over the bulk pipe.
        {"--count 30", "bulk.avi",
         "codec_name=rawvideo|width=640|height=480|r_frame_rate=30/1|nb_read_frames=30\n", "--profile bulk "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        globals_ = c.globals;
        ASSERT_EQ(Run(c.args + " -o " + Path(c.file)), 0) << stderr_;
        EXPECT_EQ(Probe(Path(c.file)), c.expected);
    }
}

TEST_F(CaptureCommand, RawAndPerFrameFiles) {
    ASSERT_EQ(Run("--format YUY2 --size 320x240 --count 3 -o " + Path("raw.yuv")), 0) << stderr_;
    EXPECT_EQ(fs::file_size(Path("raw.yuv")), 3u * 320 * 240 * 2);
    ASSERT_EQ(Run("--format MJPG --size 640x480 --count 2 -o " + Path("f%02d.jpg")), 0) << stderr_;
    EXPECT_TRUE(fs::exists(Path("f00.jpg")));
    EXPECT_TRUE(fs::exists(Path("f01.jpg")));
    ASSERT_EQ(Run("--still --count 1 -o " + Path("still.yuv")), 0) << stderr_;
    EXPECT_EQ(fs::file_size(Path("still.yuv")), 640u * 480 * 2);
}

// Mean luma and the count of white luma samples of one raw YUY2 frame file.
std::pair<double, size_t> Luma(const fs::path& file) {
    std::FILE* f = std::fopen(file.c_str(), "rb");
    std::vector<unsigned char> bytes(fs::file_size(file));
    const size_t got = f != nullptr ? std::fread(bytes.data(), 1, bytes.size(), f) : 0;
    if (f != nullptr) {
        std::fclose(f);
    }
    double sum = 0;
    size_t white = 0;
    for (size_t i = 0; i < got; i += 2) {
        sum += bytes[i];
        white += bytes[i] == 255;
    }
    return {got == 0 ? 0 : sum / (got / 2), white};
}

// Controls and picture options reach the driver before streaming, and the frames show them.
TEST_F(CaptureCommand, SetsControlsAndPictureOptionsBeforeStreaming) {
    const std::string frame = "--format YUY2 --size 320x240 --count 1 ";
    ASSERT_EQ(Run(frame + "-o " + Path("plain.yuv")), 0) << stderr_;
    ASSERT_EQ(Run(frame + "--set brightness=80 -o " + Path("bright.yuv")), 0) << stderr_;
    EXPECT_GT(Luma(Path("bright.yuv")).first, Luma(Path("plain.yuv")).first + 10);

    // The privacy picture at this size: grey with the 3713-pixel pictogram in white.
    ASSERT_EQ(Run(frame + "--privacy -o " + Path("private.yuv")), 0) << stderr_;
    EXPECT_EQ(Luma(Path("private.yuv")).second, 3713u);

    EXPECT_NE(Run(frame + "--set no_such_control=1 -o " + Path("none.yuv")), 0);
}

TEST_F(CaptureCommand, ReportsTheStillButtonEvent) {
    const std::string out = Path("summary.txt");
    ASSERT_EQ(Run("--count 4 --press-still-button-at 1 -o " + Path("b.yuv") + " >" + out), 0) << stderr_;
    std::ifstream in(out);
    const std::string summary((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(summary.find("still-button events: 1\n"), std::string::npos) << summary;
}

// A system sleep in the middle of the recording: the file gets every frame asked for and the summary
// tells the frames on each side of the sleep and the hole it left, at least the time asleep.
TEST_F(CaptureCommand, ASleepInTheMiddleOfARecording) {
    ASSERT_EQ(Run("--count 12 --sleep-at 5:0.4 -o " + Path("sleep.yuv") + " >" + Path("out.txt")), 0)
        << stderr_;
    EXPECT_EQ(fs::file_size(Path("sleep.yuv")), 12u * 640 * 480 * 2);
    std::ifstream in(Path("out.txt"));
    const std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    double gap = 0;
    const size_t at = out.find("sleep of 0.4 s at frame 5: 5 frames before, 7 after, a gap of ");
    ASSERT_NE(at, std::string::npos) << out;
    ASSERT_EQ(std::sscanf(out.c_str() + at,
                          "sleep of 0.4 s at frame 5: 5 frames before, 7 after, a gap of %lf", &gap),
              1);
    EXPECT_GE(gap, 0.4);
    for (const char* bad : {"0", "x", "5:", "5:-1", "5:1x", "5:4000"}) {
        SCOPED_TRACE(bad);
        EXPECT_NE(Run(std::string("--count 3 --sleep-at ") + bad + " -o " + Path("bad.yuv")), 0);
    }
}

TEST_F(CaptureCommand, RefusesWhatItCannotWrite) {
    const std::string refused[] = {
        "--format H264 -o " + Path("a.avi"),
        "--size 123x45 -o " + Path("a.avi"),
        "--format YUY2 -o " + Path("a.mjpeg"),
        "--format MJPG -o " + Path("f%d.bmp"),
        "-o " + Path("a.txt"),
        "--count 3 --duration 2 -o " + Path("a.avi"),
    };
    for (const std::string& args : refused) {
        SCOPED_TRACE(args);
        EXPECT_NE(Run(args), 0);
    }
}

}  // namespace
}  // namespace host
