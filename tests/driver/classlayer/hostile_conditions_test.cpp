// The driver where the happy path never takes it: data requests at DISPATCH_LEVEL (the stream class may
// send them there), a teardown while a deferred control request is still running, and a device that
// answers with more than it was asked for.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "driver/classlayer/adapter_harness.h"
#include "driver/classlayer/usb_transport.h"

namespace tova_test {
namespace {

using namespace std::chrono_literals;

class HostileConditions : public DriverTest {};

TEST_F(HostileConditions, DataRequestsAtDispatchLevel) {
    kssim::AdapterOptions options;
    options.dataIrql = DISPATCH_LEVEL;
    Plug(options);
    ASSERT_EQ(Initialize(), STATUS_SUCCESS);
    ASSERT_EQ(OpenStream(0), STATUS_SUCCESS);
    std::vector<std::unique_ptr<kssim::Request>> reads;
    for (int i = 0; i < 4; ++i) {
        reads.push_back(streams_[0]->NewRead(kTestImageSize));
        streams_[0]->Send(*reads.back());
    }
    ASSERT_TRUE(ntsim::DrainAll());
    for (const auto& read : reads) {
        ASSERT_TRUE(read->Completed());
        EXPECT_EQ(read->Status(), STATUS_SUCCESS);  // a stopped stream answers with an empty frame
        EXPECT_EQ(read->Header()->DataUsed, 0u);
    }
    // Stream control requests may come at DISPATCH_LEVEL as well.
    auto state = streams_[0]->NewRequest(SRB_GET_STREAM_STATE);
    {
        ntsim::IrqlScope dispatch(DISPATCH_LEVEL);
        streams_[0]->Send(*state, kssim::Delivery::kCallerThread);
    }
    ASSERT_TRUE(state->Wait());
    EXPECT_EQ(state->Status(), STATUS_SUCCESS);
}

// The adapter's record may go only once the deferred request let go of it; the device takes its time, so
// the request is still at the bus when the teardown starts.
TEST_F(HostileConditions, TeardownWithADeferredControlRequestInFlight) {
    std::atomic<int> answered{0};
    std::atomic<bool> started{false};
    device_.control = [&answered, &started](const usbsim::SetupPacket& setup, Bytes& data) {
        started = true;
        std::this_thread::sleep_for(50ms);
        data.assign(setup.wLength, 0x5A);
        ++answered;
        return usbsim::ControlResult::kAck;
    };
    ASSERT_EQ(Initialize(), STATUS_SUCCESS);
    UCHAR buffer[4] = {};
    ULONG length = sizeof(buffer);
    {
        ntsim::IrqlScope dispatch(DISPATCH_LEVEL);
        ASSERT_EQ(SendControlRequest(&Context(), 0x81, 0x0100, 0x0300, buffer, &length, 1), STATUS_PENDING);
    }
    for (int i = 0; i < 2000 && !started; ++i) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(started);
    EXPECT_EQ(Uninitialize(), STATUS_SUCCESS);
    adapter_.reset();
    bus_.reset();
    ASSERT_TRUE(ntsim::DrainAll());
    EXPECT_EQ(answered.load(), 1);
    EXPECT_EQ(length, sizeof(buffer));
    EXPECT_EQ(buffer[3], 0x5A);
}

// Whatever the device sends, the driver's buffers take only what they were sized for: the pool's guard
// bytes after each buffer would show an overrun when it is freed.
TEST_F(HostileConditions, ADeviceThatSendsMoreThanAskedFillsOnlyTheBuffer) {
    device_.control = [](const usbsim::SetupPacket& setup, Bytes& data) {
        data.assign(setup.wLength + 64u, 0x77);
        return usbsim::ControlResult::kAck;
    };
    device_.device.resize(device_.device.size() + 30, 0xEE);
    device_.configuration.resize(device_.configuration.size() + 40, 0xEE);  // past wTotalLength
    ASSERT_EQ(Initialize(), STATUS_SUCCESS);
    EXPECT_EQ(TestCamera::Get().configureCalls.load(), 1);
    for (ULONG size : {1u, 2u, 4u, 26u}) {
        SCOPED_TRACE(size);
        for (bool deferred : {false, true}) {
            auto* buffer = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, size, kTestTableTag));
            ASSERT_NE(buffer, nullptr);
            ULONG length = size;
            NTSTATUS status;
            {
                std::optional<ntsim::IrqlScope> dispatch;
                if (deferred) {
                    dispatch.emplace(DISPATCH_LEVEL);
                }
                status = SendControlRequest(&Context(), 0x81, 0, 0, buffer, &length, 1);
            }
            ASSERT_TRUE(ntsim::DrainAll());
            EXPECT_EQ(status, deferred ? STATUS_PENDING : STATUS_SUCCESS);
            EXPECT_EQ(length, size);
            EXPECT_EQ(buffer[size - 1], 0x77);
            ExFreePoolWithTag(buffer, kTestTableTag);
        }
    }
}

}  // namespace
}  // namespace tova_test
