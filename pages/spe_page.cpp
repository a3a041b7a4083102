#include "pages/spe_page.h"

#include "pages/effect_library.h"
#include "pages/module.h"
#include "pages/resource.h"

namespace {

// Effect numbers of the buttons IDC_EFFECT0 + n: the video effects, then the photo frames.
constexpr int kEffects[IDC_EFFECTS] = {
    4,  12, 2,  9,  6,  7,  13, 1,  30, 8,  11, 10, 5, 16, 19, 31, 17, 29,  // Cold .. CrudeGlass
    22, 23, 24, 25, 26, 27, 33, 34, 35, 36,                                 // Garland .. Spring
};
constexpr int kNoEffect = 0;

}  // namespace

CSpePage::CSpePage(IUnknown* outer) : PropertyPage(outer, IDD_SPEPAGE) {}

int CSpePage::EffectOfButton(UINT id) {
    if (id == IDC_NOEFFECT) {
        return kNoEffect;
    }
    if (id >= IDC_EFFECT0 && id < IDC_EFFECT0 + IDC_EFFECTS) {
        return kEffects[id - IDC_EFFECT0];
    }
    return -1;
}

std::wstring CSpePage::Title() {
    wchar_t text[64] = {};
    LoadStringW(ModuleInstance(), IDS_TITLESpePage, text, 64);
    return text;
}

void CSpePage::OnInitDialog() {
    const std::optional<uint64_t> state = GetCurEffect();
    if (!state) {
        return;
    }
    EffectState() = *state;
    for (UINT id = IDC_EFFECT0; id < IDC_EFFECT0 + IDC_EFFECTS; ++id) {
        if (static_cast<uint32_t>(EffectOfButton(id)) == EffectNumber(*state)) {
            CheckDlgButton(Window(), id, BST_CHECKED);
            break;
        }
    }
}

void CSpePage::OnCommand(UINT id, UINT code) {
    const int effect = EffectOfButton(id);
    if (effect < 0 || code != BN_CLICKED) {
        return;
    }
    EffectState() = WithEffectNumber(EffectState(), static_cast<uint32_t>(effect));
    SetCurEffect(EffectState());
    if (effect == kNoEffect) {
        // The effect buttons form one radio group; with no effect applied none of them is chosen.
        for (UINT button = IDC_EFFECT0; button < IDC_EFFECT0 + IDC_EFFECTS; ++button) {
            CheckDlgButton(Window(), button, BST_UNCHECKED);
        }
    }
}

void CSpePage::OnStyleChanged(WPARAM, const STYLESTRUCT&) {
    // Without the control-parent style the frame's keyboard navigation skips the page's buttons.
    const LONG_PTR extended = GetWindowLongPtrW(Window(), GWL_EXSTYLE);
    if (!(extended & WS_EX_CONTROLPARENT)) {
        SetWindowLongPtrW(Window(), GWL_EXSTYLE, extended | WS_EX_CONTROLPARENT);
    }
}
