// Probe and commit for video and still, the still trigger, and the bandwidth the camera asks for.
#include <gtest/gtest.h>

#include "camera_helpers.h"

namespace {

using namespace vctest;
namespace uvc = virtualcam::uvc;
using virtualcam::Profile;
using virtualcam::VideoProbe;

std::optional<VideoProbe> GetProbe(VirtualCamera& camera, uint8_t request, uint8_t selector = uvc::kVsProbe,
                                   uint16_t length = 26) {
    const auto bytes = Get(camera, request, 0, selector, length, 1);
    if (!bytes) {
        return std::nullopt;
    }
    EXPECT_EQ(bytes->size(), virtualcam::VideoProbeLength(camera.profile().bcdUVC));
    return virtualcam::DecodeVideoProbe(*bytes);
}

bool SetProbe(VirtualCamera& camera, uint8_t format, uint8_t frame, uint32_t interval,
              uint8_t selector = uvc::kVsProbe) {
    VideoProbe probe;
    probe.bFormatIndex = format;
    probe.bFrameIndex = frame;
    probe.dwFrameInterval = interval;
    probe.wCompQuality = 61;
    return Set(camera, 0, selector, virtualcam::EncodeVideoProbe(probe, 26), 1);
}

TEST(Probe, DefaultAnswer) {
    VirtualCamera camera;
    const auto probe = GetProbe(camera, uvc::kGetCur);
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->bFormatIndex, 1);
    EXPECT_EQ(probe->bFrameIndex, 1);
    EXPECT_EQ(probe->dwFrameInterval, 333333u);
    EXPECT_EQ(probe->dwMaxVideoFrameSize, 640u * 480 * 2);
    // 614400 bytes in 266.7 microframes (2304.003 a microframe, rounded up) plus the header: alternate
    // setting 10 (2688 bytes) carries it.
    EXPECT_EQ(probe->dwMaxPayloadTransferSize, 2305u + 12);
    EXPECT_EQ(Get(camera, uvc::kGetLen, 0, uvc::kVsProbe, 2, 1), virtualcam::EncodeValue(26, 2));
    EXPECT_FALSE(camera.CommittedProbe());
}

TEST(Probe, SetCurFallsBackLikeACamera) {
    struct Case {
        uint8_t format, frame;
        uint32_t interval;
        uint8_t wantFormat, wantFrame;
        uint32_t wantInterval;
    };
    const Case cases[] = {
        {2, 2, 666666, 2, 2, 666666},  // MJPEG 640x480 at 15 fps, as asked
        {0, 1, 333333, 1, 1, 333333},  // no format: the first one
        {3, 1, 333333, 1, 1, 333333},  // beyond the formats
        {1, 0, 333333, 1, 1, 333333},  // no frame: the default frame
        {2, 9, 333333, 2, 1, 333333},  // beyond the frames
        {1, 3, 0, 1, 3, 333333},       // no interval: the default
        {1, 3, 400000, 1, 3, 333333},  // nearest offered interval
        {1, 3, 600000, 1, 3, 666666}, {1, 3, 99999999, 1, 3, 2000000}, {1, 3, 1, 1, 3, 333333},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.format) << "/" << int(c.frame) << "/" << c.interval);
        VirtualCamera camera;
        ASSERT_TRUE(SetProbe(camera, c.format, c.frame, c.interval));
        const auto probe = GetProbe(camera, uvc::kGetCur);
        ASSERT_TRUE(probe);
        EXPECT_EQ(probe->bFormatIndex, c.wantFormat);
        EXPECT_EQ(probe->bFrameIndex, c.wantFrame);
        EXPECT_EQ(probe->dwFrameInterval, c.wantInterval);
        EXPECT_EQ(probe->wCompQuality, 61);  // kept as sent
    }
}

