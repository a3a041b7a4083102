/*
 * Tests isochronous, interrupt and pipe requests after StreamingTest's SetUp has selected the
 * configuration and alternate setting 1 of the streaming interface. That gives an isochronous IN
 * pipe on 0x81 with 1600 bytes a microframe, next to the 0x83 interrupt pipe. Transfers follow the
 * simulated clock: a test sends, settles and moves time on with AdvanceMs, while the device
 * records one microframe slot per delivered packet, eight to a frame. Subclasses change the bus
 * options or ntsim's clock to run without pacing or in real time, and IdleTest drives the idle
 * notification and a hand-built D0 power IRP.
 */
#include "platform/usb/bus_fixture.h"

namespace usbtest {
namespace {

using usbsim::Fault;
using usbsim::FaultAction;
using usbsim::RequestFilter;

// An isochronous IN transfer of `packets` packets of `stride` bytes each on the pipe.
struct IsoTransfer {
    // The buffer holds packets x stride bytes and packet i starts at offset i x stride, so 32 x
    // 1600 gives 51200 bytes. Packet Length and Status are left for the bus to fill, and the ASAP
    // flag lets the bus pick StartFrame.
    IsoTransfer(USBD_PIPE_HANDLE pipe, ULONG packets, ULONG stride)
        : block(GET_ISO_URB_SIZE(packets)), data(packets * stride) {
        _URB_ISOCH_TRANSFER& u = block.urb()->UrbIsochronousTransfer;
        // The header length is the block's size, which GET_ISO_URB_SIZE made large enough for all
        // the packet descriptors.
        u.Hdr.Length = static_cast<USHORT>(block.size());
        u.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
        u.PipeHandle = pipe;
        u.TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_START_ISO_TRANSFER_ASAP;
        u.TransferBufferLength = static_cast<ULONG>(data.size());
        u.TransferBuffer = data.data();
        u.NumberOfPackets = packets;
        USBD_ISO_PACKET_DESCRIPTOR* p = u.IsoPacket;
        for (ULONG i = 0; i < packets; ++i) {
            p[i].Offset = i * stride;
        }
    }
    _URB_ISOCH_TRANSFER& urb() { return block.urb()->UrbIsochronousTransfer; }
    const USBD_ISO_PACKET_DESCRIPTOR& packet(ULONG i) { return urb().IsoPacket[i]; }

    // The URB lives in block and the data buffer in data; the bus writes into both, so an
    // IsoTransfer must outlive its request.
    UrbBlock block;
    std::vector<uint8_t> data;
};

class StreamingTest : public BusTest {
protected:
    // Selects the configuration and then alternate setting 1 of interface 1 (2 x 800 bytes a
    // microframe), which is why transfers here use a stride of 1600.
    void SetUp() override {
        BusTest::SetUp();
        config = SelectConfiguration();
        // The control interface's only pipe, endpoint 0x83.
        interruptPipe = list[0].Interface->Pipes[0].PipeHandle;
        UrbBlock block(GET_SELECT_INTERFACE_REQUEST_SIZE(1));
        ASSERT_EQ(SelectAlternate(block, 1)->status, STATUS_SUCCESS);
        isoPipe = block.urb()->UrbSelectInterface.Interface.Pipes[0].PipeHandle;
    }
    void TearDown() override {
        ExFreePool(config);
        BusTest::TearDown();
    }
    // Each URB is kept in pipeUrbs so that it outlives the request, which completes after this
    // returns.
    std::unique_ptr<Sent> PipeRequest(USHORT function, USBD_PIPE_HANDLE pipe) {
        pipeUrbs.emplace_back(new _URB_PIPE_REQUEST{});
        _URB_PIPE_REQUEST& u = *pipeUrbs.back();
        u.Hdr.Length = sizeof(u);
        u.Hdr.Function = function;
        u.PipeHandle = pipe;
        return SendUrb(*bus, &u);
    }
    // SHORT_TRANSFER_OK lets the device answer with fewer bytes than the buffer holds without
    // failing the transfer.
    std::unique_ptr<Sent> Bulk(_URB_BULK_OR_INTERRUPT_TRANSFER& u, USBD_PIPE_HANDLE pipe, uint8_t* buffer,
                               ULONG length) {
        UsbBuildInterruptOrBulkTransferRequest(reinterpret_cast<PURB>(&u), sizeof(u), pipe, buffer, nullptr,
                                               length, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK,
                                               nullptr);
        return SendUrb(*bus, &u);
    }

