// The controls tests' fixture: the driver loaded over the stand-ins with the virtual camera plugged in
// and initialized, a product name in the driver's Param key, and a fresh folder for the files the
// driver sees.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "driver/classlayer/adapter_harness.h"
#include "driver/controls/settings.h"
#include "driver/controls/uvc_controls.h"

namespace tova_test {

inline const std::u16string kParamKey = std::u16string(ntsim::kDriverServiceKey) + u"\\Param";
inline const std::u16string kControlKey = u"\\Registry\\Machine\\SOFTWARE\\TovaCam\\CONTROL";
inline const std::u16string kVideoProcAmpKey = u"\\Registry\\Machine\\SOFTWARE\\TovaCam\\VIDEOPROCAMP";
inline const std::u16string kGoodFrameKey = u"\\Registry\\Machine\\SOFTWARE\\TovaCam\\GoodFrame";
inline const std::u16string kUserControlKey = u"\\Registry\\User\\CurrentUser\\SOFTWARE\\TovaCam\\CONTROL";
inline const std::u16string kInternationalKey =
    u"\\Registry\\User\\CurrentUser\\Control Panel\\International";

class ControlsTest : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        root_ = std::filesystem::temp_directory_path() /
                ("tova_controls_" + std::to_string(::getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_ / "C" / "Windows");
        ntsim::SetFileRoot(root_);
        ntsim::RegSetString(kParamKey, u"ProductName", u"TovaCam");
        UseVirtualCamera(CameraProfile());
        ASSERT_EQ(Initialize(), STATUS_SUCCESS);
        // The scripted callbacks do not configure the camera: find its extension unit as Configure does.
        DiscoverExtensionUnit(Ctx());
        SetDefaultSettings(Ctx());
        ASSERT_EQ(LoadProductSettings(Ctx()), STATUS_SUCCESS);
        Camera().ClearRequests();
    }
    void TearDown() override {
        DriverTest::TearDown();
        std::filesystem::remove_all(root_);
    }

    virtual virtualcam::Profile CameraProfile() const { return virtualcam::DefaultProfile(); }

    virtualcam::VirtualCamera& Camera() { return *virtualCamera_; }
    CameraContext* Ctx() { return &Context(); }
    ControlsState& State() { return Context().Controls; }

    // The ranges and flags the descriptor parser records for the default virtual camera.
    void LoadCameraRanges() {
        DescriptorTables& t = Context().Descriptors;
        const auto range = [](SHORT max, SHORT min, SHORT def) { return ControlRange{max, min, def, 1, 3}; };
        t.Brightness = t.Contrast = t.Hue = t.Saturation = t.Sharpness = t.Gamma = range(100, 0, 50);
        t.WhiteBalance = range(6500, 2800, 4600);
        t.BacklightCompensation = range(1, 0, 0);
        t.Gain = range(255, 0, 64);
        t.PowerLineFrequency = range(2, 0, 1);
        t.Exposure = range(-4, -8, -6);
        t.Focus = range(255, 0, 68);
        t.SaturationPresent = 1;
        t.ExposureRangePresent = 1;
        t.AltSettings.Count = 12;
    }

    // The requests the camera saw, as (bmRequestType, bRequest, wValue, wIndex, data) lines.
    std::vector<virtualcam::RequestRecord> Requests() { return Camera().Requests(); }

    std::filesystem::path root_;
};

inline std::vector<uint8_t> Le(uint32_t value, size_t bytes) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < bytes; ++i) {
        out.push_back(i < 4 ? uint8_t(value >> (8 * i)) : 0);
    }
    return out;
}

}  // namespace tova_test
