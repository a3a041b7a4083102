// Control requests on the camera terminal, processing unit and extension unit, the register protocol,
// the vendor requests, standard requests, and the faults tests can inject.
#include <gtest/gtest.h>

#include "camera_helpers.h"
#include "virtualcam/descriptors.h"

namespace {

using namespace vctest;
namespace uvc = virtualcam::uvc;
using virtualcam::ControlRequest;
using virtualcam::EncodeValue;
using virtualcam::Profile;

// Entity IDs of the camera terminal, processing unit and extension unit. Get and Set put the
// entity in the high byte of wIndex and the interface in the low byte. So kPu on interface 0 gives
// wIndex 0x0200, which is the value the request log check at the end expects.
constexpr uint8_t kCt = 1, kPu = 2, kXu = 3;

// Turns a control reply into the number compared against a row's min, max, res and def columns.
int32_t Value(const std::vector<uint8_t>& bytes) {
    return virtualcam::DecodeValue(bytes, false);
}

// Each row needs every range GET to answer with exactly the control's UVC size. On a fresh camera
// GET_CUR must equal the default. GET_LEN must report that size in two bytes. GET_INFO must set
// bits 0 and 1, the UVC flags for GET and SET support.
TEST(Controls, DefaultRangesAnswerWithUvcSizes) {
    struct Row {
        uint8_t entity, selector, size;
        int32_t min, max, res, def;
    };
    // On/off and mode controls have no range requests; they are checked below.
    const Row rows[] = {
        {kCt, uvc::kCtExposureAbsolute, 4, 1, 10000, 1, 157},
        {kCt, uvc::kCtFocusAbsolute, 2, 0, 255, 1, 68},
        {kPu, uvc::kPuBacklight, 2, 0, 1, 1, 0},
        {kPu, uvc::kPuBrightness, 2, 0, 100, 1, 50},
        {kPu, uvc::kPuContrast, 2, 0, 100, 1, 50},
        {kPu, uvc::kPuGain, 2, 0, 255, 1, 64},
        {kPu, uvc::kPuPowerLine, 1, 0, 2, 1, 1},
        {kPu, uvc::kPuHue, 2, 0, 100, 1, 50},
        {kPu, uvc::kPuSaturation, 2, 0, 100, 1, 50},
        {kPu, uvc::kPuSharpness, 2, 0, 100, 1, 50},
        {kPu, uvc::kPuGamma, 2, 0, 100, 1, 50},
        {kPu, uvc::kPuWhiteBalanceTemperature, 2, 2800, 6500, 1, 4600},
    };
    VirtualCamera camera;
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "entity " << int(r.entity) << " selector " << int(r.selector));
        // GET_CUR is paired with the default because this camera has had no SET yet.
        for (auto [request, expected] :
             {std::pair{uvc::kGetMin, r.min}, std::pair{uvc::kGetMax, r.max}, std::pair{uvc::kGetRes, r.res},
              std::pair{uvc::kGetDef, r.def}, std::pair{uvc::kGetCur, r.def}}) {
            const auto reply = Get(camera, request, r.entity, r.selector, r.size);
            ASSERT_TRUE(reply) << "request " << int(request);
            EXPECT_EQ(reply->size(), r.size);
            EXPECT_EQ(Value(*reply), expected) << "request " << int(request);
        }
        EXPECT_EQ(Get(camera, uvc::kGetLen, r.entity, r.selector, 2), EncodeValue(r.size, 2));
        EXPECT_EQ((*Get(camera, uvc::kGetInfo, r.entity, r.selector, 1))[0] & 0x03, 0x03);
    }
    // Auto-exposure mode: GET_RES lists the modes (manual, aperture priority), no MIN/MAX.
    EXPECT_EQ(Get(camera, uvc::kGetRes, kCt, uvc::kCtAeMode, 1), std::vector<uint8_t>{0x09});
    EXPECT_EQ(Get(camera, uvc::kGetDef, kCt, uvc::kCtAeMode, 1), std::vector<uint8_t>{0x08});
    // A bitmap control has no range, so GET_MIN stalls instead of answering.
    EXPECT_FALSE(Get(camera, uvc::kGetMin, kCt, uvc::kCtAeMode, 1));
    // Auto focus and auto white balance start on. This is why the test below expects their manual
    // controls to start locked.
    EXPECT_EQ(Get(camera, uvc::kGetCur, kCt, uvc::kCtFocusAuto, 1), std::vector<uint8_t>{1});
    EXPECT_EQ(Get(camera, uvc::kGetCur, kPu, uvc::kPuWhiteBalanceTemperatureAuto, 1),
              std::vector<uint8_t>{1});
}

