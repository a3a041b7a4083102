// What the bus checks of every URB before it touches it at DISPATCH_LEVEL: the URB and its transfer buffer
// lie in live non-paged pool, as long as they say; a URB is not sent again while the bus holds it; and a
// cancelled request can be made to complete late, so a client that frees the IRP too early is caught.
#include "bus_fixture.h"

namespace {

using usbsim::FaultAction;
using usbsim::RequestFilter;
using usbtest::SendUrb;

constexpr ULONG kTag = ntsim::MakeTag("UrbT");

// A pool block freed at the end of the scope.
struct Pool {
    Pool(POOL_TYPE type, size_t size) : p(ExAllocatePoolWithTag(type, size, kTag)) {}
    ~Pool() {
        if (p != nullptr) {
            ExFreePoolWithTag(p, kTag);
        }
    }
    template <class T>
    T* As() {
        return static_cast<T*>(p);
    }
    void* p;
};

class UrbChecks : public usbtest::BusTest {
protected:
    usbsim::BusOptions Options() const override {
        return {.checkPool = true, .cancelledCompletionDelay = std::chrono::milliseconds(30)};
    }
    static void BuildVendorIn(PURB urb, void* buffer, ULONG length) {
        UsbBuildVendorRequest(urb, URB_FUNCTION_VENDOR_DEVICE, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                              USBD_TRANSFER_DIRECTION_IN, 0, 0x81, 0, 0, buffer, nullptr, length, nullptr);
    }
};

TEST_F(UrbChecks, UrbAndBufferInNonPagedPoolPass) {
    Pool urb(NonPagedPoolNx, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST));
    Pool buffer(NonPagedPool, 8);
    device.reply = {1, 2, 3, 4};
    BuildVendorIn(urb.As<URB>(), buffer.As<UCHAR>() + 4, 4);  // the last four bytes of the block
    auto sent = SendUrb(*bus, urb.p);
    Settle();
    EXPECT_EQ(sent->status, STATUS_SUCCESS);
    EXPECT_EQ(buffer.As<UCHAR>()[7], 4);
}

TEST_F(UrbChecks, MemoryOutsideNonPagedPoolIsReportedAndRefused) {
    struct Case {
        const char* name;
        bool urbOnStack;
        POOL_TYPE bufferType;
        ULONG length;  // the block holds 16 bytes
        bool freeBuffer;
        const char* expected;
    };
    const Case cases[] = {
        {"URB on the stack", true, NonPagedPool, 16, false, "the URB itself ("},
        {"length beyond the buffer's block", false, NonPagedPool, 17, false,
         "its transfer buffer of 17 bytes runs past the end of 'UrbT' block"},
        {"buffer in paged pool", false, PagedPool, 16, false,
         "its transfer buffer of 16 bytes is in paged pool"},
        {"buffer already freed", false, NonPagedPool, 16, true, "is not in any live pool block"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        _URB_CONTROL_VENDOR_OR_CLASS_REQUEST local{};
        Pool pooled(NonPagedPoolNx, sizeof(local));
        PURB urb = c.urbOnStack ? reinterpret_cast<PURB>(&local) : pooled.As<URB>();
        Pool buffer(c.bufferType, 16);
        BuildVendorIn(urb, buffer.p, c.length);
        if (c.freeBuffer) {
            ExFreePoolWithTag(buffer.p, kTag);
            buffer.p = nullptr;
        }
        ntsim::ExpectViolation invalid(ntsim::Check::kUrbInvalid);
        auto sent = SendUrb(*bus, urb);
        Settle();
        EXPECT_EQ(sent->status, STATUS_INVALID_PARAMETER);
        ASSERT_EQ(invalid.Count(), 1u);
        const std::string message = ntsim::Violations().back().message;
        EXPECT_NE(message.find(c.expected), std::string::npos) << message;
    }
    EXPECT_EQ(device.controlRequests, 0);
}

TEST_F(UrbChecks, AUrbSentAgainWhileInFlightIsRefused) {
    bus->InjectFault({FaultAction::kHold, RequestFilter::Any(), 1});
    Pool urb(NonPagedPoolNx, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST));
    Pool buffer(NonPagedPool, 4);
    BuildVendorIn(urb.As<URB>(), buffer.p, 4);
    auto first = SendUrb(*bus, urb.p);
    Settle();
    {
        ntsim::ExpectViolation again(ntsim::Check::kUrbInFlight);
        auto second = SendUrb(*bus, urb.p);
        Settle();
        EXPECT_EQ(second->status, STATUS_INVALID_PARAMETER);
        EXPECT_EQ(again.Count(), 1u);
    }
    EXPECT_FALSE(first->Done()) << "the request in flight keeps its URB";
    IoCancelIrp(first->irp);
    Settle();
    EXPECT_EQ(first->status, STATUS_CANCELLED);
}

// With the delay, an IRP freed right after IoCancelIrp is still held by the bus every time.
TEST_F(UrbChecks, FreeingAnIrpRightAfterCancellingItIsAlwaysCaught) {
    for (int run = 0; run < 3; ++run) {
        bus->InjectFault({FaultAction::kHold, RequestFilter::Any(), 1});
        Pool urb(NonPagedPoolNx, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST));
        Pool buffer(NonPagedPool, 4);
        BuildVendorIn(urb.As<URB>(), buffer.p, 4);
        auto sent = SendUrb(*bus, urb.p);
        Settle();
        ntsim::ExpectViolation owned(ntsim::Check::kIrpFreedWhileOwned);
        IoCancelIrp(sent->irp);
        IoFreeIrp(sent->irp);  // the fault: the cancelled request has not completed yet
        EXPECT_EQ(owned.Count(), 1u);
        Settle();
        EXPECT_EQ(sent->status, STATUS_CANCELLED);
    }
}

}  // namespace
