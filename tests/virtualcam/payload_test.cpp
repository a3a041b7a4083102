// Streaming: payload headers, FID and EOF over frames, pacing by the committed interval, stills, and
// the status interrupt of the still button.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include "camera_helpers.h"

namespace {

using namespace vctest;
namespace uvc = virtualcam::uvc;
using virtualcam::Profile;

// Four YUY2 frames at 30 fps on alternate setting 4. Each must arrive whole and steady, with a FID
// that flips from frame to frame and packets of at most 640 bytes.
TEST(Payload, FramesCarryConsistentHeaders) {
    VirtualCamera camera;
    ASSERT_TRUE(StartStreaming(camera, 1, 3, 333333, 4));  // YUY2 320x240, 640-byte packets
    const StreamResult r = Stream(camera, 4);
    ASSERT_EQ(r.frames.size(), 4u);
    EXPECT_EQ(r.badHeaders, 0u);
    for (size_t i = 0; i < r.frames.size(); ++i) {
        const ReceivedFrame& f = r.frames[i];
        EXPECT_EQ(f.bytes.size(), 320u * 240 * 2);
        EXPECT_TRUE(f.fidSteady);
        EXPECT_TRUE(f.ptsSteady);
        EXPECT_FALSE(f.still);
        EXPECT_LE(f.largestPacket, 640u);
        if (i > 0) {
            EXPECT_NE(f.fid, r.frames[i - 1].fid);
            // 30 fps: a frame every 266.7 microframes; PTS counts the 48 MHz device clock.
            const uint64_t gap = f.firstSlot - r.frames[i - 1].firstSlot;
            EXPECT_GE(gap, 266u);
            EXPECT_LE(gap, 267u);
            // 48 MHz x 125 us = 6000 ticks per microframe, so a 267-slot gap is 1602000 ticks of
            // PTS.
            EXPECT_EQ(f.pts - r.frames[i - 1].pts, gap * 6000);
        }
    }
    const auto last = camera.LastFrame();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->bytes, r.frames.back().bytes);
    // The sequence number counts the frames sent, so the fourth frame carries 4.
    EXPECT_EQ(last->sequence, 4u);
    const auto counters = camera.Counters();
    EXPECT_EQ(counters.framesSent, 4u);
    // Frame bytes only: 4 x 153600, with headers excluded.
    EXPECT_EQ(counters.payloadBytes, 4u * 320 * 240 * 2);
}

TEST(Payload, HeaderFieldsOfOnePacket) {
    Profile profile = virtualcam::DefaultProfile();
    // Enabled so that slots between frames return a 12-byte header rather than nothing.
    profile.behaviour.idleHeaderPackets = true;
    VirtualCamera camera(profile);
    ASSERT_TRUE(StartStreaming(camera, 1, 5, 2000000, 11));  // 160x120 at 5 fps: a short frame
    std::vector<uint8_t> packet(3060);
    const uint64_t slot = 0x12345;
    // 3060 bytes, the full 3 x 1020 of setting 11, of which 12 are header.
    ASSERT_EQ(camera.IsochronousIn(0x81, slot, packet.data(), packet.size()), 3060u);
    EXPECT_EQ(packet[0], 12);
    // With FID masked off: 0x80 end of header, 0x08 SCR present, 0x04 PTS present.
    EXPECT_EQ(packet[1] & ~uvc::kHeaderFid, 0x8C);
    EXPECT_EQ(Le32(packet, 6), static_cast<uint32_t>(slot * 6000));  // SCR: the clock at this microframe
    // There are eight microframes per 1-ms frame, and the frame number has 11 bits.
    EXPECT_EQ(Le16(packet, 10), (slot >> 3) & 0x7FF);                // SOF: the 1-ms frame number
    // The frame (38400 bytes) ends in the 13th packet; then header-only packets until the next frame.
    size_t n = 0;
    uint64_t s = slot + 1;
    for (; s < slot + 100; ++s) {
        n = camera.IsochronousIn(0x81, s, packet.data(), packet.size());
        if (packet[1] & uvc::kHeaderEof) {
            break;
        }
    }
    // 38400 / 3048 payload bytes per packet is 12.6, so the packets at slot to slot + 12 carry the
    // frame.
    EXPECT_EQ(s, slot + 12);
    // The last packet holds 38400 - 12 x 3048 = 2424 bytes after its header.
    EXPECT_EQ(n, 12 + 38400 - 12 * 3048u);
    const uint8_t fid = packet[1] & uvc::kHeaderFid;
    // At 5 fps the next frame is 1600 microframes away, so this slot is idle.
    ASSERT_EQ(camera.IsochronousIn(0x81, s + 1, packet.data(), packet.size()), 12u);
    EXPECT_EQ(packet[1], 0x8C | fid);  // idle: same FID, no EOF
    EXPECT_EQ(camera.Counters().headerOnlyPackets, 1u);
}

