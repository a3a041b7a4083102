// pagedriver: hosts one Lentivo page as a property frame would and drives it through real window
// messages, for the tests under Wine. Commands are the arguments, run in order:
//   open video|camera|effect     create the page (through COM) and activate it in a window
//   print                        one line per dialog control:
//                                "control ID enabled=E checked=C min=N max=N pos=N text=TEXT"
//   slider ID POS                TBM_SETPOS, then WM_HSCROLL to the dialog, as a drag ends
//   click ID                     BM_CLICK
//   close                        deactivate and release the page
//   get ROOT PATH NAME           "value PATH:NAME=V" (decimal for numbers) or "value PATH:NAME=absent"
//   set ROOT PATH NAME dword|qword|string V
//   delete ROOT PATH             the key with everything below it
//   unset ROOT PATH NAME         a value
//   key ROOT PATH                "key PATH=present" or "key PATH=absent"
//   language                     "language ID", the user's default language
// ROOT is HKCU or HKCR; PATH "-" is the root itself.
#include <windows.h>
#include <ole2.h>
#include <olectl.h>
#include <commctrl.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "pages/lentivo_ids.h"

namespace {

// n counts the terminating null, so the string holds n - 1 characters and the second call's null
// lands on the string's own terminator. A failed size query gives an empty string.
std::string Utf8(const std::wstring& text) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? n - 1 : 0, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, out.data(), n, nullptr, nullptr);
    return out;
}

// The same sizing in the other direction, from a UTF-8 argument to a wide string.
std::wstring Wide(const char* text) {
    const int n = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    std::wstring out(n > 0 ? n - 1 : 0, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text, -1, out.data(), n);
    return out;
}

// Dispatches every queued message without waiting, so the effects of page creation, a click or a
// slider move have settled before the next command runs.
void Pump() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

// The site each page is given: it answers only IUnknown and IPropertyPageSite, reports the user's
// default locale, and offers no page container.
class Site : public IPropertyPageSite {
public:
    STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IPropertyPageSite)) {
            *out = this;
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // The site is the global g_site and lives for the whole process, so the counts are fixed
    // values and Release never frees it.
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP OnStatusChange(DWORD) override { return S_OK; }
    STDMETHODIMP GetLocaleID(LCID* lcid) override {
        *lcid = GetUserDefaultLCID();
        return S_OK;
    }
    STDMETHODIMP GetPageContainer(IUnknown** out) override {
        *out = nullptr;
        return E_NOTIMPL;
    }
    // S_FALSE tells the page that the site did not handle the message.
    STDMETHODIMP TranslateAccelerator(MSG*) override { return S_FALSE; }
};

// g_page holds the one page between open and close; g_host is created on the first open and kept
// for the rest of the run.
Site g_site;
IPropertyPage* g_page = nullptr;
HWND g_host = nullptr;

// The page's window, made by Activate under g_host, is taken to be the host's first child. With no
// host the result is null, and the lookups that use it get no window.
HWND Dialog() {
    return g_host ? GetWindow(g_host, GW_CHILD) : nullptr;
}

// Maps the page name to its class, creates it in process, gives it the site, prints its title and
// activates it in the host. It returns false for an unknown name, a failed creation, or a failed
// Activate or Show; GetPageInfo's result is not checked.
bool Open(const std::string& which) {
    const CLSID* clsid = which == "video"    ? &CLSID_VideoPage
                         : which == "camera" ? &CLSID_CameraControl
                         : which == "effect" ? &CLSID_SpePage
                                             : nullptr;
    if (!clsid || FAILED(CoCreateInstance(*clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IPropertyPage,
                                          reinterpret_cast<void**>(&g_page)))) {
        return false;
    }
    PROPPAGEINFO info{};
    // The site is set before GetPageInfo and Activate, so it is in place for every later call on
    // the page.
    g_page->SetPageSite(&g_site);
    g_page->GetPageInfo(&info);
    // The page allocates the title with the task allocator, and it is freed here. A null title
    // prints as an empty one.
    std::printf("title %s\n", Utf8(info.pszTitle ? info.pszTitle : L"").c_str());
    CoTaskMemFree(info.pszTitle);
    // One host window for the whole run: without a window manager, Wine waits for every top-level
    // window that goes away to be withdrawn.
    if (!g_host) {
        g_host = CreateWindowExW(0, L"STATIC", L"pagedriver", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0,
                                 info.size.cx + 40, info.size.cy + 60, nullptr, nullptr, nullptr, nullptr);
    }
    // The page gets its reported size at the host's origin. The host is 40 by 60 pixels larger,
    // leaving room for its frame.
    RECT rect{0, 0, info.size.cx, info.size.cy};
    // TRUE is Activate's modal flag. Show runs only if Activate succeeded.
    const bool ok = SUCCEEDED(g_page->Activate(g_host, &rect, TRUE)) && SUCCEEDED(g_page->Show(SW_SHOW));
    Pump();
    return ok;
}

