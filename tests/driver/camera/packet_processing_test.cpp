// The payload-header rules of ProcessUsbPacket, one packet at a time on a bare camera context.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "driver/camera/packet_processing.h"
#include "driver/front/camera_context.h"

namespace {

constexpr ULONG kDrop = 2;
constexpr ULONG kStill = 8;

struct Packet {
    std::vector<UCHAR> bytes;
    USBD_STATUS status = USBD_STATUS_SUCCESS;
};

// A packet with a 12-byte header of `length` and `info`, and `payload` bytes after it.
Packet Make(UCHAR info, size_t payload = 100, UCHAR length = 12, USBD_STATUS status = USBD_STATUS_SUCCESS) {
    Packet p;
    p.bytes.assign(12 + payload, 0x5A);
    p.bytes[0] = length;
    p.bytes[1] = info;
    p.status = status;
    return p;
}

struct Answer {
    ULONG taken;
    BOOLEAN newFrame;
    ULONG flags;
};

class PacketTest : public ::testing::Test {
protected:
    Answer Feed(const Packet& p, bool inFrame = true) {
        USBD_ISO_PACKET_DESCRIPTOR descriptor = {0, (ULONG)p.bytes.size(), p.status};
        BOOLEAN newFrame = FALSE;
        ULONG flags = 0;
        ULONG result = 0;
        const ULONG taken =
            ProcessUsbPacket(nullptr, context_.get(), inFrame ? &frame_ : nullptr, nullptr, nullptr,
                             &descriptor, (PVOID)p.bytes.data(), &newFrame, &flags, &result);
        EXPECT_EQ(result, 0u);
        return {taken, newFrame, flags};
    }
    CameraState& Camera() { return context_->Device; }

    std::unique_ptr<CameraContext> context_ = std::make_unique<CameraContext>();
    FrameContext frame_ = {};
};

// bmHeaderInfo: EOH 0x80, SCR 0x08, PTS 0x04 must be set; ERR 0x40 and RES 0x10 clear.
TEST_F(PacketTest, OnlyTheOneHeaderFormIsAccepted) {
    struct Case {
        const char* name;
        Packet packet;
        ULONG taken;
        ULONG flags;
    };
    const Case cases[] = {
        {"EOF", Make(0x8E), 112, 0},
        {"FID", Make(0x8D), 112, 0},
        {"FID and EOF", Make(0x8F), 112, 0},
        {"error bit", Make(0xCC), 0, kDrop},
        {"no SCR", Make(0x84), 0, kDrop},
        {"reserved bit", Make(0x9C), 0, kDrop},
        {"a 2-byte header", Make(0x8C, 100, 2), 0, kDrop},
        {"11 bytes", Packet{std::vector<UCHAR>(11, 0x8C)}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        context_ = std::make_unique<CameraContext>();
        const Answer a = Feed(c.packet);
        EXPECT_EQ(a.taken, c.taken);
        EXPECT_EQ(a.flags, c.flags);
        EXPECT_FALSE(a.newFrame);
    }
}

// Frames end at EOF alone: the boundary comes with the next packet that carries payload, never with a
// header-only packet, and a FID toggle without EOF does not end the frame.
TEST_F(PacketTest, TheFrameBoundaryFollowsEofNotFid) {
    EXPECT_FALSE(Feed(Make(0x8C)).newFrame);
    EXPECT_FALSE(Feed(Make(0x8D)).newFrame);  // FID toggled, no EOF
    const Answer headerOnly = Feed(Make(0x8E, 0));
    EXPECT_EQ(headerOnly.taken, 12u);
    EXPECT_FALSE(headerOnly.newFrame);
    EXPECT_EQ(Camera().EofSeen, 1);
    EXPECT_FALSE(Feed(Make(0x8C, 0)).newFrame);  // still only a header
    const Answer next = Feed(Make(0x8D, 1));
    EXPECT_TRUE(next.newFrame);
    EXPECT_EQ(next.taken, 13u);
    EXPECT_EQ(Camera().EofSeen, 0);
    // A damaged header right after EOF opens the next frame damaged; the finished one stays whole.
    Feed(Make(0x8E));
    const Answer damaged = Feed(Make(0xCC));
    EXPECT_TRUE(damaged.newFrame);
    EXPECT_EQ(damaged.flags, kDrop);
    EXPECT_EQ(damaged.taken, 0u);
}

TEST_F(PacketTest, BusErrorsDamageOnlyAFrameInProgress) {
    struct Case {
        const char* name;
        bool afterEof;
        bool inFrame;
        USBD_STATUS status;
        ULONG flags;
    };
    const Case cases[] = {
        {"mid-frame error", false, true, USBD_STATUS_XACT_ERROR, kDrop},
        {"not accessed by the controller", false, true, USBD_STATUS_ISO_NOT_ACCESSED_BY_HW, 0},
        {"error after EOF", true, true, USBD_STATUS_XACT_ERROR, 0},
        {"no frame being collected", false, false, USBD_STATUS_XACT_ERROR, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        context_ = std::make_unique<CameraContext>();
        Camera().EofSeen = c.afterEof ? 1 : 0;
        Packet p = Make(0x8C, 0);
        p.bytes.clear();  // the bus delivers no bytes with an error
        p.status = c.status;
        EXPECT_EQ(Feed(p, c.inFrame).flags, c.flags);
    }
}

TEST_F(PacketTest, StillMarks) {
    // STI in a damaged packet: the frame is dropped and still a still.
    Packet p = Make(0xAC);
    p.status = USBD_STATUS_XACT_ERROR;
    EXPECT_EQ(Feed(p).flags, kDrop | kStill);
    EXPECT_EQ(frame_.StillFrame, 1u);
    EXPECT_EQ(Camera().RepeatLastFrame, 1);

    // Method 1: an application's request marks the next valid packet's frame, once.
    context_ = std::make_unique<CameraContext>();
    context_->Descriptors.StillCaptureMethod = 1;
    Camera().StillTriggerPending = 1;
    EXPECT_EQ(Feed(Make(0x8C)).flags, kStill);
    EXPECT_EQ(Camera().StillTriggerPending, 0);
    EXPECT_EQ(Feed(Make(0x8C)).flags, 0u);
}

TEST_F(PacketTest, NewVideoFrameRecordsTheStreamAndClearsTheStillMark) {
    frame_.StillFrame = 1;
    ULONG length = 1234;
    NewVideoFrame(context_.get(), &frame_, 1, &length);
    EXPECT_EQ(frame_.StreamNumber, 1u);
    EXPECT_EQ(frame_.StillFrame, 0u);
    EXPECT_EQ(length, 1234u);
}

}  // namespace
