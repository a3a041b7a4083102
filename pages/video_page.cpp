/*
 * Runs the video page: nine proc-amp sliders, the anti-flicker radio buttons and the quality/speed
 * priority. OnInitDialog fills each slider from the range and current value of IAMVideoProcAmp and
 * records in setUp_ which rows succeeded, so RestoreDefaults touches only those. SetUpAntiFlicker
 * applies either the stored per-user choices or, from the Default button, the device's standard
 * frequency. Slider moves go straight to the proc amp, while radio clicks write the device, the
 * user settings and, through the shared extension-unit accessor, the camera's priority register.
 * Captions come from ReadCaption and SetCaption under kSection, each with a built-in English
 * fallback.
 */
#include "pages/video_page.h"

#include <string>

#include "pages/capture_filter.h"
#include "pages/captions.h"
#include "pages/resource.h"
#include "pages/slider_row.h"
#include "pages/user_settings.h"
#include "pages/xu_accessor.h"

namespace {

constexpr char kSection[] = "VideoProperties";

struct VideoRow {
    long property;  // VideoProcAmpProperty
    const char* key;
    const char* caption;
};

// The order must match the dialog: entry n drives the row whose controls start at IDC_VIDEO_ROW0 +
// 10 * n.
constexpr VideoRow kRows[IDC_VIDEO_ROWS] = {
    {VideoProcAmp_Brightness, "Brightness", "Brightness"},
    {VideoProcAmp_Contrast, "Contrast", "Contrast"},
    {VideoProcAmp_Hue, "Hue", "Hue"},
    {VideoProcAmp_Saturation, "Saturation", "Saturation"},
    {VideoProcAmp_Sharpness, "Sharpness", "Sharpness"},
    {VideoProcAmp_Gamma, "Gamma", "Gamma"},
    {VideoProcAmp_WhiteBalance, "WB", "White Balance"},
    {VideoProcAmp_BacklightCompensation, "Backlight", "Back Light"},
    {VideoProcAmp_Gain, "Gain", "Gain"},
};
// Index of the white balance entry in kRows.
constexpr int kWhiteBalanceRow = 6;

// The power-line frequency of the proc-amp set: 0 off, 1 50 Hz, 2 60 Hz.
constexpr long kPowerLineFrequency = 13;
// The camera's 8-bit video priority register.
constexpr uint16_t kVideoPriorityRegister = 0x250C;

SliderRow Row(HWND dialog, int row) {
    // Row 6 (white balance) has base 1000 + 60 = 1060.
    return SliderRow(dialog, IDC_VIDEO_ROW0 + 10 * row);
}

int PowerLineButton(long frequency) {
    // Any value other than 1 or 2 selects Off, e.g. a standard of 0 or an unexpected 3.
    return frequency == 1 ? IDC_PL_50HZ : frequency == 2 ? IDC_PL_60HZ : IDC_PL_OFF;
}

void SetPowerLine(long frequency) {
    if (IAMVideoProcAmp* procAmp = ProcAmpControl()) {
        // Without a proc amp nothing is set; the result of Set is not checked.
        procAmp->Set(kPowerLineFrequency, frequency, VideoProcAmp_Flags_Manual);
    }
}

}  // namespace

CVideoPage::CVideoPage(IUnknown* outer) : PropertyPage(outer, IDD_VIDEOPAGE) {}

std::wstring CVideoPage::Title() {
    // The frame asks for the title before the page opens; the caption file must already be the user's.
    CopyLanguageIni();
    const std::string title = ReadCaption(kSection, "Title_V", "Video Setting");
    wchar_t text[64] = {};
    // The limit of 63 leaves the buffer's last element zero.
    MultiByteToWideChar(CP_ACP, 0, title.c_str(), -1, text, 63);
    return text;
}

void CVideoPage::OnInitDialog() {
    CopyLanguageIni();
    for (int row = 0; row < IDC_VIDEO_ROWS; ++row) {
        SetUpSlider(row);
    }
    SetUpAntiFlicker(false);
    ShowCaptions();
}

