// `tovacam controls` as a user runs it, and the control API under it: the listing with the ranges the
// driver reports, --get and --set by name, the JSON keys, persistence to a later run, and the picture
// the camera makes after a change.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "command_runner.h"
#include "driver/classlayer/device_extension.h"
#include "driver/front/camera_context.h"
#include "host/camera_controls.h"
#include "host/camera_host.h"
#include "virtualcam/camera_helpers.h"

namespace host {
namespace {

// Runs `tovacam controls` and also keeps its stdout, because Run itself keeps only stderr.
class ControlsCommand : public CommandRunner {
protected:
    ControlsCommand() : CommandRunner("controls") {}

    // Runs the command and returns what it printed.
    std::string Output(const std::string& args, int* status = nullptr) {
        // stdout goes to a file in the scratch folder and is read back whole, even when the
        // command failed; the status goes out only when the caller asks for it.
        const std::filesystem::path out = dir_ / "stdout.txt";
        const int code = Run(args + " >" + out.string());
        if (status != nullptr) {
            *status = code;
        }
        std::ifstream in(out);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
};

// Every run uses the scratch folder's --state path, so a --set in one run is what a later --get
// and a later listing see.
TEST_F(ControlsCommand, SetPersistsToALaterRunAndShowsInTheListing) {
    const std::string listing = Output("");
    EXPECT_NE(listing.find("brightness video_proc_amp/0"), std::string::npos) << listing;
    EXPECT_NE(listing.find("min=0 max=100 step=1 default=50 value=50"), std::string::npos) << listing;
    EXPECT_NE(listing.find("white_balance_temperature video_proc_amp/7"), std::string::npos);
    EXPECT_NE(listing.find("flags=auto,inactive"), std::string::npos);

    int status = -1;
    Output("--set brightness=80,horizontal_flip=1", &status);
    ASSERT_EQ(status, 0) << stderr_;
    EXPECT_EQ(Output("--get brightness,horizontal_flip"), "brightness: 80\nhorizontal_flip: 1\n");
    // The listed default stays 50 while the value shows the stored 80.
    EXPECT_NE(Output("").find("default=50 value=80"), std::string::npos);
}

TEST_F(ControlsCommand, JsonCarriesExactlyTheListedKeys) {
    const std::string json = Output("--get brightness --json");
    // The match is exact, so any added, dropped or reordered key, or a change in spacing, fails
    // the test.
    EXPECT_EQ(json,
              "[\n  {\n    \"name\": \"brightness\",\n    \"set\": \"video_proc_amp\",\n    \"id\": 0,\n"
              "    \"type\": \"int\",\n    \"min\": 0,\n    \"max\": 100,\n    \"step\": 1,\n"
              "    \"default\": 50,\n    \"value\": 50,\n    \"flags\": []\n  }\n]\n");
}

TEST_F(ControlsCommand, BadRequestsFailWithAReason) {
    const struct {
        const char* args;
        const char* reason;
    } cases[] = {
        {"--set nope=1", "unknown control 'nope'"},
        {"--set brightness", "expected NAME=VALUE"},
        {"--set exposure_auto=2", "setting exposure_auto to 2 failed"},
        {"--get nope", "unknown control 'nope'"},
        {"--frobnicate", "controls:"},
    };
    // Each bad request must exit non-zero and put its reason on stderr; an unknown option is only
    // required to name the command.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        int status = 0;
        Output(c.args, &status);
        EXPECT_NE(status, 0);
        EXPECT_NE(stderr_.find(c.reason), std::string::npos) << stderr_;
    }
}

// Mean luma of one 320x240 YUY2 frame the camera makes with its current controls.
double MeanLuma(virtualcam::VirtualCamera& camera) {
    EXPECT_TRUE(vctest::StartStreaming(camera, 1, 3, 333333, 10));
    const vctest::StreamResult result = vctest::Stream(camera, 1);
    EXPECT_EQ(result.frames.size(), 1u);
    double sum = 0;
    size_t count = 0;
    // In YUY2 the luma samples sit at the even bytes, so stepping by 2 averages Y only. The size
    // guard keeps an empty result from being indexed, and then the function returns 0.
    for (size_t i = 0; result.frames.size() == 1 && i < result.frames[0].bytes.size(); i += 2, ++count) {
        sum += result.frames[0].bytes[i];
    }
    // Moving interface 1 back to alternate setting 0 ends the stream, so the next call can start
    // it again.
    camera.SetInterface(1, 0);
    return count > 0 ? sum / count : 0;
}

// Goes through the in-process driver rather than the command; the camera's own stored value must
// become the 80 that was sent.
TEST(CameraControls, BrightnessThroughTheDriverBrightensThePicture) {
    std::string error;
    std::unique_ptr<CameraHost> host = CameraHost::Open({}, &error);
    ASSERT_NE(host, nullptr) << error;
    const double before = MeanLuma(host->camera());
    ASSERT_TRUE(SetControl(host->adapter(), "brightness", 80, &error)) << error;
    EXPECT_EQ(host->camera().ControlValue(2, 0x02), 80);
    // The 10-level margin keeps a small drift from passing as a brighter picture.
    EXPECT_GT(MeanLuma(host->camera()), before + 10);
    ASSERT_TRUE(host->Close(&error)) << error;
}

// Capture's picture options go through the private set, as the property pages send them.
TEST(CameraControls, PictureOptionsReachThePipelineSettings) {
    std::string error;
    std::unique_ptr<CameraHost> host = CameraHost::Open({}, &error);
    ASSERT_NE(host, nullptr) << error;
    ASSERT_TRUE(
        ApplyControlAssignments(host->adapter(), "rotate=1,vertical_flip=1,zoom=20,privacy=1", &error))
        << error;
    ASSERT_TRUE(RequestSnapshot(host->adapter(), &error)) << error;
    // Reads the state straight from the driver's camera context, so the test sees what the
    // pipeline would use, not what the host remembers.
    const ControlsState& state = CameraContextOf(const_cast<DeviceExtension*>(&host->driver()))->Controls;
    EXPECT_EQ(state.Rotation, 1);
    EXPECT_EQ(state.VFlip, 1);
    EXPECT_EQ(state.ZoomScale, 20);
    EXPECT_EQ(state.PrivacyFlag, 1);
    // The snapshot request is left set in the device state, where the pipeline takes it.
    EXPECT_EQ(CameraContextOf(const_cast<DeviceExtension*>(&host->driver()))->Device.SnapshotRequest, 1);
    ASSERT_TRUE(host->Close(&error)) << error;
}

TEST(CameraControls, AssignmentsParse) {
    std::vector<std::pair<std::string, long>> out;
    std::string error;
    ASSERT_TRUE(ParseControlAssignments("brightness=80,pan=-3,gain=0x10", &out, &error));
    EXPECT_EQ(out,
              (std::vector<std::pair<std::string, long>>{{"brightness", 80}, {"pan", -3}, {"gain", 16}}));
    // Refused inputs are: empty text, a missing value, a missing name, junk after the number, and
    // an empty item between commas. The good case shows that signs and 0x hex are accepted.
    for (const char* bad : {"", "brightness=", "=3", "brightness=8x", "a=1,,b=2"}) {
        out.clear();
        EXPECT_FALSE(ParseControlAssignments(bad, &out, &error)) << bad;
    }
}

}  // namespace
}  // namespace host