TEST(Probe, EveryFrameFitsTheAlternateSettingItAsksFor) {
    // The driver takes the lowest alternate setting whose packet holds dwMaxPayloadTransferSize; at that
    // setting a whole frame must fit in one frame interval, or the camera could not keep its rate.
    for (bool fullSpeed : {false, true}) {
        Profile profile = virtualcam::DefaultProfile();
        if (fullSpeed) {
            virtualcam::MakeFullSpeed(profile);
        }
        VirtualCamera camera(profile);
        for (uint8_t f = 1; f <= profile.formats.size(); ++f) {
            const auto& format = profile.formats[f - 1];
            for (uint8_t k = 1; k <= format.frames.size(); ++k) {
                for (uint32_t interval : format.frames[k - 1].intervals) {
                    SCOPED_TRACE(testing::Message()
                                 << fullSpeed << " " << int(f) << "/" << int(k) << "/" << interval);
                    ASSERT_TRUE(SetProbe(camera, f, k, interval));
                    const auto probe = GetProbe(camera, uvc::kGetCur);
                    uint32_t chosen = 0;
                    for (uint16_t size : profile.altPacketSizes) {
                        if (virtualcam::PacketBytes(size) >= probe->dwMaxPayloadTransferSize) {
                            chosen = virtualcam::PacketBytes(size);
                            break;
                        }
                    }
                    ASSERT_NE(chosen, 0u)
                        << "no alternate setting carries " << probe->dwMaxPayloadTransferSize;
                    const uint64_t slots = interval / (fullSpeed ? 10000 : 1250);
                    const uint64_t frameBytes = format.kind == virtualcam::FormatKind::kMjpeg
                                                    ? probe->dwMaxVideoFrameSize / 4
                                                    : probe->dwMaxVideoFrameSize;
                    if ((chosen - 12) * slots < frameBytes) {
                        // Only allowed when the camera already asked for its largest setting.
                        EXPECT_EQ(chosen, virtualcam::PacketBytes(profile.altPacketSizes.back()));
                    }
                }
            }
        }
    }
}

TEST(Probe, RangeRequestsAndCommit) {
    VirtualCamera camera;
    ASSERT_TRUE(SetProbe(camera, 1, 3, 666666));  // 320x240
    EXPECT_EQ(GetProbe(camera, uvc::kGetMin)->dwFrameInterval, 333333u);
    EXPECT_EQ(GetProbe(camera, uvc::kGetMax)->dwFrameInterval, 2000000u);
    EXPECT_GT(GetProbe(camera, uvc::kGetMin)->dwMaxPayloadTransferSize,
              GetProbe(camera, uvc::kGetMax)->dwMaxPayloadTransferSize);
    EXPECT_EQ(GetProbe(camera, uvc::kGetDef)->bFrameIndex, 1);
    EXPECT_EQ(GetProbe(camera, uvc::kGetCur)->bFrameIndex, 3);  // range requests change nothing

    // A short probe stalls; a longer one (a UVC 1.1 host) is read as far as this camera knows.
    EXPECT_FALSE(Set(camera, 0, uvc::kVsProbe, std::vector<uint8_t>(20, 0), 1));
    EXPECT_EQ(camera.RequestErrorCode(), uvc::kErrUnknown);
    VideoProbe longer;
    longer.bFormatIndex = 2;
    longer.bFrameIndex = 1;
    longer.dwFrameInterval = 333333;
    ASSERT_TRUE(Set(camera, 0, uvc::kVsCommit, virtualcam::EncodeVideoProbe(longer, 34), 1));
    const auto committed = camera.CommittedProbe();
    ASSERT_TRUE(committed);
    EXPECT_EQ(committed->bFormatIndex, 2);
    EXPECT_EQ(committed->dwMaxVideoFrameSize, 1280u * 720 * 2);
    EXPECT_EQ(GetProbe(camera, uvc::kGetCur, uvc::kVsCommit)->bFormatIndex, 2);
    EXPECT_FALSE(GetProbe(camera, uvc::kGetMin, uvc::kVsCommit));  // commit has no range requests
}

TEST(Probe, UvcVersionAndOverride) {
    Profile profile = virtualcam::DefaultProfile();
    profile.bcdUVC = 0x0110;
    profile.behaviour.fixedMaxPayloadTransferSize = 4000;
    VirtualCamera camera(profile);
    const auto probe = GetProbe(camera, uvc::kGetCur, uvc::kVsProbe, 34);
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->dwClockFrequency, profile.clockFrequency);
    EXPECT_EQ(probe->dwMaxPayloadTransferSize, 4000u);
    EXPECT_FALSE(SetProbe(camera, 1, 1, 333333));  // 26 bytes are too short for a UVC 1.1 camera
}

