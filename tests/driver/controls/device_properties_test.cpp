// The device property sets through the stream class, on the real camera layer and a virtual camera:
// what each set answers, what it sends to the camera, what it keeps and persists, and that no caller
// buffer is read or written beyond its size.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include <ksmedia.h>

#include "driver/camera/camera_harness.h"
#include "driver/controls/custom_prop_record.h"
#include "driver/controls/device_properties.h"

namespace {

using camera_test::kControlKey;
using camera_test::kVideoProcAmpKey;
using virtualcam::ControlRequest;

// Entity ids passed to the virtual camera: kCt for the unit holding the exposure selectors, kPu
// for the one holding the proc-amp selectors.
constexpr uint8_t kCt = 1, kPu = 2;

class PropertiesTest : public camera_test::CameraTest {
protected:
    void SetUp() override {
        CameraTest::SetUp();
        // Starting the adapter and then clearing the log leaves each test only its own camera
        // requests.
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        Camera().ClearRequests();
    }

    // The same struct is both input and output, so the handler's answer overwrites it; Value is
    // copied back even on failure, and answer, when given, gets the whole struct.
    NTSTATUS ProcAmp(ULONG id, bool set, LONG* value, ULONG flags = KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL,
                     KSPROPERTY_VIDEOPROCAMP_S* answer = nullptr) {
        KSPROPERTY_VIDEOPROCAMP_S s{};
        s.Property.Set = PROPSETID_VIDCAP_VIDEOPROCAMP;
        s.Property.Id = id;
        s.Property.Flags = set ? KSPROPERTY_TYPE_SET : KSPROPERTY_TYPE_GET;
        s.Value = *value;
        s.Flags = flags;
        ULONG returned = 0;
        const NTSTATUS status = adapter_->Property(&s, sizeof(s), &s, sizeof(s), &returned);
        *value = s.Value;
        if (answer != nullptr) {
            *answer = s;
        }
        return status;
    }

    // Same shape without the returned-bytes count; answer must not be null because it is always
    // written.
    NTSTATUS CameraControl(ULONG id, bool set, LONG value, ULONG flags, KSPROPERTY_CAMERACONTROL_S* answer) {
        KSPROPERTY_CAMERACONTROL_S s{};
        s.Property.Set = PROPSETID_VIDCAP_CAMERACONTROL;
        s.Property.Id = id;
        s.Property.Flags = set ? KSPROPERTY_TYPE_SET : KSPROPERTY_TYPE_GET;
        s.Value = value;
        s.Flags = flags;
        const NTSTATUS status = adapter_->Property(&s, sizeof(s), &s, sizeof(s), nullptr);
        *answer = s;
        return status;
    }

    // The record is zeroed byte by byte, padding and parameter area included, so fields a case
    // does not set read as zero; it is heap-allocated since its data area spans thousands of
    // bytes.
    std::unique_ptr<CustomPropRecord> Record(ULONG id, bool set, LONG value = 0) {
        auto record = std::make_unique<CustomPropRecord>();
        std::memset(record.get(), 0, sizeof(*record));
        record->Property.Set = PROPSETID_CUSTOM_PROP;
        record->Property.Id = id;
        record->Property.Flags = set ? KSPROPERTY_TYPE_SET : KSPROPERTY_TYPE_GET;
        record->Value = value;
        return record;
    }

    NTSTATUS Custom(CustomPropRecord& record) {
        return adapter_->Property(&record, sizeof(record), &record, sizeof(record), nullptr);
    }
    NTSTATUS CustomSet(ULONG id, LONG value) { return Custom(*Record(id, true, value)); }
    // A failed get is reported with the id but still returns Value, zero from the cleared record
    // if nothing was written.
    LONG CustomGet(ULONG id) {
        auto record = Record(id, false);
        EXPECT_EQ(Custom(*record), STATUS_SUCCESS) << "custom id " << id;
        return record->Value;
    }

