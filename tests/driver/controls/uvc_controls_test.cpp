// Video-class control access against the virtual camera: the setup packets on the wire, the removal
// flag, deferral at DISPATCH_LEVEL, short replies, range reads, the extension unit's register protocol
// and the exposure conversion.
#include <gtest/gtest.h>

#include "controls_fixture.h"
#include "driver/classlayer/pool.h"

namespace tova_test {
namespace {

using virtualcam::ControlRequest;
using virtualcam::RequestMatch;

// One expected setup packet and its OUT data. The fields are int so that literals compare against
// the packet fields whatever their widths are.
struct Wire {
    int bmRequestType;
    int bRequest;
    int wValue;
    int wIndex;
    int wLength;
    std::vector<uint8_t> dataOut;
};

void ExpectWire(const virtualcam::RequestRecord& seen, const Wire& want) {
    EXPECT_EQ(seen.setup.bmRequestType, want.bmRequestType);
    EXPECT_EQ(seen.setup.bRequest, want.bRequest);
    EXPECT_EQ(seen.setup.wValue, want.wValue);
    EXPECT_EQ(seen.setup.wIndex, want.wIndex);
    EXPECT_EQ(seen.setup.wLength, want.wLength);
    EXPECT_EQ(seen.dataOut, want.dataOut);
}

// The request log is cleared before each case, so each operation must put exactly one packet on
// the wire. The cases run in order and depend on that order: GET_CUR reads back the 0x34 that
// SET_CUR stored, vendor read returns the 0x5A that vendor write put at 0x1234, and the command
// read returns the bytes the command write sent.
TEST_F(ControlsTest, EachOperationPutsItsSetupPacketOnTheWireAndKeepsTheVendorKind) {
    struct Case {
        const char* name;
        std::function<bool(CameraContext*, uint8_t*)> call;
        Wire wire;
        std::vector<uint8_t> reply;  // what lands in the buffer
    };
    const Case cases[] = {
        {"class SET_CUR brightness",
         [](CameraContext* c, uint8_t* b) {
             b[0] = 0x34;
             b[1] = 0x00;
             // 0x21 is a class request to an interface from host to device. The control selector
             // sits in the high byte of wValue and the unit in the high byte of wIndex, so both
             // are 0x0200 for unit 2, selector 2.
             return UvcSetControl(c, kUvcSetCur, 0x0200, kProcessingUnitIndex, b, 2);
         },
         {0x21, 0x01, 0x0200, 0x0200, 2, {0x34, 0x00}},
         {}},
        {"class GET_CUR brightness",
         [](CameraContext* c, uint8_t* b) {
             return UvcGetControl(c, kUvcGetCur, 0x0200, kProcessingUnitIndex, b, 2);
         },
         {0xA1, 0x81, 0x0200, 0x0200, 2, {}},
         {0x34, 0x00}},
        {"class GET_MAX white balance",
         [](CameraContext* c, uint8_t* b) {
             return UvcGetControl(c, kUvcGetMax, 0x0A00, kProcessingUnitIndex, b, 2);
         },
         {0xA1, 0x83, 0x0A00, 0x0200, 2, {}},
         Le(6500, 2)},
        {"vendor write",
         [](CameraContext* c, uint8_t*) { return VendorWrite(c, 0x1234, 0x5A); },
         {0x40, 0, 0x5A, 0x1234, 0, {}},
         {}},
        {"vendor read",
         [](CameraContext* c, uint8_t* b) {
             ULONG length = 2;
             return VendorRead(c, 0x1234, b, &length) && length == 2;
         },
         {0xC0, 0, 0, 0x1234, 2, {}},
         {0x5A, 0x00}},
        {"vendor command write",
         [](CameraContext* c, uint8_t* b) {
             b[0] = 0xEF;
             b[1] = 0xBE;
             // The command write and command read differ only in direction and in wIndex, which is
             // 0 for the write and 1 for the read. The 16-bit value goes little-endian, so 0xEF
             // then 0xBE stores 0xBEEF.
             return VendorCommandWrite(c, 0x3000, b);
         },
         {0x40, 8, 0x3000, 0, 2, {0xEF, 0xBE}},
         {}},
        {"vendor command read",
         [](CameraContext* c, uint8_t* b) { return VendorCommandRead(c, 0x3000, b); },
         {0xC0, 8, 0x3000, 1, 2, {}},
         {0xEF, 0xBE}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Camera().ClearRequests();
        uint8_t buffer[4] = {};
        ASSERT_TRUE(c.call(Ctx(), buffer));
        // ControlRequestKind is expected to hold the vendor-device kind after every kind of call,
        // class requests included.
        EXPECT_EQ(Ctx()->ControlRequestKind, kControlKindVendorDevice);
        const auto seen = Requests();
        ASSERT_EQ(seen.size(), 1u);
        ExpectWire(seen[0], c.wire);
        if (!c.reply.empty()) {
            EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + c.reply.size()), c.reply);
        }
    }
    EXPECT_EQ(Camera().ControlValue(2, 0x02), 0x34);
    EXPECT_EQ(Camera().Register8(0x1234), 0x5A);
    EXPECT_EQ(Camera().Register16(0x3000), 0xBEEF);
}

TEST_F(ControlsTest, AGoneDeviceFailsEveryOperationWithoutBusTraffic) {
    // With the removed flag set, each operation must fail before it sends anything; the flag is
    // cleared at the end so the fixture sees a live device again.
    Context().DeviceRemoved = 1;
    uint8_t buffer[2] = {};
    ULONG length = 1;
    ControlRange range = {};
    UCHAR byte = 0;
    EXPECT_FALSE(UvcGetControl(Ctx(), kUvcGetCur, 0x0200, kProcessingUnitIndex, buffer, 2));
    EXPECT_FALSE(UvcSetControl(Ctx(), kUvcSetCur, 0x0200, kProcessingUnitIndex, buffer, 2));
    EXPECT_FALSE(VendorRead(Ctx(), 0x20FF, buffer, &length));
    EXPECT_FALSE(VendorWrite(Ctx(), 0x1234, 1));
    EXPECT_FALSE(VendorCommandRead(Ctx(), 0x3000, buffer));
    EXPECT_FALSE(ReadControlRange(Ctx(), kPuGain, kProcessingUnitIndex, &range));
    EXPECT_FALSE(XuReadRegister8(Ctx(), kChipIdRegister, &byte));
    EXPECT_EQ(Ctx()->ControlRequestKind, kControlKindVendorDevice);
    EXPECT_TRUE(Requests().empty());
    Context().DeviceRemoved = 0;
}

// A reply shorter than asked is no answer: the call fails and the bytes the camera left out are not
// whatever the buffer held before.
TEST_F(ControlsTest, AShortReplyFailsAndLeavesNoStaleBytes) {
    // The camera answers the brightness GET_CUR with only 1 of the 2 bytes. The byte that did
    // arrive, 50, is kept, and the missing byte reads 0 instead of the 0xEE it held before.
    Camera().AnswerShort(ControlRequest(2, kPuBrightness, kUvcGetCur), 1);
    uint8_t buffer[2] = {0xEE, 0xEE};
    EXPECT_FALSE(UvcGetControl(Ctx(), kUvcGetCur, 0x0200, kProcessingUnitIndex, buffer, 2));
    EXPECT_EQ(buffer[0], 50);
    EXPECT_EQ(buffer[1], 0);

    // This match is the exact packet a command read of 0x3000 sends: a vendor read with request 8
    // and wIndex 1.
    Camera().AnswerShort(RequestMatch{0xC0, 8, 0x3000, 1}, 1);
    buffer[0] = buffer[1] = 0xEE;
    EXPECT_FALSE(VendorCommandRead(Ctx(), 0x3000, buffer));
    EXPECT_EQ(buffer[1], 0);
}

TEST_F(ControlsTest, AtDispatchLevelRequestsAreDeferredAndReportedAsDone) {
    // At DISPATCH_LEVEL the call returns true once the request is queued, and reply is filled only
    // when DrainAll runs the queued work.
    static uint8_t setData[2] = {77, 0};
    static uint8_t reply[2] = {};
    // Deferred requests run on worker threads in no set order, so each is let through before the next.
    {
        ntsim::IrqlScope dispatch(DISPATCH_LEVEL);
        EXPECT_TRUE(UvcSetControl(Ctx(), kUvcSetCur, 0x0300, kProcessingUnitIndex, setData, 2));
        EXPECT_EQ(Ctx()->ControlRequestKind, kControlKindVendorDevice);
    }
    ASSERT_TRUE(ntsim::DrainAll());
    EXPECT_EQ(Camera().ControlValue(2, kPuContrast), 77);
    Camera().ClearRequests();
    {
        ntsim::IrqlScope dispatch(DISPATCH_LEVEL);
        EXPECT_TRUE(UvcGetControl(Ctx(), kUvcGetCur, 0x0300, kProcessingUnitIndex, reply, 2));
    }
    ASSERT_TRUE(ntsim::DrainAll());
    EXPECT_EQ(reply[0], 77);
    const auto seen = Requests();
    ASSERT_EQ(seen.size(), 1u);
    // The deferred GET_CUR still goes out as a class read from the interface (0xA1).
    EXPECT_EQ(seen[0].setup.bmRequestType, 0xA1);
}

// Helpers that make several requests from their own stack run later as one job from a copy of their
// arguments: a gain written at DISPATCH_LEVEL still reaches the sensor, address before value.
TEST_F(ControlsTest, HelpersAtDispatchLevelRunLaterFromACopy) {
    static UCHAR chip = 0;
    static ControlRange range = {};
    {
        ntsim::IrqlScope dispatch(DISPATCH_LEVEL);
        // true here means the job was queued; the sensor variable changes only after the drain.
        EXPECT_TRUE(WriteWhiteBalanceGain(Ctx(), 0xA34E, 200));
    }
    ASSERT_TRUE(ntsim::DrainAll());
    EXPECT_EQ(Camera().Variable(0xA34E), 200);
    {
        ntsim::IrqlScope dispatch(DISPATCH_LEVEL);
        EXPECT_TRUE(XuReadRegister8(Ctx(), kChipIdRegister, &chip));
    }
    ASSERT_TRUE(ntsim::DrainAll());
    EXPECT_EQ(chip, Camera().Register8(kChipIdRegister));
    {
        ntsim::IrqlScope dispatch(DISPATCH_LEVEL);
        EXPECT_TRUE(ReadControlRange(Ctx(), kPuGain, kProcessingUnitIndex, &range));
        // Two jobs are queued in the same raised scope, and one drain completes both.
        EXPECT_TRUE(SetProcessingUnitControl(Ctx(), kPuBrightness, 77));
    }
    ASSERT_TRUE(ntsim::DrainAll());
    EXPECT_EQ(range.Maximum, 255);
    EXPECT_EQ(Camera().ControlValue(2, kPuBrightness), 77);
    // Without pool the job cannot be queued and the caller hears of it.
    ntsim::FailAllocationsWithTag(kTagControlWork);
    {
        ntsim::IrqlScope dispatch(DISPATCH_LEVEL);
        EXPECT_FALSE(XuWriteRegister16(Ctx(), 0x3000, 1));
    }
    ntsim::FailAllocationsWithTag(kTagControlWork, false);
}

TEST_F(ControlsTest, ARangeReadAsksInfoMinMaxResDefAndKeepsWhatFailed) {
    ControlRange range = {};
    // A range read sends five requests in a fixed order, each asking 2 bytes of selector 4 in unit
    // 2: GET_INFO (0x86), GET_MIN (0x82), GET_MAX (0x83), GET_RES (0x84) and GET_DEF (0x87).
    ASSERT_TRUE(ReadControlRange(Ctx(), kPuGain, kProcessingUnitIndex, &range));
    EXPECT_EQ(range.Maximum, 255);
    EXPECT_EQ(range.Minimum, 0);
    EXPECT_EQ(range.Default, 64);
    EXPECT_EQ(range.Resolution, 1);
    EXPECT_EQ(range.Info, 3);  // GET_INFO's single byte is enough
    std::vector<int> order;
    for (const auto& r : Requests()) {
        EXPECT_EQ(r.setup.wValue, 0x0400);
        EXPECT_EQ(r.setup.wLength, 2);
        order.push_back(r.setup.bRequest);
    }
    EXPECT_EQ(order, (std::vector<int>{0x86, 0x82, 0x83, 0x84, 0x87}));

    struct Case {
        int stalled;
        bool succeeds;
        ControlRange want;  // from a record preset to 9s
    };
    // ControlRange's fields run Maximum, Minimum, Default, Resolution, Info. A stalled GET_MIN
    // leaves Minimum at its preset 9 and the read still succeeds. A stalled GET_DEF leaves Default
    // at 9 and fails the read, but the fields already read are filled in.
    const Case cases[] = {
        {kUvcGetMin, true, {255, 9, 64, 1, 3}},
        {kUvcGetDef, false, {255, 0, 9, 1, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stalled);
        Camera().ClearFaults();
        Camera().StallRequests(ControlRequest(2, kPuGain, c.stalled));
        range = {9, 9, 9, 9, 9};
        EXPECT_EQ(ReadControlRange(Ctx(), kPuGain, kProcessingUnitIndex, &range), c.succeeds);
        EXPECT_EQ(0, memcmp(&range, &c.want, sizeof(range)));
    }
}

TEST_F(ControlsTest, RegistersAreReachedThroughExtensionUnitThree) {
    EXPECT_TRUE(DiscoverExtensionUnit(Ctx()));
    EXPECT_EQ(Context().Device.XuIndex, kXuIndexUnit3);
    UCHAR chip = 0;
    ASSERT_TRUE(XuReadRegister8(Ctx(), kChipIdRegister, &chip));
    EXPECT_EQ(chip, 0x88);
    ASSERT_TRUE(XuWriteRegister8(Ctx(), 0x1234, 0x77));
    EXPECT_EQ(Camera().Register8(0x1234), 0x77);
    ASSERT_TRUE(XuWriteRegister16(Ctx(), 0x3000, 0xBEEF));
    EXPECT_EQ(Camera().Register16(0x3000), 0xBEEF);

    Camera().ClearRequests();
    // A gain write is two selector-4/selector-5 pairs of SET_CUR on unit 3 (wIndex 0x0300). The
    // first pair's selector-5 packet carries 0xA34E little-endian and the second pair's carries
    // 200, each after its own selector-4 packet.
    ASSERT_TRUE(WriteWhiteBalanceGain(Ctx(), 0xA34E, 200));
    EXPECT_EQ(Camera().Variable(0xA34E), 200);
    const auto seen = Requests();
    ASSERT_EQ(seen.size(), 4u);
    ExpectWire(seen[0], {0x21, 0x01, 0x0400, 0x0300, 2, {0x8C, 0x09}});
    ExpectWire(seen[1], {0x21, 0x01, 0x0500, 0x0300, 2, {0x4E, 0xA3}});
    ExpectWire(seen[2], {0x21, 0x01, 0x0400, 0x0300, 2, {0x90, 0x09}});
    ExpectWire(seen[3], {0x21, 0x01, 0x0500, 0x0300, 2, {200, 0}});
}

TEST_F(ControlsTest, ARefusedAddressStopsTheRegisterAccessBeforeTheData) {
    // A stall on the first address request must end the access: no selector-5 or selector-3 packet
    // may follow. The gain variable stays at 128 and the chip byte keeps its 0xEE.
    Camera().StallRequests(ControlRequest(3, kXuRegister16Address));
    EXPECT_FALSE(WriteWhiteBalanceGain(Ctx(), 0xA34E, 200));
    Camera().ClearFaults();
    Camera().StallRequests(ControlRequest(3, kXuRegister8Address));
    UCHAR chip = 0xEE;
    EXPECT_FALSE(XuReadRegister8(Ctx(), kChipIdRegister, &chip));
    EXPECT_EQ(chip, 0xEE);
    for (const auto& r : Requests()) {
        EXPECT_NE(r.setup.wValue, 0x0500);
        EXPECT_NE(r.setup.wValue, 0x0300);
    }
    EXPECT_EQ(Camera().Variable(0xA34E), 128);
}

class UnitFourTest : public ControlsTest {
protected:
    // The same camera as the default profile, but with its extension unit on unit 4 instead of
    // unit 3.
    virtualcam::Profile CameraProfile() const override {
        virtualcam::Profile profile = virtualcam::DefaultProfile();
        virtualcam::MoveExtensionUnit(profile, 4);
        return profile;
    }
};

// Discovery probes unit 3 once, returns false and settles on unit 4. Every later extension
// request, whether a register read or a gain write, must then use wIndex 0x0400.
TEST_F(UnitFourTest, ACameraWithoutUnitThreeGetsEveryExtensionRequestOnUnitFour) {
    EXPECT_FALSE(DiscoverExtensionUnit(Ctx()));
    EXPECT_EQ(Context().Device.XuIndex, kXuIndexUnit4);
    UCHAR chip = 0;
    ASSERT_TRUE(XuReadRegister8(Ctx(), kChipIdRegister, &chip));
    EXPECT_EQ(chip, 0x88);
    ASSERT_TRUE(WriteWhiteBalanceGain(Ctx(), 0xA350, 96));
    EXPECT_EQ(Camera().Variable(0xA350), 96);
    const auto seen = Requests();
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[0].setup.wIndex, 0x0300);  // the probe
    for (size_t i = 1; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].setup.wIndex, 0x0400);
    }
}

