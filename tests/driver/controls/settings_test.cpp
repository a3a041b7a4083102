// Settings persistence: what LoadSettings makes of the registry, what ApplyStoredControls sends the
// camera, and what goes back to the registry on a change and when capture stops.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>

#include "controls_fixture.h"

namespace tova_test {
namespace {

using virtualcam::ControlRequest;

// Each test drives the settings functions directly against the simulated registry and camera that
// ControlsTest provides through State(), Context(), Ctx() and Camera().
class SettingsTest : public ControlsTest {
protected:
    // The camera's ranges are loaded after the base setup, so they are in place before any test
    // calls LoadSettings.
    void SetUp() override {
        ControlsTest::SetUp();
        LoadCameraRanges();
    }
    // ApplyRegistryValues = 1 under the VideoProcAmp key is the gate that lets stored camera
    // values count; the first test shows the defaults kept without it.
    void UseStoredValues() { ntsim::RegSetDword(kVideoProcAmpKey, u"ApplyRegistryValues", 1); }
    // Copies the field's bytes into a char16_t buffer of kAppBasePathChars + 1 units and builds
    // the string up to the first zero unit, so it compares directly with u-literals.
    std::u16string AppBasePath() {
        char16_t path[kAppBasePathChars + 1];
        std::memcpy(path, reinterpret_cast<const char*>(&State()) + offsetof(ControlsState, AppBasePath),
                    sizeof(path));
        return path;
    }
};

// Sorted so the comparison does not depend on the order in which the simulated registry enumerates
// values.
std::vector<std::u16string> SortedValueNames(const std::u16string& key) {
    std::vector<std::u16string> names = ntsim::RegValueNames(key);
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(SettingsTest, WithoutApplyRegistryValuesTheCameraKeepsItsDefaultsAndStopWritesNothing) {
    ntsim::RegSetDword(kVideoProcAmpKey, u"Brightness", 80);
    ntsim::RegSetDword(kVideoProcAmpKey, u"Whitebalance", 3000);
    ntsim::RegSetDword(kControlKey, u"AWBMODE", 7);
    // Without the gate LoadSettings ignores all three stored values and keeps the defaults:
    // brightness 50, white balance 4600, AWB mode 255.
    ASSERT_EQ(LoadSettings(Ctx()), STATUS_SUCCESS);
    EXPECT_EQ(State().Brightness, 50);
    EXPECT_EQ(State().WhiteBalance, 4600);
    EXPECT_EQ(State().AwbMode, 255);
    // What reaches the camera is those defaults, with automatic white balance on.
    ApplyStoredControls(Ctx());
    EXPECT_EQ(Camera().ControlValue(2, kPuBrightness), 50);
    EXPECT_EQ(Camera().ControlValue(2, kPuWhiteBalanceTemperatureAuto), 1);

    State().Brightness = 90;
    PersistProcAmpValue(Ctx(), WSTR(u"Brightness"), 90);
    SaveCaptureOptions(Ctx(), 7);
    SaveControlValues(Ctx());
    // Neither PersistProcAmpValue nor SaveControlValues wrote here: the key holds just the two
    // values the test stored, and Brightness is still 80 rather than 90.
    EXPECT_EQ(SortedValueNames(kVideoProcAmpKey),
              (std::vector<std::u16string>{u"Brightness", u"Whitebalance"}));
    EXPECT_EQ(ntsim::RegGetDword(kVideoProcAmpKey, u"Brightness"), 80u);
    // The capture options go back whatever the camera settings' gate says, so that the CONTROL options
    // count from the next start on a fresh install.
    EXPECT_EQ(SortedValueNames(kControlKey),
              (std::vector<std::u16string>{u"AWBMODE", u"ApplyRegistryValues", u"PacketSizeMax"}));
    EXPECT_EQ(ntsim::RegGetDword(kControlKey, u"ApplyRegistryValues"), 1u);
    // PacketSizeMax holds the 7 passed to SaveCaptureOptions.
    EXPECT_EQ(ntsim::RegGetDword(kControlKey, u"PacketSizeMax"), 7u);
}

// Each stored value counts only inside its range; otherwise the default of its row applies.
TEST_F(SettingsTest, StoredValuesAreRangeCheckedOneByOne) {
    // Each case stores one value, or none, and reads back one field through the lambda.
    struct Case {
        const char16_t* name;
        std::optional<uint32_t> stored;  // nullopt: missing
        std::function<LONG(const ControlsState&)> field;
        LONG want;
    };
    // Values are DWORDs, so negatives go in as uint32_t casts and read back signed: Contrast -1 is
    // refused for 50, and Exposal -20 gives -6 while -5 stays. Bandwidth 4 and 12 fall outside and
    // give 11, while 7 is kept. Focus 300 reads as 255 whereas a missing Focus leaves 68. A
    // Powerline_Frequency of 2 sets both the applied value and the flicker set value.
    const Case cases[] = {
        {u"Brightness", 80, [](const ControlsState& s) { return s.Brightness; }, 80},
        {u"Brightness", 101, [](const ControlsState& s) { return s.Brightness; }, 50},
        {u"Contrast", uint32_t(-1), [](const ControlsState& s) { return s.Contrast; }, 50},
        {u"Gain", 300, [](const ControlsState& s) { return s.Gain; }, 64},
        {u"Whitebalance", 3000, [](const ControlsState& s) { return s.WhiteBalance; }, 3000},
        {u"Bandwidth", 4, [](const ControlsState& s) { return s.Bandwidth; }, 11},
        {u"Bandwidth", 12, [](const ControlsState& s) { return s.Bandwidth; }, 11},
        {u"Bandwidth", 7, [](const ControlsState& s) { return s.Bandwidth; }, 7},
        {u"AutoExposal", 2, [](const ControlsState& s) { return LONG(s.AutoExposure); }, 2},
        {u"AutoExposal", 3, [](const ControlsState& s) { return LONG(s.AutoExposure); }, 1},
        {u"HFlip", 1, [](const ControlsState& s) { return s.HFlip; }, 1},
        {u"HFlip", 2, [](const ControlsState& s) { return s.HFlip; }, 0},
        {u"Rotation", 9, [](const ControlsState& s) { return s.Rotation; }, 3},
        {u"Focus", 300, [](const ControlsState& s) { return s.Focus; }, 255},
        {u"Focus", std::nullopt, [](const ControlsState& s) { return s.Focus; }, 68},
        {u"Exposal", uint32_t(-20), [](const ControlsState& s) { return s.Exposure; }, -6},
        {u"Exposal", uint32_t(-5), [](const ControlsState& s) { return s.Exposure; }, -5},
        {u"BWMode", 1, [](const ControlsState& s) { return s.BwMode; }, 1},
        {u"Colorenable", std::nullopt, [](const ControlsState& s) { return s.ColorEnable; }, 1},
        {u"ZoomScale", 25, [](const ControlsState& s) { return s.ZoomScale; }, 25},
        {u"Powerline_Frequency", 2, [](const ControlsState& s) { return s.AppliedPowerLine; }, 2},
        {u"Powerline_Frequency", 2, [](const ControlsState& s) { return s.FlickerSetValue; }, 2},
        {u"Powerline_Frequency", 3, [](const ControlsState& s) { return s.FlickerDetectValue; }, 1},
        // The camera answers 0 for its auto-exposure priority; 255 means "use that".
        {u"LowLight", 255, [](const ControlsState& s) { return LONG(s.LowLight); }, 0},
        {u"LowLight", 1, [](const ControlsState& s) { return LONG(s.LowLight); }, 1},
    };
    for (const Case& c : cases) {
        // The stored value is shown signed so the cast negatives read as -20 or -5 in a failure
        // message.
        SCOPED_TRACE(ntsim::ToUtf8(c.name) + " = " +
                     (c.stored ? std::to_string(int32_t(*c.stored)) : "missing"));
        // The delete keeps an earlier case's value from leaking into this one; the gate lives in
        // the same key, so it is written again after each delete.
        ntsim::RegDeleteKey(kVideoProcAmpKey);
        UseStoredValues();
        if (c.stored) {
            ntsim::RegSetDword(kVideoProcAmpKey, c.name, *c.stored);
        }
        ASSERT_EQ(LoadSettings(Ctx()), STATUS_SUCCESS);
        EXPECT_EQ(c.field(State()), c.want);
    }
}

// Without the saturation capability BWMode is not read, and without an exposure range neither is
// Exposal.
TEST_F(SettingsTest, ValuesThatNeedACapabilityAreNotReadWithoutIt) {
    Context().Descriptors.SaturationPresent = 0;
    Context().Descriptors.ExposureRangePresent = 0;
    UseStoredValues();
    ntsim::RegSetDword(kVideoProcAmpKey, u"BWMode", 1);
    ntsim::RegSetDword(kVideoProcAmpKey, u"Exposal", uint32_t(-5));
    ntsim::RegSetDword(kVideoProcAmpKey, u"LowLight", 1);
    // Set beforehand so that an unread Exposal shows as the field left untouched rather than reset
    // to a default.
    State().Exposure = -7;
    ASSERT_EQ(LoadSettings(Ctx()), STATUS_SUCCESS);
    EXPECT_EQ(State().BwMode, 0);
    EXPECT_EQ(State().Exposure, -7);
    EXPECT_EQ(State().LowLight, 1);  // the first read; the second needs an exposure range
}

// The order of the requests is the camera's order of applying them, and it matters: colour enable and
// black-and-white mode both drive the saturation, and manual exposure must be switched on before the
// exposure time counts.
TEST_F(SettingsTest, StoredControlsReachTheCameraInOrder) {
    UseStoredValues();
    ntsim::RegSetDword(kVideoProcAmpKey, u"Brightness", 11);
    ntsim::RegSetDword(kVideoProcAmpKey, u"Contrast", 12);
    ntsim::RegSetDword(kVideoProcAmpKey, u"Hue", 13);
    ntsim::RegSetDword(kVideoProcAmpKey, u"Saturation", 14);
    ntsim::RegSetDword(kVideoProcAmpKey, u"Sharpness", 15);
    ntsim::RegSetDword(kVideoProcAmpKey, u"Gamma", 16);
    ntsim::RegSetDword(kVideoProcAmpKey, u"BackLight", 1);
    ntsim::RegSetDword(kVideoProcAmpKey, u"LowLight", 1);
    ntsim::RegSetDword(kVideoProcAmpKey, u"AutoExposal", 2);
    ntsim::RegSetDword(kVideoProcAmpKey, u"Exposal", uint32_t(-6));
    ASSERT_EQ(LoadSettings(Ctx()), STATUS_SUCCESS);
    // Requests made during LoadSettings are cleared so that only ApplyStoredControls' traffic is
    // compared.
    Camera().ClearRequests();
    ApplyStoredControls(Ctx());

    struct Sent {
        int entity;
        int selector;
        uint32_t value;
    };
    // The stored AutoExposal of 2 goes out as exposure mode 1, and Exposal -6 as exposure time
    // 157; white balance automatic 1 is the default since none was stored; saturation is sent
    // twice and the auto-exposure priority three times.
    const std::vector<Sent> want = {
        {2, kPuBrightness, 11},
        {2, kPuContrast, 12},
        {2, kPuHue, 13},
        {2, kPuSaturation, 14},
        {2, kPuSharpness, 15},
        {2, kPuGamma, 16},
        {2, kPuWhiteBalanceTemperatureAuto, 1},
        {2, kPuBacklightCompensation, 1},
        {1, kCtAutoExposurePriority, 1},
        {2, kPuSaturation, 14},
        {1, kCtAutoExposurePriority, 1},
        {1, kCtAutoExposureMode, 1},
        {1, kCtExposureTimeAbsolute, 157},
        {1, kCtAutoExposurePriority, 1},
    };
    const auto seen = Requests();
    // Asserting the count first keeps the loop from indexing past the recorded requests.
    ASSERT_EQ(seen.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        // 0x21 is a class request to an interface, host to device; each SET_CUR carries the entity
        // in the high byte of wIndex and the selector in the high byte of wValue.
        EXPECT_EQ(seen[i].setup.bmRequestType, 0x21);
        EXPECT_EQ(seen[i].setup.bRequest, kUvcSetCur);
        EXPECT_EQ(seen[i].setup.wIndex, want[i].entity << 8);
        EXPECT_EQ(seen[i].setup.wValue, want[i].selector << 8);
        uint32_t value = 0;
        // The payload is little-endian and of any length, so its bytes are shifted in from the
        // lowest, e.g. 157 arrives as 0x9D followed by zeros.
        for (size_t b = 0; b < seen[i].dataOut.size(); ++b) {
            value |= uint32_t(seen[i].dataOut[b]) << (8 * b);
        }
        EXPECT_EQ(value, want[i].value);
        // The camera refused none of the requests.
        EXPECT_FALSE(seen[i].stalled);
    }
    EXPECT_EQ(Camera().ControlValue(1, kCtExposureTimeAbsolute), 157);
    EXPECT_EQ(State().ManualExposureActive, 1);
    // LowLightPresent is 1 once the requests went through; the pool test at the end sees it stay 0
    // when none are sent.
    EXPECT_EQ(Context().Descriptors.LowLightPresent, 1);
}

TEST_F(SettingsTest, ModesSurviveARestartOfCapture) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char16_t*, uint32_t>> stored;
        std::function<void(virtualcam::VirtualCamera&)> check;
    };
    // Each case starts from an emptied key, loads and applies once, then checks the camera.
    const Case cases[] = {
        // The camera starts in automatic white balance and refuses the temperature; the automatic
        // control is left alone.
        {"manual white balance",
         {{u"AutoWhiteBalance", 2}, {u"Whitebalance", 3200}},
         [](virtualcam::VirtualCamera& camera) {
             EXPECT_EQ(camera.ControlValue(2, kPuWhiteBalanceTemperatureAuto), 1);
             EXPECT_EQ(camera.ControlValue(2, kPuWhiteBalanceTemperature), 4600);
         }},
        {"black and white",
         {{u"BWMode", 1}, {u"Saturation", 70}},
         [](virtualcam::VirtualCamera& camera) { EXPECT_EQ(camera.ControlValue(2, kPuSaturation), 0); }},
        {"colour off",
         {{u"Colorenable", 0}, {u"Saturation", 70}},
         [](virtualcam::VirtualCamera& camera) { EXPECT_EQ(camera.ControlValue(2, kPuSaturation), 0); }},
        {"colour on",
         {{u"Colorenable", 1}, {u"Saturation", 70}},
         [](virtualcam::VirtualCamera& camera) { EXPECT_EQ(camera.ControlValue(2, kPuSaturation), 70); }},
        {"automatic exposure",
         {{u"AutoExposal", 1}},
         [](virtualcam::VirtualCamera& camera) {
             // A stored AutoExposal of 1 leaves the camera's exposure mode at 8.
             EXPECT_EQ(camera.ControlValue(1, kCtAutoExposureMode), 8);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ntsim::RegDeleteKey(kVideoProcAmpKey);
        UseStoredValues();
        for (const auto& [name, value] : c.stored) {
            ntsim::RegSetDword(kVideoProcAmpKey, name, value);
        }
        ASSERT_EQ(LoadSettings(Ctx()), STATUS_SUCCESS);
        ApplyStoredControls(Ctx());
        c.check(Camera());
    }
}

// What capture stop writes is what the next start reads: the user's settings survive.
TEST_F(SettingsTest, SettingsWrittenAtStopComeBackAtTheNextStart) {
    UseStoredValues();
    ASSERT_EQ(LoadSettings(Ctx()), STATUS_SUCCESS);
    ControlsState& s = State();
    s.Brightness = 61;
    s.Contrast = 62;
    s.Gain = 200;
    s.WhiteBalance = 5000;
    // Both fields get 2, so what is written back does not depend on the applied mark, which the
    // next test covers on its own.
    s.PowerLineFrequency = s.AppliedPowerLine = 2;
    s.Bandwidth = 8;
    s.AutoExposure = kModeManual;
    s.Exposure = -5;
    s.Rotation = 2;
    s.HFlip = 1;
    s.ColorEnable = 0;
    s.ZoomScale = 10;
    SaveControlValues(Ctx());
    // A copy to compare against once the state is reset.
    const ControlsState saved = s;

    // SetDefaultSettings resets the in-memory state, so every value checked next can only have
    // come back from the registry.
    SetDefaultSettings(Ctx());
    ASSERT_EQ(LoadSettings(Ctx()), STATUS_SUCCESS);
    EXPECT_EQ(s.Brightness, saved.Brightness);
    EXPECT_EQ(s.Contrast, saved.Contrast);
    EXPECT_EQ(s.Gain, saved.Gain);
    EXPECT_EQ(s.WhiteBalance, saved.WhiteBalance);
    EXPECT_EQ(s.PowerLineFrequency, 2);
    EXPECT_EQ(s.Bandwidth, 8);
    EXPECT_EQ(s.AutoExposure, kModeManual);
    EXPECT_EQ(s.Exposure, -5);
    EXPECT_EQ(s.Rotation, 2);
    EXPECT_EQ(s.HFlip, 1);
    EXPECT_EQ(s.ColorEnable, 0);
    // Saving keeps the gate at 1, so the next LoadSettings still honours the stored values.
    EXPECT_EQ(ntsim::RegGetDword(kVideoProcAmpKey, u"ApplyRegistryValues"), 1u);

    // -1 allows the write-back too; the capture options go under CONTROL.
    ntsim::RegSetDword(kVideoProcAmpKey, u"ApplyRegistryValues", 0xFFFFFFFF);
    ASSERT_EQ(LoadSettings(Ctx()), STATUS_SUCCESS);
    s.AwbMode = 3;
    // Writes AWBMODE from the state, PacketSizeMax from the argument and the CONTROL gate as 1.
    SaveCaptureOptions(Ctx(), 9);
    EXPECT_EQ(ntsim::RegGetDword(kControlKey, u"ApplyRegistryValues"), 1u);
    EXPECT_EQ(ntsim::RegGetDword(kControlKey, u"AWBMODE"), 3u);
    EXPECT_EQ(ntsim::RegGetDword(kControlKey, u"PacketSizeMax"), 9u);
    // With the gate at -1 a single changed value is persisted at once.
    PersistProcAmpValue(Ctx(), WSTR(u"Hue"), 33);
    EXPECT_EQ(ntsim::RegGetDword(kVideoProcAmpKey, u"Hue"), 33u);
}

// Registry value names are compared without regard to case, so the two spellings of the power line are
// one value: the not-yet-applied mark does not hide the setting.
TEST_F(SettingsTest, ThePowerLineIsWrittenEvenBeforeItWasApplied) {
    UseStoredValues();
    ASSERT_EQ(LoadSettings(Ctx()), STATUS_SUCCESS);
    State().PowerLineFrequency = 2;
    State().AppliedPowerLine = kPowerLineNotApplied;
    SaveControlValues(Ctx());
    EXPECT_EQ(ntsim::RegGetDword(kVideoProcAmpKey, u"Powerline_Frequency"), 2u);
}

TEST_F(SettingsTest, TheLocaleGivesTheFallbackBanding) {
    struct Case {
        std::optional<std::u16string> locale;
        LONG want;
    };
    // Any readable Locale string gives 1 or 2, the four-digit and empty strings included, and the
    // lower-case hex digits of 00000c0c still give 2; only a missing value leaves -1.
    const Case cases[] = {
        {u"00000409", 2}, {u"00000c0c", 2}, {u"0000200A", 2},   {u"00000407", 1},
        {u"0409", 1},     {u"", 1},         {std::nullopt, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.locale ? ntsim::ToUtf8(*c.locale) : "missing");
        // Deleting the key makes the missing case truly missing.
        ntsim::RegDeleteKey(kInternationalKey);
        if (c.locale) {
            ntsim::RegSetString(kInternationalKey, u"Locale", *c.locale);
        }
        ASSERT_EQ(LoadSettings(Ctx()), STATUS_SUCCESS);
        EXPECT_EQ(State().FallbackBanding, c.want);
    }
    // A DWORD where a string is expected counts as unreadable and gives -1, like a missing value.
    ntsim::RegSetDword(kInternationalKey, u"Locale", 0x409);  // not a string: unreadable
    ASSERT_EQ(LoadSettings(Ctx()), STATUS_SUCCESS);
    EXPECT_EQ(State().FallbackBanding, -1);
}

TEST_F(SettingsTest, DriverOptionsFollowTheirOwnGate) {
    ntsim::RegSetDword(kControlKey, u"DebugMessage", 1);
    ntsim::RegSetDword(kControlKey, u"IMAGETYPE", 3);
    ntsim::RegSetDword(kControlKey, u"AWBMODE", 2);
    ntsim::RegSetDword(kControlKey, u"PacketSizeMax", 0x10B);
    ntsim::RegSetDword(kControlKey, u"Flip", 1);
    ntsim::RegSetDword(kControlKey, u"EnableFaceZoomPan", 0);
    ntsim::RegSetDword(kControlKey, u"ZoomRestoreDelay", 4);
    ntsim::RegSetString(kControlKey, u"APPBasePath", u"C:\\Apps\\Cam");
    // Without the CONTROL gate the trace switch, capture mode and AWB mode keep their defaults,
    // while packet size, flip, face zoom, zoom delay and base path are read anyway;
    // FaceEffectRestoreDelay was not stored and shows its default 6.
    ASSERT_EQ(LoadSettings(Ctx()), STATUS_SUCCESS);
    EXPECT_EQ(TraceSwitch, 0);
    EXPECT_EQ(State().CaptureMode, CaptureModeKind::Packed);
    EXPECT_EQ(State().AwbMode, 255);
    EXPECT_EQ(State().PacketSizeMax, 11);  // the low byte, read whatever the gate says
    EXPECT_EQ(PipelineFlip, 1);
    EXPECT_EQ(State().EnableFaceZoomPan, 0);
    EXPECT_EQ(State().ZoomRestoreDelay, 4u);
    EXPECT_EQ(State().FaceEffectRestoreDelay, 6u);
    EXPECT_EQ(AppBasePath(), u"C:\\Apps\\Cam");
    // LoadWhiteBalanceSettings turns the ungated 255 into 1 here, but keeps the gated 2 further
    // down.
    ASSERT_EQ(LoadWhiteBalanceSettings(Ctx()), STATUS_SUCCESS);
    EXPECT_EQ(State().AwbMode, 1);

    // With the gate, the stored DebugMessage 1, IMAGETYPE 3 and AWBMODE 2 take effect.
    ntsim::RegSetDword(kControlKey, u"ApplyRegistryValues", 1);
    ASSERT_EQ(LoadSettings(Ctx()), STATUS_SUCCESS);
    EXPECT_EQ(TraceSwitch, 1);
    EXPECT_EQ(State().CaptureMode, CaptureModeKind::Unsized3);
    EXPECT_EQ(State().AwbMode, 2);
    ASSERT_EQ(LoadWhiteBalanceSettings(Ctx()), STATUS_SUCCESS);
    EXPECT_EQ(State().AwbMode, 2);

    ntsim::RegSetDword(kControlKey, u"IMAGETYPE", 5);  // no such capture mode
    ntsim::RegSetString(kControlKey, u"APPBasePath", std::u16string(249, u'x'));
    ASSERT_EQ(LoadSettings(Ctx()), STATUS_SUCCESS);
    // The unknown IMAGETYPE 5 falls back to Packed.
    EXPECT_EQ(State().CaptureMode, CaptureModeKind::Packed);
    EXPECT_EQ(AppBasePath(), u"");  // a folder cut short would be another folder
    // TraceSwitch is a global, reset so it does not carry into later tests.
    TraceSwitch = 0;
}

TEST(NominalPacketSize, IndexesOutsideTheTableUseTheDefault) {
    // Indexes 1 to 11 read the table; 0 and 12 fall outside it and give 944, the same size as
    // index 6.
    const std::pair<ULONG, USHORT> cases[] = {{1, 192}, {6, 944}, {9, 992}, {11, 1020}, {0, 944}, {12, 944}};
    for (const auto& [index, size] : cases) {
        EXPECT_EQ(NominalPacketSize(index), size) << index;
    }
}

// Only a missing value means the default; a stored 0 is the user's.
TEST_F(SettingsTest, TheFrameRateIsCappedAtSixty) {
    // FrameRate is read from instance 0000 under this device class key, not from the product's
    // keys.
    const std::u16string driverKey =
        u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\{6BDD1FC6-810F-11D0-BEC7-"
        u"08002BE2092F}\\0000";
    // 90 is capped to 60, values at or below 60 including 0 are kept, and only a missing value
    // gives 20.
    const std::pair<std::optional<uint32_t>, ULONG> cases[] = {
        {90, 60}, {60, 60}, {30, 30}, {0, 0}, {std::nullopt, 20}};
    for (const auto& [stored, want] : cases) {
        SCOPED_TRACE(stored ? int(*stored) : -1);
        // Removed each time so the missing case sees no earlier value.
        ntsim::RegDeleteValue(driverKey, u"FrameRate");
        if (stored) {
            ntsim::RegSetDword(driverKey, u"FrameRate", *stored);
        }
        ASSERT_EQ(LoadFrameRateSetting(Ctx()), STATUS_SUCCESS);
        EXPECT_EQ(State().FrameRate, want);
    }
}

// MarkFramesUnverified writes Flag 0 under GoodFrame and PersistSetting writes Rotation under
// CONTROL; neither sends a camera request.
TEST_F(SettingsTest, CaptureBookkeepingGoesToItsKeys) {
    ASSERT_EQ(MarkFramesUnverified(Ctx()), STATUS_SUCCESS);
    EXPECT_EQ(ntsim::RegGetDword(kGoodFrameKey, u"Flag"), 0u);
    PersistSetting(Ctx(), ProductKey::Control, WSTR(u"Rotation"), 2);
    EXPECT_EQ(ntsim::RegGetDword(kControlKey, u"Rotation"), 2u);
    EXPECT_TRUE(Requests().empty());
}

TEST_F(SettingsTest, TheProductNameNamesTheKeys) {
    // Longer than 31 characters, so it gets truncated.
    ntsim::RegSetString(kParamKey, u"ProductName", u"A Product Name Longer Than Thirty-One");
    ntsim::RegSetString(kParamKey, u"ZazaIniFile", u"\\ZAZA_09.ini");
    ASSERT_EQ(LoadProductSettings(Ctx()), STATUS_SUCCESS);
    // The name keeps its first 31 characters, and that cut name is the one the GoodFrame key path
    // is built from.
    EXPECT_STREQ(ProductName, "A Product Name Longer Than Thir");
    EXPECT_STREQ(State().IniFileName, "\\ZAZA_09.ini");
    ASSERT_EQ(MarkFramesUnverified(Ctx()), STATUS_SUCCESS);
    EXPECT_EQ(ntsim::RegGetDword(u"\\Registry\\Machine\\SOFTWARE\\A Product Name Longer Than Thir\\GoodFrame",
                                 u"Flag"),
              0u);

    // Without a name (or with one that would climb out of the product's keys) nothing is read or written.
    for (const char16_t* name : {u"", u"..\\SYSTEM"}) {
        // For each bad name LoadSettings does not read the gate UseStoredValues writes under the
        // fixture's key, so ApplyRegistryValues stays 0.
        ntsim::RegSetString(kParamKey, u"ProductName", name);
        ASSERT_EQ(LoadProductSettings(Ctx()), STATUS_SUCCESS);
        ASSERT_EQ(MarkFramesUnverified(Ctx()), STATUS_SUCCESS);
        UseStoredValues();
        ASSERT_EQ(LoadSettings(Ctx()), STATUS_SUCCESS);
        EXPECT_EQ(State().ApplyRegistryValues, 0);
    }
    // None of the keys a bad name could produce were created.
    EXPECT_FALSE(ntsim::RegKeyExists(u"\\Registry\\Machine\\SOFTWARE\\GoodFrame"));
    EXPECT_FALSE(ntsim::RegKeyExists(u"\\Registry\\Machine\\SYSTEM\\GoodFrame"));
    EXPECT_FALSE(ntsim::RegKeyExists(u"\\Registry\\Machine\\SOFTWARE\\..\\SYSTEM\\GoodFrame"));
}

// Every request needs pool in the transport; without it each request fails alone and the settings
// themselves are still read and written.
TEST_F(SettingsTest, WithoutPoolTheSettingsStillLoadAndSave) {
    UseStoredValues();
    ntsim::RegSetDword(kVideoProcAmpKey, u"Brightness", 70);
    // Every allocation fails from here on.
    ntsim::FailAllAllocations(true);
    EXPECT_EQ(LoadSettings(Ctx()), STATUS_SUCCESS);
    ApplyStoredControls(Ctx());
    SaveControlValues(Ctx());
    // Restored before the checks so nothing after this point runs with allocations failing.
    ntsim::FailAllAllocations(false);
    EXPECT_EQ(State().Brightness, 70);
    // SaveControlValues still wrote Contrast's default of 50 while every allocation failed.
    EXPECT_EQ(ntsim::RegGetDword(kVideoProcAmpKey, u"Contrast"), 50u);
    EXPECT_EQ(Context().Descriptors.LowLightPresent, 0);
    // No request reached the camera.
    EXPECT_TRUE(Requests().empty());
}

}  // namespace
}  // namespace tova_test
