// CSpePage: the special-effect page. The user picks one effect or photo frame of the effect filter
// module; the page only tells the module which.
#pragma once

#include "pages/property_page.h"

class CSpePage : public PropertyPage {
public:
    explicit CSpePage(IUnknown* outer);

    // The effect number of an effect button (IDC_NOEFFECT or IDC_EFFECT0 + n), or -1.
    static int EffectOfButton(UINT id);

protected:
    std::wstring Title() override;
    void OnInitDialog() override;
    void OnCommand(UINT id, UINT code) override;
    void OnStyleChanged(WPARAM which, const STYLESTRUCT& styles) override;
};
