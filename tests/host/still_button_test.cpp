// The camera's still button, heard through the status packets of its interrupt pipe, reaches the
// subscribers of the still-button event; the read waiting on that pipe goes cleanly at teardown.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <ksmedia.h>

#include "driver/classlayer/device_extension.h"
#include "driver/classlayer/streaming.h"
#include "host/camera_host.h"

namespace {

class StillButtonTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        host_ = host::CameraHost::Open({}, &error);
        ASSERT_TRUE(host_) << error;
    }

    void TearDown() override {
        std::string error;
        if (host_) {
            EXPECT_TRUE(host_->Close(&error)) << error;  // also: no pool left, no IRP outstanding
        }
    }

    std::unique_ptr<kssim::EventSubscription> Subscribe() {
        std::unique_ptr<kssim::EventSubscription> subscription;
        EXPECT_EQ(host_->adapter().EnableEvent(KSEVENTSETID_VIDCAPTOSTI, KSEVENT_VIDCAPTOSTI_EXT_TRIGGER,
                                               &subscription),
                  STATUS_SUCCESS);
        return subscription;
    }

    std::unique_ptr<host::CameraHost> host_;
};

TEST_F(StillButtonTest, EachPressSignalsTheSubscriberOnce) {
    auto subscription = Subscribe();
    ASSERT_TRUE(subscription);
    for (ULONG press = 1; press <= 3; ++press) {
        host_->camera().PressStillButton();
        ASSERT_TRUE(subscription->WaitForSignals(press)) << "press " << press;
    }
    // The packets that report the button let go are no presses.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(subscription->Signals(), 3u);
}

TEST_F(StillButtonTest, APressWithoutSubscriberSignalsNothing) {
    auto earlier = Subscribe();
    ASSERT_TRUE(earlier);
    earlier.reset();  // unsubscribed: the driver's count is back at 0
    host_->camera().PressStillButton();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto later = Subscribe();
    ASSERT_TRUE(later);
    host_->camera().PressStillButton();
    ASSERT_TRUE(later->WaitForSignals(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(later->Signals(), 1u);
}

TEST_F(StillButtonTest, APressWhileTheReadIsSetAsideArrivesOnceItIsBack) {
    auto subscription = Subscribe();
    ASSERT_TRUE(subscription);
    auto* extension = static_cast<DeviceExtension*>(host_->adapter().DeviceExtension());
    ASSERT_EQ(SuspendPipeTransfers(extension), STATUS_SUCCESS);
    host_->camera().PressStillButton();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(subscription->Signals(), 0u);
    ResumePipeTransfers(extension);
    ASSERT_TRUE(subscription->WaitForSignals(1));
}

}  // namespace
