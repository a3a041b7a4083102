// `tovacam descriptors`: what it prints for saved configuration descriptors, and how it refuses files
// that are none. The command runs in this process on a fresh kernel stand-in, so leaks show.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "driver/camera/format_tables.h"
#include "host/command.h"
#include "platform/nt/standin_gtest.h"
#include "virtualcam/descriptors.h"
#include "virtualcam/profile.h"

namespace host {
namespace {

namespace fs = std::filesystem;

// Calls the descriptors command inside the test process under the StandinTest fixture, so each
// test can check for leaks afterwards. The scratch folder is named by process id.
class DescriptorsCommand : public ntsim::StandinTest {
protected:
    void SetUp() override {
        StandinTest::SetUp();
        dir_ = fs::temp_directory_path() / ("tova_descriptors_cmd_" + std::to_string(getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override {
        fs::remove_all(dir_);
        // The leak check runs before the base fixture's teardown, so it still sees anything the
        // command left allocated.
        EXPECT_TRUE(ntsim::CheckNoLeaks());
        StandinTest::TearDown();
    }

    // Returns the path to pass as an argument; a failed write shows up later as a command error,
    // not here.
    std::string Write(const std::string& name, const std::vector<uint8_t>& bytes) {
        const std::string path = (dir_ / name).string();
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path;
    }

    // Runs the command with these arguments; keeps what it printed.
    int Run(const std::vector<std::string>& args) {
        // Finds the command by name among the registered ones and calls it with default global
        // options. stdout and stderr are captured around the call, and a missing command fails the
        // test and returns -1.
        for (const Command& command : Commands()) {
            if (std::string(command.name) == "descriptors") {
                testing::internal::CaptureStdout();
                testing::internal::CaptureStderr();
                const int status = command.run(GlobalOptions{}, args);
                out_ = testing::internal::GetCapturedStdout();
                err_ = testing::internal::GetCapturedStderr();
                return status;
            }
        }
        ADD_FAILURE() << "no descriptors command";
        return -1;
    }

    fs::path dir_;
    std::string out_, err_;
};

// A small camera whose whole answer can be written out: one MJPEG size with a still, one alternate
// setting, brightness and gain.
virtualcam::Profile SmallCamera() {
    virtualcam::Profile profile = virtualcam::DefaultProfile();
    virtualcam::FormatDescription format;
    format.kind = virtualcam::FormatKind::kMjpeg;
    virtualcam::FrameDescription frame;
    frame.width = 320;
    frame.height = 240;
    // These two intervals appear unchanged in the JSON's intervals list.
    frame.intervals = {333333, 666666};
    format.frames = {frame};
    format.stillFrames = {{320, 240}};
    profile.formats = {format};
    // One packet size becomes alternate setting 1 with bandwidth 1024; setting 0 is listed with 0.
    profile.altPacketSizes = {0x0400};
    // Processing-unit bits 0 and 9 come out as procamp_items [0,9]; the camera terminal offers no
    // controls.
    profile.processingUnit.bmControls = (1u << 0) | (1u << 9);
    profile.cameraTerminal.bmControls = 0;
    return profile;
}

TEST_F(DescriptorsCommand, JsonOfASmallCamera) {
    const std::string file = Write("small.bin", virtualcam::BuildConfigurationDescriptor(SmallCamera()));
    ASSERT_EQ(Run({file, "--json"}), 0) << err_;
    const std::string expected =
        R"({"skipped":null,"still_method":2,"streams":[[{"subtype":"MJPG","width":320,"height":240,"interval":333333,"flags":2}],)"
        R"([{"subtype":"MJPG","width":320,"height":240,"interval":10000000,"flags":4096}]],)"
        R"("formats":[{"fourcc":"MJPG","frames":[{"width":320,"height":240,"index":1,"intervals":[333333,666666]}],)"
        R"("stills":[{"width":320,"height":240,"index":1}]}],)"
        R"("alt_settings":[{"alt":0,"bandwidth":0},{"alt":1,"bandwidth":1024}],"procamp_items":[0,9],)"
        R"("uncompressed_format_index":0,"mjpeg_format_index":1,"control_ranges":{"brightness":{"max":100,"min":0,)";
    // Only the head of the JSON is compared whole. The gain range and the flags object are found
    // as substrings, and the end must close two objects and then a newline.
    EXPECT_EQ(out_.substr(0, expected.size()), expected);
    EXPECT_NE(out_.find(R"("gain":{"max":6,"min":1,"default":1,"resolution":1,"info":3})"),
              std::string::npos);
    EXPECT_NE(out_.find(R"("flags":{"exposure_range":0,"exposure_auto":0,"low_light":0,"saturation":0,)"
                        R"("gain_range":1,"auto_white_balance":0,)"),
              std::string::npos);
    EXPECT_EQ(out_.substr(out_.size() - 3), "}}\n");
}

TEST_F(DescriptorsCommand, TextOfTheDefaultCamera) {
    const std::string file =
        Write("default.bin", virtualcam::BuildConfigurationDescriptor(virtualcam::DefaultProfile()));
    ASSERT_EQ(Run({file}), 0) << err_;
    // Checks fragments rather than the full text, so layout changes elsewhere in the printout
    // don't break the test.
    for (const char* line :
         {"capture stream: 13 ranges", "still stream: 6 ranges", "FormatList: 3 records",
          " 10  MJPG    1280x720 ", "alternate settings: 0:0 1:192 ", " 11:3060 ", "extension_unit=1"}) {
        EXPECT_NE(out_.find(line), std::string::npos) << line << "\n" << out_;
    }
}

// A configuration cut short in the microphone's last descriptor: the command says what it left out
// and shows the camera as the driver would serve it.
TEST_F(DescriptorsCommand, SaysWhatItSkipped) {
    virtualcam::Profile profile = virtualcam::DefaultProfile();
    profile.audioInterfaces = true;
    std::vector<uint8_t> bytes = virtualcam::BuildConfigurationDescriptor(profile);
    const size_t total = bytes.size();
    size_t setting = 0;  // the microphone's streaming setting 1, which the cut falls into
    // Walks the descriptors by each bLength. A match is a standard interface descriptor (type 4)
    // for interface 3, alternate setting 1, and the last match is kept.
    for (size_t at = 0; at < total; at += bytes[at]) {
        if (bytes[at + 1] == 4 && bytes[at + 2] == 3 && bytes[at + 3] == 1) {
            setting = at;
        }
    }
    ASSERT_NE(setting, 0u);
    // Dropping the final byte cuts the last descriptor, a 7-byte one starting at total − 7. The
    // command then keeps only the bytes before the interface setting that holds it, which is why
    // "kept" is that setting's offset.
    bytes.pop_back();
    const std::string file = Write("short.bin", bytes);
    const std::string t = std::to_string(total), u = std::to_string(total - 1),
                      at = std::to_string(total - 7), kept = std::to_string(setting);

    // The text output must begin with the skip report and still list the whole video stream,
    // because the cut falls in the microphone's interface.
    ASSERT_EQ(Run({file}), 0) << err_;
    const std::string line =
        "skipped: wTotalLength " + t + ", " + u + " bytes in the file; the descriptor at byte " + at +
        " (type 0x25, bLength 7) is cut short, inside interface 3 setting 1; the first " + kept +
        " bytes are used\n";
    EXPECT_EQ(out_.substr(0, line.size()), line);
    EXPECT_NE(out_.find("capture stream: 13 ranges"), std::string::npos) << out_;

    // The JSON carries the same skip facts as numbers, with the descriptor type 0x25 given as 37.
    ASSERT_EQ(Run({file, "--json"}), 0) << err_;
    const std::string json = R"({"skipped":{"total":)" + t + R"(,"usable":)" + u + R"(,"kept":)" + kept +
                             R"(,"at":)" + at +
                             R"(,"type":37,"length":7,"reason":"cut short","interface":3,)" +
                             R"("alternate":1},"still_method":2,)";
    EXPECT_EQ(out_.substr(0, json.size()), json);
}

TEST_F(DescriptorsCommand, RefusesWhatIsNoConfigurationDescriptor) {
    const std::vector<uint8_t> good = virtualcam::BuildConfigurationDescriptor(virtualcam::DefaultProfile());
    std::vector<uint8_t> zeroLength = good;
    // The configuration header is 9 bytes, so byte 9 is the bLength of the next descriptor, which
    // becomes 0.
    zeroLength[9] = 0;  // the interface association behind the header
    std::vector<uint8_t> overrun = good;
    overrun.insert(overrun.end(), {0x10, 0x24});  // says 16 bytes, 2 are left
    // wTotalLength (bytes 2–3, little-endian) is raised to match the new size, so the total is
    // consistent and only the descriptor's 16-byte claim overruns the 2 bytes left.
    overrun[2] = uint8_t(overrun.size());
    overrun[3] = uint8_t(overrun.size() >> 8);
    const std::string overrunAt =
        "descriptor at byte " + std::to_string(good.size()) + " (type 0x24, bLength 16)";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string message;
    };
    // The 100-byte cut lands inside a 9-byte descriptor that starts at byte 95, before the video
    // descriptors are complete, so the command refuses instead of skipping.
    const Case cases[] = {
        {"no file", {}, "usage"},
        {"unknown option", {"x.bin", "--yaml"}, "unknown option"},
        {"missing file", {(dir_ / "missing.bin").string()}, "missing.bin"},
        {"empty file", {Write("empty.bin", {})}, "not a configuration descriptor"},
        {"device descriptor",
         {Write("device.bin", virtualcam::BuildDeviceDescriptor(virtualcam::DefaultProfile()))},
         "not a configuration descriptor"},
        {"cut inside the video descriptors",
         {Write("short.bin", std::vector<uint8_t>(good.begin(), good.begin() + 100))},
         "100 bytes in the file; the descriptor at byte 95 (type 0x24, bLength 9) is cut short, inside "
         "interface 0 setting 0; the video descriptors are not whole"},
        {"zero bLength",
         {Write("zero.bin", zeroLength)},
         "descriptor at byte 9 (type 0x0B, bLength 0) is malformed"},
        {"bLength past the end", {Write("overrun.bin", overrun)}, overrunAt},
    };
    // Each refusal must exit non-zero, give its reason on stderr and print nothing on stdout.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NE(Run(c.args), 0);
        EXPECT_NE(err_.find(c.message), std::string::npos) << err_;
        EXPECT_TRUE(out_.empty()) << out_;
    }
}

}  // namespace
}  // namespace host
