// Bulk streaming end to end: the bulk virtual camera sends each frame as one payload transfer, the
// class layer keeps one frame read in flight while reads wait, takes the payload header off and hands
// the image to the pipeline; cancels, stops, removal and damaged payloads leave every read completed
// once and nothing in flight.
#include "streaming_harness.h"

namespace camera_test {
namespace {

using virtualcam::PayloadFault;

constexpr ULONG kYuy2Bytes = 640 * 480 * 2;

class BulkStreamingTest : public StreamingTest {
protected:
    void SetUp() override {
        StreamingTest::SetUp();
        ASSERT_EQ(Start(virtualcam::BulkProfile()), STATUS_SUCCESS);
        ASSERT_EQ(Extension().BulkPipeIndex, 0);
        ASSERT_EQ(Extension().BulkStreamNumber, 0);
    }

    kssim::Stream* RunYuy2() { return RunCapture(Format(0, KSDATAFORMAT_SUBTYPE_YUY2, 640, 480)); }

    // The frame read in flight on the bulk pipe, or null.
    Transfer* InFlight() { return Extension().PipeTable[0].ActiveTransfer; }
};

TEST_F(BulkStreamingTest, CapturesDeliverTheCamerasFramesByteForByte) {
    struct Case {
        const char* name;
        GUID subtype;
        LONG width, height;
    };
    const Case cases[] = {
        {"YUY2 640x480", KSDATAFORMAT_SUBTYPE_YUY2, 640, 480},
        {"MJPEG 1280x720", KSDATAFORMAT_SUBTYPE_MJPG, 1280, 720},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const KS_DATAFORMAT_VIDEOINFOHEADER format = Format(0, c.subtype, c.width, c.height);
        kssim::Stream* capture = RunCapture(format);
        ASSERT_NE(capture, nullptr);
        EXPECT_EQ(StreamOf(*capture).TransferType, kTransferBulk);
        Reads reads = QueueReads(*capture, 4, format.VideoInfoHeader.bmiHeader.biSizeImage);
        ASSERT_TRUE(WaitForReads(reads));
        ExpectFramesFromTheCamera(reads);
        LONGLONG lastPicture = -1;
        for (auto& read : reads) {
            EXPECT_GT(FrameInfo(*read).PictureNumber, lastPicture);
            lastPicture = FrameInfo(*read).PictureNumber;
        }
        EXPECT_EQ(SetState(*capture, KSSTATE_STOP), STATUS_SUCCESS);
        EXPECT_EQ(InFlight(), nullptr);
        EXPECT_EQ(Close(capture), STATUS_SUCCESS);
        streams_.clear();
    }
}

// A read too small for the frame fails at once; frames that arrive while no read waits are not read
// from the camera at all, and the picture number and drop count show them.
TEST_F(BulkStreamingTest, ASmallReadFailsAndMissingReadsShowAsDropped) {
    kssim::Stream* capture = RunYuy2();
    ASSERT_NE(capture, nullptr);
    auto small = capture->NewRead(kYuy2Bytes - 1);
    capture->Send(*small);
    ASSERT_TRUE(small->Wait());
    EXPECT_EQ(small->Status(), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(InFlight(), nullptr);

    Reads first = QueueReads(*capture, 1, kYuy2Bytes);
    ASSERT_TRUE(WaitForReads(first));
    RunFor(300);
    EXPECT_EQ(InFlight(), nullptr);  // nobody waits, so nothing is read
    Reads second = QueueReads(*capture, 1, kYuy2Bytes);
    ASSERT_TRUE(WaitForReads(second));
    ExpectFramesFromTheCamera(second);
    EXPECT_EQ(FrameInfo(*first[0]).DropCount, 0);
    EXPECT_GE(FrameInfo(*second[0]).PictureNumber - FrameInfo(*first[0]).PictureNumber, 9);
    EXPECT_GE(FrameInfo(*second[0]).DropCount, 8);
}

// Cancelling every read while one of them is being read over the pipe: each completes exactly once
// (the stream class stand-in reports a second completion), the transfer comes back, and later reads
// get frames again.
TEST_F(BulkStreamingTest, CancelWithAFrameReadInFlightCompletesEveryReadOnce) {
    kssim::Stream* capture = RunYuy2();
    ASSERT_NE(capture, nullptr);
    Reads reads = QueueReads(*capture, 4, kYuy2Bytes);
    ASSERT_NE(InFlight(), nullptr);
    ASSERT_NE(StreamOf(*capture).CurrentRead, nullptr);
    for (auto& read : reads) {
        read->Cancel();
    }
    ASSERT_TRUE(WaitForReads(reads, 1000));
    for (auto& read : reads) {
        EXPECT_TRUE(read->Status() == STATUS_CANCELLED || read->Status() == STATUS_SUCCESS);
    }
    EXPECT_EQ(reads.back()->Status(), STATUS_CANCELLED);
    ASSERT_TRUE(RunUntil([&] { return InFlight() == nullptr; }, 100));
    Reads after = QueueReads(*capture, 2, kYuy2Bytes);
    ASSERT_TRUE(WaitForReads(after));
    ExpectFramesFromTheCamera(after);
}

// A stop or a close while a frame read is in flight cancels it and every waiting read; nothing stays
// in flight and no frame job is left.
TEST_F(BulkStreamingTest, StopAndCloseWithAFrameReadInFlight) {
    for (bool closeRunning : {false, true}) {
        SCOPED_TRACE(closeRunning ? "close while running" : "stop");
        kssim::Stream* capture = RunYuy2();
        ASSERT_NE(capture, nullptr);
        Reads reads = QueueReads(*capture, 4, kYuy2Bytes);
        ASSERT_NE(InFlight(), nullptr);
        if (!closeRunning) {
            EXPECT_EQ(SetState(*capture, KSSTATE_STOP), STATUS_SUCCESS);
            EXPECT_EQ(InFlight(), nullptr);
            EXPECT_EQ(StreamOf(*capture).CurrentRead, nullptr);
        }
        EXPECT_EQ(Close(capture), STATUS_SUCCESS);
        streams_.clear();
        ASSERT_TRUE(AllCompleted(reads));
        for (auto& read : reads) {  // a frame may still have come while the request travelled
            EXPECT_TRUE(read->Status() == STATUS_CANCELLED || read->Status() == STATUS_SUCCESS);
        }
        EXPECT_EQ(reads.back()->Status(), STATUS_CANCELLED);
        EXPECT_EQ(InFlight(), nullptr);
    }
}

// The device goes away while frame reads are out, at several points of the frame schedule: every read
// completes once, later reads are cancelled at once, and the adapter leaves nothing behind.
TEST_F(BulkStreamingTest, SurpriseRemovalDuringABulkFrame) {
    for (int ms : {0, 5, 17, 29}) {
        SCOPED_TRACE(ms);
        if (adapter_ == nullptr) {
            ASSERT_EQ(Start(virtualcam::BulkProfile()), STATUS_SUCCESS);
        }
        kssim::Stream* capture = RunYuy2();
        ASSERT_NE(capture, nullptr);
        Reads reads = QueueReads(*capture, 3, kYuy2Bytes);
        RunFor(ms);
        bus_->Disconnect();
        auto removal = adapter_->Begin(SRB_SURPRISE_REMOVAL);
        ASSERT_TRUE(RunUntil([&] { return removal->Completed(); }));
        ASSERT_TRUE(WaitForReads(reads));
        EXPECT_EQ(InFlight(), nullptr);
        ExpectTheRemovedCameraLeavesNothing(capture);
    }
}

// A payload whose header has the error bit or a length that does not match its fields, one larger
// than the camera negotiated (whose rest arrives as the next transfer), or a frame split over two
// payloads, is not delivered, not even in pieces: the read waits for the next whole frame.
TEST_F(BulkStreamingTest, DamagedPayloadsAreReplacedByTheNextFrame) {
    kssim::Stream* capture = RunYuy2();
    ASSERT_NE(capture, nullptr);
    ASSERT_TRUE(WaitForReads(QueueReads(*capture, 1, kYuy2Bytes)));
    for (PayloadFault fault : {PayloadFault::kErrorBit, PayloadFault::kCorruptHeader,
                               PayloadFault::kOversizedFrame, PayloadFault::kSplitPayload}) {
        SCOPED_TRACE(static_cast<int>(fault));
        const ULONG dropped = StreamOf(*capture).Counters.FramesDropped;
        Camera().InjectPayloadFault(fault);
        Reads reads = QueueReads(*capture, 1, kYuy2Bytes);
        ASSERT_TRUE(WaitForReads(reads));
        EXPECT_EQ(reads[0]->Header()->DataUsed, kYuy2Bytes);
        ExpectFramesFromTheCamera(reads);
        EXPECT_GT(StreamOf(*capture).Counters.FramesDropped, dropped);
    }
    // What the pipeline makes of a short frame stays inside the buffer; whole frames follow.
    Camera().InjectPayloadFault(PayloadFault::kShortFrame);
    Reads reads = QueueReads(*capture, 2, kYuy2Bytes);
    ASSERT_TRUE(WaitForReads(reads));
    EXPECT_EQ(reads[0]->Status(), STATUS_SUCCESS);
    EXPECT_LE(reads[0]->Header()->DataUsed, kYuy2Bytes);
    EXPECT_TRUE(CameraSent(reads[1]->Data(), reads[1]->Header()->DataUsed));
}

// A frame read that fails on the bus (the endpoint stalls), or that the device never answers until the
// read times out (the camera stopped streaming on its own), is taken back: the read waits, the
// watchdog restarts the pipe and the camera's capture, and frames flow again.
TEST_F(BulkStreamingTest, TheWatchdogRecoversAFailedOrSilentFrameRead) {
    kssim::Stream* capture = RunYuy2();
    ASSERT_NE(capture, nullptr);
    ASSERT_TRUE(WaitForReads(QueueReads(*capture, 1, kYuy2Bytes)));
    for (bool silent : {false, true}) {
        SCOPED_TRACE(silent ? "silent camera" : "stalled endpoint");
        const ULONG recoveries = StreamOf(*capture).Counters.Recoveries;
        if (silent) {
            ASSERT_TRUE(Camera().SetInterface(1, 0));
        } else {
            usbsim::Fault stall;
            stall.action = usbsim::FaultAction::kStall;
            stall.filter = usbsim::RequestFilter::Urb(URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER);
            bus_->InjectFault(stall);
        }
        Reads reads = QueueReads(*capture, 2, kYuy2Bytes);
        ASSERT_TRUE(WaitForReads(reads, 15000));
        ExpectFramesFromTheCamera(reads);
        EXPECT_GT(StreamOf(*capture).Counters.Recoveries, recoveries);
    }
}

// Without pool for a frame job the read completes at once, empty, with STATUS_INSUFFICIENT_RESOURCES;
// without pool for the cancel of a read being filled, that read still completes once, when its frame
// arrives. Frames flow again afterwards.
TEST_F(BulkStreamingTest, MissingPoolCompletesTheReadOnce) {
    kssim::Stream* capture = RunYuy2();
    ASSERT_NE(capture, nullptr);
    ntsim::FailAllocationsWithTag(kTagFrameJob);
    Reads starved = QueueReads(*capture, 1, kYuy2Bytes);
    ASSERT_TRUE(WaitForReads(starved));
    ntsim::ClearAllocationFailures();
    EXPECT_EQ(starved[0]->Status(), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(starved[0]->Header()->DataUsed, 0u);

    Reads cancelled = QueueReads(*capture, 1, kYuy2Bytes);
    ASSERT_NE(StreamOf(*capture).CurrentRead, nullptr);
    ntsim::FailAllocationsWithTag(kTagPipeWork);
    cancelled[0]->Cancel();
    ntsim::ClearAllocationFailures();
    ASSERT_TRUE(WaitForReads(cancelled));
    EXPECT_TRUE(CameraSent(cancelled[0]->Data(), cancelled[0]->Header()->DataUsed));

    Reads after = QueueReads(*capture, 2, kYuy2Bytes);
    ASSERT_TRUE(WaitForReads(after));
    ExpectFramesFromTheCamera(after);
}

}  // namespace
}  // namespace camera_test
