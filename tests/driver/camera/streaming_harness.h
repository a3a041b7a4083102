// Streaming tests: the driver with its real camera callbacks streams from the virtual camera while the
// test moves the virtual clock; helpers send stream requests without blocking on the clock, queue reads
// and wait for them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "camera_harness.h"
#include "driver/classlayer/stream_extension.h"

namespace camera_test {

class StreamingTest : public CameraTest {
protected:
    using Reads = std::vector<std::unique_ptr<kssim::Request>>;

    // Moves the virtual clock 1 ms at a time until `done` holds; false when `limitMs` passed first.
    bool RunUntil(const std::function<bool()>& done, int limitMs = 10000) {
        for (int i = 0; i < limitMs && !done(); ++i) {
            ntsim::AdvanceTime(std::chrono::milliseconds(1));
        }
        return done();
    }
    void RunFor(int ms) {
        RunUntil([] { return false; }, ms);
    }

    // A control request that may wait on the clock (a stop waits for the watchdog).
    NTSTATUS Control(kssim::Stream& stream, std::unique_ptr<kssim::Request> request) {
        stream.Send(*request);
        EXPECT_TRUE(RunUntil([&] { return request->Completed(); })) << "a control request never completed";
        return request->Completed() ? request->Status() : kssim::kNotCompleted;
    }
    NTSTATUS SetState(kssim::Stream& stream, KSSTATE state) {
        auto request = stream.NewRequest(SRB_SET_STREAM_STATE);
        request->Srb()->CommandData.StreamState = state;
        return Control(stream, std::move(request));
    }
    // Pause then run, as a graph starts a pin.
    void Run(kssim::Stream& stream) {
        EXPECT_EQ(SetState(stream, KSSTATE_PAUSE), STATUS_SUCCESS);
        EXPECT_EQ(SetState(stream, KSSTATE_RUN), STATUS_SUCCESS);
    }

    NTSTATUS UseClock(kssim::Stream& stream, const kssim::MasterClock* clock) {
        auto request = stream.NewRequest(SRB_INDICATE_MASTER_CLOCK);
        request->Srb()->CommandData.MasterClockHandle = clock != nullptr ? clock->Handle() : nullptr;
        return Control(stream, std::move(request));
    }

    // Opens the capture stream with a master clock and runs it.
    kssim::Stream* RunCapture(const KS_DATAFORMAT_VIDEOINFOHEADER& format) {
        kssim::Stream* capture = Open(0, format);
        if (capture != nullptr) {
            EXPECT_EQ(UseClock(*capture, &clock_), STATUS_SUCCESS);
            Run(*capture);
        }
        return capture;
    }

    Reads QueueReads(kssim::Stream& stream, size_t count, ULONG bufferSize) {
        Reads reads;
        for (size_t i = 0; i < count; ++i) {
            reads.push_back(stream.NewRead(bufferSize));
            stream.Send(*reads.back());
        }
        ntsim::DrainAll();  // the reads have reached the driver
        return reads;
    }
    bool AllCompleted(const Reads& reads) {
        for (const auto& r : reads) {
            if (!r->Completed()) {
                return false;
            }
        }
        return true;
    }
    bool WaitForReads(const Reads& reads, int limitMs = 10000) {
        return RunUntil([&] { return AllCompleted(reads); }, limitMs);
    }

    // Opens a stream and keeps it (closed at tear-down); null on failure.
    kssim::Stream* Open(ULONG number, KS_DATAFORMAT_VIDEOINFOHEADER format) {
        EXPECT_EQ(OpenStream(number, format), STATUS_SUCCESS);
        return streams_.empty() || streams_.back()->Number() != number ? nullptr : streams_.back().get();
    }
    // Closes a stream while the clock moves (a running stream's close waits for its transfers).
    NTSTATUS Close(kssim::Stream* stream) {
        NTSTATUS status = STATUS_PENDING;
        std::thread closer([&] { status = stream->Close(); });
        RunUntil([&] { return status != STATUS_PENDING; });
        closer.join();
        return status;
    }

    StreamExtension& StreamOf(kssim::Stream& stream) {
        return *static_cast<StreamExtension*>(stream.Extension());
    }

    static const KS_FRAME_INFO& FrameInfo(kssim::Request& read) {
        return *static_cast<const KS_FRAME_INFO*>(read.MediaSpecific());
    }

    // The camera sent this frame (one of its latest).
    bool CameraSent(const uint8_t* data, size_t size) {
        for (const virtualcam::SentFrame& frame : Camera().SentFrames()) {
            if (frame.bytes.size() == size && std::memcmp(frame.bytes.data(), data, size) == 0) {
                return true;
            }
        }
        return false;
    }

    // Each read completed with a frame the camera sent.
    void ExpectFramesFromTheCamera(const Reads& reads) {
        for (const auto& read : reads) {
            EXPECT_EQ(read->Status(), STATUS_SUCCESS);
            EXPECT_GT(read->Header()->DataUsed, 0u);
            EXPECT_TRUE(CameraSent(read->Data(), read->Header()->DataUsed));
        }
    }

    // After a surprise removal: a new read on the stream is cancelled at once, the stream closes, and
    // the adapter's teardown leaves nothing allocated.
    void ExpectTheRemovedCameraLeavesNothing(kssim::Stream* capture) {
        Reads late = QueueReads(*capture, 1, 640 * 480 * 2);  // a 640x480 YUY2 frame
        ASSERT_TRUE(late[0]->Wait());
        EXPECT_EQ(late[0]->Status(), STATUS_CANCELLED);
        EXPECT_EQ(Close(capture), STATUS_SUCCESS);
        streams_.clear();
        TakeDown();
        ntsim::DrainAll();
        EXPECT_EQ(ntsim::OutstandingCount(), 0u);
    }

    kssim::MasterClock clock_;

    void TearDown() override {
        for (auto& stream : streams_) {
            Close(stream.get());
        }
        CameraTest::TearDown();
    }
};

}  // namespace camera_test
