// Lentivo under Wine against the driver: the pages are driven through window messages by pagedriver.exe,
// and their effects are checked in Wine's registry, in the effect module's record and at the virtual
// camera. Checks that need the driver's device property sets are skipped while the driver does not
// publish them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <ksmedia.h>

#include "host/camera_host.h"
#include "host/property_channel.h"
#include "pages/resource.h"
#include "virtualcam/uvc.h"
#include "wine_harness.h"

namespace {

using pagestest::DriverOutput;
using pagestest::WineHarness;

// The camera's device entry under HKCR. kFreshUser clears its CustomSet and ExtensionUnitSet
// values, and ExtensionUnitIsReachedThroughTheFallbackSet writes them.
constexpr char kCameraDevice[] =
    "CLSID\\{860BB310-5D01-11D0-BD3B-00A0C911CE86}\\Instance\\{0C7A1D52-6E3F-4B18-A9C4-2D5E8F016B37}";
// A second device entry in the same category. PagesBindTheCameraAndSkipTheEffectFiltersDevice
// asserts that it exists, so its check of the camera's proc-amp set means something.
constexpr char kEffectDevice[] =
    "CLSID\\{860BB310-5D01-11D0-BD3B-00A0C911CE86}\\Instance\\{F3B1E6A0-7C24-4D59-8E1B-3A6F9C2D4B85}";
// HKCU key that holds the effect module's record: CurEffect, Mode and Calls are read and written
// under it, and kFreshUser deletes it with everything below.
constexpr char kEffectRecord[] = "Software\\Brisafilter";
// Written as the camera device's ExtensionUnitSet string in the fallback test, with CustomSet set
// to 0.
constexpr char kXuFallbackSet[] = "{7D5A1D99-5B32-428B-8CAD-671B8A65F37A}";

// {755742BA-C3AD-450A-BF7B-8E4F9D20A830}
constexpr GUID kCustomPropSet = {
    0x755742BA, 0xC3AD, 0x450A, {0xBF, 0x7B, 0x8E, 0x4F, 0x9D, 0x20, 0xA8, 0x30}};

// Control IDs of a page row. Rows are 10 IDs apart and part picks the control within a row, so
// Row(IDC_VIDEO_ROW0, 5, IDC_ROW_SLIDER) is IDC_VIDEO_ROW0 + 50 + IDC_ROW_SLIDER.
constexpr int Row(int first, int row, int part) {
    return first + 10 * row + part;
}
constexpr int kBrightnessSlider = Row(IDC_VIDEO_ROW0, 0, IDC_ROW_SLIDER);
constexpr int kGammaSlider = Row(IDC_VIDEO_ROW0, 5, IDC_ROW_SLIDER);

// What each run starts from: no per-user choices, no effect recorded, the camera's device as registered.
const std::vector<std::string> kFreshUser = {
    "unset",
    "HKCU",
    "-",
    "PowerLine",
    "unset",
    "HKCU",
    "-",
    "VideoPriority",
    "delete",
    "HKCU",
    kEffectRecord,
    "unset",
    "HKCR",
    kCameraDevice,
    "CustomSet",
    "unset",
    "HKCR",
    kCameraDevice,
    "ExtensionUnitSet",
};

// Fixture that skips every test when there is no Wine session. For tests that call StartCamera, it
// owns a virtual camera and the property channel the pages reach it through.
class PagesTest : public ::testing::Test {
protected:
    // Available fills `why` with the missing session or program, and the skip message carries that
    // reason.
    void SetUp() override {
        std::string why;
        if (!WineHarness::Available(&why)) {
            GTEST_SKIP() << why;
        }
    }

    // The channel was started on the camera's adapter, so it is released before the camera closes.
    // A failed close counts as a failure of the test that just ran.
    void TearDown() override {
        channel_.reset();
        if (camera_) {
            std::string error;
            EXPECT_TRUE(camera_->Close(&error)) << error;
        }
    }

