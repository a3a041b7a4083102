// CCameraControl: shows the camera-control properties (exposure, zoom, pan, tilt, roll) of the filter's
// IAMCameraControl. The page displays; it sends nothing to the camera.
#pragma once

#include "pages/property_page.h"

class CCameraControl : public PropertyPage {
public:
    explicit CCameraControl(IUnknown* outer);

protected:
    std::wstring Title() override;
    void OnInitDialog() override;
    bool OnNotify(const NMHDR& header, LRESULT* result) override;

private:
    void SetUpSlider(int row);
    void ShowCaptions();
};