TEST(Payload, PacketsRespectAlternateSettingAndBuffer) {
    struct Case {
        uint8_t alt;
        size_t capacity, largest;
    };
    // Alternate setting 11 carries 3 x 1020 bytes per microframe; a smaller bus buffer clips further.
    const Case cases[] = {{11, 3072, 3060}, {11, 1000, 1000}, {1, 3072, 192}, {7, 3072, 1280}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.alt));
        VirtualCamera camera;
        ASSERT_TRUE(StartStreaming(camera, 1, 1, 333333, c.alt));
        const StreamResult r = Stream(camera, 1, 0, c.capacity);
        ASSERT_EQ(r.frames.size(), 1u);
        EXPECT_EQ(r.frames[0].largestPacket, c.largest);
        EXPECT_EQ(r.frames[0].bytes.size(), 640u * 480 * 2);
    }
    VirtualCamera idle;
    // Setting 0 has no bandwidth, so no data comes back, and none comes from address 0x82 either.
    ASSERT_TRUE(StartStreaming(idle, 1, 1, 333333, 0));
    std::vector<uint8_t> packet(3072);
    EXPECT_EQ(idle.IsochronousIn(0x81, 0, packet.data(), packet.size()), 0u);
    EXPECT_EQ(idle.IsochronousIn(0x82, 0, packet.data(), packet.size()), 0u);
}

TEST(Payload, SlowAlternateSettingLowersTheFrameRate) {
    // 640x480 YUY2 at 30 fps needs alternate setting 10; on setting 1 each frame takes 3414 microframes.
    VirtualCamera camera;
    ASSERT_TRUE(StartStreaming(camera, 1, 1, 333333, 1));
    const StreamResult r = Stream(camera, 2);
    ASSERT_EQ(r.frames.size(), 2u);
    // A 192-byte packet carries 180 payload bytes, and 614400 / 180 rounded up is 3414
    // microframes, far more than the 267 the interval asks for.
    EXPECT_EQ(r.frames[1].firstSlot - r.frames[0].firstSlot, (614400u + 179) / 180);
}

TEST(Payload, AlternateSettingChangeAbandonsTheFrame) {
    VirtualCamera camera;
    ASSERT_TRUE(StartStreaming(camera, 1, 1, 333333, 10));
    std::vector<uint8_t> packet(3072);
    // More than a header means the frame has begun.
    ASSERT_GT(camera.IsochronousIn(0x81, 0, packet.data(), packet.size()), 12u);
    const uint8_t fid = packet[1] & 1;
    // Leaving for setting 0 drops the half-sent frame.
    ASSERT_TRUE(camera.SetInterface(1, 0));
    EXPECT_EQ(camera.Counters().framesAborted, 1u);
    ASSERT_TRUE(camera.SetInterface(1, 10));
    const StreamResult r = Stream(camera, 1, 10);
    ASSERT_EQ(r.frames.size(), 1u);
    EXPECT_EQ(r.frames[0].bytes.size(), 640u * 480 * 2);  // a whole new frame, not the rest of the old
    // The FID still flips relative to the abandoned frame.
    EXPECT_NE(r.frames[0].fid, fid);
}

TEST(Payload, FullSpeedPacesByMillisecondFrames) {
    Profile profile = virtualcam::DefaultProfile();
    virtualcam::MakeFullSpeed(profile);
    VirtualCamera camera(profile);
    // At full speed, slots are 1-ms frames rather than microframes.
    ASSERT_FALSE(camera.HighSpeed());
    ASSERT_TRUE(StartStreaming(camera, 1, 5, 666666, 5));  // 160x120 at 15 fps, 1023-byte packets
    // A 1023-byte bus buffer matches the full-speed packet limit.
    const StreamResult r = Stream(camera, 3, 0, 1023);
    ASSERT_EQ(r.frames.size(), 3u);
    EXPECT_EQ(r.frames[2].firstSlot - r.frames[0].firstSlot, 134u);  // 2 x 66.67 ms, in whole frames
    EXPECT_LE(r.frames[0].largestPacket, 1023u);
}

TEST(Payload, MjpegFramesAreBaseline422Jpegs) {
    for (bool omitHuffman : {false, true}) {
        SCOPED_TRACE(omitHuffman);
        Profile profile = virtualcam::DefaultProfile();
        profile.behaviour.mjpegOmitHuffman = omitHuffman;
        VirtualCamera camera(profile);
        ASSERT_TRUE(StartStreaming(camera, 2, 1, 333333, 10));
        const StreamResult r = Stream(camera, 2);
        ASSERT_EQ(r.frames.size(), 2u);
        const auto& jpeg = r.frames[1].bytes;
        EXPECT_LE(jpeg.size(), 1280u * 720 / 2);  // within the budget the probe asked bandwidth for
        bool hasDht = false;
        // Scans only the markers before the first start of scan (FF DA) for a DHT (FF C4); the
        // entropy-coded data after it is never read.
        for (size_t i = 0; i + 1 < jpeg.size() && !(jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA); ++i) {
            hasDht |= jpeg[i] == 0xFF && jpeg[i + 1] == 0xC4;
        }
        EXPECT_NE(hasDht, omitHuffman);
        tjhandle handle = tjInitDecompress();
        int width = 0, height = 0, subsampling = -1, colourspace = -1;
        // libjpeg-turbo must read the header and decode the whole image in both cases, including
        // when the Huffman tables are left out.
        ASSERT_EQ(tjDecompressHeader3(handle, jpeg.data(), jpeg.size(), &width, &height, &subsampling,
                                      &colourspace),
                  0);
        std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
        EXPECT_EQ(tjDecompress2(handle, jpeg.data(), jpeg.size(), rgb.data(), width, 0, height, TJPF_RGB, 0),
                  0);
        tjDestroy(handle);
        EXPECT_EQ(width, 1280);
        EXPECT_EQ(height, 720);
        EXPECT_EQ(subsampling, TJSAMP_422);
    }
}