    // Opens the virtual camera with the given profile and starts a property channel on its adapter
    // with port 0. Drive later reads the channel's actual port back and hands it to pagedriver.
    void StartCamera(const virtualcam::Profile& profile = virtualcam::DefaultProfile()) {
        host::CameraHostOptions options;
        options.profile = profile;
        std::string error;
        camera_ = host::CameraHost::Open(options, &error);
        ASSERT_TRUE(camera_) << error;
        channel_ = host::PropertyChannel::Start(camera_->adapter(), 0, &error);
        ASSERT_TRUE(channel_) << error;
    }

    // Runs pagedriver from a fresh user state, reaching the camera when it was started.
    DriverOutput Drive(const std::vector<std::string>& commands, std::vector<std::string> environment = {}) {
        // kFreshUser goes first, so registry values left by an earlier run, in this test or
        // another, never reach this run's commands.
        std::vector<std::string> all = kFreshUser;
        all.insert(all.end(), commands.begin(), commands.end());
        // Tests that never call StartCamera run without the variable, and the pages then have no
        // camera to reach.
        if (channel_) {
            environment.push_back("TOVACAM_CHANNEL=" + std::to_string(channel_->port()));
        }
        DriverOutput out = WineHarness::Driver(all, environment);
        // A nonzero exit is recorded as a failure, but the output is still returned so the
        // caller's checks show how far the run got.
        EXPECT_EQ(out.exitCode, 0) << out.text;
        return out;
    }

    // Whether the driver answers a get of `id` in `set` (a record of `size` bytes).
    bool DriverAnswers(const GUID& set, ULONG id, ULONG size) {
        // The GET header is copied to the front of a record of `size` bytes, and the same buffer
        // serves as input and output. Size must be at least sizeof(KSPROPERTY); the private set is
        // asked with 4200 bytes.
        std::vector<uint8_t> record(size);
        KSPROPERTY property{};
        property.Set = set;
        property.Id = id;
        property.Flags = KSPROPERTY_TYPE_GET;
        std::memcpy(record.data(), &property, sizeof(property));
        ULONG returned = 0;
        // Only the status matters; the returned byte count and data are ignored.
        return NT_SUCCESS(camera_->adapter().Property(record.data(), size, record.data(), size, &returned));
    }

    // Needs StartCamera, since it scans every request the channel logged for one whose set
    // matches.
    bool Asked(const GUID& set) const {
        const auto log = channel_->Log();
        return std::any_of(log.begin(), log.end(),
                           [&](const KSPROPERTY& p) { return IsEqualGUID(p.Set, set); });
    }