TEST(Probe, FrameBasedFormatIsDescribedButNeverChosen) {
    Profile profile = virtualcam::DefaultProfile();
    virtualcam::AddFrameBasedFormat(profile, 0);
    VirtualCamera camera(profile);
    ASSERT_TRUE(SetProbe(camera, 1, 1, 333333));
    EXPECT_EQ(GetProbe(camera, uvc::kGetCur)->bFormatIndex, 2);
    EXPECT_EQ(GetProbe(camera, uvc::kGetDef)->bFormatIndex, 2);
}

TEST(StillProbe, NegotiationCommitAndTrigger) {
    VirtualCamera camera;
    // Still probe: format 2 (MJPEG), pattern 1 is 1280x720; a pattern beyond the list falls back to 1.
    ASSERT_TRUE(Set(camera, 0, uvc::kVsStillProbe, {2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 1));
    auto still = virtualcam::DecodeStillProbe(*Get(camera, uvc::kGetCur, 0, uvc::kVsStillProbe, 11, 1));
    EXPECT_EQ(still.bFormatIndex, 2);
    EXPECT_EQ(still.dwMaxVideoFrameSize, 1280u * 720 * 2);
    EXPECT_NE(still.dwMaxPayloadTransferSize, 0u);
    ASSERT_TRUE(Set(camera, 0, uvc::kVsStillCommit, {1, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 1));
    ASSERT_TRUE(camera.CommittedStill());
    EXPECT_EQ(camera.CommittedStill()->bFrameIndex, 1);
    EXPECT_EQ(camera.CommittedStill()->dwMaxVideoFrameSize, 640u * 480 * 2);
    EXPECT_FALSE(Set(camera, 0, uvc::kVsStillProbe, {1, 1, 0}, 1));

    EXPECT_EQ(Get(camera, uvc::kGetCur, 0, uvc::kVsStillTrigger, 1, 1), std::vector<uint8_t>{0});
    ASSERT_TRUE(Set(camera, 0, uvc::kVsStillTrigger, {1}, 1));
    EXPECT_EQ(Get(camera, uvc::kGetCur, 0, uvc::kVsStillTrigger, 1, 1), std::vector<uint8_t>{1});
    EXPECT_FALSE(Set(camera, 0, uvc::kVsStillTrigger, {2}, 1));  // bulk still: no bulk pipe here
    EXPECT_EQ(camera.RequestErrorCode(), uvc::kErrOutOfRange);
    ASSERT_TRUE(Set(camera, 0, uvc::kVsStillTrigger, {3}, 1));  // abort
    EXPECT_EQ(Get(camera, uvc::kGetCur, 0, uvc::kVsStillTrigger, 1, 1), std::vector<uint8_t>{0});
}

TEST(StillProbe, MethodOneHasNoStillControls) {
    Profile profile = virtualcam::DefaultProfile();
    virtualcam::SetStillMethod(profile, 1);
    VirtualCamera camera(profile);
    EXPECT_FALSE(Set(camera, 0, uvc::kVsStillProbe, std::vector<uint8_t>(11, 0), 1));
    EXPECT_EQ(camera.RequestErrorCode(), uvc::kErrInvalidControl);
    EXPECT_FALSE(Set(camera, 0, uvc::kVsStillTrigger, {1}, 1));

    profile.behaviour.stillProbeWithMethod1 = true;
    VirtualCamera lenient(profile);
    ASSERT_TRUE(Set(lenient, 0, uvc::kVsStillProbe, {1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 1));
    // Without still descriptors the still sizes are the video sizes: pattern 2 is 352x288.
    const auto still =
        virtualcam::DecodeStillProbe(*Get(lenient, uvc::kGetCur, 0, uvc::kVsStillProbe, 11, 1));
    EXPECT_EQ(still.dwMaxVideoFrameSize, 352u * 288 * 2);
}

}  // namespace
