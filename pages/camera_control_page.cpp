/*
 * Fills the camera-control page when its dialog opens. Each of the five rows asks the capture
 * filter's IAMCameraControl for its range and current value. A row whose filter, interface or
 * either query fails gets its slider and auto box disabled. Otherwise the slider is set up from
 * the range and value. The captions are then read from the caption file.
 */
#include "pages/camera_control_page.h"

#include "pages/capture_filter.h"
#include "pages/captions.h"
#include "pages/module.h"
#include "pages/resource.h"
#include "pages/slider_row.h"

namespace {

// Every caption on this page is read from this section of the caption file.
constexpr char kSection[] = "VideoProperties";

// Pairs a camera-control property with the key its caption is read under; the key is also the
// fallback caption.
struct CameraRow {
    long property;  // CameraControlProperty
    const char* key;
};

// In dialog order: exposure, zoom, pan, tilt, roll.
constexpr CameraRow kRows[IDC_CAMERA_ROWS] = {
    {CameraControl_Exposure, "Exposal"}, {CameraControl_Zoom, "Zoom"}, {CameraControl_Pan, "Pan"},
    {CameraControl_Tilt, "Tilt"},        {CameraControl_Roll, "Roll"},
};
// The order the sliders are set up in: pan, tilt, roll, zoom, exposure.
constexpr int kSetUpOrder[IDC_CAMERA_ROWS] = {2, 3, 4, 1, 0};

// Row control ids are spaced 10 apart from IDC_CAMERA_ROW0: row 3 (tilt) starts at IDC_CAMERA_ROW0
// + 30.
SliderRow Row(HWND dialog, int row) {
    return SliderRow(dialog, IDC_CAMERA_ROW0 + 10 * row);
}

}  // namespace

CCameraControl::CCameraControl(IUnknown* outer) : PropertyPage(outer, IDD_CAMERACONTROL) {}

std::wstring CCameraControl::Title() {
    wchar_t text[64] = {};
    LoadStringW(ModuleInstance(), IDS_TITLECameraControl, text, 64);
    return text;
}

void CCameraControl::OnInitDialog() {
    // kSetUpOrder holds indexes into kRows, so pan is queried first and exposure last, while each
    // row keeps its dialog position.
    for (int row : kSetUpOrder) {
        SetUpSlider(row);
    }
    ShowCaptions();
}

void CCameraControl::SetUpSlider(int row) {
    const SliderRow slider = Row(Window(), row);
    std::string ignored;
    // The first row binds the process-wide filter; later rows return at once because it stays
    // bound. The error text is dropped because a missing filter only disables the row.
    BindCaptureFilter(&ignored);
    IAMCameraControl* control = nullptr;
    if (!CaptureFilter() ||
        FAILED(CaptureFilter()->QueryInterface(IID_IAMCameraControl, reinterpret_cast<void**>(&control)))) {
        slider.EnableSlider(false);
        slider.EnableAuto(false);
        return;
    }
    long minimum = 0, maximum = 0, step = 0, standard = 0, caps = 0, value = 0, flags = 0;
    // Get runs only when GetRange succeeded, and the row counts as answered only if both succeed.
    const bool answered =
        SUCCEEDED(control->GetRange(kRows[row].property, &minimum, &maximum, &step, &standard, &caps)) &&
        SUCCEEDED(control->Get(kRows[row].property, &value, &flags));
    control->Release();
    slider.EnableSlider(answered);
    // Auto is offered only when the range query lists CameraControl_Flags_Auto among the
    // capabilities.
    slider.EnableAuto(answered && (caps & CameraControl_Flags_Auto));
    if (answered) {
        slider.SetUp(minimum, maximum, step, value);
    }
}

bool CCameraControl::OnNotify(const NMHDR& header, LRESULT* result) {
    // Only custom-draw notifications are claimed, and they get default drawing; returning false
    // leaves every other notification unhandled.
    if (header.code != static_cast<UINT>(NM_CUSTOMDRAW)) {
        return false;
    }
    *result = CDRF_DODEFAULT;
    return true;
}

void CCameraControl::ShowCaptions() {
    HWND w = Window();
    for (int row = 0; row < IDC_CAMERA_ROWS; ++row) {
        SetCaption(w, Row(w, row).LabelId(), kSection, kRows[row].key, kRows[row].key);
    }
    SetCaption(w, IDC_LOWLIGHT, kSection, "Lowlight", "Lowlight");
    SetCaption(w, IDC_FLIP, kSection, "Flip", "Flip");
    SetCaption(w, IDC_HFLIP, kSection, "HFlip", "HFlip");
    SetCaption(w, IDC_VFLIP, kSection, "VFlip", "VFlip");
    SetCaption(w, IDC_CAMERA_AUTOHEADER, kSection, "Auto", "Auto");
    SetCaption(w, IDC_CAMERA_DEFAULT, kSection, "Default", "Default");
}
