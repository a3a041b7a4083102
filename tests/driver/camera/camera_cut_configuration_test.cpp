// Device start with configurations as real webcams send them: cut short at the end, or with a
// malformed descriptor in the microphone's function. The camera keeps its formats and runs; a fault
// inside the video descriptors still refuses it, and either way the fault is traced once.
#include <functional>

#include "camera_harness.h"

namespace camera_test {
namespace {

using Bytes = std::vector<uint8_t>;

// A virtual camera whose configuration reply a test changes.
class ReplyingCamera : public virtualcam::VirtualCamera {
public:
    ReplyingCamera(virtualcam::Profile profile, std::function<void(Bytes&)> change)
        : VirtualCamera(std::move(profile)), change_(std::move(change)) {}
    Bytes ConfigurationDescriptor() override {
        Bytes reply = VirtualCamera::ConfigurationDescriptor();
        change_(reply);
        return reply;
    }

private:
    std::function<void(Bytes&)> change_;
};

// Offset of the first descriptor of this type (and, for interfaces, number and setting).
size_t Find(const Bytes& config, uint8_t type, int number = -1, int alternate = -1) {
    for (size_t at = 9; at + 3 < config.size() && config[at] >= 2; at += config[at]) {
        if (config[at + 1] == type && (number < 0 || config[at + 2] == number) &&
            (alternate < 0 || config[at + 3] == alternate)) {
            return at;
        }
    }
    ADD_FAILURE() << "no descriptor of type " << int(type);
    return 0;
}

// Offset of the first uncompressed frame descriptor.
size_t FirstFrame(const Bytes& config) {
    for (size_t at = 9; at + 3 < config.size() && config[at] >= 2; at += config[at]) {
        if (config[at + 1] == 0x24 && config[at + 2] == 0x05) {
            return at;
        }
    }
    ADD_FAILURE() << "no frame descriptor";
    return 0;
}

size_t Occurrences(const std::string& text, const std::string& word) {
    size_t count = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
        ++count;
    }
    return count;
}

class CutConfigurationTest : public CameraTest {
protected:
    NTSTATUS StartWith(std::function<void(Bytes&)> change) {
        virtualCamera_ = std::make_unique<ReplyingCamera>(Microphone(), std::move(change));
        NTSTATUS status = Initialize();
        if (NT_SUCCESS(status)) {
            status = adapter_->GetStreamInfo();
        }
        return status;
    }
    static virtualcam::Profile Microphone() {
        virtualcam::Profile profile = virtualcam::DefaultProfile();
        profile.audioInterfaces = true;
        return profile;
    }
};

TEST_F(CutConfigurationTest, FaultsBehindTheVideoFunctionKeepTheCamera) {
    ASSERT_EQ(Start(Microphone()), STATUS_SUCCESS);
    const ULONG captureRanges = Context().StreamTable[0].NumberOfFormatArrayEntries;
    const ULONG stillRanges = Context().StreamTable[1].NumberOfFormatArrayEntries;
    const ULONG alternates = Context().Descriptors.AltSettings.Count;
    const Bytes full = Camera().ConfigurationDescriptor();
    TakeDown();

    struct Case {
        const char* name;
        std::function<void(Bytes&)> change;
        size_t kept;  // wTotalLength of the copy the driver keeps
        uint8_t interfaces;
    };
    const size_t microphoneSetting1 = Find(full, 4, 3, 1);
    const size_t microphone = Find(full, 0x0B, 2);
    const Case cases[] = {
        // The reply ends one byte short of wTotalLength, inside the microphone's class endpoint.
        {"one byte short", [](Bytes& c) { c.pop_back(); }, microphoneSetting1, 4},
        {"bLength 0 in the microphone's control interface", [&](Bytes& c) { c[Find(c, 4, 2, 0) + 9] = 0; },
         microphone, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ntsim::ClearDebugLog();
        ASSERT_EQ(StartWith(c.change), STATUS_SUCCESS);
        EXPECT_EQ(Context().StreamTable[0].NumberOfFormatArrayEntries, captureRanges);
        EXPECT_EQ(Context().StreamTable[1].NumberOfFormatArrayEntries, stillRanges);
        EXPECT_EQ(Context().Descriptors.AltSettings.Count, alternates);
        ASSERT_NE(Extension().ConfigurationDescriptor, nullptr);
        EXPECT_EQ(Extension().ConfigurationDescriptor->wTotalLength, c.kept);
        EXPECT_EQ(Extension().ConfigurationDescriptor->bNumInterfaces, c.interfaces);
        EXPECT_EQ(Occurrences(ntsim::DebugLog(), "Tovacam: configuration descriptor"), 1u)
            << ntsim::DebugLog();
        EXPECT_EQ(OpenStream(0, Format(0, KSDATAFORMAT_SUBTYPE_YUY2, 640, 480)), STATUS_SUCCESS);
        TakeDown();
    }
}

TEST_F(CutConfigurationTest, FaultsInsideTheVideoFunctionRefuseTheCamera) {
    struct Case {
        const char* name;
        std::function<void(Bytes&)> change;
    };
    const Case cases[] = {
        {"bLength 0 in a frame descriptor", [](Bytes& c) { c[FirstFrame(c)] = 0; }},
        {"reply ends in the last streaming setting", [](Bytes& c) { c.resize(Find(c, 0x0B, 2) - 1); }},
        {"reply ends where the microphone begins", [](Bytes& c) { c.resize(Find(c, 0x0B, 2)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ntsim::ClearDebugLog();
        EXPECT_EQ(StartWith(c.change), STATUS_DEVICE_DATA_ERROR);
        EXPECT_EQ(Context().StreamTable, nullptr) << "Configure ran";
        EXPECT_EQ(Occurrences(ntsim::DebugLog(), "the camera is refused"), 1u) << ntsim::DebugLog();
        TakeDown();
    }
}

}  // namespace
}  // namespace camera_test