void CVideoPage::SetUpSlider(int row) {
    const SliderRow slider = Row(Window(), row);
    // The auto box is disabled for every row on setup.
    slider.EnableAuto(false);
    IAMVideoProcAmp* procAmp = ProcAmpControl();
    long minimum = 0, maximum = 0, step = 0, standard = 0, caps = 0, value = 0, flags = 0;
    // Any failure leaves the slider disabled and setUp_[row] false, so RestoreDefaults skips that
    // row later.
    if (!procAmp ||
        FAILED(procAmp->GetRange(kRows[row].property, &minimum, &maximum, &step, &standard, &caps)) ||
        FAILED(procAmp->Get(kRows[row].property, &value, &flags))) {
        slider.EnableSlider(false);
        return;
    }
    slider.EnableSlider(true);
    slider.SetUp(minimum, maximum, step, value);
    setUp_[row] = true;
}

void CVideoPage::SetUpAntiFlicker(bool fromDefault) {
    // Makes the one-time bind of the shared accessor happen here; WritePriority fetches the
    // pointer again.
    SharedXuAccessor();
    IAMVideoProcAmp* procAmp = ProcAmpControl();
    for (int button : {IDC_PL_OFF, IDC_PL_50HZ, IDC_PL_60HZ}) {
        CheckDlgButton(Window(), button, BST_UNCHECKED);
    }
    // Quality unless the stored choice is speed.
    unsigned priority = user_settings::kQualityPriority;
    if (!fromDefault) {
        const DWORD stored = user_settings::Read(user_settings::kPowerLine).value_or(0);
        // A missing or unexpected stored value means Off, e.g. a stored 5 gives 0.
        const long frequency = stored == 1 || stored == 2 ? static_cast<long>(stored) : 0;
        CheckDlgButton(Window(), PowerLineButton(frequency), BST_CHECKED);
        SetPowerLine(frequency);
        const std::optional<DWORD> chosen = user_settings::Read(user_settings::kVideoPriority);
        if (!chosen) {
            // The first open stores quality so the setting exists from then on.
            user_settings::Write(user_settings::kVideoPriority, user_settings::kQualityPriority);
        } else if (*chosen == user_settings::kSpeedPriority) {
            priority = user_settings::kSpeedPriority;
        }
    } else {
        long minimum = 0, maximum = 0, step = 0, standard = 0, caps = 0;
        if (procAmp) {
            // If GetRange fails, or there is no proc amp, standard stays 0 and Off is chosen.
            procAmp->GetRange(kPowerLineFrequency, &minimum, &maximum, &step, &standard, &caps);
        }
        CheckDlgButton(Window(), PowerLineButton(standard), BST_CHECKED);
        SetPowerLine(standard);
        // Default overwrites both stored choices with the device standard and quality priority.
        user_settings::Write(user_settings::kPowerLine, static_cast<DWORD>(standard));
        user_settings::Write(user_settings::kVideoPriority, user_settings::kQualityPriority);
    }
    CheckDlgButton(Window(), IDC_SPEED,
                   priority == user_settings::kSpeedPriority ? BST_CHECKED : BST_UNCHECKED);
    CheckDlgButton(Window(), IDC_QUALITY,
                   priority == user_settings::kQualityPriority ? BST_CHECKED : BST_UNCHECKED);
    // The register is written even when the priority is unchanged.
    WritePriority(priority);
}

void CVideoPage::WritePriority(unsigned priority) {
    // The camera drops its anti-flicker setting when the priority changes, so the frequency read before
    // is set again afterwards.
    IAMVideoProcAmp* procAmp = ProcAmpControl();
    long frequency = 0, flags = 0;
    // known is false without a proc amp or when Get fails; the frequency is then not set again.
    const bool known = procAmp && SUCCEEDED(procAmp->Get(kPowerLineFrequency, &frequency, &flags));
    if (XuAccessor* xu = SharedXuAccessor()) {
        // 81 and 82 both fit the 8-bit register.
        xu->WriteRegister8(kVideoPriorityRegister, static_cast<uint8_t>(priority));
    }
    if (known) {
        SetPowerLine(frequency);
    }
}