// Each case gets its own camera, so a value or lock left by one case cannot change the next.
// Worked example: "owned by automatic mode" writes 0x1388 = 5000, which lies inside 2800 to 6500.
// It is still refused with kErrWrongState, because auto white balance defaults to on. "two modes
// at once" sets two bitmap bits (0x09), so it is out of range even though each bit alone is
// offered.
TEST(Controls, SetCurChecksValueLengthAndAddress) {
    struct Case {
        const char* name;
        uint8_t entity, selector;
        std::vector<uint8_t> data;
        std::optional<uint16_t> wLength;
        bool accepted;
        uint8_t error;
    };
    const Case cases[] = {
        {"in range", kPu, uvc::kPuBrightness, {80, 0}, {}, true, uvc::kErrNone},
        {"above max", kPu, uvc::kPuBrightness, {101, 0}, {}, false, uvc::kErrOutOfRange},
        {"owned by automatic mode",
         kPu,
         uvc::kPuWhiteBalanceTemperature,
         {0x88, 0x13},
         {},
         false,
         uvc::kErrWrongState},
        {"short data", kPu, uvc::kPuBrightness, {80}, {}, false, uvc::kErrUnknown},
        {"extra byte is ignored", kPu, uvc::kPuPowerLine, {2, 0}, {}, true, uvc::kErrNone},
        {"power line off", kPu, uvc::kPuPowerLine, {0}, {}, true, uvc::kErrNone},
        {"mode not offered", kCt, uvc::kCtAeMode, {0x02}, {}, false, uvc::kErrOutOfRange},
        {"two modes at once", kCt, uvc::kCtAeMode, {0x09}, {}, false, uvc::kErrOutOfRange},
        {"manual mode", kCt, uvc::kCtAeMode, {0x01}, {}, true, uvc::kErrNone},
        {"unannounced control",
         kPu,
         uvc::kPuWhiteBalanceComponent,
         {0, 0, 0, 0},
         {},
         false,
         uvc::kErrInvalidControl},
        {"unknown unit", 9, 1, {0}, {}, false, uvc::kErrInvalidUnit},
        {"output terminal", 4, 1, {0}, {}, false, uvc::kErrInvalidControl},
        {"read-only XU control", kXu, uvc::kXuProbe, {0}, {}, false, uvc::kErrInvalidRequest},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VirtualCamera camera;
        EXPECT_EQ(Set(camera, c.entity, c.selector, c.data, 0, c.wLength), c.accepted);
        // The accessor is checked before LastError, because LastError is itself another class
        // request sent to the camera.
        EXPECT_EQ(camera.RequestErrorCode(), c.error);
        EXPECT_EQ(LastError(camera), c.error);  // what the host reads back
    }
    // A stored value is what GET_CUR answers, signed or not.
    VirtualCamera camera;
    // 0x5A, 0x00 little-endian is 90, the value ControlValue reports.
    ASSERT_TRUE(Set(camera, kPu, uvc::kPuContrast, {0x5A, 0x00}));
    EXPECT_EQ(Get(camera, uvc::kGetCur, kPu, uvc::kPuContrast, 2), (std::vector<uint8_t>{0x5A, 0x00}));
    EXPECT_EQ(camera.ControlValue(kPu, uvc::kPuContrast), 90);
}

