/*
 * Implements the base class shared by the pages' IPropertyPage objects. Activate creates a
 * modeless dialog from the page's resource id and forwards its messages to virtual handlers of the
 * derived page. Show and Move need the window Activate makes and fail with E_UNEXPECTED without
 * it; Deactivate destroys it. GetPageInfo sizes the page by reading the dialog template's width
 * and height and converting dialog units to pixels with the dialog font's metrics.
 */
#include "pages/property_page.h"

#include <cstring>

#include "pages/module.h"

namespace {

// The font every page dialog is laid out in (the FONT line of the dialog resources).
constexpr int kDialogFontPoints = 8;
constexpr wchar_t kDialogFontFace[] = L"MS Shell Dlg";

// Dialog units to pixels for the dialog font, as the dialog manager converts them.
SIZE DialogUnitsToPixels(int cx, int cy) {
    HDC dc = GetDC(nullptr);
    // The negative height asks for a font matched by character height: 8 points at 96 dpi gives
    // -MulDiv(8, 96, 72) = -11.
    HFONT font = CreateFontW(-MulDiv(kDialogFontPoints, GetDeviceCaps(dc, LOGPIXELSY), 72), 0, 0, 0,
                             FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, 0, 0, 0, 0, kDialogFontFace);
    HGDIOBJ old = SelectObject(dc, font);
    TEXTMETRICW metrics{};
    GetTextMetricsW(dc, &metrics);
    static constexpr wchar_t kAlphabet[] = L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    SIZE extent{};
    GetTextExtentPoint32W(dc, kAlphabet, 52, &extent);
    SelectObject(dc, old);
    DeleteObject(font);
    ReleaseDC(nullptr, dc);
    // The horizontal base is the rounded average letter width: an extent of 312 pixels gives (312
    // / 26 + 1) / 2 = 6.
    const int baseX = (extent.cx / 26 + 1) / 2;
    const int baseY = metrics.tmHeight;
    // Dialog units are quarters of the horizontal base and eighths of the vertical. With bases 6
    // and 13, a 250 by 152 template becomes 375 by 247 pixels.
    return SIZE{MulDiv(cx, baseX, 4), MulDiv(cy, baseY, 8)};
}

}  // namespace

// Copies text and its terminator into COM task memory, which the receiver of PROPPAGEINFO frees
// with CoTaskMemFree; returns null when allocation fails.
LPOLESTR TaskMemString(const std::wstring& text) {
    const size_t bytes = (text.size() + 1) * sizeof(wchar_t);
    auto* copy = static_cast<LPOLESTR>(CoTaskMemAlloc(bytes));
    if (copy) {
        std::memcpy(copy, text.c_str(), bytes);
    }
    return copy;
}

PropertyPage::PropertyPage(IUnknown* outer, UINT dialogId) : Aggregatable(outer), dialogId_(dialogId) {}

// Destroys a dialog still open when no Deactivate came, and drops the site reference taken in
// SetPageSite.
PropertyPage::~PropertyPage() {
    if (window_) {
        DestroyWindow(window_);
    }
    if (site_) {
        site_->Release();
    }
}

// Only IPropertyPage is answered here; IUnknown is answered by the base's inner unknown.
void* PropertyPage::QueryOwnInterface(REFIID iid) {
    if (IsEqualIID(iid, IID_IPropertyPage)) {
        return static_cast<IPropertyPage*>(this);
    }
    return nullptr;
}

STDMETHODIMP PropertyPage::SetPageSite(IPropertyPageSite* site) {
    // A new non-null site is refused while one is held; passing null releases the held site.
    if (site && site_) {
        return E_UNEXPECTED;
    }
    if (site_) {
        site_->Release();
    }
    site_ = site;
    if (site_) {
        site_->AddRef();
    }
    return S_OK;
}

STDMETHODIMP PropertyPage::Activate(HWND parent, LPCRECT rect, BOOL) {
    // A page has at most one dialog; a second Activate without Deactivate fails.
    if (window_) {
        return E_UNEXPECTED;
    }
    // Registers the trackbar and standard control classes before the dialog that uses them is
    // created.
    INITCOMMONCONTROLSEX controls{sizeof(controls), ICC_BAR_CLASSES | ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&controls);
    // WM_INITDIALOG is handled inside this call, and DialogProc stores window_ there, so
    // OnInitDialog already sees the window.
    window_ = CreateDialogParamW(ModuleInstance(), MAKEINTRESOURCEW(dialogId_), parent, DialogProc,
                                 reinterpret_cast<LPARAM>(this));
    if (!window_) {
        return HRESULT_FROM_WIN32(GetLastError());
    }
    if (rect) {
        Move(rect);
    }
    return S_OK;
}