void CVideoPage::ChooseAntiFlicker(long frequency) {
    SetPowerLine(frequency);
    user_settings::Write(user_settings::kPowerLine, static_cast<DWORD>(frequency));
    if (XuAccessor* xu = SharedXuAccessor()) {
        // Choosing a frequency writes the speed priority to the register but leaves the stored
        // VideoPriority and the priority buttons as they are.
        xu->WriteRegister8(kVideoPriorityRegister, static_cast<uint8_t>(user_settings::kSpeedPriority));
    }
}

void CVideoPage::ChoosePriority(unsigned priority) {
    WritePriority(priority);
    user_settings::Write(user_settings::kVideoPriority, priority);
}

void CVideoPage::RestoreDefaults() {
    IAMVideoProcAmp* procAmp = ProcAmpControl();
    // Without a proc amp no slider is reset, but anti-flicker still returns to its defaults below.
    for (int row = 0; row < IDC_VIDEO_ROWS && procAmp; ++row) {
        long minimum = 0, maximum = 0, step = 0, standard = 0, caps = 0;
        if (!setUp_[row] ||
            FAILED(procAmp->GetRange(kRows[row].property, &minimum, &maximum, &step, &standard, &caps))) {
            continue;
        }
        Row(Window(), row).Show(standard);
        // The slider shows the standard value whether or not Set succeeds.
        procAmp->Set(kRows[row].property, standard, VideoProcAmp_Flags_Manual);
    }
    SetUpAntiFlicker(true);
}

void CVideoPage::OnCommand(UINT id, UINT code) {
    if (id == IDC_PL_LIST) {
        if (code == CBN_SELCHANGE) {
            std::string ignored;
            // A selection change in the list binds the capture filter; the text it reports is not
            // used.
            BindCaptureFilter(&ignored);
        }
        return;
    }
    // Only button clicks act on the remaining controls.
    if (code != BN_CLICKED) {
        return;
    }
    switch (id) {
        case IDC_VIDEO_DEFAULT:
            RestoreDefaults();
            break;
        case IDC_PL_OFF:
            ChooseAntiFlicker(0);
            break;
        case IDC_PL_50HZ:
            ChooseAntiFlicker(1);
            break;
        case IDC_PL_60HZ:
            ChooseAntiFlicker(2);
            break;
        case IDC_QUALITY:
            ChoosePriority(user_settings::kQualityPriority);
            break;
        case IDC_SPEED:
            ChoosePriority(user_settings::kSpeedPriority);
            break;
        default:
            break;
    }
}

void CVideoPage::OnHScroll(HWND control) {
    const int row = SliderRow::RowOf(Window(), control, IDC_VIDEO_ROW0, IDC_VIDEO_ROWS);
    if (row < 0) {
        return;
    }
    const SliderRow slider = Row(Window(), row);
    // The number box follows the thumb even when the value is not sent below.
    const long position = slider.TakePosition();
    // With auto white balance checked the position is only shown, not written to the device.
    if (row == kWhiteBalanceRow && slider.AutoChecked()) {
        return;
    }
    if (IAMVideoProcAmp* procAmp = ProcAmpControl()) {
        procAmp->Set(kRows[row].property, position, VideoProcAmp_Flags_Manual);
    }
}

void CVideoPage::ShowCaptions() {
    HWND w = Window();
    for (int row = 0; row < IDC_VIDEO_ROWS; ++row) {
        SetCaption(w, Row(w, row).LabelId(), kSection, kRows[row].key, kRows[row].caption);
    }
    SetCaption(w, IDC_BANDING, kSection, "Banding", "Anti Flicker");
    // The Off caption comes from another section, "FaceTrack".
    SetCaption(w, IDC_PL_OFF, "FaceTrack", "Close", "Off");
    SetCaption(w, IDC_BANDINGBLOCK, kSection, "Bandingblock", "PowerLine Frequency");
    SetCaption(w, IDC_PRIORITY, kSection, "Vedio", "Vedio");
    SetCaption(w, IDC_QUALITY, kSection, "QualityPriority", "Quality priority");
    SetCaption(w, IDC_SPEED, kSection, "SpeedPriority", "Speed priority");
    SetCaption(w, IDC_VIDEO_AUTOHEADER, kSection, "Auto", "Auto");
    SetCaption(w, IDC_VIDEO_DEFAULT, kSection, "Default", "Default");
}