// Deactivates the page, clears its site and releases it. With no page open it only pumps messages.
void Close() {
    if (g_page) {
        g_page->Deactivate();
        g_page->SetPageSite(nullptr);
        g_page->Release();
        g_page = nullptr;
    }
    Pump();
}

// Walks the dialog's direct children in z-order and prints one line for each. Checked state is
// read only from buttons, and range and position only from trackbars; other controls print 0. Text
// is cut to 255 characters.
void Print() {
    for (HWND c = GetWindow(Dialog(), GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
        wchar_t cls[64] = {};
        GetClassNameW(c, cls, 64);
        wchar_t text[256] = {};
        GetWindowTextW(c, text, 256);
        const bool slider = lstrcmpiW(cls, TRACKBAR_CLASSW) == 0;
        const bool button = lstrcmpiW(cls, L"Button") == 0;
        std::printf("control %d enabled=%d checked=%d min=%ld max=%ld pos=%ld text=%s\n", GetDlgCtrlID(c),
                    IsWindowEnabled(c) ? 1 : 0,
                    button && SendMessageW(c, BM_GETCHECK, 0, 0) == BST_CHECKED ? 1 : 0,
                    slider ? static_cast<long>(SendMessageW(c, TBM_GETRANGEMIN, 0, 0)) : 0,
                    slider ? static_cast<long>(SendMessageW(c, TBM_GETRANGEMAX, 0, 0)) : 0,
                    slider ? static_cast<long>(SendMessageW(c, TBM_GETPOS, 0, 0)) : 0, Utf8(text).c_str());
    }
}

// Moves the thumb, then sends the dialog the two WM_HSCROLL notifications a finished drag
// produces: thumb position with the new value, then end of track.
void Slider(int id, long position) {
    HWND slider = GetDlgItem(Dialog(), id);
    SendMessageW(slider, TBM_SETPOS, TRUE, position);
    SendMessageW(Dialog(), WM_HSCROLL, MAKEWPARAM(TB_THUMBPOSITION, position),
                 reinterpret_cast<LPARAM>(slider));
    SendMessageW(Dialog(), WM_HSCROLL, MAKEWPARAM(TB_ENDTRACK, 0), reinterpret_cast<LPARAM>(slider));
    Pump();
}

// BM_CLICK presses the button as a mouse click would, so the dialog receives the usual click
// notification.
void Click(int id) {
    SendMessageW(GetDlgItem(Dialog(), id), BM_CLICK, 0, 0);
    Pump();
}

// Any name other than HKCR means HKCU.
HKEY Root(const std::string& name) {
    return name == "HKCR" ? HKEY_CLASSES_ROOT : HKEY_CURRENT_USER;
}
// "-" gives an empty subkey path, so the registry calls act on the root key itself.
std::wstring KeyPath(const char* path) {
    return std::string(path) == "-" ? std::wstring() : Wide(path);
}

void Get(const std::string& root, const char* path, const char* name) {
    BYTE data[512] = {};
    // Two bytes are held back, so a string that fills the buffer still ends in a wide null before
    // Utf8 reads it.
    DWORD size = sizeof(data) - 2;
    DWORD type = 0;
    // Any value type is accepted, and expandable strings come back as stored. A missing key or
    // value, or one larger than the buffer, prints absent.
    const LONG rc = RegGetValueW(Root(root), KeyPath(path).c_str(), Wide(name).c_str(),
                                 RRF_RT_ANY | RRF_NOEXPAND, &type, data, &size);
    std::printf("value %s:%s=", path, name);
    if (rc != ERROR_SUCCESS) {
        std::printf("absent\n");
    } else if (type == REG_DWORD) {
        std::printf("%lu\n", *reinterpret_cast<DWORD*>(data));
    } else if (type == REG_QWORD) {
        std::printf("%llu\n", *reinterpret_cast<unsigned long long*>(data));
    } else {
        std::printf("%s\n", Utf8(reinterpret_cast<wchar_t*>(data)).c_str());
    }
}

// Creates the key if needed; if that fails, the value is silently not written.
void Set(const std::string& root, const char* path, const char* name, const std::string& type,
         const char* value) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(Root(root), KeyPath(path).c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                        nullptr)) {
        return;
    }
    if (type == "dword") {
        // Base 0 accepts decimal, 0x hexadecimal and leading-zero octal, so "0x10" stores 16.
        const DWORD v = std::strtoul(value, nullptr, 0);
        RegSetValueExW(key, Wide(name).c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof(v));
    } else if (type == "qword") {
        const unsigned long long v = std::strtoull(value, nullptr, 0);
        RegSetValueExW(key, Wide(name).c_str(), 0, REG_QWORD, reinterpret_cast<const BYTE*>(&v), sizeof(v));
    } else {
        const std::wstring v = Wide(value);
        // The byte size includes the terminating null.
        RegSetValueExW(key, Wide(name).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                       static_cast<DWORD>((v.size() + 1) * sizeof(wchar_t)));
    }
    RegCloseKey(key);
}

}  // namespace

