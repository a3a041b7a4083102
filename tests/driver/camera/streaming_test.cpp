// Isochronous streaming end to end: the virtual camera sends payload packets, the engine cuts frames
// out of them, frame jobs hand them to the pipeline and reads complete with their frame information.
#include "streaming_harness.h"

namespace camera_test {
namespace {

constexpr ULONG kYuy2Bytes = 640 * 480 * 2;

TEST_F(StreamingTest, ReadsReceiveTheCamerasFramesByteForByte) {
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    kssim::Stream* capture = Open(0, Format(0, KSDATAFORMAT_SUBTYPE_YUY2, 640, 480));
    ASSERT_NE(capture, nullptr);
    kssim::MasterClock clock;
    ASSERT_EQ(Control(*capture,
                      [&] {
                          auto r = capture->NewRequest(SRB_INDICATE_MASTER_CLOCK);
                          r->Srb()->CommandData.MasterClockHandle = clock.Handle();
                          return r;
                      }()),
              STATUS_SUCCESS);
    Run(*capture);
    Reads reads = QueueReads(*capture, 3, kYuy2Bytes);
    ASSERT_TRUE(WaitForReads(reads));
    LONGLONG lastPicture = -1;
    for (auto& read : reads) {
        EXPECT_EQ(read->Status(), STATUS_SUCCESS);
        ASSERT_EQ(read->Header()->DataUsed, kYuy2Bytes);
        EXPECT_TRUE(CameraSent(read->Data(), kYuy2Bytes));
        EXPECT_EQ(read->Header()->OptionsFlags & 0x110, 0x110u);
        EXPECT_GT(FrameInfo(*read).PictureNumber, lastPicture);
        lastPicture = FrameInfo(*read).PictureNumber;
    }
    EXPECT_EQ(SetState(*capture, KSSTATE_STOP), STATUS_SUCCESS);
}

}  // namespace
}  // namespace camera_test
