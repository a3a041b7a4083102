// A stream's life around its frames: the camera holding the pipe, surprise removal at any point of a
// frame, and many open-run-stop-close cycles, each leaving no read uncompleted and no pool behind.
#include "streaming_harness.h"

#include <thread>

#include "driver/classlayer/service_interface.h"

namespace camera_test {
namespace {

constexpr ULONG kYuy2Bytes = 640 * 480 * 2;

// SetPipeState waits for the stream to go quiet, so it runs beside the moving clock.
NTSTATUS SetPipeStateWhileRunning(StreamingTest* test, CameraContext* context, ULONG state,
                                  const std::function<bool(const std::function<bool()>&)>& runUntil) {
    NTSTATUS status = STATUS_PENDING;
    std::thread caller([&] { status = SetPipeState(context, state); });
    runUntil([&] { return status != STATUS_PENDING; });
    caller.join();
    (void)test;
    return status;
}

TEST_F(StreamingTest, TheCameraCanHoldThePipeAndKeepTheReads) {
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    kssim::Stream* capture = RunCapture(Format(0, KSDATAFORMAT_SUBTYPE_YUY2, 640, 480));
    ASSERT_NE(capture, nullptr);
    auto runUntil = [this](const std::function<bool()>& done) { return RunUntil(done); };
    EXPECT_EQ(SetPipeState(&Context(), 0), STATUS_INVALID_PARAMETER);  // already running
    Reads reads = QueueReads(*capture, 2, kYuy2Bytes);
    RunFor(10);
    EXPECT_EQ(SetPipeStateWhileRunning(this, &Context(), 1, runUntil), STATUS_SUCCESS);
    EXPECT_EQ(SetPipeState(&Context(), 1), STATUS_INVALID_PARAMETER);  // already stopped
    RunFor(300);
    for (auto& read : reads) {
        EXPECT_FALSE(read->Completed());  // kept, not cancelled
    }
    EXPECT_EQ(SetPipeStateWhileRunning(this, &Context(), 0, runUntil), STATUS_SUCCESS);
    ASSERT_TRUE(WaitForReads(reads));
    for (auto& read : reads) {
        EXPECT_EQ(read->Status(), STATUS_SUCCESS);
        EXPECT_TRUE(CameraSent(read->Data(), read->Header()->DataUsed));
    }
}

// The device goes away at a different point of a frame each time: every read completes once, the
// adapter stops, and nothing stays allocated.
TEST_F(StreamingTest, SurpriseRemovalAtEveryStageOfAFrame) {
    for (int ms : {0, 3, 9, 16, 24, 31, 37}) {
        SCOPED_TRACE(ms);
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        kssim::Stream* capture = RunCapture(Format(0, KSDATAFORMAT_SUBTYPE_YUY2, 640, 480));
        ASSERT_NE(capture, nullptr);
        Reads reads = QueueReads(*capture, 3, kYuy2Bytes);
        RunFor(40 + ms);
        bus_->Disconnect();
        auto removal = adapter_->Begin(SRB_SURPRISE_REMOVAL);
        ASSERT_TRUE(RunUntil([&] { return removal->Completed(); }));
        EXPECT_EQ(removal->Status(), STATUS_SUCCESS);
        ASSERT_TRUE(WaitForReads(reads));
        for (auto& read : reads) {
            EXPECT_TRUE(read->Status() == STATUS_SUCCESS || read->Status() == STATUS_CANCELLED);
        }
        ExpectTheRemovedCameraLeavesNothing(capture);
    }
}

TEST_F(StreamingTest, ManyOpenRunStopCloseCycles) {
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    const KS_DATAFORMAT_VIDEOINFOHEADER format = Format(0, KSDATAFORMAT_SUBTYPE_YUY2, 320, 240);
    for (int cycle = 0; cycle < 1000; ++cycle) {
        kssim::Stream* capture = Open(0, format);
        ASSERT_NE(capture, nullptr);
        Run(*capture);
        if (cycle % 100 == 0) {
            ASSERT_TRUE(WaitForReads(QueueReads(*capture, 1, 320 * 240 * 2)));
        }
        EXPECT_EQ(SetState(*capture, KSSTATE_STOP), STATUS_SUCCESS);
        ASSERT_EQ(Close(capture), STATUS_SUCCESS);
        streams_.clear();
    }
}

}  // namespace
}  // namespace camera_test

