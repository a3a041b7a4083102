// Two cameras of the family on one machine (a laptop's built-in camera and a USB one): one driver image,
// two adapters over two buses. What each camera told the driver about itself stays its own, however the
// starts and captures of the two interleave.
#include "camera_harness.h"

namespace camera_test {
namespace {

using virtualcam::DefaultProfile;
using virtualcam::SecondProfile;

class CameraPairTest : public CameraTest {
protected:
    void TearDown() override {
        secondStreams_.clear();
        if (secondInitialized_) {
            EXPECT_EQ(secondAdapter_->Uninitialize(), STATUS_SUCCESS);
        }
        secondAdapter_.reset();
        secondBus_.reset();
        secondCamera_.reset();
        CameraTest::TearDown();
    }

    // Plugs the second profile's camera into a bus of its own and starts its adapter.
    NTSTATUS StartSecond() {
        secondCamera_ = std::make_unique<virtualcam::VirtualCamera>(SecondProfile());
        secondBus_ = std::make_unique<usbsim::Bus>(*secondCamera_);
        NTSTATUS status = kssim::Adapter::Create(driver_, secondBus_->DeviceObject(), &secondAdapter_);
        if (NT_SUCCESS(status)) {
            status = secondAdapter_->Initialize();
            secondInitialized_ = NT_SUCCESS(status);
        }
        return NT_SUCCESS(status) ? secondAdapter_->GetStreamInfo() : status;
    }

    CameraContext& SecondContext() {
        return *CameraContextOf(static_cast<DeviceExtension*>(secondAdapter_->DeviceExtension()));
    }

    // Opens the capture stream of an adapter with its camera's MJPEG range of that size.
    static NTSTATUS OpenMjpeg(kssim::Adapter& adapter, CameraContext& context, LONG width, LONG height,
                              std::vector<std::unique_ptr<kssim::Stream>>* streams) {
        const HW_STREAM_INFORMATION& info = context.StreamTable[0];
        for (ULONG i = 0; i < info.NumberOfFormatArrayEntries; ++i) {
            const auto* range = reinterpret_cast<const KS_DATARANGE_VIDEO*>(info.StreamFormatsArray[i]);
            const KS_BITMAPINFOHEADER& bitmap = range->VideoInfoHeader.bmiHeader;
            if (bitmap.biCompression == kFourCcMjpg && bitmap.biWidth == width && bitmap.biHeight == height) {
                KS_DATAFORMAT_VIDEOINFOHEADER format = FormatFromRange(*range, 333333);
                std::unique_ptr<kssim::Stream> stream;
                const NTSTATUS status = adapter.OpenStream(0, &format.DataFormat, &stream);
                if (stream) {
                    streams->push_back(std::move(stream));
                }
                return status;
            }
        }
        return STATUS_NOT_FOUND;
    }

    std::unique_ptr<virtualcam::VirtualCamera> secondCamera_;
    std::unique_ptr<usbsim::Bus> secondBus_;
    std::unique_ptr<kssim::Adapter> secondAdapter_;
    std::vector<std::unique_ptr<kssim::Stream>> secondStreams_;
    bool secondInitialized_ = false;
};

TEST_F(CameraPairTest, EachCameraKeepsWhatItToldTheDriver) {
    ASSERT_EQ(Start(DefaultProfile()), STATUS_SUCCESS);
    ASSERT_EQ(StartSecond(), STATUS_SUCCESS);  // configures last: it used to overwrite the first's values
    CameraContext& first = Context();
    CameraContext& second = SecondContext();
    ASSERT_NE(&first, &second);

    struct Facts {
        USHORT xuIndex, highBandwidth;
        ULONG stillMethod;
        UCHAR uncompressedIndex, mjpegIndex, chipId;
    };
    const auto factsOf = [](const CameraContext& c) {
        return Facts{c.Device.XuIndex,
                     c.Device.HighBandwidth,
                     c.Descriptors.StillCaptureMethod,
                     c.Descriptors.UncompressedFormatIndex,
                     c.Descriptors.MjpegFormatIndex,
                     c.Device.ChipId};
    };
    const auto expectFacts = [&](const CameraContext& c, const Facts& want) {
        const Facts got = factsOf(c);
        EXPECT_EQ(got.xuIndex, want.xuIndex);
        EXPECT_EQ(got.highBandwidth, want.highBandwidth);
        EXPECT_EQ(got.stillMethod, want.stillMethod);
        EXPECT_EQ(got.uncompressedIndex, want.uncompressedIndex);
        EXPECT_EQ(got.mjpegIndex, want.mjpegIndex);
        EXPECT_EQ(got.chipId, want.chipId);
    };
    const Facts firstFacts = {kXuIndexUnit3, 1, 2, 1, 2, 0x88};
    const Facts secondFacts = {kXuIndexUnit4, 0, 1, 2, 1, 0xA2};
    {
        SCOPED_TRACE("after both started");
        expectFacts(first, firstFacts);
        expectFacts(second, secondFacts);
    }

    // Each capture commits its own camera's MJPEG format index and runs on its own pipe's split; the
    // first camera captures after the second one has started its capture.
    ASSERT_EQ(OpenMjpeg(*secondAdapter_, second, 640, 480, &secondStreams_), STATUS_SUCCESS);
    ASSERT_EQ(OpenMjpeg(*adapter_, first, 1280, 720, &streams_), STATUS_SUCCESS);
    ASSERT_TRUE(Camera().CommittedProbe().has_value());
    ASSERT_TRUE(secondCamera_->CommittedProbe().has_value());
    EXPECT_EQ(Camera().CommittedProbe()->bFormatIndex, 2);
    EXPECT_EQ(secondCamera_->CommittedProbe()->bFormatIndex, 1);
    EXPECT_EQ(first.Device.MjpegMode, 1);
    EXPECT_EQ(second.Device.MjpegMode, 1);
    EXPECT_GT(first.Device.TransactionsPerMicroframe, 1);  // a high-bandwidth endpoint
    EXPECT_EQ(second.Device.TransactionsPerMicroframe, 1);

    // Register access goes to each camera's own extension unit.
    UCHAR chip = 0;
    ASSERT_TRUE(XuReadRegister8(&second, kChipIdRegister, &chip));
    EXPECT_EQ(chip, 0xA2);
    ASSERT_TRUE(XuReadRegister8(&first, kChipIdRegister, &chip));
    EXPECT_EQ(chip, 0x88);
    {
        SCOPED_TRACE("after both captured");
        expectFacts(first, firstFacts);
        expectFacts(second, secondFacts);
    }
}

}  // namespace
}  // namespace camera_test
