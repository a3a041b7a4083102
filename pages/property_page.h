// A property page over a dialog resource, the base of Lentivo's three pages: the IPropertyPage calls a
// property frame makes, the dialog's life inside the frame, and the dialog messages handed to the page.
// Changes take effect at once, so a page is never dirty and Apply has nothing to do.
#pragma once

#include <windows.h>
#include <ole2.h>
#include <olectl.h>
#include <commctrl.h>

#include <string>

#include "pages/com_object.h"

class PropertyPage : public com::Aggregatable, public IPropertyPage {
public:
    COM_FORWARD_UNKNOWN

    STDMETHODIMP SetPageSite(IPropertyPageSite* site) override;
    STDMETHODIMP Activate(HWND parent, LPCRECT rect, BOOL modal) override;
    STDMETHODIMP Deactivate() override;
    STDMETHODIMP GetPageInfo(PROPPAGEINFO* info) override;
    STDMETHODIMP SetObjects(ULONG count, IUnknown** objects) override;
    STDMETHODIMP Show(UINT command) override;
    STDMETHODIMP Move(LPCRECT rect) override;
    STDMETHODIMP IsPageDirty() override { return S_FALSE; }
    STDMETHODIMP Apply() override { return S_OK; }
    STDMETHODIMP Help(LPCOLESTR) override { return E_NOTIMPL; }
    STDMETHODIMP TranslateAccelerator(MSG* msg) override;

protected:
    PropertyPage(IUnknown* outer, UINT dialogId);
    ~PropertyPage() override;

    virtual std::wstring Title() = 0;
    virtual void OnInitDialog() = 0;
    virtual void OnCommand(UINT id, UINT code) {
        (void)id;
        (void)code;
    }
    virtual void OnHScroll(HWND control) { (void)control; }
    // True when the notification was answered, with *result the dialog's answer.
    virtual bool OnNotify(const NMHDR& header, LRESULT* result) {
        (void)header;
        (void)result;
        return false;
    }
    virtual void OnStyleChanged(WPARAM which, const STYLESTRUCT& styles) {
        (void)which;
        (void)styles;
    }

    HWND Window() const { return window_; }
    HWND Item(int id) const { return GetDlgItem(window_, id); }
    void* QueryOwnInterface(REFIID iid) override;

private:
    static INT_PTR CALLBACK DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    SIZE DialogSize() const;

    UINT dialogId_;
    HWND window_ = nullptr;
    IPropertyPageSite* site_ = nullptr;
};

// The page's text in the form a property frame takes it (CoTaskMemAlloc'd).
LPOLESTR TaskMemString(const std::wstring& text);
