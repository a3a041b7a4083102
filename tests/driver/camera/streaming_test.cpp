// Isochronous streaming end to end: the virtual camera sends payload packets, the engine cuts frames
// out of them, frame jobs hand them to the pipeline and reads complete with their frame information.
#include "streaming_harness.h"

#include "driver/image/colour_convert.h"

namespace camera_test {
namespace {

using virtualcam::PayloadFault;

constexpr ULONG kYuy2Bytes = 640 * 480 * 2;

ULONG ImageSize(const KS_DATAFORMAT_VIDEOINFOHEADER& format) {
    return format.VideoInfoHeader.bmiHeader.biSizeImage;
}

TEST_F(StreamingTest, CapturesDeliverTheCamerasFramesByteForByte) {
    struct Case {
        const char* name;
        GUID subtype;
        LONG width, height;
    };
    const Case cases[] = {
        {"YUY2 640x480", KSDATAFORMAT_SUBTYPE_YUY2, 640, 480},
        {"MJPEG 1280x720", KSDATAFORMAT_SUBTYPE_MJPG, 1280, 720},
    };
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const KS_DATAFORMAT_VIDEOINFOHEADER format = Format(0, c.subtype, c.width, c.height);
        kssim::Stream* capture = RunCapture(format);
        ASSERT_NE(capture, nullptr);
        Reads reads = QueueReads(*capture, 3, ImageSize(format));
        ASSERT_TRUE(WaitForReads(reads));
        LONGLONG lastPicture = -1;
        for (auto& read : reads) {
            EXPECT_EQ(read->Status(), STATUS_SUCCESS);
            EXPECT_GT(read->Header()->DataUsed, 0u);
            EXPECT_TRUE(CameraSent(read->Data(), read->Header()->DataUsed));
            EXPECT_EQ(read->Header()->OptionsFlags & 0x110, 0x110u);  // time and duration valid
            EXPECT_EQ(read->Header()->Duration, 333333);
            EXPECT_GT(FrameInfo(*read).PictureNumber, lastPicture);
            lastPicture = FrameInfo(*read).PictureNumber;
        }
        EXPECT_EQ(SetState(*capture, KSSTATE_STOP), STATUS_SUCCESS);
        EXPECT_EQ(Close(capture), STATUS_SUCCESS);
        streams_.clear();
    }
}

// The camera streams YUY2 for an RGB24 pin; the application gets the bottom-up conversion.
TEST_F(StreamingTest, Rgb24FramesAreTheConversionOfTheCamerasYuy2) {
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    const KS_DATAFORMAT_VIDEOINFOHEADER format = Format(0, KSDATAFORMAT_SUBTYPE_RGB24, 640, 480);
    ASSERT_EQ(ImageSize(format), 640u * 480 * 3);
    kssim::Stream* capture = RunCapture(format);
    ASSERT_NE(capture, nullptr);
    Reads reads = QueueReads(*capture, 2, ImageSize(format));
    ASSERT_TRUE(WaitForReads(reads));
    const auto sent = Camera().SentFrames();
    for (auto& read : reads) {
        ASSERT_EQ(read->Header()->DataUsed, ImageSize(format));
        bool matched = false;
        for (const virtualcam::SentFrame& frame : sent) {
            std::vector<uint8_t> expected(ImageSize(format));
            for (int y = 0; y < 480; ++y) {
                image::ConvertYuy2ToBgr(frame.bytes.data() + y * 1280, expected.data() + (479 - y) * 1920,
                                        640, 1);
            }
            matched = matched || std::memcmp(expected.data(), read->Data(), expected.size()) == 0;
        }
        EXPECT_TRUE(matched);
    }
}

TEST_F(StreamingTest, AReadSmallerThanTheFrameFailsAtOnce) {
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    kssim::Stream* capture = RunCapture(Format(0, KSDATAFORMAT_SUBTYPE_YUY2, 640, 480));
    ASSERT_NE(capture, nullptr);
    for (ULONG size : {4u, kYuy2Bytes - 1}) {
        auto read = capture->NewRead(size);
        capture->Send(*read);
        ASSERT_TRUE(read->Wait());
        EXPECT_EQ(read->Status(), STATUS_INSUFFICIENT_RESOURCES);
    }
}

// Frames that arrive while no read waits are not collected: the picture number counts them and the
// drop count shows them.
TEST_F(StreamingTest, FramesWithoutAReadShowAsDropped) {
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    kssim::Stream* capture = RunCapture(Format(0, KSDATAFORMAT_SUBTYPE_YUY2, 640, 480));
    ASSERT_NE(capture, nullptr);
    Reads first = QueueReads(*capture, 1, kYuy2Bytes);
    ASSERT_TRUE(WaitForReads(first));
    RunFor(300);
    Reads second = QueueReads(*capture, 1, kYuy2Bytes);
    ASSERT_TRUE(WaitForReads(second));
    EXPECT_EQ(FrameInfo(*first[0]).DropCount, 0);
    EXPECT_GE(FrameInfo(*second[0]).PictureNumber - FrameInfo(*first[0]).PictureNumber, 9);
    EXPECT_GE(FrameInfo(*second[0]).DropCount, 8);
    EXPECT_EQ(FrameInfo(*second[0]).ExtendedHeaderSize, 0u);
}

// Every read is completed exactly once (the stream class stand-in reports a second completion),
// whether it waits in the list or is being filled when it is cancelled.
TEST_F(StreamingTest, CancelCompletesEveryReadOnce) {
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    kssim::Stream* capture = Open(0, Format(0, KSDATAFORMAT_SUBTYPE_YUY2, 640, 480));
    ASSERT_NE(capture, nullptr);
    ASSERT_EQ(SetState(*capture, KSSTATE_PAUSE), STATUS_SUCCESS);
    Reads waiting = QueueReads(*capture, 5, kYuy2Bytes);
    for (auto& read : waiting) {
        EXPECT_TRUE(read->Cancel());
        ASSERT_TRUE(read->Wait());
        EXPECT_EQ(read->Status(), STATUS_CANCELLED);
        EXPECT_EQ(read->Header()->DataUsed, 0u);
    }
    ASSERT_EQ(SetState(*capture, KSSTATE_RUN), STATUS_SUCCESS);
    Reads filling = QueueReads(*capture, 3, kYuy2Bytes);
    ASSERT_TRUE(RunUntil([&] { return StreamOf(*capture).CurrentRead != nullptr; }));
    for (auto& read : filling) {
        read->Cancel();
    }
    ASSERT_TRUE(WaitForReads(filling));
    for (auto& read : filling) {
        EXPECT_TRUE(read->Status() == STATUS_CANCELLED || read->Status() == STATUS_SUCCESS);
    }
}

// A stop while frames are being produced: the reads in the list are cancelled, the ones in frame
// jobs complete, each once, and the close that follows waits for all of them.
TEST_F(StreamingTest, StopWhileFramesAreInFlight) {
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    kssim::Stream* capture = RunCapture(Format(0, KSDATAFORMAT_SUBTYPE_YUY2, 640, 480));
    ASSERT_NE(capture, nullptr);
    Reads reads = QueueReads(*capture, 6, kYuy2Bytes);
    ASSERT_TRUE(RunUntil([&] { return reads[0]->Completed(); }));
    EXPECT_EQ(SetState(*capture, KSSTATE_STOP), STATUS_SUCCESS);
    ASSERT_TRUE(WaitForReads(reads));
    EXPECT_EQ(reads.back()->Status(), STATUS_CANCELLED);
    EXPECT_EQ(StreamOf(*capture).OutstandingJobs, 0);
    // A read of a stopped stream completes at once, empty.
    Reads late = QueueReads(*capture, 1, kYuy2Bytes);
    ASSERT_TRUE(late[0]->Wait());
    EXPECT_EQ(late[0]->Status(), STATUS_SUCCESS);
    EXPECT_EQ(late[0]->Header()->DataUsed, 0u);
}

// A transfer whose every packet failed stops the ring; once it is quiet the watchdog restarts the
// pipe and frames flow again.
TEST_F(StreamingTest, TheWatchdogRecoversFromPacketErrors) {
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    kssim::Stream* capture = RunCapture(Format(0, KSDATAFORMAT_SUBTYPE_YUY2, 640, 480));
    ASSERT_NE(capture, nullptr);
    ASSERT_TRUE(WaitForReads(QueueReads(*capture, 1, kYuy2Bytes)));
    bus_->FailIsochronousPackets(256);  // one whole transfer
    ASSERT_TRUE(RunUntil([&] { return StreamOf(*capture).Counters.Recoveries > 0; }));
    Reads after = QueueReads(*capture, 2, kYuy2Bytes);
    ASSERT_TRUE(WaitForReads(after));
    for (auto& read : after) {
        EXPECT_EQ(read->Status(), STATUS_SUCCESS);
        EXPECT_TRUE(CameraSent(read->Data(), read->Header()->DataUsed));
    }
}

// A frame the camera damages is not delivered: the read waits for the next whole frame.
TEST_F(StreamingTest, DamagedFramesAreReplacedByTheNextOne) {
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    kssim::Stream* capture = RunCapture(Format(0, KSDATAFORMAT_SUBTYPE_YUY2, 640, 480));
    ASSERT_NE(capture, nullptr);
    for (PayloadFault fault : {PayloadFault::kCorruptHeader, PayloadFault::kErrorBit}) {
        SCOPED_TRACE(static_cast<int>(fault));
        Reads reads = QueueReads(*capture, 1, kYuy2Bytes);
        RunFor(5);
        const ULONG dropped = StreamOf(*capture).Counters.FramesDropped;
        Camera().InjectPayloadFault(fault);
        ASSERT_TRUE(WaitForReads(reads));
        EXPECT_EQ(reads[0]->Header()->DataUsed, kYuy2Bytes);
        EXPECT_TRUE(CameraSent(reads[0]->Data(), kYuy2Bytes));
        EXPECT_GT(StreamOf(*capture).Counters.FramesDropped, dropped);
    }
}

// Frames of the wrong length complete, held to the buffers: the raw buffer takes what fits and the
// pipeline gets the byte count that really arrived.
TEST_F(StreamingTest, ShortAndOversizedFramesStayInsideTheBuffers) {
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    kssim::Stream* capture = RunCapture(Format(0, KSDATAFORMAT_SUBTYPE_YUY2, 640, 480));
    ASSERT_NE(capture, nullptr);
    ASSERT_TRUE(WaitForReads(QueueReads(*capture, 1, kYuy2Bytes)));
    for (PayloadFault fault : {PayloadFault::kShortFrame, PayloadFault::kOversizedFrame}) {
        SCOPED_TRACE(static_cast<int>(fault));
        Camera().InjectPayloadFault(fault);
        Reads reads = QueueReads(*capture, 3, kYuy2Bytes);
        ASSERT_TRUE(WaitForReads(reads));
        for (auto& read : reads) {
            EXPECT_LE(read->Header()->DataUsed, kYuy2Bytes);
        }
        EXPECT_EQ(reads.back()->Status(), STATUS_SUCCESS);  // whole frames again after the damaged one
        EXPECT_TRUE(CameraSent(reads.back()->Data(), reads.back()->Header()->DataUsed));
    }
}

}  // namespace
}  // namespace camera_test