// By default a GET longer than the control gets a short reply, while a shorter one stalls with
// kErrUnknown. The exposure control is four bytes, so its wLength of 2 stalls. With strictLength
// set, any wLength other than the control's size is refused. This also refuses the two-byte power
// line SET that the lenient table accepts.
TEST(Controls, LengthPolicy) {
    VirtualCamera lenient;
    // A longer GET gets the control's bytes (a short reply); a shorter one stalls.
    EXPECT_EQ(Get(lenient, uvc::kGetInfo, kPu, uvc::kPuBrightness, 2)->size(), 1u);
    EXPECT_FALSE(Get(lenient, uvc::kGetMin, kCt, uvc::kCtExposureAbsolute, 2));
    EXPECT_EQ(lenient.RequestErrorCode(), uvc::kErrUnknown);

    Profile profile = virtualcam::DefaultProfile();
    profile.behaviour.strictLength = true;
    VirtualCamera strict(profile);
    EXPECT_FALSE(Get(strict, uvc::kGetInfo, kPu, uvc::kPuBrightness, 2));
    EXPECT_FALSE(Set(strict, kPu, uvc::kPuPowerLine, {2, 0}));
    EXPECT_TRUE(Set(strict, kPu, uvc::kPuPowerLine, {2}));
}

// GET_INFO bit 2 (0x04) marks a control as disabled by automatic mode. Each case checks the
// sequence: the manual SET fails with kErrWrongState while the auto control is at its default.
// Turning the auto control off clears the bit, and then the same manual SET is accepted.
TEST(Controls, AutomaticModesOwnTheirManualControls) {
    struct Case {
        uint8_t entity, manual, automatic;
        std::vector<uint8_t> manualValue, autoOff;
    };
    const Case cases[] = {
        {kCt, uvc::kCtExposureAbsolute, uvc::kCtAeMode, {100, 0, 0, 0}, {0x01}},
        {kCt, uvc::kCtFocusAbsolute, uvc::kCtFocusAuto, {10, 0}, {0x00}},
        {kPu, uvc::kPuWhiteBalanceTemperature, uvc::kPuWhiteBalanceTemperatureAuto, {0x88, 0x13}, {0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.manual));
        VirtualCamera camera;
        EXPECT_EQ((*Get(camera, uvc::kGetInfo, c.entity, c.manual, 1))[0] & 0x04, 0x04);
        EXPECT_FALSE(Set(camera, c.entity, c.manual, c.manualValue));
        EXPECT_EQ(camera.RequestErrorCode(), uvc::kErrWrongState);
        ASSERT_TRUE(Set(camera, c.entity, c.automatic, c.autoOff));
        EXPECT_EQ((*Get(camera, uvc::kGetInfo, c.entity, c.manual, 1))[0] & 0x04, 0);
        EXPECT_TRUE(Set(camera, c.entity, c.manual, c.manualValue));
    }
    Profile profile = virtualcam::DefaultProfile();
    // With autoModeLocksManual off, the manual exposure SET passes even though the auto-exposure
    // mode is still at its default.
    profile.behaviour.autoModeLocksManual = false;
    VirtualCamera lenient(profile);
    EXPECT_TRUE(Set(lenient, kCt, uvc::kCtExposureAbsolute, {100, 0, 0, 0}));
}

