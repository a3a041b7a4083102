// Runs the built `tovacam capture` command as a user would: containers that ffprobe reads with the
// right codec, size, rate and frame count, per-frame files, and refused arguments.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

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
    };
    const Case cases[] = {
        {"--format MJPG --size 640x480 --fps 15 --count 5", "mjpeg.avi",
         "codec_name=mjpeg|width=640|height=480|r_frame_rate=15/1|nb_read_frames=5\n"},
        {"--format YUY2 --size 320x240 --count 4", "yuy2.mkv",
         "codec_name=rawvideo|width=320|height=240|r_frame_rate=30/1|nb_read_frames=4\n"},
        {"--format RGB24 --size 320x240 --count 3", "rgb.avi",
         "codec_name=rawvideo|width=320|height=240|r_frame_rate=30/1|nb_read_frames=3\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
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
