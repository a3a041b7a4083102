// CVideoPage: the picture adjustment page. Sliders talk to the filter's IAMVideoProcAmp; anti-flicker
// and the quality/speed priority also write the camera's priority register through the extension unit
// and are remembered per user. Every change takes effect at once.
#pragma once

#include "pages/property_page.h"

class CVideoPage : public PropertyPage {
public:
    explicit CVideoPage(IUnknown* outer);

protected:
    std::wstring Title() override;
    void OnInitDialog() override;
    void OnCommand(UINT id, UINT code) override;
    void OnHScroll(HWND control) override;

private:
    void SetUpSlider(int row);
    void SetUpAntiFlicker(bool fromDefault);
    void WritePriority(unsigned priority);
    void ChooseAntiFlicker(long frequency);
    void ChoosePriority(unsigned priority);
    void RestoreDefaults();
    void ShowCaptions();

    bool setUp_[9] = {};
};