TEST_F(ControlsTest, ARequestWithoutPoolFailsAndLeavesNothingBehind) {
    // With every allocation failing, passive-level calls and a dispatch-level call all fail. No
    // packet is sent and the output byte keeps its 0xEE.
    ntsim::FailAllAllocations(true);
    UCHAR chip = 0xEE;
    uint8_t buffer[2] = {};
    EXPECT_FALSE(XuReadRegister8(Ctx(), kChipIdRegister, &chip));
    EXPECT_FALSE(UvcGetControl(Ctx(), kUvcGetCur, 0x0200, kProcessingUnitIndex, buffer, 2));
    {
        ntsim::IrqlScope dispatch(DISPATCH_LEVEL);
        EXPECT_FALSE(UvcSetControl(Ctx(), kUvcSetCur, 0x0200, kProcessingUnitIndex, buffer, 2));
    }
    ntsim::FailAllAllocations(false);
    EXPECT_EQ(chip, 0xEE);
    EXPECT_EQ(Ctx()->ControlRequestKind, kControlKindVendorDevice);
    EXPECT_TRUE(Requests().empty());
}

TEST(ExposureConversion, ExponentsBecomeHundredMicrosecondUnits) {
    // A negative exponent n gives 10000 / 2^-n rounded up, for example -6: 156.25 to 157 and -7:
    // 78.125 to 79. Zero gives 10000. Large negative values and every positive value, up to LONG's
    // maximum, give 1.
    const std::pair<LONG, ULONG> cases[] = {{0, 10000}, {-1, 5000}, {-2, 2500}, {-3, 1250},     {-4, 625},
                                            {-5, 313},  {-6, 157},  {-7, 79},   {-8, 40},       {-9, 20},
                                            {-10, 10},  {-11, 5},   {-12, 3},   {-13, 2},       {-14, 1},
                                            {-100, 1},  {1, 1},     {5, 1},     {0x7FFFFFFF, 1}};
    for (const auto& [value, time] : cases) {
        EXPECT_EQ(ExposureTimeFromProperty(value), time) << value;
    }
}

}  // namespace
}  // namespace tova_test