// ReadRegister8 goes through two steps. It first SETs the two-byte little-endian address and then
// GETs kXuData8, so it fails if either step stalls.
TEST(Controls, ExtensionUnitRegisterProtocol) {
    VirtualCamera camera;
    // The driver finds the unit and the high-bandwidth flag with GET_CUR of selector 1.
    EXPECT_EQ(Get(camera, uvc::kGetCur, kXu, uvc::kXuProbe, 1), std::vector<uint8_t>{1});
    EXPECT_EQ(ReadRegister8(camera, virtualcam::kChipIdRegister), 0x88);
    // The address register reads back; an 8-bit write lands in the register file.
    EXPECT_EQ(Get(camera, uvc::kGetCur, kXu, uvc::kXuAddress8, 2), (std::vector<uint8_t>{0xFF, 0x20}));
    ASSERT_TRUE(Set(camera, kXu, uvc::kXuAddress8, {0x0C, 0x25}));
    ASSERT_TRUE(Set(camera, kXu, uvc::kXuData8, {81}));
    EXPECT_EQ(camera.Register8(virtualcam::kVideoPriorityRegister), 81);
    EXPECT_EQ(ReadRegister8(camera, virtualcam::kVideoPriorityRegister), 81);

    // White-balance gains: the variable's address to 0x098C, then the value to 0x0990.
    EXPECT_EQ(camera.Variable(0xA34E), 128);
    ASSERT_TRUE(Set(camera, kXu, uvc::kXuAddress16, {0x8C, 0x09}));
    ASSERT_TRUE(Set(camera, kXu, uvc::kXuData16, {0x4E, 0xA3}));
    ASSERT_TRUE(Set(camera, kXu, uvc::kXuAddress16, {0x90, 0x09}));
    ASSERT_TRUE(Set(camera, kXu, uvc::kXuData16, {200, 0}));
    EXPECT_EQ(camera.Variable(0xA34E), 200);
    EXPECT_EQ(Get(camera, uvc::kGetCur, kXu, uvc::kXuData16, 2), (std::vector<uint8_t>{200, 0}));
    EXPECT_EQ(camera.Variable(0xA34F), 128);

    // Plain data controls keep what was written; their length is reported.
    EXPECT_EQ(Get(camera, uvc::kGetLen, kXu, 11, 2), EncodeValue(64, 2));
    ASSERT_TRUE(Set(camera, kXu, 9, {1, 2, 3, 4}));
    EXPECT_EQ(camera.ExtensionControl(9), (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_FALSE(Get(camera, uvc::kGetCur, kXu, 6, 1));  // not announced
}

TEST(Controls, ExtensionUnitAtAnotherIdOrChip) {
    Profile profile = virtualcam::DefaultProfile();
    // Once the unit moves to ID 4, requests to ID 3 stall. ReadRegister8 must then be given the
    // new unit, because its default is 3.
    virtualcam::MoveExtensionUnit(profile, 4);
    virtualcam::SetChipId(profile, 0x90);
    VirtualCamera camera(profile);
    EXPECT_FALSE(Get(camera, uvc::kGetCur, 3, uvc::kXuProbe, 1));
    EXPECT_EQ(Get(camera, uvc::kGetCur, 4, uvc::kXuProbe, 1), std::vector<uint8_t>{1});
    EXPECT_EQ(ReadRegister8(camera, virtualcam::kChipIdRegister, 4), 0x90);
}

// Raw setup packets: 0xC0 is a vendor device-to-host request and 0x40 is host-to-device. A
// zero-length write to 0x250C stores the byte from wValue. A three-byte write at 0x3000 fills
// three consecutive registers, which a three-byte read returns.
TEST(Controls, VendorRequests) {
    VirtualCamera camera;
    const auto vendor = [&](uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                            std::vector<uint8_t> data,
                            uint16_t length) -> std::optional<std::vector<uint8_t>> {
        if (camera.Control({type, request, value, index, length}, data) != usbsim::ControlResult::kAck) {
            return std::nullopt;
        }
        return data;
    };
    // bRequest 0: 8-bit registers at wIndex; a write without data carries the byte in wValue.
    EXPECT_EQ(vendor(0xC0, 0, 0, 0x20FF, {}, 1), std::vector<uint8_t>{0x88});
    ASSERT_TRUE(vendor(0x40, 0, 0x51, 0x250C, {}, 0));
    EXPECT_EQ(camera.Register8(0x250C), 0x51);
    ASSERT_TRUE(vendor(0x40, 0, 0, 0x3000, {1, 2, 3}, 3));
    EXPECT_EQ(vendor(0xC0, 0, 0, 0x3000, {}, 3), (std::vector<uint8_t>{1, 2, 3}));
    // bRequest 8: 16-bit registers at wValue, read with wIndex 1, write with wIndex 0.
    ASSERT_TRUE(vendor(0x40, 8, 0x3012, 0, {0x34, 0x12}, 2));
    EXPECT_EQ(camera.Register16(0x3012), 0x1234);
    // For bRequest 8 only wIndex 1 reads. A read with wIndex 0, a length other than 2, or an
    // unknown bRequest such as 5 stalls.
    EXPECT_EQ(vendor(0xC0, 8, 0x3012, 1, {}, 2), (std::vector<uint8_t>{0x34, 0x12}));
    EXPECT_FALSE(vendor(0xC0, 8, 0x3012, 0, {}, 2));
    EXPECT_FALSE(vendor(0xC0, 8, 0x3012, 1, {}, 4));
    EXPECT_FALSE(vendor(0xC0, 5, 0, 0, {}, 1));
}

// SET_INTERFACE is refused before a configuration is set. Interface 1 accepts alternate settings
// up to 11. SET_CONFIGURATION(0) resets the alternate setting to 0.
TEST(Controls, StandardRequests) {
    VirtualCamera camera;
    EXPECT_FALSE(camera.SetInterface(1, 1));  // not configured yet
    EXPECT_FALSE(camera.SetConfiguration(2));
    ASSERT_TRUE(camera.SetConfiguration(1));
    EXPECT_TRUE(camera.SetInterface(1, 11));
    EXPECT_EQ(camera.AlternateSetting(1), 11);
    EXPECT_FALSE(camera.SetInterface(1, 12));
    EXPECT_FALSE(camera.SetInterface(0, 1));
    EXPECT_FALSE(camera.SetInterface(2, 0));
    ASSERT_TRUE(camera.SetConfiguration(0));
    EXPECT_EQ(camera.AlternateSetting(1), 0);

    std::vector<uint8_t> data;
    // wValue 0x0200 asks for the configuration descriptor. With wLength 9 only its header comes
    // back.
    ASSERT_EQ(camera.Control({0x80, 0x06, 0x0200, 0, 9}, data), usbsim::ControlResult::kAck);
    EXPECT_EQ(data.size(), 9u);  // clipped to wLength, as a host reads the header first
    // String index 2 in language 0x0409 (bytes 0x09, 0x04). Its bLength counts the two header
    // bytes plus two bytes per product character, matching UTF-16. String index 9 stalls.
    ASSERT_EQ(camera.Control({0x80, 0x06, 0x0302, 0x0409, 255}, data), usbsim::ControlResult::kAck);
    EXPECT_EQ(data[1], 3);
    EXPECT_EQ(data[0], 2 + 2 * camera.profile().product.size());
    EXPECT_EQ(camera.Control({0x80, 0x06, 0x0309, 0x0409, 255}, data), usbsim::ControlResult::kStall);
}

TEST(Controls, InjectedFaultsAndLog) {
    VirtualCamera camera;
    // The stall injection has a count of 1, so only the next matching GET_CUR fails.
    camera.StallRequests(ControlRequest(kXu, uvc::kXuProbe, uvc::kGetCur), 1);
    EXPECT_FALSE(Get(camera, uvc::kGetCur, kXu, uvc::kXuProbe, 1));
    EXPECT_TRUE(Get(camera, uvc::kGetCur, kXu, uvc::kXuProbe, 1));  // only once

    // AnswerShort makes brightness answer one byte even though the request asks for two.
    camera.AnswerShort(ControlRequest(kPu, uvc::kPuBrightness), 1);
    EXPECT_EQ(Get(camera, uvc::kGetCur, kPu, uvc::kPuBrightness, 2)->size(), 1u);

    // While the extension unit is silenced, ReadRegister8 fails. After it is re-enabled, the read
    // returns the value set directly with SetRegister8.
    camera.SilenceUnit(kXu);
    EXPECT_FALSE(ReadRegister8(camera, virtualcam::kChipIdRegister));
    camera.SilenceUnit(kXu, false);
    camera.SetRegister8(virtualcam::kChipIdRegister, 0xA5);
    EXPECT_EQ(ReadRegister8(camera, virtualcam::kChipIdRegister), 0xA5);

    // The stalled SET and its request error code are on record with their setup packets.
    camera.ClearRequests();
    // Gamma 200 is above its maximum of 100, so the SET stalls and is logged with kErrOutOfRange.
    EXPECT_FALSE(Set(camera, kPu, uvc::kPuGamma, {200, 0}));
    const auto log = camera.Requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].setup.bmRequestType, 0x21);
    EXPECT_EQ(log[0].setup.wValue, uvc::kPuGamma << 8);
    EXPECT_EQ(log[0].setup.wIndex, 0x0200);
    EXPECT_EQ(log[0].dataOut, (std::vector<uint8_t>{200, 0}));
    EXPECT_TRUE(log[0].stalled);
    EXPECT_EQ(log[0].errorCode, uvc::kErrOutOfRange);
    EXPECT_EQ(camera.CountRequests(ControlRequest(kPu, uvc::kPuGamma)), 1u);

    // A camera whose bus request failed leaves nothing half-done.
    camera.StallRequests({0x01, 0x0B, -1, -1});
    ASSERT_TRUE(camera.SetConfiguration(1));
    EXPECT_FALSE(camera.SetInterface(1, 3));
    EXPECT_EQ(camera.AlternateSetting(1), 0);
}

}  // namespace
