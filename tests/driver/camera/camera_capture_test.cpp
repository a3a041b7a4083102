// Capture start and stop with the real camera callbacks on the virtual camera: the frame interval sent,
// the alternate setting chosen from the camera's payload size and what happens when none fits or the
// bus refuses it, the still start, the working buffers, and the settings at start and stop.
#include "camera_harness.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "driver/camera/working_buffers.h"
#include "driver/controls/settings.h"

namespace camera_test {
namespace {

using virtualcam::DefaultProfile;
using virtualcam::Profile;

TEST_F(CameraTest, TheFrameIntervalGoesToTheCameraThroughTheIntervalMap) {
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    struct Case {
        LONGLONG requested;  // AvgTimePerFrame of the format, 100-ns units
        uint32_t sent;       // dwFrameInterval of the committed probe
        ULONG rate100;
    };
    const Case cases[] = {
        {333333, 333333, 3000},  // 33333 us is not in the map: the default, which is the same rate
        {666666, 666666, 1500},  {500000, 500000, 2000},
        {2000000, 2000000, 500}, {400000, 333333, 3000},  // not an interval of the frame: its first one
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.requested);
        ASSERT_EQ(OpenStream(0, Format(0, KSDATAFORMAT_SUBTYPE_YUY2, 640, 480, c.requested)), STATUS_SUCCESS);
        ASSERT_TRUE(Camera().CommittedProbe().has_value());
        EXPECT_EQ(Camera().CommittedProbe()->dwFrameInterval, c.sent);
        EXPECT_EQ(State().FrameRate100, c.rate100);
        streams_.clear();
    }
}

// The lowest alternate setting whose bandwidth carries the payload the camera asks for; the streaming
// engine learns how many transactions a microframe of it holds and how many packets make a frame.
TEST_F(CameraTest, CaptureRunsOnTheSmallestAlternateSettingThatCarriesThePayload) {
    struct Case {
        const char* name;
        LONG width, height;
        uint32_t fixedPayload;  // what the camera answers instead of its own figure, 0 for its own
        bool fullSpeed;
        uint8_t alternate;
        UCHAR transactions;
    };
    const Case cases[] = {
        {"640x480 at 30/s", 640, 480, 0, false, 10, 3},        // 2316 bytes: 3 x 896
        {"320x240 at 30/s", 320, 240, 0, false, 4, 1},         // 588 bytes: 640
        {"160x120 at 30/s", 160, 120, 0, false, 1, 1},         // 156 bytes: 192
        {"a 1000-byte payload", 640, 480, 1000, false, 7, 2},  // 2 x 640
        {"exactly setting 11", 640, 480, 3060, false, 11, 3},
        // A full-speed pipe smaller than the nominal transaction still moves one a frame.
        {"full speed, 100 bytes", 160, 120, 100, true, 1, 1},
        {"full speed, 160x120", 160, 120, 0, true, 5, 1},  // 1023 bytes
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Profile profile = DefaultProfile();
        profile.behaviour.fixedMaxPayloadTransferSize = c.fixedPayload;
        if (c.fullSpeed) {
            virtualcam::MakeFullSpeed(profile);
        }
        ASSERT_EQ(Start(profile), STATUS_SUCCESS);
        ASSERT_EQ(OpenStream(0, Format(0, KSDATAFORMAT_SUBTYPE_YUY2, c.width, c.height)), STATUS_SUCCESS);
        EXPECT_EQ(Camera().AlternateSetting(1), c.alternate);
        EXPECT_EQ(State().PacketSizeIndex, c.alternate);
        EXPECT_EQ(State().TransactionsPerMicroframe, c.transactions);
        const ULONG frameBytes = ULONG(c.width) * ULONG(c.height) * 2;
        EXPECT_EQ(State().PacketsPerFrame, (frameBytes + State().MaxPacketSize - 1) / State().MaxPacketSize);
        // Closing the capture stream hands the bandwidth back.
        streams_.clear();
        EXPECT_EQ(Camera().AlternateSetting(1), 0);
        TakeDown();
    }
}

TEST_F(CameraTest, APayloadNoSettingCarriesLeavesSettingZeroAndFails) {
    Profile profile = DefaultProfile();
    profile.behaviour.fixedMaxPayloadTransferSize = 3061;  // one byte more than setting 11 moves
    ASSERT_EQ(Start(profile), STATUS_SUCCESS);
    EXPECT_EQ(AllocateAndStart(0, Format(0, KSDATAFORMAT_SUBTYPE_YUY2, 640, 480)),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(Camera().AlternateSetting(1), 0);
    EXPECT_EQ(State().VideoInterface->AlternateSetting, 0);
    EXPECT_EQ(State().FrameRate100, 0u);
    // Through the stream class the open is refused and nothing of it stays.
    EXPECT_EQ(OpenStream(0, Format(0, KSDATAFORMAT_SUBTYPE_YUY2, 640, 480)), STATUS_INVALID_PARAMETER);
}

// A selection the bus refuses is retried with a new probe at the default interval, once for each
// interval the frame lists; after the last, the interface goes back to setting 0 and capture fails.
TEST_F(CameraTest, RefusedSelectionsAreRetriedOncePerListedInterval) {
    struct Case {
        int refusals;
        NTSTATUS status;
        size_t probes;
    };
    const Case cases[] = {
        {1, STATUS_SUCCESS, 2}, {4, STATUS_SUCCESS, 5}, {5, STATUS_INSUFFICIENT_RESOURCES, 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.refusals);
        ASSERT_EQ(Start(), STATUS_SUCCESS);  // the default camera lists five intervals per frame
        const KS_DATAFORMAT_VIDEOINFOHEADER format = Format(0, KSDATAFORMAT_SUBTYPE_YUY2, 640, 480, 666666);
        const size_t probesBefore = ProbeSets();
        bus_->InjectFault({.action = usbsim::FaultAction::kFail,
                           .filter = usbsim::RequestFilter::Urb(URB_FUNCTION_SELECT_INTERFACE),
                           .count = c.refusals});
        EXPECT_EQ(AllocateAndStart(0, format), c.status);
        EXPECT_EQ(ProbeSets() - probesBefore, c.probes);
        EXPECT_EQ(State().SelectionFailures, ULONG(std::min(c.refusals, 5)));
        if (NT_SUCCESS(c.status)) {
            EXPECT_EQ(Camera().CommittedProbe()->dwFrameInterval, 333333u);
            EXPECT_EQ(Camera().AlternateSetting(1), State().PacketSizeIndex);
        } else {
            EXPECT_EQ(Camera().AlternateSetting(1), 0);
        }
        TakeDown();
    }
}

TEST_F(CameraTest, TheStillStartsOnlyWhileCaptureRuns) {
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    const KS_DATAFORMAT_VIDEOINFOHEADER still = Format(1, KSDATAFORMAT_SUBTYPE_YUY2, 320, 240, 10000000);
    EXPECT_EQ(AllocateAndStart(1, still), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Camera().AlternateSetting(1), 0);

    ASSERT_EQ(OpenStream(0, Format(0, KSDATAFORMAT_SUBTYPE_YUY2, 160, 120)), STATUS_SUCCESS);
    ASSERT_EQ(OpenStream(1, still), STATUS_SUCCESS);
    // The still probe names the still image frame pattern of that size (the second one).
    ASSERT_TRUE(Camera().CommittedStill().has_value());
    EXPECT_EQ(Camera().CommittedStill()->bFormatIndex, 1);
    EXPECT_EQ(Camera().CommittedStill()->bFrameIndex, 2);
    // The still shares the capture's bandwidth: the setting is not lowered.
    EXPECT_EQ(Camera().AlternateSetting(1), 1);
}

TEST_F(CameraTest, WorkingBuffersFollowTheCaptureAndStillSizes) {
    struct Case {
        LONG width, height;            // capture
        LONG stillWidth, stillHeight;  // 0: no still stream
        ULONG raw;
        ULONG bytes[kWorkBufferCount];
    };
    const Case cases[] = {
        // From 320 pixels wide the rotation buffer holds the whole flipped frame (W x H x 5).
        {320, 240, 0, 0, 320 * 240 * 2 + 1024, {230400, 230656, 384000, 384000}},
        {640, 480, 0, 0, 640 * 480 * 2 + 1024, {921600, 921856, 1536000, 1536000}},
        {160, 120, 0, 0, 160 * 120 * 2 + 1024, {230400, 230656, 384000, 230400}},
        // A large still grows every buffer but the rotation buffer, which follows the capture alone.
        {160, 120, 640, 480, 160 * 120 * 2 + 1024, {921600, 921856, 1536000, 230400}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " still " << c.stillWidth);
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        ULONG raw = 0;
        ASSERT_EQ(AllocateAndStart(0, Format(0, KSDATAFORMAT_SUBTYPE_YUY2, c.width, c.height), &raw),
                  STATUS_SUCCESS);
        EXPECT_EQ(raw, c.raw);
        if (c.stillWidth != 0) {
            ASSERT_EQ(AllocateAndStart(
                          1, Format(1, KSDATAFORMAT_SUBTYPE_YUY2, c.stillWidth, c.stillHeight, 10000000)),
                      STATUS_SUCCESS);
        }
        for (ULONG i = 0; i < kWorkBufferCount; ++i) {
            EXPECT_EQ(State().WorkBufferBytes[i], c.bytes[i]) << "buffer " << i;
            EXPECT_NE(State().WorkBuffers[i], nullptr);
        }
        EXPECT_EQ(CameraFreeBandwidth(Extension().BusDeviceObject, &Context(), 0), STATUS_SUCCESS);
        EXPECT_EQ(State().WorkBuffers[0], nullptr);
        TakeDown();
    }
}

// Stored settings count only with VIDEOPROCAMP's "ApplyRegistryValues" at 1: then the camera starts with
// them and capture stop writes the settings back; without it the camera runs on its defaults and
// nothing is written.
TEST_F(CameraTest, StoredSettingsReachTheCameraOnlyWhenTheKeySaysSo) {
    struct Case {
        std::optional<uint32_t> apply;
        LONG brightness;  // what the camera runs with
        bool written;     // capture stop wrote the settings back
    };
    const Case cases[] = {{std::nullopt, 50, false}, {1, 70, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.apply.has_value());
        ntsim::RegDeleteKey(kVideoProcAmpKey);
        ntsim::RegCreateKey(kVideoProcAmpKey);
        ntsim::RegSetDword(kVideoProcAmpKey, u"Brightness", 70);
        if (c.apply) {
            ntsim::RegSetDword(kVideoProcAmpKey, u"ApplyRegistryValues", *c.apply);
        }
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        Camera().SetControlValue(2, kPuBrightness, 80);
        ASSERT_EQ(OpenStream(0, Format(0, KSDATAFORMAT_SUBTYPE_YUY2, 640, 480)), STATUS_SUCCESS);
        EXPECT_EQ(Camera().ControlValue(2, kPuBrightness), c.brightness);
        streams_.clear();
        EXPECT_EQ(ntsim::RegGetDword(kVideoProcAmpKey, u"Contrast").has_value(), c.written);
        // The capture options go back on a supported chip whatever the camera settings' gate says.
        EXPECT_EQ(ntsim::RegGetDword(kControlKey, u"PacketSizeMax"), std::optional<uint32_t>(10));
        TakeDown();
    }
}

TEST_F(CameraTest, TheProcessorKindComesFromTheProcessorDescription) {
    struct Case {
        const char16_t* vendor;
        const char16_t* identifier;
        ULONG kind;
    };
    const Case cases[] = {
        {u"GenuineIntel", u"Intel64 Family 6 Model 158 Stepping 10", 1},
        {u"AuthenticAMD", u"x86 Family 15 Model 4 Stepping 1", 2},
        {u"AuthenticAMD", u"AMD64 Family 15 Model 4 Stepping 1", 3},
        {u"AuthenticAMD", u"AMD64 Family 23 Model 1 Stepping 1", 0},
        {u"CentaurHauls", u"x86 Family 6 Model 15 Stepping 1", 0},
    };
    for (const Case& c : cases) {
        ntsim::SeedProcessorDescription(c.vendor, c.identifier);
        EXPECT_EQ(IdentifyProcessor(), c.kind) << ntsim::ToUtf8(c.identifier);
    }
    ntsim::RegDeleteKey(ntsim::kProcessorKey);
    EXPECT_EQ(IdentifyProcessor(), 0u);
}

TEST_F(CameraTest, TheDebugSwitchTracesCaptureStartAndStop) {
    ntsim::RegSetDword(kControlKey, u"ApplyRegistryValues", 1);
    ntsim::RegSetDword(kControlKey, u"DebugMessage", 1);
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    ASSERT_EQ(OpenStream(0, Format(0, KSDATAFORMAT_SUBTYPE_YUY2, 320, 240)), STATUS_SUCCESS);
    streams_.clear();
    const std::string log = ntsim::DebugLog();
    const size_t start = log.find("Start Video Capture\n");
    ASSERT_NE(start, std::string::npos) << log;
    EXPECT_NE(log.find("Stop Video Capture\n", start), std::string::npos) << log;
}

// Each allocation made while a capture stream opens failing in turn fails the open or is survived,
// and closing gives back everything the open took.
TEST_F(CameraTest, EveryFailedAllocationOfAStreamOpenLeavesNothing) {
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    const KS_DATAFORMAT_VIDEOINFOHEADER format = Format(0, KSDATAFORMAT_SUBTYPE_YUY2, 640, 480);
    const size_t before = ntsim::OutstandingCount();
    // Without the decoder's tables capture still starts; MJPEG frames are then not decoded, and the
    // tables are not asked for again.
    ntsim::FailAllocationsWithTag(kTagDecoderTables);
    ASSERT_EQ(OpenStream(0, format), STATUS_SUCCESS);
    ntsim::ClearAllocationFailures();
    EXPECT_EQ(State().DecoderFailed, 1);
    EXPECT_EQ(State().DecoderTablesLoaded, 0);
    streams_.clear();
    EXPECT_EQ(ntsim::OutstandingCount(), before);
    const uint64_t first = ntsim::AllocationCount();
    ASSERT_EQ(OpenStream(0, format), STATUS_SUCCESS);
    const uint64_t allocations = ntsim::AllocationCount() - first;
    streams_.clear();
    ASSERT_GT(allocations, 4u);
    for (uint64_t n = 1; n <= allocations; ++n) {
        SCOPED_TRACE(testing::Message() << "allocation " << n << " of " << allocations);
        ntsim::FailNthAllocation(n);
        OpenStream(0, format);
        ntsim::ClearAllocationFailures();
        streams_.clear();
        EXPECT_EQ(ntsim::OutstandingCount(), before);
        EXPECT_EQ(Camera().AlternateSetting(1), 0);
    }
    ntsim::FailAllocationsWithTag(kTagWorkBuffer);
    EXPECT_EQ(OpenStream(0, format), STATUS_INVALID_PARAMETER);
    ntsim::ClearAllocationFailures();
    EXPECT_EQ(ntsim::OutstandingCount(), before);
}

// Systems before WDM 1.32 get no descriptor walk (the controls are asked for one by one), and those
// before WDM 1.10 cannot select an alternate setting above 7.
class OlderSystemTest : public CameraTest, public testing::WithParamInterface<int> {
protected:
    ntsim::Options StandinOptions() const override {
        ntsim::Options options;
        options.wdmMajor = 1;
        options.wdmMinor = uint8_t(GetParam());
        return options;
    }
};

TEST_P(OlderSystemTest, CaptureStartsWithinWhatTheSystemCanSelect) {
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    EXPECT_EQ(Context().Descriptors.ProcAmpItemCount, 7u);  // six percent controls and white balance
    ASSERT_EQ(OpenStream(0, Format(0, KSDATAFORMAT_SUBTYPE_YUY2, 640, 480)), STATUS_SUCCESS);
    EXPECT_EQ(Camera().AlternateSetting(1), GetParam() >= 0x10 ? 10 : 7);
}

INSTANTIATE_TEST_SUITE_P(Wdm, OlderSystemTest, testing::Values(0x10, 0x05),
                         [](const testing::TestParamInfo<int>& info) {
                             return info.param == 0x10 ? std::string("v1_10") : std::string("v1_05");
                         });

}  // namespace
}  // namespace camera_test
