// The still pin, fed from the capture pin's pipe: stills the camera sends on a trigger (method 2), stills
// copied from a marked video frame (method 1), and a still format changed while capture runs.
#include "streaming_harness.h"

namespace camera_test {
namespace {

TEST_F(StreamingTest, ATriggeredStillGoesToTheStillPin) {
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    kssim::Stream* capture = RunCapture(Format(0, KSDATAFORMAT_SUBTYPE_YUY2, 640, 480));
    ASSERT_NE(capture, nullptr);
    // The still pin's format may change while the capture pin runs: close and open with another.
    for (LONG width : {640, 320}) {
        SCOPED_TRACE(width);
        const LONG height = width * 3 / 4;
        const KS_DATAFORMAT_VIDEOINFOHEADER format = Format(1, KSDATAFORMAT_SUBTYPE_YUY2, width, height);
        kssim::Stream* still = Open(1, format);
        ASSERT_NE(still, nullptr);
        Run(*still);
        Reads stills = QueueReads(*still, 1, format.VideoInfoHeader.bmiHeader.biSizeImage);
        EXPECT_EQ(stills[0]->Srb()->TimeoutOriginal, 4100u);
        Reads videos = QueueReads(*capture, 2, 640 * 480 * 2);
        // A trigger that meets the first frame after the still pin started may go with that frame.
        ASSERT_TRUE(RunUntil([&] {
            Camera().TriggerStill();
            RunFor(40);
            return stills[0]->Completed();
        }));
        EXPECT_EQ(stills[0]->Status(), STATUS_SUCCESS);
        EXPECT_EQ(stills[0]->Header()->DataUsed, ULONG(width * height * 2));
        EXPECT_TRUE(CameraSent(stills[0]->Data(), stills[0]->Header()->DataUsed));
        ASSERT_TRUE(WaitForReads(videos));
        for (auto& video : videos) {
            EXPECT_EQ(video->Header()->DataUsed, 640u * 480 * 2);
        }
        EXPECT_EQ(Close(still), STATUS_SUCCESS);
        streams_.pop_back();
    }
}

// Method 1: the camera has no still frames of its own; a still request marks the next video frame,
// and a waiting still read gets a copy of what the video read got.
TEST_F(StreamingTest, AMarkedVideoFrameIsCopiedToTheStillRead) {
    virtualcam::Profile profile = virtualcam::DefaultProfile();
    virtualcam::SetStillMethod(profile, 1);
    profile.behaviour.stillProbeWithMethod1 = true;  // the still start probes the still format
    ASSERT_EQ(Start(profile), STATUS_SUCCESS);
    const KS_DATAFORMAT_VIDEOINFOHEADER format = Format(0, KSDATAFORMAT_SUBTYPE_YUY2, 640, 480);
    kssim::Stream* capture = RunCapture(format);
    ASSERT_NE(capture, nullptr);
    kssim::Stream* still = Open(1, Format(1, KSDATAFORMAT_SUBTYPE_YUY2, 640, 480));
    ASSERT_NE(still, nullptr);
    Run(*still);
    Reads stills = QueueReads(*still, 1, 640 * 480 * 2);
    Reads videos = QueueReads(*capture, 3, 640 * 480 * 2);
    ASSERT_TRUE(RunUntil([&] { return StreamOf(*capture).CurrentRead != nullptr; }));
    State().StillTriggerPending = 1;  // as the still request of the device properties sets it
    ASSERT_TRUE(WaitForReads(videos));
    ASSERT_TRUE(WaitForReads(stills));
    EXPECT_EQ(stills[0]->Status(), STATUS_SUCCESS);
    bool copied = false;
    for (auto& video : videos) {
        copied = copied || (video->Header()->DataUsed == stills[0]->Header()->DataUsed &&
                            std::memcmp(video->Data(), stills[0]->Data(), video->Header()->DataUsed) == 0);
    }
    // When the mark lands on the packet that opens a frame, that frame goes to the still read itself.
    EXPECT_TRUE(copied || CameraSent(stills[0]->Data(), stills[0]->Header()->DataUsed));
    EXPECT_EQ(stills[0]->Header()->DataUsed, 640u * 480 * 2);
}

TEST_F(StreamingTest, TheStillPinNeedsARunningCapturePin) {
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    EXPECT_EQ(OpenStream(1, Format(1, KSDATAFORMAT_SUBTYPE_YUY2, 640, 480)), STATUS_INVALID_PARAMETER);
    kssim::Stream* capture = Open(0, Format(0, KSDATAFORMAT_SUBTYPE_YUY2, 640, 480));
    ASSERT_NE(capture, nullptr);
    kssim::Stream* still = Open(1, Format(1, KSDATAFORMAT_SUBTYPE_YUY2, 640, 480));
    ASSERT_NE(still, nullptr);
    EXPECT_EQ(SetState(*still, KSSTATE_PAUSE), STATUS_SUCCESS);
    EXPECT_EQ(SetState(*still, KSSTATE_RUN), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(StreamOf(*still).StreamState, KSSTATE_RUN);  // stored whatever the result
    EXPECT_EQ(SetState(*capture, KSSTATE_PAUSE), STATUS_SUCCESS);
    KSSTATE state = KSSTATE_STOP;
    EXPECT_EQ(capture->GetState(&state), STATUS_NO_DATA_DETECTED);
    EXPECT_EQ(state, KSSTATE_PAUSE);
}

}  // namespace
}  // namespace camera_test