namespace camera_test {
namespace {

// Two cameras of the family on one machine: each adapter streams its own format from its own camera.
TEST_F(StreamingTest, TwoCamerasStreamAtOnce) {
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    virtualcam::VirtualCamera second(virtualcam::SecondProfile());
    usbsim::Bus secondBus(second);
    std::unique_ptr<kssim::Adapter> secondAdapter;
    ASSERT_EQ(kssim::Adapter::Create(driver_, secondBus.DeviceObject(), &secondAdapter), STATUS_SUCCESS);
    ASSERT_EQ(secondAdapter->Initialize(), STATUS_SUCCESS);
    ASSERT_EQ(secondAdapter->GetStreamInfo(), STATUS_SUCCESS);

    kssim::Stream* first = RunCapture(Format(0, KSDATAFORMAT_SUBTYPE_YUY2, 640, 480));
    ASSERT_NE(first, nullptr);
    // The second camera's MJPEG 640x480 range, from its own stream table.
    const HW_STREAM_INFORMATION* info = secondAdapter->StreamInformation(0);
    ASSERT_NE(info, nullptr);
    const KS_DATARANGE_VIDEO* range = nullptr;
    for (ULONG i = 0; i < info->NumberOfFormatArrayEntries && range == nullptr; ++i) {
        const auto* r = reinterpret_cast<const KS_DATARANGE_VIDEO*>(info->StreamFormatsArray[i]);
        if (std::memcmp(&r->DataRange.SubFormat, &KSDATAFORMAT_SUBTYPE_MJPG, sizeof(GUID)) == 0 &&
            r->VideoInfoHeader.bmiHeader.biWidth == 640) {
            range = r;
        }
    }
    ASSERT_NE(range, nullptr);
    KS_DATAFORMAT_VIDEOINFOHEADER format = FormatFromRange(*range, 333333);
    std::unique_ptr<kssim::Stream> other;
    ASSERT_EQ(secondAdapter->OpenStream(0, &format.DataFormat, &other), STATUS_SUCCESS);
    kssim::MasterClock clock;
    EXPECT_EQ(UseClock(*other, &clock), STATUS_SUCCESS);
    Run(*other);

    Reads firstReads = QueueReads(*first, 2, 640 * 480 * 2);
    Reads otherReads = QueueReads(*other, 2, format.VideoInfoHeader.bmiHeader.biSizeImage);
    ASSERT_TRUE(WaitForReads(firstReads));
    ASSERT_TRUE(WaitForReads(otherReads));
    for (auto& read : firstReads) {
        EXPECT_TRUE(CameraSent(read->Data(), read->Header()->DataUsed));
    }
    for (auto& read : otherReads) {
        bool sent = false;
        for (const virtualcam::SentFrame& frame : second.SentFrames()) {
            sent = sent || (frame.bytes.size() == read->Header()->DataUsed &&
                            std::memcmp(frame.bytes.data(), read->Data(), frame.bytes.size()) == 0);
        }
        EXPECT_TRUE(sent);
        EXPECT_EQ(read->Data()[0], 0xFF);  // a JPEG frame
    }
    EXPECT_EQ(SetState(*other, KSSTATE_STOP), STATUS_SUCCESS);
    EXPECT_EQ(Close(other.get()), STATUS_SUCCESS);
    auto uninitialize = secondAdapter->Begin(SRB_UNINITIALIZE_DEVICE);
    ASSERT_TRUE(RunUntil([&] { return uninitialize->Completed(); }));
    EXPECT_EQ(uninitialize->Status(), STATUS_SUCCESS);
    secondAdapter.reset();
}

}  // namespace
}  // namespace camera_test