STDMETHODIMP PropertyPage::Deactivate() {
    if (window_) {
        DestroyWindow(window_);
        window_ = nullptr;
    }
    return S_OK;
}

SIZE PropertyPage::DialogSize() const {
    // The pages use extended dialog templates: cx and cy follow the version, signature, help id,
    // extended style, style, item count, x and y.
    HRSRC found = FindResourceW(ModuleInstance(), MAKEINTRESOURCEW(dialogId_), MAKEINTRESOURCEW(5));
    // Resource type 5 is RT_DIALOG.
    HGLOBAL loaded = found ? LoadResource(ModuleInstance(), found) : nullptr;
    const auto* bytes = loaded ? static_cast<const BYTE*>(LockResource(loaded)) : nullptr;
    // A template shorter than 26 bytes cannot hold cx and cy at offsets 22 and 24, so the size is
    // reported as zero.
    if (!bytes || SizeofResource(ModuleInstance(), found) < 26) {
        return SIZE{0, 0};
    }
    WORD cx = 0;
    WORD cy = 0;
    std::memcpy(&cx, bytes + 22, 2);
    std::memcpy(&cy, bytes + 24, 2);
    return DialogUnitsToPixels(cx, cy);
}

STDMETHODIMP PropertyPage::GetPageInfo(PROPPAGEINFO* info) {
    if (!info) {
        return E_POINTER;
    }
    info->cb = sizeof(PROPPAGEINFO);
    // If the title allocation fails, the other fields are still filled, but the call returns
    // E_OUTOFMEMORY.
    info->pszTitle = TaskMemString(Title());
    info->size = DialogSize();
    info->pszDocString = nullptr;
    info->pszHelpFile = nullptr;
    info->dwHelpContext = 0;
    return info->pszTitle ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP PropertyPage::SetObjects(ULONG count, IUnknown** objects) {
    // The pages find the camera themselves; the frame's objects are accepted and not used.
    if (count && !objects) {
        return E_POINTER;
    }
    return S_OK;
}

STDMETHODIMP PropertyPage::Show(UINT command) {
    if (!window_) {
        return E_UNEXPECTED;
    }
    ShowWindow(window_, command);
    return S_OK;
}

STDMETHODIMP PropertyPage::Move(LPCRECT rect) {
    if (!window_ || !rect) {
        // A missing window takes precedence: a null rect gives E_UNEXPECTED without a window and
        // E_POINTER with one.
        return window_ ? E_POINTER : E_UNEXPECTED;
    }
    MoveWindow(window_, rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top, TRUE);
    return S_OK;
}

STDMETHODIMP PropertyPage::TranslateAccelerator(MSG* msg) {
    // S_OK tells the frame the dialog consumed the message, such as Tab between controls; S_FALSE
    // leaves it to the frame.
    return window_ && msg && IsDialogMessageW(window_, msg) ? S_OK : S_FALSE;
}

INT_PTR CALLBACK PropertyPage::DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // lParam carries the page pointer. Messages that come before WM_INITDIALOG find DWLP_USER
    // still zero and return FALSE.
    if (message == WM_INITDIALOG) {
        SetWindowLongPtrW(window, DWLP_USER, lParam);
        auto* page = reinterpret_cast<PropertyPage*>(lParam);
        page->window_ = window;
        page->OnInitDialog();
        return TRUE;
    }
    auto* page = reinterpret_cast<PropertyPage*>(GetWindowLongPtrW(window, DWLP_USER));
    if (!page) {
        return FALSE;
    }
    switch (message) {
        case WM_COMMAND:
            page->OnCommand(LOWORD(wParam), HIWORD(wParam));
            return TRUE;
        case WM_HSCROLL:
            page->OnHScroll(reinterpret_cast<HWND>(lParam));
            return TRUE;
        case WM_NOTIFY: {
            LRESULT result = 0;
            if (page->OnNotify(*reinterpret_cast<const NMHDR*>(lParam), &result)) {
                // A dialog procedure passes a notification's result through DWLP_MSGRESULT;
                // returning TRUE only marks the message handled.
                SetWindowLongPtrW(window, DWLP_MSGRESULT, result);
                return TRUE;
            }
            return FALSE;
        }
        case WM_STYLECHANGED:
            page->OnStyleChanged(wParam, *reinterpret_cast<const STYLESTRUCT*>(lParam));
            return TRUE;
        default:
            return FALSE;
    }
}
