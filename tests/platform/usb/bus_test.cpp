/*
 * Exercises the simulated USB bus through URBs and internal IOCTLs sent to a test device that
 * serves the VideoFunction descriptors. It covers configuration and alternate-setting selection,
 * descriptor and vendor/class control requests, fault injection, port state and idle notification.
 * Most tests send a request, call Settle, and then read the Sent record (callStatus from the call,
 * final status, IRQL, thread, completion count) together with the URB's USBD status and what the
 * device recorded. Tests that select alternate settings first call SelectConfiguration for its
 * configuration handle, and later free its URB with ExFreePool.
 */
#include "platform/usb/bus_fixture.h"

namespace usbtest {
namespace {

using usbsim::Fault;
using usbsim::FaultAction;
using usbsim::RequestFilter;

TEST_F(BusTest, SelectConfigurationFillsInterfacesAndPipes) {
    // SelectConfiguration fills configurationHandle and the list entries for control interface 0
    // and streaming interface 1, which is at its alternate setting 0.
    PURB urb = SelectConfiguration();
    EXPECT_NE(configurationHandle, nullptr);
    // Only the configuration reaches the device as (0, 1); interface 1 at alternate setting 0 adds
    // no entry to device.calls.
    EXPECT_EQ(device.calls, (std::vector<std::pair<int, int>>{{0, 1}}));

    // The control interface's descriptor has class 0x0E and subclass 1, with endpoint 0x83:
    // interrupt IN (attributes 0x03), 16 bytes, interval 6.
    PUSBD_INTERFACE_INFORMATION control = list[0].Interface;
    EXPECT_NE(control->InterfaceHandle, nullptr);
    EXPECT_EQ(control->Class, 0x0E);
    EXPECT_EQ(control->SubClass, 1);
    ASSERT_EQ(control->NumberOfPipes, 1u);
    const USBD_PIPE_INFORMATION& pipe = control->Pipes[0];
    EXPECT_EQ(pipe.EndpointAddress, 0x83);
    EXPECT_EQ(pipe.PipeType, UsbdPipeTypeInterrupt);
    EXPECT_EQ(pipe.MaximumPacketSize, 16);
    EXPECT_EQ(pipe.Interval, 6);
    EXPECT_EQ(pipe.MaximumTransferSize, USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE);
    EXPECT_NE(pipe.PipeHandle, nullptr);

    PUSBD_INTERFACE_INFORMATION streaming = list[1].Interface;
    EXPECT_EQ(streaming->SubClass, 2);
    // Alternate setting 0 of the streaming interface declares no endpoints, so it opens no pipe.
    EXPECT_EQ(streaming->NumberOfPipes, 0u);
    // The URB returned by SelectConfiguration belongs to the test, which frees it once its handle
    // is no longer needed.
    ExFreePool(urb);
}

// wMaxPacketSize bits 12..11 multiply a high-speed isochronous packet; at full speed they mean nothing.
TEST_F(BusTest, SelectInterfaceReportsTheAlternateSettingsPipe) {
    PURB config = SelectConfiguration();
    struct Case {
        uint8_t alt;
        USHORT packetSize;
    };
    // Alternate setting 1 declares wMaxPacketSize 0x0B20: bits 12..11 are 01 (one extra
    // transaction) and bits 10..0 are 0x320 = 800, so 2 x 800 = 1600. Alternate setting 2 declares
    // 0x1400: bits 12..11 are 10 and bits 10..0 are 0x400 = 1024, so 3 x 1024 = 3072.
    for (const Case& c : {Case{1, 2 * 800}, Case{2, 3 * 1024}}) {
        // Room for one interface record with one pipe, the single endpoint each of these alternate
        // settings has.
        UrbBlock block(GET_SELECT_INTERFACE_REQUEST_SIZE(1));
        auto sent = SelectAlternate(block, c.alt);
        // Even a successful selection is answered later by the bus, not inside the call.
        ASSERT_EQ(sent->callStatus, STATUS_PENDING);
        ASSERT_EQ(sent->status, STATUS_SUCCESS) << "alt " << int(c.alt);
        const USBD_INTERFACE_INFORMATION& info = block.urb()->UrbSelectInterface.Interface;
        ASSERT_EQ(info.NumberOfPipes, 1u);
        EXPECT_EQ(info.Pipes[0].EndpointAddress, 0x81);
        EXPECT_EQ(info.Pipes[0].PipeType, UsbdPipeTypeIsochronous);
        EXPECT_EQ(info.Pipes[0].MaximumPacketSize, c.packetSize);
        // Each successful selection appends (2, alt) to the device's call list.
        EXPECT_EQ(device.calls.back(), std::make_pair(2, int(c.alt)));
    }
    ExFreePool(config);
}

// Builds its own bus around a full-speed device instead of using the fixture, so it resets ntsim
// itself and checks afterwards that nothing leaked.
TEST(BusFullSpeed, HighBandwidthBitsAreIgnored) {
    ntsim::Reset();
    // Any violation ntsim reports fails the test; the handler is cleared at the end so that it
    // does not carry into later tests.
    ntsim::FailTestOnViolations();
    {
        // The inner scope destroys the bus and the device before CheckNoLeaks runs, so their
        // allocations must already be released.
        TestDevice fullSpeed(false);
        usbsim::Bus bus(fullSpeed);
        std::vector<uint8_t> descriptors = VideoFunction();
        auto* config = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(descriptors.data());
        // Interface 1, alternate setting 1 straight away: wMaxPacketSize 0x0B20 is 800 bytes a frame.
        USBD_INTERFACE_LIST_ENTRY list[3] = {
            {USBD_ParseConfigurationDescriptorEx(config, config, 0, 0, -1, -1, -1), nullptr},
            {USBD_ParseConfigurationDescriptorEx(config, config, 1, 1, -1, -1, -1), nullptr},
            {nullptr, nullptr}};
        // The null third entry ends the list. Interface 0 and interface 1 at alternate setting 1
        // are parsed from the same descriptors, with -1 for the fields left open.
        PURB urb = USBD_CreateConfigurationRequestEx(config, list);
        auto sent = SendUrb(bus, urb);
        // Stops the test if ntsim cannot run all of its queued work to the end.
        ASSERT_TRUE(ntsim::DrainAll());
        EXPECT_EQ(sent->status, STATUS_SUCCESS);
        // At full speed only bits 10..0 of 0x0B20 count, 0x320 = 800; the high-bandwidth bits
        // would have made it 1600.
        EXPECT_EQ(list[1].Interface->Pipes[0].MaximumPacketSize, 800);
        // Asking for alternate setting 1 inside the configuration request adds (2, 1) right after
        // the configuration's (0, 1).
        EXPECT_EQ(fullSpeed.calls, (std::vector<std::pair<int, int>>{{0, 1}, {2, 1}}));
        ExFreePool(urb);
    }
    EXPECT_TRUE(ntsim::CheckNoLeaks());
    ntsim::StopThreads();
    ntsim::SetViolationHandler({});
}

TEST_F(BusTest, SelectInterfaceRejectsBadRequestsAndKeepsTheOldPipes) {
    PURB config = SelectConfiguration();
    UrbBlock good(GET_SELECT_INTERFACE_REQUEST_SIZE(1));
    ASSERT_EQ(SelectAlternate(good, 1)->status, STATUS_SUCCESS);
    // The pipe handle of alternate setting 1 and the device's call count are kept, to show after
    // the bad requests that neither changed.
    const USBD_PIPE_HANDLE pipe = good.urb()->UrbSelectInterface.Interface.Pipes[0].PipeHandle;
    const size_t selections = device.calls.size();

    struct Case {
        const char* name;
        uint8_t alt;
        int recordLength;  // -1: as built
        bool staleHandle;
        NTSTATUS status;
        USBD_STATUS usbd;
    };
    // Each case spoils one part of an otherwise valid selection on interface 1: alternate setting
    // 9, which the descriptors lack; a record Length of 40, which leaves no room for the pipe
    // entry; a Length of 56, which runs past the end of the URB; and a configuration handle the
    // bus never issued.
    const Case cases[] = {
        {"no such alternate setting", 9, -1, false, STATUS_INVALID_PARAMETER,
         USBD_STATUS_INTERFACE_NOT_FOUND},
        {"record without room for the pipe", 2, 40, false, STATUS_BUFFER_TOO_SMALL,
         USBD_STATUS_BUFFER_TOO_SMALL},
        {"record longer than the request", 2, 56, false, STATUS_INVALID_PARAMETER,
         USBD_STATUS_INVALID_PARAMETER},
        {"unknown configuration handle", 2, -1, true, STATUS_INVALID_PARAMETER,
         USBD_STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        UrbBlock block(GET_SELECT_INTERFACE_REQUEST_SIZE(1));
        // The URB length is always the block's full size, so only the cases that set recordLength
        // change the interface record's own length.
        UsbBuildSelectInterfaceRequest(block.urb(), static_cast<USHORT>(block.size()),
                                       c.staleHandle ? reinterpret_cast<PVOID>(0x1234) : configurationHandle,
                                       1, c.alt);
        if (c.recordLength >= 0) {
            block.urb()->UrbSelectInterface.Interface.Length = static_cast<USHORT>(c.recordLength);
        }
        auto sent = SendUrb(*bus, block.urb());
        Settle();
        EXPECT_EQ(sent->status, c.status) << c.name;
        EXPECT_EQ(block.urb()->UrbHeader.Status, c.usbd) << c.name;
    }
    EXPECT_EQ(device.calls.size(), selections) << "a refused selection must not reach the device";

    // The pipe of the alternate setting still in force keeps working.
    UrbBlock abort(sizeof(_URB_PIPE_REQUEST));
    // The abort-pipe URB is built by hand: a header length and function, with status, device
    // handle and flags zeroed.
    abort.urb()->UrbHeader = {sizeof(_URB_PIPE_REQUEST), URB_FUNCTION_ABORT_PIPE, 0, nullptr, 0};
    abort.urb()->UrbPipeRequest.PipeHandle = pipe;
    auto sent = SendUrb(*bus, abort.urb());
    Settle();
    // Success shows that the handle from before the refused selections is still valid.
    EXPECT_EQ(sent->status, STATUS_SUCCESS);
    ExFreePool(config);
}

TEST_F(BusTest, ReselectionInvalidatesOldPipeHandles) {
    PURB config = SelectConfiguration();
    UrbBlock first(GET_SELECT_INTERFACE_REQUEST_SIZE(1));
    ASSERT_EQ(SelectAlternate(first, 1)->status, STATUS_SUCCESS);
    UrbBlock second(GET_SELECT_INTERFACE_REQUEST_SIZE(1));
    ASSERT_EQ(SelectAlternate(second, 2)->status, STATUS_SUCCESS);

    // The abort names the pipe handle from alternate setting 1, which the later selection of
    // alternate setting 2 replaced.
    UrbBlock abort(sizeof(_URB_PIPE_REQUEST));
    abort.urb()->UrbHeader = {sizeof(_URB_PIPE_REQUEST), URB_FUNCTION_ABORT_PIPE, 0, nullptr, 0};
    abort.urb()->UrbPipeRequest.PipeHandle = first.urb()->UrbSelectInterface.Interface.Pipes[0].PipeHandle;
    auto sent = SendUrb(*bus, abort.urb());
    Settle();
    // A stale handle is refused as an invalid parameter, and the URB carries the pipe-handle
    // error.
    EXPECT_EQ(sent->status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(abort.urb()->UrbHeader.Status, USBD_STATUS_INVALID_PIPE_HANDLE);
    ExFreePool(config);
}

TEST_F(BusTest, DescriptorReadsHonourTheBufferLength) {
    struct Case {
        UCHAR type;
        ULONG bufferLength;
        ULONG expected;
    };
    // total is the size of VideoFunction: 9 + 8 for the configuration and association, 4 x 9 for
    // the interfaces, 3 x 7 for the endpoints and 13 + 14 + 27 + 5 for the class-specific
    // descriptors, 133 bytes.
    const ULONG total = static_cast<ULONG>(VideoFunction().size());
    // A read returns the smaller of the buffer and the descriptor: 8 of the 18-byte device
    // descriptor, the first 64 configuration bytes, or all 133 when 200 are asked.
    const Case cases[] = {
        {USB_DEVICE_DESCRIPTOR_TYPE, 18, 18},
        {USB_DEVICE_DESCRIPTOR_TYPE, 8, 8},
        {USB_CONFIGURATION_DESCRIPTOR_TYPE, 64, 64},
        {USB_CONFIGURATION_DESCRIPTOR_TYPE, 200, total},  // the device sends less than asked
    };
    for (const Case& c : cases) {
        std::unique_ptr<uint8_t[]> buffer(new uint8_t[c.bufferLength]);  // exact size: overruns trip ASan
        _URB_CONTROL_DESCRIPTOR_REQUEST u = {};
        UsbBuildGetDescriptorRequest(reinterpret_cast<PURB>(&u), sizeof(u), c.type, 0, 0, buffer.get(),
                                     nullptr, c.bufferLength, nullptr);
        auto sent = SendUrb(*bus, &u);
        EXPECT_EQ(sent->callStatus, STATUS_PENDING);
        Settle();
        ASSERT_EQ(sent->status, STATUS_SUCCESS);
        // TransferBufferLength is rewritten with the count actually returned.
        EXPECT_EQ(u.TransferBufferLength, c.expected);
        // Byte 1 of every descriptor is its bDescriptorType, so even a cut-short read must begin
        // with the requested type.
        EXPECT_EQ(buffer[1], c.type);
    }
}

TEST_F(BusTest, StringDescriptorStalls) {
    uint8_t buffer[64];
    _URB_CONTROL_DESCRIPTOR_REQUEST u = {};
    // String index 1 with LANGID 0x0409; the expectations below show that the request ends in a
    // stall.
    UsbBuildGetDescriptorRequest(reinterpret_cast<PURB>(&u), sizeof(u), USB_STRING_DESCRIPTOR_TYPE, 1, 0x0409,
                                 buffer, nullptr, sizeof(buffer), nullptr);
    auto sent = SendUrb(*bus, &u);
    Settle();
    EXPECT_EQ(sent->status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(u.Hdr.Status, USBD_STATUS_STALL_PID);
    // A stalled request reports no transferred bytes.
    EXPECT_EQ(u.TransferBufferLength, 0u);
}

TEST_F(BusTest, VendorAndClassRequestsCarryTheirRequestType) {
    struct Case {
        USHORT function;
        bool in;
        uint8_t bmRequestType;
    };
    // bmRequestType is built from bit 7 for IN (0x80), bits 6..5 for class (0x20) or vendor
    // (0x40), and bits 4..0 for the recipient (device 0, interface 1, endpoint 2, other 3). For
    // example, class, IN, interface gives 0x80 | 0x20 | 0x01 = 0xA1.
    const Case cases[] = {
        {URB_FUNCTION_VENDOR_DEVICE, true, 0xC0},    {URB_FUNCTION_VENDOR_DEVICE, false, 0x40},
        {URB_FUNCTION_VENDOR_INTERFACE, true, 0xC1}, {URB_FUNCTION_VENDOR_ENDPOINT, false, 0x42},
        {URB_FUNCTION_VENDOR_OTHER, true, 0xC3},     {URB_FUNCTION_CLASS_DEVICE, false, 0x20},
        {URB_FUNCTION_CLASS_INTERFACE, true, 0xA1},  {URB_FUNCTION_CLASS_INTERFACE, false, 0x21},
        {URB_FUNCTION_CLASS_ENDPOINT, true, 0xA2},   {URB_FUNCTION_CLASS_OTHER, false, 0x23},
    };
    for (const Case& c : cases) {
        uint8_t data[2] = {0x11, 0x22};
        _URB_CONTROL_VENDOR_OR_CLASS_REQUEST u = {};
        // Request 0x01 with wValue 0x0200 and wIndex 0x0300 over two bytes; only the direction
        // flag and the function change between cases.
        UsbBuildVendorRequest(reinterpret_cast<PURB>(&u), c.function, sizeof(u),
                              c.in ? USBD_TRANSFER_DIRECTION_IN : 0, 0, 0x01, 0x0200, 0x0300, data, nullptr,
                              2, nullptr);
        auto sent = SendUrb(*bus, &u);
        Settle();
        ASSERT_EQ(sent->status, STATUS_SUCCESS);
        EXPECT_EQ(device.lastSetup.bmRequestType, c.bmRequestType) << std::hex << c.function;
        EXPECT_EQ(device.lastSetup.wValue, 0x0200);
        EXPECT_EQ(device.lastSetup.wIndex, 0x0300);
        EXPECT_EQ(device.lastSetup.wLength, 2);
        // An IN request hands no data to the device, while an OUT request delivers both data
        // bytes.
        const std::vector<uint8_t> sentData =
            c.in ? std::vector<uint8_t>() : std::vector<uint8_t>({0x11, 0x22});
        EXPECT_EQ(device.received, sentData);
    }
}

// A reply shorter than the buffer sets the final length; a longer one is clipped to the buffer.
TEST_F(BusTest, DeviceToHostRepliesAreShortenedOrClipped) {
    struct Case {
        std::vector<uint8_t> reply;
        ULONG bufferLength;
        ULONG expected;
    };
    const Case cases[] = {
        {{1, 2}, 4, 2},
        {{1, 2, 3, 4, 5, 6}, 4, 4},
        {{}, 4, 0},
    };
    for (const Case& c : cases) {
        // Each case sets the device's answer before the request is sent.
        device.reply = c.reply;
        // The buffer is zero-filled so that its contents beyond the returned length are known.
        std::unique_ptr<uint8_t[]> buffer(new uint8_t[c.bufferLength]());
        _URB_CONTROL_VENDOR_OR_CLASS_REQUEST u = {};
        UsbBuildVendorRequest(reinterpret_cast<PURB>(&u), URB_FUNCTION_CLASS_INTERFACE, sizeof(u),
                              USBD_TRANSFER_DIRECTION_IN, 0, 0x81, 0x0200, 0x0100, buffer.get(), nullptr,
                              c.bufferLength, nullptr);
        auto sent = SendUrb(*bus, &u);
        Settle();
        ASSERT_EQ(sent->status, STATUS_SUCCESS);
        EXPECT_EQ(u.TransferBufferLength, c.expected);
        // Only the first `expected` bytes are compared, and they must be the reply's own leading
        // bytes.
        EXPECT_EQ(std::vector<uint8_t>(buffer.get(), buffer.get() + c.expected),
                  std::vector<uint8_t>(c.reply.begin(), c.reply.begin() + c.expected));
    }
}

TEST_F(BusTest, StallFailsTheRequest) {
    uint8_t data[4] = {};
    _URB_CONTROL_VENDOR_OR_CLASS_REQUEST u = {};
    // The test expects request code 0xEE to end in a stall.
    UsbBuildVendorRequest(reinterpret_cast<PURB>(&u), URB_FUNCTION_VENDOR_DEVICE, sizeof(u),
                          USBD_TRANSFER_DIRECTION_IN, 0, 0xEE, 0, 0, data, nullptr, sizeof(data), nullptr);
    auto sent = SendUrb(*bus, &u);
    Settle();
    EXPECT_EQ(sent->status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(u.Hdr.Status, USBD_STATUS_STALL_PID);
    EXPECT_EQ(u.TransferBufferLength, 0u);
}

// Every request completes from the bus thread at DISPATCH_LEVEL, never inside IoCallDriver.
TEST_F(BusTest, CompletesAsynchronouslyAtDispatchLevel) {
    _URB_CONTROL_DESCRIPTOR_REQUEST u = {};
    uint8_t buffer[18];
    UsbBuildGetDescriptorRequest(reinterpret_cast<PURB>(&u), sizeof(u), USB_DEVICE_DESCRIPTOR_TYPE, 0, 0,
                                 buffer, nullptr, sizeof(buffer), nullptr);
    auto sent = SendUrb(*bus, &u);
    EXPECT_EQ(sent->callStatus, STATUS_PENDING);
    Settle();
    ASSERT_TRUE(sent->Done());
    EXPECT_EQ(sent->irql, DISPATCH_LEVEL);
    // Comparing against the test thread's id means a completion run inside IoCallDriver would fail
    // here even at the right IRQL.
    EXPECT_NE(sent->thread, std::this_thread::get_id());
    EXPECT_EQ(sent->completions.load(), 1);
}

TEST_F(BusTest, MalformedRequestsFailAtOnce) {
    struct Case {
        const char* name;
        USHORT function;
        USHORT length;
        NTSTATUS status;
    };
    // Function 0x0016 is one the bus does not handle, and a header Length of 40 is shorter than a
    // vendor-or-class request, so both are refused.
    const Case cases[] = {
        {"unknown function", 0x0016, sizeof(_URB_HEADER), STATUS_INVALID_PARAMETER},
        {"header shorter than the request", URB_FUNCTION_VENDOR_DEVICE, 40, STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        // The block is the size of a whole URB union, so a header can claim either length without
        // reading past the allocation.
        UrbBlock block(sizeof(URB));
        block.urb()->UrbHeader.Function = c.function;
        block.urb()->UrbHeader.Length = c.length;
        auto sent = SendUrb(*bus, block.urb());
        // These failures come back from the call itself with the IRP already complete, with no
        // Settle needed.
        EXPECT_EQ(sent->callStatus, c.status) << c.name;
        EXPECT_TRUE(sent->Done()) << c.name;
    }
    // A null URB is refused the same way.
    auto noUrb = SendUrb(*bus, nullptr);
    EXPECT_EQ(noUrb->callStatus, STATUS_INVALID_PARAMETER);
    // An internal IOCTL code the bus does not handle is answered STATUS_NOT_SUPPORTED.
    auto unknown = Send(*bus, 0x220FFF, nullptr);
    EXPECT_EQ(unknown->callStatus, STATUS_NOT_SUPPORTED);
}

// Adds two senders of fixed shape: a 4-byte vendor IN request to the device with request 0x01, and
// an 18-byte device-descriptor read. The caller's URB and buffer must outlive the request, since
// the bus fills them when it completes.
class FaultTest : public BusTest {
protected:
    std::unique_ptr<Sent> SendVendor(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST& u, uint8_t (&data)[4]) {
        UsbBuildVendorRequest(reinterpret_cast<PURB>(&u), URB_FUNCTION_VENDOR_DEVICE, sizeof(u),
                              USBD_TRANSFER_DIRECTION_IN, 0, 0x01, 0, 0, data, nullptr, sizeof(data),
                              nullptr);
        return SendUrb(*bus, &u);
    }
    std::unique_ptr<Sent> SendDescriptor(_URB_CONTROL_DESCRIPTOR_REQUEST& u, uint8_t (&buffer)[18]) {
        UsbBuildGetDescriptorRequest(reinterpret_cast<PURB>(&u), sizeof(u), USB_DEVICE_DESCRIPTOR_TYPE, 0, 0,
                                     buffer, nullptr, sizeof(buffer), nullptr);
        return SendUrb(*bus, &u);
    }
};

TEST_F(FaultTest, FailsTheNextRequestsOfAFunctionOnly) {
    // Fails the next two VENDOR_DEVICE URBs with IO_TIMEOUT and USBD_STATUS_TIMEOUT; URBs of other
    // functions do not use up the count.
    bus->InjectFault({FaultAction::kFail, RequestFilter::Urb(URB_FUNCTION_VENDOR_DEVICE), 2,
                      STATUS_IO_TIMEOUT, USBD_STATUS_TIMEOUT});
    uint8_t data[3][4] = {};
    uint8_t descriptor[18];
    _URB_CONTROL_VENDOR_OR_CLASS_REQUEST v[3] = {};
    _URB_CONTROL_DESCRIPTOR_REQUEST d = {};
    auto first = SendVendor(v[0], data[0]);
    // The descriptor read is sent between the first and second vendor requests, so the count must
    // skip it.
    auto other = SendDescriptor(d, descriptor);
    auto second = SendVendor(v[1], data[1]);
    auto third = SendVendor(v[2], data[2]);
    EXPECT_EQ(first->callStatus, STATUS_PENDING) << "an injected failure still completes from the bus";
    Settle();
    EXPECT_EQ(first->status, STATUS_IO_TIMEOUT);
    EXPECT_EQ(v[0].Hdr.Status, USBD_STATUS_TIMEOUT);
    EXPECT_EQ(second->status, STATUS_IO_TIMEOUT);
    EXPECT_EQ(other->status, STATUS_SUCCESS);
    // The third vendor request comes after the count of 2 is spent, and it succeeds.
    EXPECT_EQ(third->status, STATUS_SUCCESS);
    EXPECT_EQ(device.controlRequests, 1) << "failed requests never reach the device";
}

TEST_F(FaultTest, HeldRequestCompletesOnlyWhenCancelled) {
    // Holds the next request of any kind in the bus until it is cancelled.
    bus->InjectFault({FaultAction::kHold, RequestFilter::Any(), 1});
    uint8_t data[4];
    _URB_CONTROL_VENDOR_OR_CLASS_REQUEST u = {};
    auto sent = SendVendor(u, data);
    // Ten seconds of simulated time pass without the held request timing out.
    AdvanceMs(10000);
    Settle();
    EXPECT_FALSE(sent->Done());
    EXPECT_EQ(bus->HeldRequests(), 1u);

    // TRUE shows the held IRP carried a cancel routine, which completes it on the next Settle.
    EXPECT_TRUE(IoCancelIrp(sent->irp));
    Settle();
    EXPECT_EQ(sent->completions.load(), 1);
    EXPECT_EQ(sent->status, STATUS_CANCELLED);
    EXPECT_EQ(u.Hdr.Status, USBD_STATUS_CANCELED);
    EXPECT_EQ(bus->HeldRequests(), 0u);
}

// Cancelling requests while the bus completes them: each IRP completes exactly once.
TEST_F(FaultTest, CancelRacingCompletionCompletesOnce) {
    constexpr int kCount = 64;
    uint8_t data[kCount][4];
    std::vector<_URB_CONTROL_VENDOR_OR_CLASS_REQUEST> urbs(kCount);
    std::vector<std::unique_ptr<Sent>> sent;
    // Each request is cancelled right after it is sent, while the bus may already be completing
    // it, so either outcome is allowed; what must hold is a single completion per IRP.
    for (int i = 0; i < kCount; ++i) {
        sent.push_back(SendVendor(urbs[i], data[i]));
        IoCancelIrp(sent.back()->irp);
    }
    Settle();
    for (const auto& s : sent) {
        EXPECT_EQ(s->completions.load(), 1);
        EXPECT_TRUE(s->status == STATUS_SUCCESS || s->status == STATUS_CANCELLED) << std::hex << s->status;
    }
}

TEST_F(FaultTest, InlineCompletionReturnsTheFinalStatus) {
    // With inline completion the bus completes inside IoCallDriver, so callStatus is the final
    // status and the IRP is done without Settle.
    bus->SetInlineCompletion(true);
    uint8_t buffer[18];
    _URB_CONTROL_DESCRIPTOR_REQUEST u = {};
    auto sent = SendDescriptor(u, buffer);
    EXPECT_EQ(sent->callStatus, STATUS_SUCCESS);
    EXPECT_TRUE(sent->Done());
    EXPECT_EQ(u.TransferBufferLength, 18u);
}

TEST_F(FaultTest, StallFaultFailsWithAStallStatus) {
    // An injected stall on device-descriptor reads gives the same statuses as a stall from the
    // device.
    bus->InjectFault({FaultAction::kStall, RequestFilter::Urb(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE), 1});
    uint8_t buffer[18];
    _URB_CONTROL_DESCRIPTOR_REQUEST u = {};
    auto sent = SendDescriptor(u, buffer);
    Settle();
    EXPECT_EQ(sent->status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(u.Hdr.Status, USBD_STATUS_STALL_PID);
}

TEST_F(FaultTest, DisconnectFailsEverythingAndShowsAnEmptyPort) {
    // Holding a request first shows that Disconnect also ends requests already queued.
    bus->InjectFault({FaultAction::kHold, RequestFilter::Any(), 1});
    uint8_t data[2][4];
    _URB_CONTROL_VENDOR_OR_CLASS_REQUEST held = {};
    auto pending = SendVendor(held, data[0]);
    Settle();

    bus->Disconnect();
    Settle();
    EXPECT_EQ(pending->status, STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(held.Hdr.Status, USBD_STATUS_DEVICE_GONE);

    _URB_CONTROL_VENDOR_OR_CLASS_REQUEST late = {};
    // After the disconnect, new requests are refused inside the call itself.
    auto refused = SendVendor(late, data[1]);
    EXPECT_EQ(refused->callStatus, STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_TRUE(refused->Done());

    // Seeded with all bits set, so that a 0 proves the query wrote an empty port status.
    ULONG port = 0xFFFFFFFF;
    auto status = Send(*bus, IOCTL_INTERNAL_USB_GET_PORT_STATUS, &port);
    Settle();
    EXPECT_EQ(status->status, STATUS_SUCCESS);
    EXPECT_EQ(port, 0u);
    // A port reset cannot bring back a device that is gone.
    EXPECT_EQ(Send(*bus, IOCTL_INTERNAL_USB_RESET_PORT, nullptr)->callStatus, STATUS_DEVICE_NOT_CONNECTED);
}

TEST_F(FaultTest, PortResetReenablesThePortAndRestoresTheConfiguration) {
    PURB config = SelectConfiguration();
    UrbBlock alt(GET_SELECT_INTERFACE_REQUEST_SIZE(1));
    ASSERT_EQ(SelectAlternate(alt, 2)->status, STATUS_SUCCESS);
    // Keeps the device's call list after the configuration and alternate setting 2, to compare
    // with what the reset adds.
    const std::vector<std::pair<int, int>> selections = device.calls;

    ULONG port = 0;
    auto query = Send(*bus, IOCTL_INTERNAL_USB_GET_PORT_STATUS, &port);
    Settle();
    // A configured device reports its port as enabled and connected.
    EXPECT_EQ(port, ULONG(USBD_PORT_ENABLED | USBD_PORT_CONNECTED));

    // DisablePort leaves the port connected but not enabled, and the next vendor request fails
    // with DEV_NOT_RESPONDING.
    bus->DisablePort();
    // Replaces the earlier query's record; this query and the vendor request are settled together
    // below.
    query = Send(*bus, IOCTL_INTERNAL_USB_GET_PORT_STATUS, &port);
    uint8_t data[4];
    _URB_CONTROL_VENDOR_OR_CLASS_REQUEST u = {};
    auto failed = SendVendor(u, data);
    Settle();
    EXPECT_EQ(port, ULONG(USBD_PORT_CONNECTED));
    EXPECT_EQ(failed->status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(u.Hdr.Status, USBD_STATUS_DEV_NOT_RESPONDING);

    auto reset = Send(*bus, IOCTL_INTERNAL_USB_RESET_PORT, nullptr);
    Settle();
    EXPECT_EQ(reset->status, STATUS_SUCCESS);
    EXPECT_EQ(bus->PortStatus(), ULONG(USBD_PORT_ENABLED | USBD_PORT_CONNECTED));
    // The device came back unconfigured; the bus set the configuration and alternate setting again.
    std::vector<std::pair<int, int>> expected = selections;
    // The reset replays the configuration (0, 1) and then interface 1's alternate setting 2 (2,
    // 2), in that order.
    expected.push_back({0, 1});
    expected.push_back({2, 2});
    EXPECT_EQ(device.calls, expected);
    ExFreePool(config);
}

// The idle notification as the bus driver runs it: the client's callback at PASSIVE_LEVEL on a thread
// that may wait; the device's port suspended by the client's D2 and resumed by its D0, which completes
// the notification with success. A cancel ends a notification the device was not suspended for.
struct IdleClient {
    // The test sets bus so that the callback can request power on it.
    usbsim::Bus* bus = nullptr;
    std::atomic<int> callbacks{0};
    // Starts at HIGH_LEVEL so that a callback that never ran cannot pass the PASSIVE_LEVEL check.
    KIRQL irql = HIGH_LEVEL;
};

// The power completion is ignored; the tests read the bus state instead.
VOID PowerDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID, PIO_STATUS_BLOCK) {}

// Requests a set-power IRP for the bus device object and expects it to pend.
void SetBusPower(usbsim::Bus& bus, DEVICE_POWER_STATE state) {
    POWER_STATE power;
    power.DeviceState = state;
    EXPECT_EQ(PoRequestPowerIrp(bus.DeviceObject(), IRP_MN_SET_POWER, power, PowerDone, nullptr, nullptr),
              STATUS_PENDING);
}

// Records the IRQL it runs at, counts the call and then requests D2, which suspends the port.
VOID SuspendOnIdle(PVOID context) {
    auto* client = static_cast<IdleClient*>(context);
    client->irql = KeGetCurrentIrql();
    client->callbacks.fetch_add(1);
    SetBusPower(*client->bus, PowerDeviceD2);
}

// Only counts, and leaves the device powered, so its notification stays pending.
VOID CountIdle(PVOID context) {
    static_cast<IdleClient*>(context)->callbacks.fetch_add(1);
}

TEST_F(BusTest, IdleNotificationSuspendsUntilTheClientPowersUp) {
    IdleClient client;
    client.bus = bus.get();
    USB_IDLE_CALLBACK_INFO info = {SuspendOnIdle, &client};
    // The notification pends while the callback runs, and the port stays suspended.
    auto idle = Send(*bus, IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION, nullptr, &info);
    EXPECT_EQ(idle->callStatus, STATUS_PENDING);
    Settle();
    EXPECT_EQ(client.callbacks.load(), 1);
    EXPECT_EQ(client.irql, PASSIVE_LEVEL);
    EXPECT_TRUE(bus->Suspended());
    // device.suspends records each suspend as true and each resume as false.
    EXPECT_EQ(device.suspends, std::vector<bool>{true});
    EXPECT_FALSE(idle->Done());

    USB_IDLE_CALLBACK_INFO other = {SuspendOnIdle, &client};
    auto second = Send(*bus, IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION, nullptr, &other);
    // Only one notification may be pending; a second is refused with STATUS_DEVICE_BUSY.
    EXPECT_EQ(second->status, STATUS_DEVICE_BUSY);

    // D0 resumes the port and completes the pending notification with success.
    SetBusPower(*bus, PowerDeviceD0);
    Settle();
    EXPECT_FALSE(bus->Suspended());
    EXPECT_EQ(device.suspends, (std::vector<bool>{true, false}));
    EXPECT_EQ(idle->status, STATUS_SUCCESS);

    IdleClient stays;  // a client that lets the chance pass
    USB_IDLE_CALLBACK_INFO ignore = {CountIdle, &stays};
    // The callback runs but asks for no D2, so nothing suspends and the notification keeps
    // waiting.
    auto cancelled = Send(*bus, IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION, nullptr, &ignore);
    Settle();
    EXPECT_EQ(stays.callbacks.load(), 1);
    EXPECT_FALSE(cancelled->Done());
    // Cancelling ends it; the suspend list keeps its two entries, so no further suspend or resume
    // took place.
    IoCancelIrp(cancelled->irp);
    Settle();
    EXPECT_EQ(cancelled->status, STATUS_CANCELLED);
    EXPECT_EQ(device.suspends, (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace usbtest
