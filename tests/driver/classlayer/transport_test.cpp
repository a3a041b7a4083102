// The class layer's road to the bus: synchronous URBs and their time-out, control requests, port
// requests and the alternate-setting service.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "driver/classlayer/adapter_harness.h"
#include "driver/classlayer/alternate_setting.h"
#include "driver/classlayer/usb_transport.h"

namespace tova_test {
namespace {

using namespace std::chrono_literals;

// Waits (real time) until the bus holds `count` requests and the sender is blocked waiting for them, so
// that the virtual clock moves only once the sender's time-out runs.
bool WaitUntilHeld(usbsim::Bus& bus, size_t count) {
    // Polls up to 2000 times with a 1 ms real sleep, about two seconds of wall time. Once enough
    // requests are held it returns DrainAll's result, so true also needs queued work drained
    // before the test moves the virtual clock.
    for (int i = 0; i < 2000; ++i) {
        if (bus.HeldRequests() >= count) {
            return ntsim::DrainAll();
        }
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

// Each test starts from DriverTest's setup, a scripted device and a successful Initialize; tests
// that need other replies replace device_.control afterwards, as the short-reply and stall tests
// do.
class TransportTest : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        // The device answers every device-to-host request with 0x10 0x11 ... up to wLength bytes.
        device_.control = [](const usbsim::SetupPacket& setup, Bytes& data) {
            // Bit 7 of bmRequestType is the USB direction bit, so only IN requests get a generated
            // reply and OUT requests are acknowledged as received; with wLength 5 the reply runs
            // 0x10 to 0x14.
            if (setup.bmRequestType & 0x80) {
                data.clear();
                for (uint16_t i = 0; i < setup.wLength; ++i) {
                    data.push_back(uint8_t(0x10 + i));
                }
            }
            return usbsim::ControlResult::kAck;
        };
        ASSERT_EQ(Initialize(), STATUS_SUCCESS);
    }

    // Runs a blocking driver call on a stand-in thread, so the test can move the virtual clock meanwhile.
    class Background {
    public:
        // The thread starts inside the constructor and captures this; done_ and status_ are
        // declared before thread_, so they are already constructed when the thread first writes
        // them.
        explicit Background(std::function<NTSTATUS()> call)
            : thread_("background call", [this, call] {
                  // status_ is stored before done_, and both are sequentially consistent atomics,
                  // so once Done() reports true the status is already visible.
                  status_ = call();
                  done_ = true;
              }) {}
        bool Done() const { return done_; }
        NTSTATUS Join() {
            thread_.Join();
            return status_;
        }

    private:
        std::atomic<bool> done_{false};
        std::atomic<NTSTATUS> status_{STATUS_PENDING};
        ntsim::SystemThread thread_;
    };
};

TEST_F(TransportTest, ControlRequestsTakeTheirUrbFunctionFromTheContext) {
    struct Case {
        USHORT kind;
        int bmRequestType;  // -1: refused, nothing sent
    };
    // Each accepted kind must become one control transfer with the listed bmRequestType, all with
    // bit 7 set because the last argument 1 asks for device-to-host; -1 kinds must reach nothing.
    const Case cases[] = {{0x16, -1},   {0x17, 0xC0}, {0x18, 0xC1}, {0x19, 0xC2}, {0x1A, 0xA0}, {0x1B, 0xA1},
                          {0x1C, 0xA2}, {0x1D, -1},   {0x1E, -1},   {0x1F, 0xA3}, {0x20, 0xC3}, {0x21, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        device_.ClearLog();
        Context().ControlRequestKind = c.kind;
        UCHAR buffer[4] = {};
        ULONG length = sizeof(buffer);
        // wLength is taken from *length, 4 here, while bRequest, wValue and wIndex pass through
        // unchanged.
        const NTSTATUS status = SendControlRequest(&Context(), 0x81, 0x0100, 0x0300, buffer, &length, 1);
        const auto seen = device_.Controls();
        if (c.bmRequestType < 0) {
            EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
            EXPECT_TRUE(seen.empty());
            continue;
        }
        EXPECT_EQ(status, STATUS_SUCCESS);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].setup.bmRequestType, c.bmRequestType);
        EXPECT_EQ(seen[0].setup.bRequest, 0x81);
        EXPECT_EQ(seen[0].setup.wValue, 0x0100);
        EXPECT_EQ(seen[0].setup.wIndex, 0x0300);
        EXPECT_EQ(seen[0].setup.wLength, 4);
    }
    EXPECT_EQ(SendControlRequest(nullptr, 0x81, 0, 0, nullptr, nullptr, 1), STATUS_INVALID_PARAMETER);
}

TEST_F(TransportTest, AShortReplySetsTheLengthAndCopiesOnlyWhatCame) {
    device_.control = [](const usbsim::SetupPacket&, Bytes& data) {
        data = {0xA1, 0xA2, 0xA3};
        return usbsim::ControlResult::kAck;
    };
    UCHAR buffer[8];
    // The 0xEE fill marks every byte the driver must not write: after a 3-byte reply the length
    // drops from 8 to 3 and bytes 3 to 7 keep the fill.
    std::memset(buffer, 0xEE, sizeof(buffer));
    ULONG length = sizeof(buffer);
    ASSERT_EQ(SendControlRequest(&Context(), 0x81, 0x0100, 0x0100, buffer, &length, 1), STATUS_SUCCESS);
    EXPECT_EQ(length, 3u);
    const UCHAR expected[8] = {0xA1, 0xA2, 0xA3, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(0, std::memcmp(buffer, expected, sizeof(buffer)));
}

TEST_F(TransportTest, HostToDeviceDataReachesTheDevice) {
    UCHAR data[3] = {0xFF, 0x20, 0x07};
    ULONG length = sizeof(data);
    // The last argument 0 selects host-to-device, so the setup goes out as 0x40 and the three
    // bytes form the data stage; length stays 3 for a fully sent OUT transfer.
    ASSERT_EQ(SendControlRequest(&Context(), 0x01, 0x0200, 0x0300, data, &length, 0), STATUS_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(ASSERT_EQ(device_.Controls().size(), 1u));
    const auto seen = device_.Controls()[0];
    EXPECT_EQ(seen.setup.bmRequestType, 0x40);
    EXPECT_EQ(seen.dataOut, Bytes(data, data + 3));
    EXPECT_EQ(length, 3u);

    // No length word: no data stage at all.
    device_.ClearLog();
    // Null buffer and length give wLength 0; at(0) throws rather than reading out of range if
    // nothing was logged.
    ASSERT_EQ(SendControlRequest(&Context(), 0x02, 0, 0, nullptr, nullptr, 0), STATUS_SUCCESS);
    EXPECT_EQ(device_.Controls().at(0).setup.wLength, 0);
}

TEST_F(TransportTest, AStalledRequestFails) {
    device_.control = nullptr;  // stalls
    UCHAR buffer[2];
    ULONG length = sizeof(buffer);
    EXPECT_FALSE(NT_SUCCESS(SendControlRequest(&Context(), 0x81, 0, 0, buffer, &length, 1)));
}

// At DISPATCH_LEVEL the request cannot wait for the bus: it goes to a worker thread, which later writes
// the length through the caller's pointer.
TEST_F(TransportTest, AtDispatchLevelTheRequestIsDeferred) {
    // buffer and length live to the end of the test, which matters because the deferred worker
    // writes through them after the call has returned.
    UCHAR buffer[5] = {};
    ULONG length = sizeof(buffer);
    {
        ntsim::IrqlScope dispatch(DISPATCH_LEVEL);
        EXPECT_EQ(SendControlRequest(&Context(), 0x81, 0x0100, 0x0300, buffer, &length, 1), STATUS_PENDING);
    }
    // Only after draining has the worker sent the request: one control, length 5 and the fifth
    // generated byte 0x14.
    ASSERT_TRUE(ntsim::DrainAll());
    EXPECT_EQ(device_.Controls().size(), 1u);
    EXPECT_EQ(length, 5u);
    EXPECT_EQ(buffer[4], 0x14);
}

TEST_F(TransportTest, AUrbThatNeverCompletesIsCancelledAfterFiveSeconds) {
    // The hold fault keeps vendor-device URBs on the bus without completing them, so only the
    // driver's time-out can end the call.
    bus_->InjectFault({.action = usbsim::FaultAction::kHold,
                       .filter = usbsim::RequestFilter::Urb(URB_FUNCTION_VENDOR_DEVICE)});
    UCHAR buffer[2];
    ULONG length = sizeof(buffer);
    Background call([&] { return SendControlRequest(&Context(), 0x81, 0, 0, buffer, &length, 1); });
    // Advancing the clock before the URB is held could move time before the sender starts waiting,
    // and the 4999 ms check would not measure its time-out.
    ASSERT_TRUE(WaitUntilHeld(*bus_, 1));
    // At 4999 ms the call is still blocked; the next 1 ms reaches 5000 ms, the URB is cancelled,
    // the call returns STATUS_CANCELLED and the bus holds nothing.
    ntsim::AdvanceTime(4999ms);
    EXPECT_FALSE(call.Done());
    ntsim::AdvanceTime(1ms);
    EXPECT_EQ(call.Join(), STATUS_CANCELLED);
    EXPECT_EQ(bus_->HeldRequests(), 0u);
    // The next request goes through: the URB semaphore was given back.
    bus_->ClearFaults();
    EXPECT_EQ(SendControlRequest(&Context(), 0x81, 0, 0, buffer, &length, 1), STATUS_SUCCESS);
}

// Same pattern as the URB time-out, but port IOCTLs end after 30 ms with STATUS_UNSUCCESSFUL: 29
// ms leaves the call blocked, the 30th ends it and releases the held request.
TEST_F(TransportTest, PortRequestsGiveUpAfterThirtyMilliseconds) {
    struct Case {
        const char* name;
        ULONG ioctl;
        std::function<NTSTATUS(DeviceExtension*)> call;
    };
    ULONG portStatus = 0xFFFFFFFF;
    const std::vector<Case> cases = {
        {"port status", IOCTL_INTERNAL_USB_GET_PORT_STATUS,
         [&](DeviceExtension* e) { return GetPortStatus(e, &portStatus); }},
        {"port reset", IOCTL_INTERNAL_USB_RESET_PORT, [](DeviceExtension* e) { return ResetPort(e); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A baseline call without the fault shows the request works, so the later failure comes
        // from the hold.
        ASSERT_EQ(c.call(&Extension()), STATUS_SUCCESS);
        bus_->InjectFault(
            {.action = usbsim::FaultAction::kHold, .filter = usbsim::RequestFilter::Ioctl(c.ioctl)});
        // c and the extension are captured by reference; Join in the same iteration keeps them
        // valid.
        Background call([&] { return c.call(&Extension()); });
        ASSERT_TRUE(WaitUntilHeld(*bus_, 1));
        ntsim::AdvanceTime(29ms);
        EXPECT_FALSE(call.Done());
        ntsim::AdvanceTime(1ms);
        EXPECT_EQ(call.Join(), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(bus_->HeldRequests(), 0u);
        bus_->ClearFaults();
    }
}

// The simulated port starts enabled and connected; after DisablePort only the connected bit
// remains, and a reset on the disabled port still succeeds.
TEST_F(TransportTest, PortStatusReportsAnEnabledConnectedPort) {
    ULONG portStatus = 0;
    ASSERT_EQ(GetPortStatus(&Extension(), &portStatus), STATUS_SUCCESS);
    EXPECT_EQ(portStatus, ULONG(USBD_PORT_ENABLED | USBD_PORT_CONNECTED));
    bus_->DisablePort();
    ASSERT_EQ(GetPortStatus(&Extension(), &portStatus), STATUS_SUCCESS);
    EXPECT_EQ(portStatus, ULONG(USBD_PORT_CONNECTED));
    EXPECT_EQ(ResetPort(&Extension()), STATUS_SUCCESS);
}

// A stopped adapter refuses all three entry points with STATUS_DEVICE_DATA_ERROR, and the
// unchanged completed count shows nothing reached the bus.
TEST_F(TransportTest, NothingIsSentOnceTheAdapterIsStopped) {
    WriteDeviceState(&Extension(), kDeviceStateStopped);
    UCHAR buffer[2];
    ULONG length = sizeof(buffer);
    ULONG portStatus = 0;
    const uint64_t before = bus_->CompletedRequests();
    EXPECT_EQ(SendControlRequest(&Context(), 0x81, 0, 0, buffer, &length, 1), STATUS_DEVICE_DATA_ERROR);
    EXPECT_EQ(GetPortStatus(&Extension(), &portStatus), STATUS_DEVICE_DATA_ERROR);
    EXPECT_EQ(ResetPort(&Extension()), STATUS_DEVICE_DATA_ERROR);
    EXPECT_EQ(bus_->CompletedRequests(), before);
    EXPECT_TRUE(device_.Controls().empty());
    WriteDeviceState(&Extension(), kDeviceStateStarted);
}

// Each pool block or IRP the request needs may be missing: the request fails, is not sent, and nothing
// stays allocated.
TEST_F(TransportTest, ARequestWithoutPoolFailsCleanly) {
    // n=1 fails the call's first allocation, n=2 its second, and so on; when the failed count
    // stays put the call made fewer than n allocations and must succeed. With three allocations,
    // n=1 to 3 fail and n=4 passes.
    for (uint64_t n = 1;; ++n) {
        SCOPED_TRACE(n);
        device_.ClearLog();
        UCHAR buffer[4] = {};
        ULONG length = sizeof(buffer);
        // Compared after each call, so every block taken before the failure must be released on
        // the failure path.
        const size_t outstanding = ntsim::OutstandingCount();
        const uint64_t failedBefore = ntsim::FailedAllocationCount();
        ntsim::FailNthAllocation(n);
        const NTSTATUS status = SendControlRequest(&Context(), 0x81, 0, 0, buffer, &length, 1);
        const bool hit = ntsim::FailedAllocationCount() != failedBefore;
        ntsim::ClearAllocationFailures();
        EXPECT_EQ(ntsim::OutstandingCount(), outstanding);
        if (!hit) {
            EXPECT_EQ(status, STATUS_SUCCESS);
            break;
        }
        EXPECT_FALSE(NT_SUCCESS(status));
        EXPECT_TRUE(device_.Controls().empty());
        ASSERT_LT(n, 20u);
    }
    // The deferred form: without a work record the caller hears so at once.
    ntsim::FailAllocationsWithTag(kTagControlWork);
    UCHAR buffer[2];
    ULONG length = sizeof(buffer);
    {
        ntsim::IrqlScope dispatch(DISPATCH_LEVEL);
        EXPECT_EQ(SendControlRequest(&Context(), 0x81, 0, 0, buffer, &length, 1),
                  STATUS_INSUFFICIENT_RESOURCES);
    }
    ntsim::ClearAllocationFailures();
}

class AlternateSettingTest : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        UseVirtualCamera();
        ASSERT_EQ(Initialize(), STATUS_SUCCESS);
    }
    // A one-pipe record, as the camera keeps for its streaming interface.
    USBD_INTERFACE_INFORMATION Request(UCHAR number, UCHAR alternate) {
        USBD_INTERFACE_INFORMATION info;
        std::memset(&info, 0, sizeof(info));
        info.Length = sizeof(info);
        info.NumberOfPipes = 1;
        info.InterfaceNumber = number;
        info.AlternateSetting = alternate;
        return info;
    }
};

TEST_F(AlternateSettingTest, SelectsTheSettingAndKeepsTheOnePipeShapeAtSettingZero) {
    USBD_INTERFACE_INFORMATION info = Request(1, 1);
    // Selecting setting 1 must update the camera, the caller's record and the extension's record
    // alike, each with one isochronous pipe at 0x81.
    ASSERT_EQ(SelectAlternateSetting(&Context(), &info), STATUS_SUCCESS);
    EXPECT_EQ(virtualCamera_->AlternateSetting(1), 1);
    // The pointer is kept across all three selections, so the extension must update this record in
    // place.
    const USBD_INTERFACE_INFORMATION* current = Extension().CurrentInterfaceInfo;
    for (const USBD_INTERFACE_INFORMATION* record :
         {current, static_cast<const USBD_INTERFACE_INFORMATION*>(&info)}) {
        EXPECT_EQ(record->AlternateSetting, 1);
        EXPECT_EQ(record->NumberOfPipes, 1u);
        EXPECT_EQ(record->Pipes[0].PipeType, UsbdPipeTypeIsochronous);
        EXPECT_EQ(record->Pipes[0].EndpointAddress, 0x81);
    }

    info = Request(1, 0);
    ASSERT_EQ(SelectAlternateSetting(&Context(), &info), STATUS_SUCCESS);
    EXPECT_EQ(virtualCamera_->AlternateSetting(1), 0);
    for (const USBD_INTERFACE_INFORMATION* record :
         {current, static_cast<const USBD_INTERFACE_INFORMATION*>(&info)}) {
        EXPECT_EQ(record->AlternateSetting, 0);
        EXPECT_EQ(record->NumberOfPipes, 1u);
        EXPECT_EQ(record->Length, sizeof(USBD_INTERFACE_INFORMATION));
    }
    // The record still has room for the pipe the next setting brings.
    info = Request(1, 2);
    EXPECT_EQ(SelectAlternateSetting(&Context(), &info), STATUS_SUCCESS);
    EXPECT_EQ(current->AlternateSetting, 2);
}

TEST_F(AlternateSettingTest, RefusesWhatItCannotSendSafely) {
    const size_t requests = virtualCamera_->Requests().size();
    // Interface 5, a Length of 200 and a null record are all refused, and the unchanged request
    // count shows none reached the camera.
    USBD_INTERFACE_INFORMATION unknown = Request(5, 1);
    EXPECT_EQ(SelectAlternateSetting(&Context(), &unknown), STATUS_INVALID_PARAMETER);
    // A record that claims more bytes than the request has room for would be copied past it.
    USBD_INTERFACE_INFORMATION oversized = Request(1, 1);
    oversized.Length = 200;
    EXPECT_EQ(SelectAlternateSetting(&Context(), &oversized), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(SelectAlternateSetting(&Context(), nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(virtualCamera_->Requests().size(), requests);
}

TEST_F(AlternateSettingTest, WithoutPoolNothingIsSent) {
    const size_t requests = virtualCamera_->Requests().size();
    struct Case {
        const char* name;
        ULONG tag;
        NTSTATUS status;
    };
    // The failing allocation decides the code: no URB gives STATUS_INSUFFICIENT_RESOURCES and no
    // IRP gives STATUS_UNSUCCESSFUL here, while GetPortStatus without an IRP reports
    // STATUS_INSUFFICIENT_RESOURCES.
    const Case cases[] = {{"no URB", kTagUrb, STATUS_INSUFFICIENT_RESOURCES},
                          {"no IRP", ntsim::kIrpTag, STATUS_UNSUCCESSFUL}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        USBD_INTERFACE_INFORMATION info = Request(1, 1);
        ntsim::FailAllocationsWithTag(c.tag);
        EXPECT_EQ(SelectAlternateSetting(&Context(), &info), c.status);
        ntsim::ClearAllocationFailures();
        // Interface 1 stays at setting 0 after each failed case.
        EXPECT_EQ(virtualCamera_->AlternateSetting(1), 0);
    }
    // A port request without an IRP is refused the same way.
    ULONG portStatus = 0;
    ntsim::FailAllocationsWithTag(ntsim::kIrpTag);
    EXPECT_EQ(GetPortStatus(&Extension(), &portStatus), STATUS_INSUFFICIENT_RESOURCES);
    ntsim::ClearAllocationFailures();
    EXPECT_EQ(virtualCamera_->Requests().size(), requests);
}

TEST_F(AlternateSettingTest, TheControlInterfaceCanBeSelectedToo) {
    // Interface 0 updates InterruptInterfaceInfo instead, with its single interrupt pipe.
    USBD_INTERFACE_INFORMATION info = Request(0, 0);
    ASSERT_EQ(SelectAlternateSetting(&Context(), &info), STATUS_SUCCESS);
    EXPECT_EQ(Extension().InterruptInterfaceInfo->NumberOfPipes, 1u);
    EXPECT_EQ(Extension().InterruptInterfaceInfo->Pipes[0].PipeType, UsbdPipeTypeInterrupt);
}

TEST_F(AlternateSettingTest, ASettingTheDeviceRefusesFailsTheCall) {
    USBD_INTERFACE_INFORMATION info = Request(1, 99);  // no such setting
    // Only failure is required; the camera keeps interface 1 at setting 0.
    EXPECT_FALSE(NT_SUCCESS(SelectAlternateSetting(&Context(), &info)));
    EXPECT_EQ(virtualCamera_->AlternateSetting(1), 0);
}

}  // namespace
}  // namespace tova_test