    PURB config = nullptr;
    USBD_PIPE_HANDLE interruptPipe = nullptr;
    USBD_PIPE_HANDLE isoPipe = nullptr;
    std::vector<std::unique_ptr<_URB_PIPE_REQUEST>> pipeUrbs;
};

// 32 high-speed packets are 32 microframes: the transfer is done 4 ms after the frame it starts in.
TEST_F(StreamingTest, IsochronousTransferIsPacedByMicroframes) {
    // 32 packets of 1600 bytes: 51200 bytes over 32 microframes, which is 4 frames.
    IsoTransfer t(isoPipe, 32, 1600);
    auto sent = SendUrb(*bus, t.block.urb());
    EXPECT_EQ(sent->callStatus, STATUS_PENDING);
    Settle();
    // StartFrame is read after Settle, once the bus has scheduled the ASAP transfer.
    const ULONG startFrame = t.urb().StartFrame;
    // Three milliseconds do not reach the end of the fourth frame, while five more than cover it.
    AdvanceMs(3);
    EXPECT_FALSE(sent->Done());
    AdvanceMs(2);
    ASSERT_TRUE(sent->Done());
    EXPECT_EQ(sent->status, STATUS_SUCCESS);
    EXPECT_EQ(sent->irql, DISPATCH_LEVEL);
    EXPECT_EQ(t.urb().ErrorCount, 0u);
    EXPECT_EQ(t.urb().TransferBufferLength, 32u * 1600);
    EXPECT_EQ(device.isoEndpoint, 0x81);
    ASSERT_EQ(device.isoSlots.size(), 32u);
    // Slots count microframes, so frame F begins at slot F x 8.
    EXPECT_EQ(device.isoSlots.front(), uint64_t(startFrame) * 8) << "a transfer starts on a frame boundary";
    for (ULONG i = 0; i < 32; ++i) {
        EXPECT_EQ(t.packet(i).Length, 1600u);
        EXPECT_EQ(t.packet(i).Status, USBD_STATUS_SUCCESS);
        // Each packet's first byte must equal the low byte of its slot, tying the packet to the
        // microframe it used.
        EXPECT_EQ(t.data[i * 1600], uint8_t(device.isoSlots[i])) << "packet " << i;
        EXPECT_EQ(device.isoSlots[i], device.isoSlots[0] + i);
    }
}

// Two transfers queued ASAP on one pipe follow each other without a gap.
TEST_F(StreamingTest, QueuedTransfersAreBackToBack) {
    IsoTransfer a(isoPipe, 16, 1600), b(isoPipe, 16, 1600);
    auto first = SendUrb(*bus, a.block.urb());
    auto second = SendUrb(*bus, b.block.urb());
    Settle();
    // 16 packets fill 2 frames, so the second ASAP transfer starts exactly 2 frames after the
    // first.
    EXPECT_EQ(b.urb().StartFrame, a.urb().StartFrame + 2);
    AdvanceMs(10);
    ASSERT_TRUE(first->Done() && second->Done());
    ASSERT_EQ(device.isoSlots.size(), 32u);
    // The 32 slots of both transfers run on with no gap between them.
    for (size_t i = 1; i < device.isoSlots.size(); ++i) {
        EXPECT_EQ(device.isoSlots[i], device.isoSlots[i - 1] + 1);
    }
}

// Packets the device sends short, packets with too little room, and packets that failed on the bus.
TEST_F(StreamingTest, PacketLengthsAndStatusesAreReportedPerPacket) {
    // The device sends only 700 of each packet's 1600 bytes.
    device.isoPacketBytes = 700;
    IsoTransfer t(isoPipe, 8, 1600);
    USBD_ISO_PACKET_DESCRIPTOR* p = t.urb().IsoPacket;
    // With 8 x 1600 = 12800 bytes, the last packet starts at 12700 and has 100 bytes of room.
    p[7].Offset = t.urb().TransferBufferLength - 100;  // the last packet has 100 bytes of room
    // The first two packets fail on the bus with NOT_ACCESSED_BY_HW.
    bus->FailIsochronousPackets(2, USBD_STATUS_ISO_NOT_ACCESSED_BY_HW);
    auto sent = SendUrb(*bus, t.block.urb());
    Settle();
    // 8 packets fill one frame, so 3 ms is enough for the transfer to finish.
    AdvanceMs(3);
    ASSERT_TRUE(sent->Done());
    EXPECT_EQ(sent->status, STATUS_SUCCESS) << "some packets arrived";
    EXPECT_EQ(t.urb().ErrorCount, 2u);
    for (ULONG i = 0; i < 2; ++i) {
        EXPECT_EQ(t.packet(i).Status, USBD_STATUS_ISO_NOT_ACCESSED_BY_HW);
        EXPECT_EQ(t.packet(i).Length, 0u);
    }
    for (ULONG i = 2; i < 7; ++i) {
        EXPECT_EQ(t.packet(i).Length, 700u);
    }
    // Packet 7 is clipped from 700 to its 100 bytes of room.
    EXPECT_EQ(t.packet(7).Length, 100u);
}

TEST_F(StreamingTest, TransferWithEveryPacketFailedFails) {
    // All 8 packets fail, and with nothing delivered the whole transfer fails.
    bus->FailIsochronousPackets(8);
    IsoTransfer t(isoPipe, 8, 1600);
    auto sent = SendUrb(*bus, t.block.urb());
    Settle();
    AdvanceMs(3);
    ASSERT_TRUE(sent->Done());
    EXPECT_EQ(sent->status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(t.urb().Hdr.Status, USBD_STATUS_ISOCH_REQUEST_FAILED);
    EXPECT_EQ(t.urb().ErrorCount, 8u);
    // Failed packets never reach the device, so it records no slot.
    EXPECT_TRUE(device.isoSlots.empty());
}

TEST_F(StreamingTest, MalformedIsochronousTransfersAreRefused) {
    struct Case {
        const char* name;
        ULONG packets;
        void (*spoil)(IsoTransfer&);
        USBD_STATUS usbd;
    };
    // Each case spoils one field of a valid 8-packet transfer: 12 packets are not a whole number
    // of 8-microframe frames; offset 1 << 20 lies past the 12800-byte buffer; packet 3 at offset 0
    // comes before packet 2 at 3200; and a header 12 bytes short drops the last packet descriptor
    // (three ULONGs).
    const Case cases[] = {
        {"packets not filling whole frames", 12, [](IsoTransfer&) {}, USBD_STATUS_INVALID_PARAMETER},
        {"offset past the buffer", 8, [](IsoTransfer& t) { t.urb().IsoPacket[3].Offset = 1u << 20; },
         USBD_STATUS_INVALID_PARAMETER},
        {"offsets out of order", 8, [](IsoTransfer& t) { t.urb().IsoPacket[3].Offset = 0; },
         USBD_STATUS_INVALID_PARAMETER},
        {"URB too short for its packets", 8, [](IsoTransfer& t) { t.urb().Hdr.Length -= 12; },
         USBD_STATUS_INVALID_PARAMETER},
        {"no buffer", 8, [](IsoTransfer& t) { t.urb().TransferBuffer = nullptr; },
         USBD_STATUS_INVALID_PARAMETER},
        {"start frame in the past", 8,
         [](IsoTransfer& t) {
             // Without the ASAP flag the bus must use StartFrame, and frame 0 is already 5 ms old.
             t.urb().TransferFlags = USBD_TRANSFER_DIRECTION_IN;
             t.urb().StartFrame = 0;
         },
         USBD_STATUS_BAD_START_FRAME},
        {"stale pipe handle", 8, [](IsoTransfer& t) { t.urb().PipeHandle = reinterpret_cast<PVOID>(0x10); },
         USBD_STATUS_INVALID_PIPE_HANDLE},
    };
    AdvanceMs(5);  // frame 0 lies in the past
    for (const Case& c : cases) {
        IsoTransfer t(isoPipe, c.packets, 1600);
        c.spoil(t);
        auto sent = SendUrb(*bus, t.block.urb());
        Settle();
        ASSERT_TRUE(sent->Done()) << c.name;
        EXPECT_EQ(t.urb().Hdr.Status, c.usbd) << c.name;
        // Every refusal completes with a failing NTSTATUS.
        EXPECT_FALSE(NT_SUCCESS(sent->status)) << c.name;
    }
    EXPECT_TRUE(device.isoSlots.empty());
}

// Abort ends the pipe's transfers as cancelled before the abort itself completes; a reset is refused
// while transfers are in flight.
TEST_F(StreamingTest, AbortCancelsOutstandingTransfers) {
    IsoTransfer a(isoPipe, 32, 1600), b(isoPipe, 32, 1600);
    auto first = SendUrb(*bus, a.block.urb());
    auto second = SendUrb(*bus, b.block.urb());
    Settle();
    // A reset with two transfers outstanding is refused with DEVICE_BUSY and leaves both transfers
    // running.
    auto busy = PipeRequest(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, isoPipe);
    Settle();
    EXPECT_EQ(busy->status, STATUS_DEVICE_BUSY);
    EXPECT_FALSE(first->Done());

    auto abort = PipeRequest(URB_FUNCTION_ABORT_PIPE, isoPipe);
    Settle();
    EXPECT_EQ(abort->status, STATUS_SUCCESS);
    // Both transfers end cancelled, and no packet reached the device.
    for (Sent* s : {first.get(), second.get()}) {
        EXPECT_EQ(s->status, STATUS_CANCELLED);
    }
    EXPECT_EQ(a.urb().Hdr.Status, USBD_STATUS_CANCELED);
    EXPECT_TRUE(device.isoSlots.empty());

    // With the pipe now idle, the same reset succeeds.
    auto reset = PipeRequest(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, isoPipe);
    Settle();
    EXPECT_EQ(reset->status, STATUS_SUCCESS);
}

TEST_F(StreamingTest, SelectingAnotherAlternateSettingEndsItsTransfers) {
    IsoTransfer t(isoPipe, 32, 1600);
    auto sent = SendUrb(*bus, t.block.urb());
    // Alternate setting 0 has no endpoints, so switching to it closes the isochronous pipe and
    // ends the pending transfer.
    UrbBlock zero(GET_SELECT_INTERFACE_REQUEST_SIZE(1));
    ASSERT_EQ(SelectAlternate(zero, 0)->status, STATUS_SUCCESS);
    // The status is read right after SelectAlternate returns, with no Settle of its own in this
    // test.
    EXPECT_EQ(sent->status, STATUS_CANCELLED);
    EXPECT_EQ(zero.urb()->UrbSelectInterface.Interface.NumberOfPipes, 0u);
}

TEST_F(StreamingTest, CancelledIsochronousTransferCompletesCancelled) {
    IsoTransfer t(isoPipe, 32, 1600);
    auto sent = SendUrb(*bus, t.block.urb());
    Settle();
    IoCancelIrp(sent->irp);
    Settle();
    EXPECT_EQ(sent->status, STATUS_CANCELLED);
    // Ten milliseconds is past the 4 ms the transfer would have needed, so a second completion
    // would show up here.
    AdvanceMs(10);
    EXPECT_EQ(sent->completions.load(), 1);
    EXPECT_TRUE(device.isoSlots.empty());
}

TEST_F(StreamingTest, InterruptTransferWaitsForData) {
    uint8_t buffer[16] = {};
    _URB_BULK_OR_INTERRUPT_TRANSFER u = {};
    auto sent = Bulk(u, interruptPipe, buffer, sizeof(buffer));
    Settle();
    // The interrupt transfer stays pending while the device has no data, here for 20 ms.
    AdvanceMs(20);
    EXPECT_FALSE(sent->Done());
    device.bulkData.push_back({2, 1, 0x20, 0});  // a short packet: status interrupt
    AdvanceMs(4);                                // the endpoint is polled every 2^(6-1) microframes
    ASSERT_TRUE(sent->Done());
    EXPECT_EQ(sent->status, STATUS_SUCCESS);
    // The 4-byte short packet ends the 16-byte transfer, as SHORT_TRANSFER_OK allows; the wait in
    // between is 2^5 = 32 microframes, 4 ms.
    EXPECT_EQ(u.TransferBufferLength, 4u);
    EXPECT_EQ(buffer[2], 0x20);
    EXPECT_EQ(device.bulkEndpoint, 0x83);
}

// A stalled interrupt endpoint stays halted until the client resets the pipe.
TEST_F(StreamingTest, StalledEndpointHaltsUntilReset) {
    // Stalls the next bulk or interrupt URB, once.
    bus->InjectFault({FaultAction::kStall, RequestFilter::Urb(URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER), 1});
    uint8_t buffer[16];
    _URB_BULK_OR_INTERRUPT_TRANSFER u[3] = {};
    auto stalled = Bulk(u[0], interruptPipe, buffer, sizeof(buffer));
    Settle();
    EXPECT_EQ(u[0].Hdr.Status, USBD_STATUS_STALL_PID);
    // Data is queued, so the next transfer can fail only because the endpoint is halted, not for
    // lack of data.
    device.bulkData.push_back({1});
    auto halted = Bulk(u[1], interruptPipe, buffer, sizeof(buffer));
    Settle();
    EXPECT_EQ(u[1].Hdr.Status, USBD_STATUS_ENDPOINT_HALTED);
    EXPECT_EQ(halted->status, STATUS_UNSUCCESSFUL);

    auto reset = PipeRequest(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, interruptPipe);
    Settle();
    EXPECT_EQ(reset->status, STATUS_SUCCESS);
    // After the reset, the queued byte comes through.
    auto after = Bulk(u[2], interruptPipe, buffer, sizeof(buffer));
    Settle();
    EXPECT_EQ(after->status, STATUS_SUCCESS);
    EXPECT_EQ(u[2].TransferBufferLength, 1u);
}

TEST_F(StreamingTest, CurrentFrameNumberFollowsTheClock) {
    _URB_GET_CURRENT_FRAME_NUMBER u[2] = {};
    for (auto& f : u) {
        f.Hdr.Length = sizeof(f);
        f.Hdr.Function = URB_FUNCTION_GET_CURRENT_FRAME_NUMBER;
    }
    auto first = SendUrb(*bus, &u[0]);
    Settle();
    AdvanceMs(25);
    auto second = SendUrb(*bus, &u[1]);
    Settle();
    // Frames are 1 ms long, so 25 ms moves the frame number on by 25.
    EXPECT_EQ(u[1].FrameNumber - u[0].FrameNumber, 25u);
}

class UnpacedTest : public StreamingTest {
protected:
    // With paced false, isochronous transfers complete without waiting on the clock.
    usbsim::BusOptions Options() const override { return {.paced = false, .checkPool = false}; }
};

TEST_F(UnpacedTest, TransfersCompleteWithoutTheClock) {
    // Two 256-packet transfers (32 frames each) complete after Settle alone, and their 512 slots
    // still run on without a gap.
    IsoTransfer a(isoPipe, 256, 1600), b(isoPipe, 256, 1600);
    auto first = SendUrb(*bus, a.block.urb());
    auto second = SendUrb(*bus, b.block.urb());
    Settle();
    ASSERT_TRUE(first->Done() && second->Done());
    ASSERT_EQ(device.isoSlots.size(), 512u);
    EXPECT_EQ(device.isoSlots[256], device.isoSlots[255] + 1);
}

// The command runs the stand-in on the real clock: transfers then complete as real time passes.
class RealClockTest : public StreamingTest {
protected:
    ntsim::Options StandinOptions() const override { return {.clock = ntsim::ClockMode::kReal}; }
};

TEST_F(RealClockTest, TransferCompletesInRealTime) {
    IsoTransfer t(isoPipe, 64, 1600);  // 8 ms of bus time
    const auto start = std::chrono::steady_clock::now();
    auto sent = SendUrb(*bus, t.block.urb());
    // Polls every millisecond for up to 5 s of real time.
    while (!sent->Done() && std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(sent->Done());
    // 8 ms of bus time cannot pass in less real time than that.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(8));
    EXPECT_EQ(sent->status, STATUS_SUCCESS);
}

class IdleTest : public BusTest {
protected:
    // The context is the fixture itself, so the callback stores its IRQL and counts the call
    // there.
    static void OnIdle(PVOID context) {
        auto* self = static_cast<IdleTest*>(context);
        self->idleIrql = KeGetCurrentIrql();
        self->idleCalls.fetch_add(1);
    }
    // Overwrites info with OnIdle and this; info is passed by address, so the caller keeps it
    // until the notification ends.
    std::unique_ptr<Sent> Submit(USB_IDLE_CALLBACK_INFO& info) {
        info = {OnIdle, this};
        return Send(*bus, IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION, nullptr, &info);
    }
    // Builds a D0 set-power IRP by hand and sends it with PoCallDriver. RecordCompletion is set
    // for success, error and cancel, so every ending is recorded in the Sent.
    std::unique_ptr<Sent> PowerUp() {
        auto sent = std::make_unique<Sent>();
        sent->irp = IoAllocateIrp(bus->DeviceObject()->StackSize, FALSE);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(sent->irp);
        next->MajorFunction = IRP_MJ_POWER;
        next->MinorFunction = IRP_MN_SET_POWER;
        next->Parameters.Power.Type = DevicePowerState;
        next->Parameters.Power.State.DeviceState = PowerDeviceD0;
        IoSetCompletionRoutine(sent->irp, RecordCompletion, sent.get(), TRUE, TRUE, TRUE);
        sent->callStatus = PoCallDriver(bus->DeviceObject(), sent->irp);
        return sent;
    }
    std::atomic<int> idleCalls{0};
    KIRQL idleIrql = HIGH_LEVEL;
};

TEST_F(IdleTest, CallbackThenResumeCompletesTheNotification) {
    USB_IDLE_CALLBACK_INFO info;
    auto idle = Submit(info);
    EXPECT_EQ(idle->callStatus, STATUS_PENDING);
    Settle();
    EXPECT_EQ(idleCalls.load(), 1);
    EXPECT_EQ(idleIrql, PASSIVE_LEVEL);
    EXPECT_TRUE(bus->IdleCallbackCalled());
    EXPECT_FALSE(idle->Done());

    USB_IDLE_CALLBACK_INFO second;
    EXPECT_EQ(Submit(second)->callStatus, STATUS_DEVICE_BUSY);

    // The D0 IRP completes the pending notification with success, without running the callback a
    // second time.
    auto power = PowerUp();
    Settle();
    EXPECT_EQ(power->status, STATUS_SUCCESS);
    EXPECT_EQ(idle->status, STATUS_SUCCESS);
    EXPECT_EQ(idleCalls.load(), 1);
}

TEST_F(IdleTest, CancelledNotificationCompletesCancelled) {
    USB_IDLE_CALLBACK_INFO info;
    auto idle = Submit(info);
    Settle();
    // idleCalls reaches 2 below, so this first notification's callback did run; IdleCallbackCalled
    // is false again after the cancel.
    IoCancelIrp(idle->irp);
    Settle();
    EXPECT_EQ(idle->status, STATUS_CANCELLED);
    EXPECT_FALSE(bus->IdleCallbackCalled());
    USB_IDLE_CALLBACK_INFO again;
    auto next = Submit(again);
    Settle();
    EXPECT_EQ(next->callStatus, STATUS_PENDING);
    EXPECT_EQ(idleCalls.load(), 2);
    // Ends the second notification as well, so no idle IRP stays pending when the test returns.
    IoCancelIrp(next->irp);
    Settle();
}

}  // namespace
}  // namespace usbtest