TEST(Payload, StillTriggerSendsOneStillFrame) {
    VirtualCamera camera;
    ASSERT_TRUE(StartStreaming(camera, 1, 3, 333333, 10));                                   // video 320x240
    // The still commit selects format 1, frame 1, which is 640x480, while video stays on frame 3.
    ASSERT_TRUE(Set(camera, 0, uvc::kVsStillCommit, {1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 1));  // still 640x480
    StreamResult r = Stream(camera, 1);
    // Trigger value 1 asks for one still. The next frame to start is the still, after which video
    // resumes.
    ASSERT_TRUE(Set(camera, 0, uvc::kVsStillTrigger, {1}, 1));
    r = Stream(camera, 3, r.nextSlot);
    ASSERT_EQ(r.frames.size(), 3u);
    EXPECT_TRUE(r.frames[0].still);
    EXPECT_TRUE(r.frames[0].stiSteady);
    EXPECT_EQ(r.frames[0].bytes.size(), 640u * 480 * 2);
    for (size_t i = 1; i < 3; ++i) {
        EXPECT_FALSE(r.frames[i].still);
        EXPECT_EQ(r.frames[i].bytes.size(), 320u * 240 * 2);
        EXPECT_NE(r.frames[i].fid, r.frames[i - 1].fid);
    }
    EXPECT_EQ(camera.Counters().stillFramesSent, 1u);
    // The trigger control reads back 0 once the still has gone out.
    EXPECT_EQ(Get(camera, uvc::kGetCur, 0, uvc::kVsStillTrigger, 1, 1), std::vector<uint8_t>{0});
}

TEST(Payload, StillButtonStatusPackets) {
    VirtualCamera camera;
    ASSERT_TRUE(camera.SetConfiguration(1));
    std::vector<uint8_t> buffer(16);
    // SIZE_MAX means nothing is pending on interrupt endpoint 0x83.
    EXPECT_EQ(camera.BulkOrInterruptIn(0x83, buffer.data(), buffer.size()), SIZE_MAX);
    camera.PressStillButton();
    ASSERT_EQ(camera.BulkOrInterruptIn(0x83, buffer.data(), buffer.size()), 4u);
    // bStatusType 2 for a streaming interface, bOriginator 1, bEvent 0 for the button, and bValue
    // 1 for pressed; the next packet reports the release with value 0.
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 4), (std::vector<uint8_t>{2, 1, 0, 1}));
    ASSERT_EQ(camera.BulkOrInterruptIn(0x83, buffer.data(), buffer.size()), 4u);
    EXPECT_EQ(buffer[3], 0);
    // Press and release have both been read, so nothing is left.
    EXPECT_EQ(camera.BulkOrInterruptIn(0x83, buffer.data(), buffer.size()), SIZE_MAX);
}

// A suspended camera sends nothing and stalls every request, then goes on where it was when resumed.
TEST(Payload, ASuspendedCameraIsSilent) {
    VirtualCamera camera;
    ASSERT_TRUE(StartStreaming(camera, 1, 5, 2000000, 11));
    std::vector<uint8_t> packet(3060);
    ASSERT_GT(camera.IsochronousIn(0x81, 1, packet.data(), packet.size()), 0u);
    // Read before suspending so that it can be compared after the resume.
    const auto brightness = Get(camera, uvc::kGetCur, 2, uvc::kPuBrightness, 2);
    ASSERT_TRUE(brightness);

    camera.SetSuspended(true);
    EXPECT_TRUE(camera.Suspended());
    EXPECT_EQ(camera.IsochronousIn(0x81, 2, packet.data(), packet.size()), 0u);
    EXPECT_FALSE(Get(camera, uvc::kGetCur, 2, uvc::kPuBrightness, 2));
    EXPECT_FALSE(Set(camera, 2, uvc::kPuBrightness, {1, 0}));
    EXPECT_FALSE(camera.SetInterface(1, 0));
    // The refused change leaves setting 11 in place.
    EXPECT_EQ(camera.AlternateSetting(1), 11);

    camera.SetSuspended(false);
    EXPECT_EQ(camera.SuspendCount(), 1u);
    EXPECT_GT(camera.IsochronousIn(0x81, 3, packet.data(), packet.size()), 0u);
    // Control values survive the suspend.
    EXPECT_EQ(Get(camera, uvc::kGetCur, 2, uvc::kPuBrightness, 2), brightness);
}

}  // namespace