    std::unique_ptr<host::CameraHost> camera_;
    std::unique_ptr<host::PropertyChannel> channel_;
};

// Brightness, exposure and the private set's version stand for their sets.
#define SKIP_UNLESS_DRIVER_ANSWERS(set, id, size, name)                             \
    if (!DriverAnswers(set, id, size)) {                                            \
        GTEST_SKIP() << "the driver does not answer the " name " property set yet"; \
    }
// These macros return from the test through GTEST_SKIP, so expectations written before them still
// count. That is why several tests check the registry and buttons first and the camera's registers
// after.
#define SKIP_UNLESS_PROCAMP()                                                                       \
    SKIP_UNLESS_DRIVER_ANSWERS(PROPSETID_VIDCAP_VIDEOPROCAMP, 0, sizeof(KSPROPERTY_VIDEOPROCAMP_S), \
                               "proc-amp")
#define SKIP_UNLESS_CAMERACONTROL()                                                                   \
    SKIP_UNLESS_DRIVER_ANSWERS(PROPSETID_VIDCAP_CAMERACONTROL, 4, sizeof(KSPROPERTY_CAMERACONTROL_S), \
                               "camera-control")
#define SKIP_UNLESS_PRIVATE_SET() SKIP_UNLESS_DRIVER_ANSWERS(kCustomPropSet, 0, 4200, "private")

// Unregisters and then registers the module with regsvr32, and checks every entry in both states
// with one pagedriver run each. Driver is called directly, so kFreshUser is not prepended.
TEST_F(PagesTest, RegistrationWritesEveryEntryAndUnregistrationTakesThemAway) {
    struct Entry {
        std::string key;
        std::string name;
        std::string data;  // empty: only the presence is checked
    };
    // Three shared entries come first, then twelve per page class, 39 in all. An empty name means
    // the key's default value, which the driver reports under "PATH:".
    std::vector<Entry> entries = {
        {"AppID\\{47620323-2F74-4F6B-B297-DC1707A63D3B}", "", "Lentivo"},
        {"AppID\\lentivo.dll", "AppID", "{47620323-2F74-4F6B-B297-DC1707A63D3B}"},
        {"TypeLib\\{CAEB5ECC-4640-46AB-BF8A-D759A5EF80B7}\\1.0", "", "Lentivo 1.0 Type Library"},
    };
    struct Class {
        const char* clsid;
        const char* name;
    };
    // Each class gets a versioned ProgID (its name plus ".1"), a version-independent ProgID whose
    // CurVer names the versioned one, and a CLSID key whose subkeys point back at both.
    for (const Class& c : {Class{"{3B1C3B26-03C2-48A4-B3E8-62E8DDF0A39A}", "VideoPage"},
                           Class{"{4E85B047-E962-4949-AA3B-AC84943A7043}", "CameraControl"},
                           Class{"{D1EF188C-F6DB-4D35-A7F6-364F86790F5C}", "SpePage"}}) {
        const std::string prog = std::string("LentivoLib.") + c.name;
        const std::string title = std::string(c.name) + " Class";
        const std::string key = std::string("CLSID\\") + c.clsid;
        entries.insert(entries.end(), {
                                          {prog + ".1", "", title},
                                          {prog + ".1\\CLSID", "", c.clsid},
                                          {prog, "", title},
                                          {prog + "\\CLSID", "", c.clsid},
                                          {prog + "\\CurVer", "", prog + ".1"},
                                          {key, "", title},
                                          {key + "\\ProgID", "", prog + ".1"},
                                          {key + "\\VersionIndependentProgID", "", prog},
                                          {key + "\\InprocServer32", "", ""},
                                          {key + "\\InprocServer32", "ThreadingModel", "Apartment"},
                                          {key, "AppID", "{47620323-2F74-4F6B-B297-DC1707A63D3B}"},
                                          {key + "\\TypeLib", "", "{CAEB5ECC-4640-46AB-BF8A-D759A5EF80B7}"},
                                      });
    }
    std::vector<std::string> queries;
    for (const Entry& e : entries) {
        // Each entry becomes a three-word key check and a four-word value read, so gone and back
        // fill their keys map by path and their values map by path:name.
        queries.insert(queries.end(), {"key", "HKCR", e.key, "get", "HKCR", e.key, e.name});
    }
    const std::string dll = (WineHarness::WindowsDir() / "lentivo.dll").string();
    std::string output;

    ASSERT_EQ(WineHarness::Run({"regsvr32", "/s", "/u", dll}, {}, &output), 0) << output;
    const DriverOutput gone = WineHarness::Driver(queries);
    for (const Entry& e : entries) {
        // rfind at position 0 is a starts-with test. For TypeLib entries only the value has to be
        // gone, not the key.
        if (e.key.rfind("TypeLib", 0) != 0) {  // the type library's version key may stay empty
            EXPECT_FALSE(gone.keys.at(e.key)) << e.key;
        }
        EXPECT_EQ(gone.values.at(e.key + ":" + e.name), "absent") << e.key;
    }

    ASSERT_EQ(WineHarness::Run({"regsvr32", "/s", dll}, {}, &output), 0) << output;
    const DriverOutput back = WineHarness::Driver(queries);
    for (const Entry& e : entries) {
        EXPECT_TRUE(back.keys.at(e.key)) << e.key;
        const std::string& value = back.values.at(e.key + ":" + e.name);
        // InprocServer32's default value holds the module's full path, which depends on the
        // install folder, so only the file name is searched for.
        if (e.data.empty()) {
            EXPECT_NE(value.find("lentivo.dll"), std::string::npos) << e.key << " = " << value;
        } else {
            EXPECT_EQ(value, e.data) << e.key;
        }
    }
}

TEST_F(PagesTest, EffectPageShowsTheModulesEffectAndSendsTheChosenOne) {
    // 31 in the upper 32 bits and 5 in the lower, stored as a qword before the page opens. The
    // first print must show only IDC_EFFECT0 + 15 checked, and after No Effect the record holds 5,
    // the lower half alone.
    const std::string bookpage31 = std::to_string((31ull << 32) | 5);
    const DriverOutput out = Drive({"set",
                                    "HKCU",
                                    kEffectRecord,
                                    "CurEffect",
                                    "qword",
                                    bookpage31,
                                    "open",
                                    "effect",
                                    "print",
                                    "click",
                                    std::to_string(IDC_NOEFFECT),
                                    "get",
                                    "HKCU",
                                    kEffectRecord,
                                    "CurEffect",
                                    "get",
                                    "HKCU",
                                    kEffectRecord,
                                    "Mode",
                                    "click",
                                    std::to_string(IDC_EFFECT0),
                                    "print",
                                    "get",
                                    "HKCU",
                                    kEffectRecord,
                                    "Calls"});
    // The run has two print commands, so two maps; ParseLine starts a new map each time a control
    // ID repeats.
    ASSERT_EQ(out.prints.size(), 2u) << out.text;
    EXPECT_EQ(out.title, "Special Effect");
    for (int button = IDC_EFFECT0; button < IDC_EFFECT0 + IDC_EFFECTS; ++button) {
        EXPECT_EQ(out.prints[0].at(button).checked, button == IDC_EFFECT0 + 15) << button;  // Bookpage
    }
    // "No Effect" sends effect 0 and hands the module's lower half back as it came.
    EXPECT_EQ(out.values.at(std::string(kEffectRecord) + ":CurEffect"), "5");
    EXPECT_EQ(out.values.at(std::string(kEffectRecord) + ":Mode"), "2");
    EXPECT_EQ(out.values.at(std::string(kEffectRecord) + ":Calls"), "2");
    EXPECT_TRUE(out.prints[1].at(IDC_EFFECT0).checked);  // "Cold", sent as effect 4
}

// The driver is copied to its own temp folder, named by process ID, and started with WINEPATH
// emptied, so the module cannot be loaded. Run is used directly because Driver always starts the
// copy in WindowsDir.
TEST_F(PagesTest, EffectPageWithoutTheModuleChecksNothingAndSendsNothing) {
    // A copy of the driver program away from the module, and no search path that leads to it.
    const auto folder = std::filesystem::temp_directory_path() / ("pages-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(WineHarness::WindowsDir() / "pagedriver.exe", folder / "pagedriver.exe",
                               std::filesystem::copy_options::overwrite_existing);
    std::vector<std::string> arguments = {(folder / "pagedriver.exe").string()};
    arguments.insert(arguments.end(), kFreshUser.begin(), kFreshUser.end());
    arguments.insert(arguments.end(), {"set", "HKCU", kEffectRecord, "CurEffect", "qword", "133143986176",
                                       "open", "effect", "print", "click", std::to_string(IDC_EFFECT0 + 1),
                                       "get", "HKCU", kEffectRecord, "Calls"});
    std::string output;
    EXPECT_EQ(WineHarness::Run(arguments, {"WINEPATH="}, &output), 0) << output;
    std::filesystem::remove_all(folder);
    // The output is not parsed here, so the raw text is searched: no control may report checked=1,
    // and Calls must never have been written.
    EXPECT_EQ(output.find("checked=1"), std::string::npos) << output;
    EXPECT_NE(output.find("Calls=absent"), std::string::npos) << output;
}

TEST_F(PagesTest, VideoPageRestoresAntiFlickerAndPriorityFromTheUsersValues) {
    StartCamera();
    struct Case {
        const char* powerLine;  // nullptr: not stored
        const char* priority;
        int antiFlicker;
        int priorityButton;
    };
    // PowerLine 1 and 2 select the 50 Hz and 60 Hz buttons, and priority 81 selects speed. The
    // values 5 and 7, and no stored values at all, leave Off and quality checked.
    const Case cases[] = {
        {"1", "81", IDC_PL_50HZ, IDC_SPEED},
        {"2", "82", IDC_PL_60HZ, IDC_QUALITY},
        {"5", "7", IDC_PL_OFF, IDC_QUALITY},
        {nullptr, nullptr, IDC_PL_OFF, IDC_QUALITY},
    };
    std::vector<std::string> commands;
    for (const Case& c : cases) {
        // Each case repeats kFreshUser inside the one run, so one case's values never carry into
        // the next.
        commands.insert(commands.end(), kFreshUser.begin(), kFreshUser.end());
        if (c.powerLine) {
            commands.insert(commands.end(), {"set", "HKCU", "-", "PowerLine", "dword", c.powerLine, "set",
                                             "HKCU", "-", "VideoPriority", "dword", c.priority});
        }
        commands.insert(commands.end(), {"open", "video", "print", "close"});
    }
    // Read after the last case, which stored nothing, to see what the page wrote back.
    commands.insert(commands.end(), {"get", "HKCU", "-", "VideoPriority"});
    const DriverOutput out = Drive(commands);
    // One print per case; a missing map means the page failed to open for some case.
    ASSERT_EQ(out.prints.size(), std::size(cases)) << out.text;
    for (size_t i = 0; i < std::size(cases); ++i) {
        for (int button : {IDC_PL_OFF, IDC_PL_50HZ, IDC_PL_60HZ, IDC_QUALITY, IDC_SPEED}) {
            const bool expected = button == cases[i].antiFlicker || button == cases[i].priorityButton;
            EXPECT_EQ(out.prints[i].at(button).checked, expected) << "case " << i << ", button " << button;
        }
    }
    // A missing priority is stored as quality priority.
    EXPECT_EQ(out.values.at("-:VideoPriority"), "82");
}

// Clicking 60 Hz stores PowerLine 2 and leaves VideoPriority at 82 with the quality button
// checked, while the camera's priority register goes to 81. The camera checks come after the skip.
TEST_F(PagesTest, SixtyHertzIsStoredAndTheCameraGoesToSpeedPriorityWhileTheButtonsStay) {
    StartCamera();
    const DriverOutput out = Drive({"open", "video", "click", std::to_string(IDC_PL_60HZ), "print", "get",
                                    "HKCU", "-", "PowerLine", "get", "HKCU", "-", "VideoPriority"});
    EXPECT_TRUE(out.controls.at(IDC_PL_60HZ).checked);
    EXPECT_FALSE(out.controls.at(IDC_PL_OFF).checked);
    EXPECT_TRUE(out.controls.at(IDC_QUALITY).checked);
    EXPECT_FALSE(out.controls.at(IDC_SPEED).checked);
    EXPECT_EQ(out.values.at("-:PowerLine"), "2");
    EXPECT_EQ(out.values.at("-:VideoPriority"), "82");
    SKIP_UNLESS_PRIVATE_SET();
    EXPECT_EQ(camera_->camera().Register8(virtualcam::kVideoPriorityRegister), 81);
    EXPECT_EQ(camera_->camera().ControlValue(2, virtualcam::uvc::kPuPowerLine), 2);
}

TEST_F(PagesTest, PagesBindTheCameraAndSkipTheEffectFiltersDevice) {
    StartCamera();
    // The key command comes first so out.keys holds the effect device's entry for the assertion
    // below.
    const DriverOutput out = Drive({"key", "HKCR", kEffectDevice, "open", "video"});
    ASSERT_TRUE(out.keys.at(kEffectDevice)) << "the effect module's camera is not registered";
    // The effect module's camera comes last in the category; binding it would leave the camera's
    // proc-amp set unasked.
    EXPECT_TRUE(Asked(PROPSETID_VIDCAP_VIDEOPROCAMP));
}

// Each run sets LC_ALL, and the LANGID printed by the language command is asserted first. A locale
// Wine does not honour then stops the case before any caption is compared.
TEST_F(PagesTest, CaptionsComeFromTheFileOfTheUsersLanguage) {
    const DriverOutput chinese = Drive({"language", "open", "video", "print"}, {"LC_ALL=zh_CN.UTF-8"});
    ASSERT_NE(chinese.text.find("language 2052"), std::string::npos) << chinese.text;
    EXPECT_EQ(chinese.title, "视频设置");
    EXPECT_EQ(chinese.controls.at(Row(IDC_VIDEO_ROW0, 0, IDC_ROW_LABEL)).text, "亮度");
    EXPECT_EQ(chinese.controls.at(IDC_PL_OFF).text, "关闭");

    const DriverOutput taiwan = Drive({"language", "open", "video", "print"}, {"LC_ALL=zh_TW.UTF-8"});
    ASSERT_NE(taiwan.text.find("language 1028"), std::string::npos) << taiwan.text;
    EXPECT_EQ(taiwan.controls.at(IDC_BANDINGBLOCK).text, "電源頻率");

    const DriverOutput english =
        Drive({"language", "open", "video", "close", "open", "camera", "print"}, {"LC_ALL=en_US.UTF-8"});
    ASSERT_NE(english.text.find("language 1033"), std::string::npos) << english.text;
    // "Exposure" is in the English file; without a file the page would show the key, "Exposal".
    EXPECT_EQ(english.controls.at(Row(IDC_CAMERA_ROW0, 0, IDC_ROW_LABEL)).text, "Exposure");
}

TEST_F(PagesTest, BrightnessSliderChangesTheCamerasBrightness) {
    StartCamera();
    SKIP_UNLESS_PROCAMP();
    // A first run reads the slider's range and checks that its position matches the camera's
    // brightness. The camera lives on between the two runs, so the second run acts on the same
    // device.
    const DriverOutput before = Drive({"open", "video", "print"});
    const pagestest::Control slider = before.controls.at(kBrightnessSlider);
    ASSERT_TRUE(slider.enabled);
    EXPECT_EQ(slider.pos, camera_->camera().ControlValue(2, virtualcam::uvc::kPuBrightness));
    // A third of the way along the range, by integer division: a range of 0 to 100 gives 33.
    const long target = slider.min + (slider.max - slider.min) / 3;
    const DriverOutput out = Drive(
        {"open", "video", "slider", std::to_string(kBrightnessSlider), std::to_string(target), "print"});
    // The row's number label must show the position the slider was moved to.
    EXPECT_EQ(out.controls.at(Row(IDC_VIDEO_ROW0, 0, IDC_ROW_NUMBER)).text, std::to_string(target));
    EXPECT_EQ(camera_->camera().ControlValue(2, virtualcam::uvc::kPuBrightness), target);
}

TEST_F(PagesTest, DefaultRestoresTheSlidersTheCamerasAntiFlickerAndQualityPriority) {
    StartCamera();
    SKIP_UNLESS_PROCAMP();
    // Stores 60 Hz and speed priority and drags brightness to 10 first, so every value Default
    // must restore starts away from its default.
    const DriverOutput out = Drive({"set",
                                    "HKCU",
                                    "-",
                                    "PowerLine",
                                    "dword",
                                    "2",
                                    "set",
                                    "HKCU",
                                    "-",
                                    "VideoPriority",
                                    "dword",
                                    "81",
                                    "open",
                                    "video",
                                    "slider",
                                    std::to_string(kBrightnessSlider),
                                    "10",
                                    "click",
                                    std::to_string(IDC_VIDEO_DEFAULT),
                                    "print",
                                    "get",
                                    "HKCU",
                                    "-",
                                    "PowerLine",
                                    "get",
                                    "HKCU",
                                    "-",
                                    "VideoPriority"});
    // The virtual camera's defaults: brightness 50, power line 1 (50 Hz).
    EXPECT_EQ(out.controls.at(kBrightnessSlider).pos, 50);
    EXPECT_EQ(camera_->camera().ControlValue(2, virtualcam::uvc::kPuBrightness), 50);
    EXPECT_TRUE(out.controls.at(IDC_PL_50HZ).checked);
    EXPECT_FALSE(out.controls.at(IDC_PL_60HZ).checked);
    EXPECT_TRUE(out.controls.at(IDC_QUALITY).checked);
    EXPECT_FALSE(out.controls.at(IDC_SPEED).checked);
    EXPECT_EQ(out.values.at("-:PowerLine"), "1");
    EXPECT_EQ(out.values.at("-:VideoPriority"), "82");
    SKIP_UNLESS_PRIVATE_SET();
    EXPECT_EQ(camera_->camera().Register8(virtualcam::kVideoPriorityRegister), 82);
}

TEST_F(PagesTest, GammaSliderIsDisabledForACameraWithoutGamma) {
    virtualcam::Profile profile = virtualcam::DefaultProfile();
    // Clears bit 5 of the processing unit's control bitmap and drops the gamma entry from its
    // control list, so the camera neither advertises nor answers gamma.
    profile.processingUnit.bmControls &= ~(1u << 5);
    std::erase_if(profile.processingUnit.controls,
                  [](const auto& c) { return c.selector == virtualcam::uvc::kPuGamma; });
    StartCamera(profile);
    SKIP_UNLESS_PROCAMP();
    const DriverOutput out = Drive({"open", "video", "print"});
    EXPECT_FALSE(out.controls.at(kGammaSlider).enabled);
    // Brightness stays enabled, which shows that only the missing control is disabled, not the
    // whole page.
    EXPECT_TRUE(out.controls.at(kBrightnessSlider).enabled);
}

TEST_F(PagesTest, CameraPageShowsExposureOnly) {
    StartCamera();
    SKIP_UNLESS_CAMERACONTROL();
    const DriverOutput out = Drive({"open", "camera", "print"});
    const pagestest::Control exposure = out.controls.at(Row(IDC_CAMERA_ROW0, 0, IDC_ROW_SLIDER));
    EXPECT_TRUE(exposure.enabled);
    EXPECT_EQ(exposure.min, 1);
    EXPECT_EQ(exposure.max, 255);
    // Rows after the first must all be disabled for this camera.
    for (int row = 1; row < IDC_CAMERA_ROWS; ++row) {  // zoom, pan, tilt, roll
        EXPECT_FALSE(out.controls.at(Row(IDC_CAMERA_ROW0, row, IDC_ROW_SLIDER)).enabled) << row;
    }
}

TEST_F(PagesTest, ExtensionUnitIsReachedThroughTheFallbackSet) {
    StartCamera();
    SKIP_UNLESS_PRIVATE_SET();
    // A filter that offers the extension unit directly under the second set only, and not the private set.
    Drive({"set", "HKCR", kCameraDevice, "CustomSet", "dword", "0", "set", "HKCR", kCameraDevice,
           "ExtensionUnitSet", "string", kXuFallbackSet, "open", "video", "click",
           std::to_string(IDC_SPEED)});
    // Register 81 shows the speed click reached the camera, with CustomSet at 0 and only
    // ExtensionUnitSet naming a set.
    EXPECT_EQ(camera_->camera().Register8(virtualcam::kVideoPriorityRegister), 81);
}

}  // namespace