// Runs the commands in order. It stops at an unknown command with exit code 2 or at a failed open
// with 1; otherwise it closes any page still open and exits 0.
int main(int argc, char** argv) {
    // COM is started for CoCreateInstance, and the bar and standard common control classes are
    // registered for the trackbars and buttons that Print reads.
    CoInitialize(nullptr);
    INITCOMMONCONTROLSEX controls{sizeof(controls), ICC_BAR_CLASSES | ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&controls);
    std::vector<std::string> a(argv + 1, argv + argc);
    // need(i, n) checks that the command at i has n - 1 words after it. For "slider" at i = 0 with
    // only two words, 0 + 3 >= 3 holds, so it prints an error and exits 2.
    auto need = [&](size_t i, size_t n) {
        if (i + n >= a.size() + 1) {
            std::printf("error %s needs %zu arguments\n", a[i].c_str(), n - 1);
            std::exit(2);
        }
    };
    for (size_t i = 0; i < a.size(); ++i) {
        const std::string& c = a[i];
        if (c == "open") {
            need(i, 2);
            // The pre-increment moves i onto the page name, and the loop's own increment then
            // steps past it.
            if (!Open(a[++i])) {
                std::printf("error open %s\n", a[i].c_str());
                return 1;
            }
        } else if (c == "print") {
            Print();
        } else if (c == "slider") {
            need(i, 3);
            Slider(std::atoi(a[i + 1].c_str()), std::atol(a[i + 2].c_str()));
            i += 2;
        } else if (c == "click") {
            need(i, 2);
            Click(std::atoi(a[++i].c_str()));
        } else if (c == "close") {
            Close();
        } else if (c == "get") {
            need(i, 4);
            Get(a[i + 1], a[i + 2].c_str(), a[i + 3].c_str());
            i += 3;
        } else if (c == "set") {
            need(i, 6);
            Set(a[i + 1], a[i + 2].c_str(), a[i + 3].c_str(), a[i + 4], a[i + 5].c_str());
            i += 5;
        } else if (c == "delete") {
            need(i, 3);
            RegDeleteTreeW(Root(a[i + 1]), KeyPath(a[i + 2].c_str()).c_str());
            i += 2;
        } else if (c == "unset") {
            need(i, 4);
            RegDeleteKeyValueW(Root(a[i + 1]), KeyPath(a[i + 2].c_str()).c_str(),
                               Wide(a[i + 3].c_str()).c_str());
            i += 3;
        } else if (c == "key") {
            need(i, 3);
            HKEY key = nullptr;
            const bool present = RegOpenKeyExW(Root(a[i + 1]), KeyPath(a[i + 2].c_str()).c_str(), 0, KEY_READ,
                                               &key) == ERROR_SUCCESS;
            if (present) {
                RegCloseKey(key);
            }
            std::printf("key %s=%s\n", a[i + 2].c_str(), present ? "present" : "absent");
            i += 2;
        } else if (c == "language") {
            std::printf("language %u\n", GetUserDefaultLangID());
        } else {
            std::printf("error unknown command %s\n", c.c_str());
            return 2;
        }
        // Output is flushed after each command, so the file capturing stdout holds every line
        // written before a crash or a kill.
        std::fflush(stdout);
    }
    Close();
    CoUninitialize();
    return 0;
}