    // Counts SET_CUR requests to one entity and selector since the log was last cleared.
    size_t Sent(uint8_t entity, uint8_t selector) {
        return Camera().CountRequests(ControlRequest(entity, selector, kUvcSetCur));
    }
    ControlsState& Controls() { return Context().Controls; }
};

// Gets answer from the cache; sets clamp to the camera's range and reach the camera.
TEST_F(PropertiesTest, ProcAmpClampsSendsAndAnswersFromTheCache) {
    // Requests outside 0 to 100 are clamped: contrast 150 and saturation 1000 become 100 and hue
    // -7 becomes 0, while 80 and 30 pass unchanged.
    struct Case {
        ULONG id;
        uint8_t selector;
        LONG request;
        LONG stored;
    } const cases[] = {
        {KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, kPuBrightness, 80, 80},
        {KSPROPERTY_VIDEOPROCAMP_CONTRAST, kPuContrast, 150, 100},
        {KSPROPERTY_VIDEOPROCAMP_HUE, kPuHue, -7, 0},
        {KSPROPERTY_VIDEOPROCAMP_SATURATION, kPuSaturation, 1000, 100},
        {KSPROPERTY_VIDEOPROCAMP_SHARPNESS, kPuSharpness, 30, 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        LONG value = c.request;
        ASSERT_EQ(ProcAmp(c.id, true, &value), STATUS_SUCCESS);
        EXPECT_EQ(Camera().ControlValue(kPu, c.selector), c.stored);
        Camera().ClearRequests();
        // Value starts at -1 and flags at 0 so the answer must come from the driver; an empty
        // camera log shows the get was served from the cache.
        value = -1;
        KSPROPERTY_VIDEOPROCAMP_S answer{};
        ASSERT_EQ(ProcAmp(c.id, false, &value, 0, &answer), STATUS_SUCCESS);
        EXPECT_EQ(value, c.stored);
        EXPECT_EQ(answer.Flags, ULONG(KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL));
        EXPECT_TRUE(Camera().Requests().empty());
        EXPECT_EQ(ntsim::RegGetDword(kVideoProcAmpKey, std::u16string()), std::nullopt);
    }
    // The installer's gate lets proc-amp changes persist.
    EXPECT_EQ(ntsim::RegGetDword(kVideoProcAmpKey, u"Contrast"), 100u);
}

// Power line 0 leaves the camera alone but still restarts the flicker detector and persists.
TEST_F(PropertiesTest, PowerLineOffSendsNothing) {
    // FlickerDetectValue starts at 2 so the reset to 0 is visible.
    Context().Descriptors.PowerLineFrequency = {2, 0, 1, 1, 3};  // a camera that can switch it off
    Controls().FlickerDetectValue = 2;
    LONG value = 0;
    ASSERT_EQ(ProcAmp(KSPROPERTY_VIDEOPROCAMP_POWERLINE_FREQUENCY, true, &value), STATUS_SUCCESS);
    EXPECT_EQ(Sent(kPu, kPuPowerLineFrequency), 0u);
    EXPECT_EQ(Controls().FlickerDetectValue, 0);
    EXPECT_EQ(ntsim::RegGetDword(kVideoProcAmpKey, u"PowerLine_Frequency"), 0u);
    // A nonzero frequency does reach the camera.
    value = 2;
    ASSERT_EQ(ProcAmp(KSPROPERTY_VIDEOPROCAMP_POWERLINE_FREQUENCY, true, &value), STATUS_SUCCESS);
    EXPECT_EQ(Camera().ControlValue(kPu, kPuPowerLineFrequency), 2);
}

// Manual turns the automatic control off once, then sends temperatures; auto sends no temperature.
TEST_F(PropertiesTest, WhiteBalanceAutoAndManual) {
    // 3000 then 9000: the second is clamped to 6500, and automatic mode is switched off only on
    // the first manual set.
    LONG value = 3000;
    ASSERT_EQ(ProcAmp(KSPROPERTY_VIDEOPROCAMP_WHITEBALANCE, true, &value), STATUS_SUCCESS);
    value = 9000;
    ASSERT_EQ(ProcAmp(KSPROPERTY_VIDEOPROCAMP_WHITEBALANCE, true, &value), STATUS_SUCCESS);
    EXPECT_EQ(Sent(kPu, kPuWhiteBalanceTemperatureAuto), 1u);
    EXPECT_EQ(Camera().ControlValue(kPu, kPuWhiteBalanceTemperature), 6500);
    KSPROPERTY_VIDEOPROCAMP_S answer{};
    ASSERT_EQ(ProcAmp(KSPROPERTY_VIDEOPROCAMP_WHITEBALANCE, false, &value, 0, &answer), STATUS_SUCCESS);
    EXPECT_EQ(answer.Value, 6500);
    EXPECT_EQ(answer.Flags, ULONG(KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL));

    Camera().ClearRequests();
    value = 100;  // below the minimum: not kept
    // With the auto flag the camera's automatic control becomes 1 and no temperature is sent; the
    // cached 6500 stays and AutoWhiteBalance persists as 1.
    ASSERT_EQ(ProcAmp(KSPROPERTY_VIDEOPROCAMP_WHITEBALANCE, true, &value, KSPROPERTY_VIDEOPROCAMP_FLAGS_AUTO),
              STATUS_SUCCESS);
    EXPECT_EQ(Camera().ControlValue(kPu, kPuWhiteBalanceTemperatureAuto), 1);
    EXPECT_EQ(Sent(kPu, kPuWhiteBalanceTemperature), 0u);
    EXPECT_EQ(Controls().WhiteBalance, 6500);
    EXPECT_EQ(ntsim::RegGetDword(kVideoProcAmpKey, u"AutoWhiteBalance"), 1u);
}

TEST_F(PropertiesTest, ExposureAutoManualSequence) {
    KSPROPERTY_CAMERACONTROL_S answer{};
    // Manual -5 first sends the manual exposure mode 1, then the exposure time 313.
    ASSERT_EQ(CameraControl(KSPROPERTY_CAMERACONTROL_EXPOSURE, true, -5,
                            KSPROPERTY_CAMERACONTROL_FLAGS_MANUAL, &answer),
              STATUS_SUCCESS);
    EXPECT_EQ(Camera().ControlValue(kCt, kCtAutoExposureMode), 1);
    EXPECT_EQ(Camera().ControlValue(kCt, kCtExposureTimeAbsolute), 313);
    // Already manual: the mode is not sent again.
    ASSERT_EQ(CameraControl(KSPROPERTY_CAMERACONTROL_EXPOSURE, true, -6,
                            KSPROPERTY_CAMERACONTROL_FLAGS_MANUAL, &answer),
              STATUS_SUCCESS);
    EXPECT_EQ(Sent(kCt, kCtAutoExposureMode), 1u);
    EXPECT_EQ(Camera().ControlValue(kCt, kCtExposureTimeAbsolute), 157);
    // While manual, AutoExposal persists as 2, and the negative value -6 is stored as its 32-bit
    // two's complement.
    EXPECT_EQ(ntsim::RegGetDword(kVideoProcAmpKey, u"AutoExposal"), 2u);
    EXPECT_EQ(ntsim::RegGetDword(kVideoProcAmpKey, u"Exposal"), uint32_t(-6));
    // The auto flag sends mode 8, and a later get answers -6 with the auto flag and capabilities
    // 3.
    ASSERT_EQ(CameraControl(KSPROPERTY_CAMERACONTROL_EXPOSURE, true, -6, KSPROPERTY_CAMERACONTROL_FLAGS_AUTO,
                            &answer),
              STATUS_SUCCESS);
    EXPECT_EQ(Camera().ControlValue(kCt, kCtAutoExposureMode), 8);
    ASSERT_EQ(CameraControl(KSPROPERTY_CAMERACONTROL_EXPOSURE, false, 0, 0, &answer), STATUS_SUCCESS);
    EXPECT_EQ(answer.Value, -6);
    EXPECT_EQ(answer.Flags, ULONG(KSPROPERTY_CAMERACONTROL_FLAGS_AUTO));
    EXPECT_EQ(answer.Capabilities, 3u);

    // Privacy 7 is persisted but leaves the PrivacyFlag field at 0.
    ASSERT_EQ(CameraControl(KSPROPERTY_CAMERACONTROL_PRIVACY, true, 7, 0, &answer), STATUS_SUCCESS);
    EXPECT_EQ(Controls().PrivacyFlag, 0);
    EXPECT_EQ(ntsim::RegGetDword(kVideoProcAmpKey, u"PrivacyFlag"), 7u);
}

TEST_F(PropertiesTest, CustomEdgeCases) {
    // Id 2 reads back 11 after both 4 and 12, while 7 is persisted as given.
    for (LONG bandwidth : {4, 12}) {
        ASSERT_EQ(CustomSet(2, bandwidth), STATUS_SUCCESS);
        EXPECT_EQ(CustomGet(2), 11);
    }
    ASSERT_EQ(CustomSet(2, 7), STATUS_SUCCESS);
    EXPECT_EQ(ntsim::RegGetDword(kVideoProcAmpKey, u"Bandwidth"), 7u);

    // Id 11 takes -1 but refuses 5 and keeps -1.
    EXPECT_EQ(CustomSet(11, -1), STATUS_SUCCESS);
    EXPECT_EQ(CustomSet(11, 5), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(CustomGet(11), -1);

    // ControlsLong yields a LONG pointer at the field's offset, so the test sets the flag through
    // an interlocked write.
    InterlockedExchange(ControlsLong(&Controls(), offsetof(ControlsState, SnapshotSaved)), 1);
    // The first read returns 1 and clears the flag, the second returns 0.
    EXPECT_EQ(CustomGet(7), 1);
    EXPECT_EQ(CustomGet(7), 0);
    ASSERT_EQ(CustomSet(7, 1), STATUS_SUCCESS);
    // A set on id 7 with 1 raises SnapshotRequest; 0x30 on the same id leaves Rotation at 3.
    EXPECT_EQ(Context().Device.SnapshotRequest, 1);
    ASSERT_EQ(CustomSet(7, 0x30), STATUS_SUCCESS);
    EXPECT_EQ(Controls().Rotation, 3);

    // Id 4 sets Rotation directly, reads back 2 and persists it under the CONTROL key.
    ASSERT_EQ(CustomSet(4, 2), STATUS_SUCCESS);
    EXPECT_EQ(CustomGet(4), 2);
    EXPECT_EQ(Controls().Rotation, 2);
    EXPECT_EQ(ntsim::RegGetDword(kControlKey, u"Rotation"), 2u);

    // Id 12 refuses 2 and accepts 1, after which id 0 reads 6.
    EXPECT_EQ(CustomSet(12, 2), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(CustomSet(12, 1), STATUS_SUCCESS);
    EXPECT_EQ(CustomGet(0), 6);
    // Read-only and unused ids are refused by the table before they reach the driver.
    EXPECT_NE(CustomSet(0, 1), STATUS_SUCCESS);
    auto unused = Record(45, false);
    EXPECT_EQ(Custom(*unused), STATUS_NOT_SUPPORTED);
}

TEST_F(PropertiesTest, CustomRangesAndGains) {
    // Id 27's get fills Value with 10 and 64-bit slots at byte offsets 32, 40 and 72 with 40, 10
    // and 3.
    auto zoom = Record(27, false);
    ASSERT_EQ(Custom(*zoom), STATUS_SUCCESS);
    EXPECT_EQ(zoom->Value, 10);
    EXPECT_EQ(CustomSlot64(*zoom, 32), 40);
    EXPECT_EQ(CustomSlot64(*zoom, 40), 10);
    EXPECT_EQ(CustomSlot64(*zoom, 72), 3);

    // Id 21 uses 32-bit slots instead: 11 at offset 32 and 9 at 40, with Value 5.
    auto range = Record(21, false);
    ASSERT_EQ(Custom(*range), STATUS_SUCCESS);
    EXPECT_EQ(range->Value, 5);
    EXPECT_EQ(CustomSlot32(*range, 32), 11);
    EXPECT_EQ(CustomSlot32(*range, 40), 9);

    // A gain inside its range is written through the extension unit's 16-bit registers.
    ASSERT_EQ(CustomSet(46, 200), STATUS_SUCCESS);
    EXPECT_EQ(CustomGet(46), 200);
    // The value also reaches the camera's variable 0xA34E.
    EXPECT_EQ(Camera().Variable(0xA34E), 200);
    // 999 is outside the gain range: the call still succeeds but the gain stays 200.
    auto outside = Record(46, true, 999);
    ASSERT_EQ(Custom(*outside), STATUS_SUCCESS);
    EXPECT_EQ(CustomGet(46), 200);
}

// Requests longer than their limits are refused before anything reaches the camera.
TEST_F(PropertiesTest, PassThroughLimits) {
    // The length is split over Parameters[2] as low byte and Parameters[3] as high byte, giving
    // 0x1049.
    auto generic = Record(1, true, 0xA0001000 | 0x01);
    generic->Parameters[2] = 0x49;  // 4169 bytes: one more than the record holds after the data start
    generic->Parameters[3] = 0x10;
    EXPECT_EQ(Custom(*generic), STATUS_INVALID_PARAMETER);
    // Id 35 packs a request code in bits 16 to 23 and a length in the low 16 bits; a length of
    // 4097 is refused.
    auto block = Record(35, true, (3 << 24) | (0x01 << 16) | 4097);
    EXPECT_EQ(Custom(*block), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(Camera().Requests().empty());

    // An extension-unit GET lands in the block a later get reads back.
    auto get = Record(35, true, (1 << 24) | (kUvcGetCur << 16) | 1);
    ASSERT_EQ(Custom(*get), STATUS_SUCCESS);
    auto back = Record(35, false);
    ASSERT_EQ(Custom(*back), STATUS_SUCCESS);
    EXPECT_EQ(back->Value, back->Data[0]);
    EXPECT_EQ(Camera().CountRequests(ControlRequest(3, 1, kUvcGetCur)), 1u);
}

TEST_F(PropertiesTest, VideoControlAndCompression) {
    KSPROPERTY_VIDEOCONTROL_MODE_S mode{};
    // Trigger mode on stream 0 is refused.
    mode.Property = {{{PROPSETID_VIDCAP_VIDEOCONTROL, KSPROPERTY_VIDEOCONTROL_MODE, KSPROPERTY_TYPE_SET}}};
    mode.StreamIndex = 0;
    mode.Mode = KS_VideoControlFlag_Trigger;
    EXPECT_EQ(adapter_->Property(&mode, sizeof(mode), &mode, sizeof(mode), nullptr),
              STATUS_INVALID_PARAMETER);

    KSPROPERTY_VIDEOCONTROL_FRAME_RATES_S query{};
    query.Property = {
        {{PROPSETID_VIDCAP_VIDEOCONTROL, KSPROPERTY_VIDEOCONTROL_FRAME_RATES, KSPROPERTY_TYPE_GET}}};
    ULONG needed = 0;
    // A null output asks for the size: the call answers STATUS_BUFFER_OVERFLOW and sets needed.
    EXPECT_EQ(adapter_->Property(&query, sizeof(query), nullptr, 0, &needed), STATUS_BUFFER_OVERFLOW);
    ASSERT_GT(needed, sizeof(KSMULTIPLE_ITEM));
    std::vector<uint8_t> rates(needed);
    ASSERT_EQ(adapter_->Property(&query, sizeof(query), rates.data(), needed, &needed), STATUS_SUCCESS);
    KSMULTIPLE_ITEM item;
    std::memcpy(&item, rates.data(), sizeof(item));
    EXPECT_EQ(item.Size, needed);
    // The answer is a KSMULTIPLE_ITEM header followed by Count LONGLONG entries, and Size covers
    // both.
    EXPECT_EQ(item.Size, sizeof(item) + item.Count * sizeof(LONGLONG));
    // A RangeIndex equal to the number of format entries is one past the last and is refused.
    query.RangeIndex = Context().StreamTable[0].NumberOfFormatArrayEntries;
    EXPECT_EQ(adapter_->Property(&query, sizeof(query), rates.data(), needed, &needed),
              STATUS_INVALID_PARAMETER);

    KSPROPERTY_VIDEOCOMPRESSION_S quality{};
    quality.Property = {
        {{PROPSETID_VIDCAP_VIDEOCOMPRESSION, KSPROPERTY_VIDEOCOMPRESSION_QUALITY, KSPROPERTY_TYPE_SET}}};
    // Quality is kept by the driver alone: 70 reads back and the camera log stays empty.
    quality.Value = 70;
    ASSERT_EQ(adapter_->Property(&quality, sizeof(quality), &quality, sizeof(quality), nullptr),
              STATUS_SUCCESS);
    quality.Property.Flags = KSPROPERTY_TYPE_GET;
    quality.Value = 0;
    ASSERT_EQ(adapter_->Property(&quality, sizeof(quality), &quality, sizeof(quality), nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(quality.Value, 70);
    EXPECT_TRUE(Camera().Requests().empty());
}

// Basic support and default values come from the item's lists, as applications ask for a range.
TEST_F(PropertiesTest, RangesComeFromTheItemLists) {
    // The BASICSUPPORT answer is read as a description, a members header and a stepping range,
    // followed by a default header and value; brightness bounds come back as 0 and 100.
    struct {
        KSPROPERTY_DESCRIPTION description;
        KSPROPERTY_MEMBERSHEADER header;
        KSPROPERTY_STEPPING_LONG range;
        KSPROPERTY_MEMBERSHEADER defaultHeader;
        LONG defaultValue;
    } basic{};
    KSPROPERTY property = {
        {{PROPSETID_VIDCAP_VIDEOPROCAMP, KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, KSPROPERTY_TYPE_BASICSUPPORT}}};
    ASSERT_EQ(adapter_->Property(&property, sizeof(property), &basic, sizeof(basic), nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(basic.range.Bounds.SignedMinimum, 0);
    EXPECT_EQ(basic.range.Bounds.SignedMaximum, 100);
    struct {
        KSPROPERTY_DESCRIPTION description;
        KSPROPERTY_MEMBERSHEADER header;
        LONG value;
    } defaults{};
    // DEFAULTVALUES answers one members list flagged as the default, holding 50.
    property.Flags = KSPROPERTY_TYPE_DEFAULTVALUES;
    ASSERT_EQ(adapter_->Property(&property, sizeof(property), &defaults, sizeof(defaults), nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(defaults.description.MembersListCount, 1u);
    EXPECT_EQ(defaults.header.Flags, ULONG(KSPROPERTY_MEMBER_FLAG_DEFAULT));
    EXPECT_EQ(defaults.value, 50);
}

// Straight to the handler, without the stream class's checks: every buffer one byte short is refused
// and nothing is written past it.
TEST_F(PropertiesTest, ShortBuffersAreRefusedUntouched) {
    // Frame rates use 8 data bytes, a KSMULTIPLE_ITEM header's size, so only 7 are offered.
    struct Case {
        const GUID* set;
        ULONG id;
        bool isSet;
        ULONG requestBytes;
        ULONG dataBytes;
    } const cases[] = {
        {&PROPSETID_VIDCAP_VIDEOPROCAMP, KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, false, 40, 40},
        {&PROPSETID_VIDCAP_VIDEOPROCAMP, KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, true, 40, 40},
        {&PROPSETID_VIDCAP_CAMERACONTROL, KSPROPERTY_CAMERACONTROL_EXPOSURE, false, 40, 40},
        {&PROPSETID_VIDCAP_CAMERACONTROL, KSPROPERTY_CAMERACONTROL_PRIVACY, true, 40, 40},
        {&PROPSETID_CUSTOM_PROP, 35, false, 4200, 4200},
        {&PROPSETID_CUSTOM_PROP, 1, true, 4200, 4200},
        {&PROPSETID_VIDCAP_VIDEOCONTROL, KSPROPERTY_VIDEOCONTROL_CAPS, false, 32, 32},
        {&PROPSETID_VIDCAP_VIDEOCONTROL, KSPROPERTY_VIDEOCONTROL_MODE, true, 32, 32},
        {&PROPSETID_VIDCAP_VIDEOCONTROL, KSPROPERTY_VIDEOCONTROL_FRAME_RATES, false, 40, 8},
        {&PROPSETID_VIDCAP_VIDEOCOMPRESSION, KSPROPERTY_VIDEOCOMPRESSION_GETINFO, false, 48, 48},
        {&PROPSETID_VIDCAP_VIDEOCOMPRESSION, KSPROPERTY_VIDEOCOMPRESSION_QUALITY, true, 32, 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.id << (c.isSet ? " set" : " get"));
        // The request is zeroed and only the KSPROPERTY header is copied in, so every other
        // request field is zero.
        std::vector<uint8_t> request(c.requestBytes, 0);
        KSPROPERTY header = {{{*c.set, c.id, ULONG(c.isSet ? KSPROPERTY_TYPE_SET : KSPROPERTY_TYPE_GET)}}};
        std::memcpy(request.data(), &header, sizeof(header));
        // The output is one byte shorter than the data size and the vector has 16 more bytes of
        // 0xA5, so any write inside or past the stated size changes a byte.
        const ULONG shortBytes = c.dataBytes - 1;
        std::vector<uint8_t> data(shortBytes + 16, 0xA5);
        STREAM_PROPERTY_DESCRIPTOR descriptor{};
        descriptor.Property = reinterpret_cast<PKSPROPERTY>(request.data());
        descriptor.PropertyInputSize = c.requestBytes;
        descriptor.PropertyInfo = data.data();
        descriptor.PropertyOutputSize = shortBytes;
        // The SRB starts zeroed, so the ActualBytesTransferred check shows the handler reported no
        // bytes.
        HW_STREAM_REQUEST_BLOCK srb{};
        srb.CommandData.PropertyInfo = &descriptor;
        EXPECT_FALSE(NT_SUCCESS(HandleDeviceProperty(&Context(), &srb, c.isSet ? TRUE : FALSE)));
        EXPECT_EQ(srb.ActualBytesTransferred, 0u);
        for (size_t i = 0; i < data.size(); ++i) {
            ASSERT_EQ(data[i], 0xA5) << "byte " << i;
        }
    }
    // No case reaches the camera.
    EXPECT_TRUE(Camera().Requests().empty());
}

}  // namespace
