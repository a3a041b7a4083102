// A system sleep in the middle of a capture: D3 holds the video pipe with the application's reads kept,
// D0 gives it back and the same reads are filled; each read completes once, nothing is left behind.
#include <atomic>
#include <thread>

#include "driver/front/driver_wide.h"
#include "streaming_harness.h"

namespace camera_test {
namespace {

constexpr ULONG kYuy2Bytes = 640 * 480 * 2;

class PowerStreamingTest : public StreamingTest {
protected:
    // The shutdown notice is driver-wide; a test that gives it must not leave it to the next one.
    void SetUp() override {
        StreamingTest::SetUp();
        InterlockedExchange(&ShutdownSeen, 0);
    }
    void TearDown() override {
        StreamingTest::TearDown();
        InterlockedExchange(&ShutdownSeen, 0);
    }
    // The system power change as the power manager sends it; the stream's halt waits on the clock.
    NTSTATUS SystemPower(SYSTEM_POWER_STATE state) {
        std::atomic<NTSTATUS> status{STATUS_PENDING};
        PDEVICE_OBJECT fdo = adapter_->ClassDeviceObject();
        std::thread sender([&] { status = ntsim::SendSystemPowerIrp(fdo, state); });
        RunUntil([&] { return status != STATUS_PENDING; });
        sender.join();
        ntsim::DrainAll();
        return status;
    }
    ULONG PowerState() { return Extension().CurrentPowerState; }
    size_t CompletedCount(const Reads& reads) {
        size_t n = 0;
        for (const auto& r : reads) {
            n += r->Completed() ? 1 : 0;
        }
        return n;
    }
};

// The reads queued at D3 wait through the sleep and are filled after D0; the picture numbers go on.
TEST_F(PowerStreamingTest, ASleepKeepsTheReadsAndFramesResumeAfterIt) {
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    kssim::Stream* capture = RunCapture(Format(0, KSDATAFORMAT_SUBTYPE_YUY2, 640, 480));
    ASSERT_NE(capture, nullptr);
    ntsim::DrainAll();
    const size_t poolBefore = ntsim::OutstandingCount();
    Reads reads = QueueReads(*capture, 5, kYuy2Bytes);
    ASSERT_TRUE(RunUntil([&] { return reads[0]->Completed(); }));

    ASSERT_EQ(SystemPower(PowerSystemSleeping3), STATUS_SUCCESS);
    EXPECT_EQ(PowerState(), PowerDeviceD3);
    EXPECT_EQ(StreamOf(*capture).Streaming, 0u);
    EXPECT_EQ(StreamOf(*capture).PipeStopped, 1);
    const size_t before = CompletedCount(reads);
    ASSERT_LT(before, reads.size());
    RunFor(2000);  // asleep: no frame, no read given up
    EXPECT_EQ(CompletedCount(reads), before);

    ASSERT_EQ(SystemPower(PowerSystemWorking), STATUS_SUCCESS);
    EXPECT_EQ(PowerState(), PowerDeviceD0);
    EXPECT_EQ(StreamOf(*capture).PipeStopped, 0);
    ASSERT_TRUE(WaitForReads(reads));
    ExpectFramesFromTheCamera(reads);
    // Picture numbers follow the clock at completion: frames completed back to back by a late worker
    // may share one, but they never go back, and the sleep moved them on.
    for (size_t i = 1; i < reads.size(); ++i) {
        EXPECT_GE(FrameInfo(*reads[i]).PictureNumber, FrameInfo(*reads[i - 1]).PictureNumber);
    }
    EXPECT_GT(FrameInfo(*reads.back()).PictureNumber, FrameInfo(*reads.front()).PictureNumber);
    Reads after = QueueReads(*capture, 2, kYuy2Bytes);
    ASSERT_TRUE(WaitForReads(after));
    ExpectFramesFromTheCamera(after);
    ntsim::DrainAll();
    EXPECT_EQ(ntsim::OutstandingCount(), poolBefore);
}

// A paused stream is not started by the wake: its transfers start when the graph runs it.
TEST_F(PowerStreamingTest, APausedStreamStaysPausedAfterTheWake) {
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    kssim::Stream* capture = Open(0, Format(0, KSDATAFORMAT_SUBTYPE_YUY2, 640, 480));
    ASSERT_NE(capture, nullptr);
    ASSERT_EQ(SetState(*capture, KSSTATE_PAUSE), STATUS_SUCCESS);
    Reads reads = QueueReads(*capture, 2, kYuy2Bytes);
    ASSERT_EQ(SystemPower(PowerSystemSleeping3), STATUS_SUCCESS);
    ASSERT_EQ(SystemPower(PowerSystemWorking), STATUS_SUCCESS);
    EXPECT_EQ(StreamOf(*capture).Streaming, 0u);
    RunFor(500);
    EXPECT_EQ(CompletedCount(reads), 0u);
    ASSERT_EQ(SetState(*capture, KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_TRUE(WaitForReads(reads));
    ExpectFramesFromTheCamera(reads);
}

// A pin the graph stopped while the system slept is not started by the wake; it runs again when asked.
TEST_F(PowerStreamingTest, APinStoppedDuringTheSleepStaysStopped) {
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    kssim::Stream* capture = RunCapture(Format(0, KSDATAFORMAT_SUBTYPE_YUY2, 640, 480));
    ASSERT_NE(capture, nullptr);
    ASSERT_TRUE(WaitForReads(QueueReads(*capture, 1, kYuy2Bytes)));
    ASSERT_EQ(SystemPower(PowerSystemSleeping3), STATUS_SUCCESS);
    ASSERT_EQ(SetState(*capture, KSSTATE_STOP), STATUS_SUCCESS);
    ASSERT_EQ(SystemPower(PowerSystemWorking), STATUS_SUCCESS);
    EXPECT_EQ(StreamOf(*capture).Streaming, 0u);
    Run(*capture);
    Reads reads = QueueReads(*capture, 2, kYuy2Bytes);
    ASSERT_TRUE(WaitForReads(reads));
    ExpectFramesFromTheCamera(reads);
}

// A hundred sleeps in the middle of a capture: frames come back after each, every read completes once
// with a frame, and the pool and the IRPs are as before.
TEST_F(PowerStreamingTest, AHundredSleepsInACaptureLoseNothing) {
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    kssim::Stream* capture = RunCapture(Format(0, KSDATAFORMAT_SUBTYPE_YUY2, 640, 480));
    ASSERT_NE(capture, nullptr);
    ASSERT_TRUE(WaitForReads(QueueReads(*capture, 1, kYuy2Bytes)));
    ntsim::DrainAll();
    const size_t poolBefore = ntsim::OutstandingCount();
    const size_t irpsBefore = ntsim::LiveIrpCount();
    for (int cycle = 0; cycle < 100; ++cycle) {
        SCOPED_TRACE(cycle);
        Reads reads = QueueReads(*capture, 3, kYuy2Bytes);
        ASSERT_TRUE(RunUntil([&] { return reads[0]->Completed(); }));
        ASSERT_EQ(SystemPower(PowerSystemSleeping3), STATUS_SUCCESS);
        ASSERT_EQ(PowerState(), PowerDeviceD3);
        ASSERT_EQ(SystemPower(PowerSystemWorking), STATUS_SUCCESS);
        ASSERT_EQ(PowerState(), PowerDeviceD0);
        ASSERT_TRUE(WaitForReads(reads));
        ExpectFramesFromTheCamera(reads);
    }
    ntsim::DrainAll();
    EXPECT_EQ(ntsim::OutstandingCount(), poolBefore);
    EXPECT_EQ(ntsim::LiveIrpCount(), irpsBefore);
}

// Shutdown with a capture running: the shutdown notice returns at once, and the power-off that follows
// ends every read the application has out (filled or cancelled, each once); the stream then closes.
TEST_F(PowerStreamingTest, AShutdownDuringACaptureEndsEveryRead) {
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    kssim::Stream* capture = RunCapture(Format(0, KSDATAFORMAT_SUBTYPE_YUY2, 640, 480));
    ASSERT_NE(capture, nullptr);
    Reads reads = QueueReads(*capture, 5, kYuy2Bytes);
    ASSERT_TRUE(RunUntil([&] { return reads[0]->Completed(); }));
    EXPECT_EQ(ntsim::DeliverShutdown(), 1u);
    ntsim::DrainAll();
    ASSERT_EQ(SystemPower(PowerSystemShutdown), STATUS_SUCCESS);
    EXPECT_EQ(PowerState(), PowerDeviceD3);
    ASSERT_TRUE(WaitForReads(reads, 1000));
    EXPECT_EQ(reads.back()->Status(), STATUS_CANCELLED);
    for (const auto& read : reads) {
        EXPECT_TRUE(read->Status() == STATUS_SUCCESS || read->Status() == STATUS_CANCELLED);
    }
    EXPECT_EQ(StreamOf(*capture).OutstandingJobs, 0);
    EXPECT_EQ(SetState(*capture, KSSTATE_STOP), STATUS_SUCCESS);
    EXPECT_EQ(Close(capture), STATUS_SUCCESS);
    streams_.clear();
}

}  // namespace
}  // namespace camera_test
