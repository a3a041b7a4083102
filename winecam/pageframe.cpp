// pageframe: opens the camera's property pages in one property frame, as a capture application's
// "Properties" button does: the camera's filter from the video input category, its pages from
// ISpecifyPropertyPages, and OleCreatePropertyFrame.
//
//   pageframe.exe                  shows the frame until the user closes it
//   pageframe.exe --shots DIR      shows each page in turn and prints "ready NAME X Y W H" (the frame's
//                                  screen rectangle) once it is drawn; goes on to the next page when
//                                  DIR\NAME.png exists, and closes the frame after the last
#include <windows.h>
#include <ole2.h>
#include <olectl.h>
#include <commctrl.h>
#include <prsht.h>

#include <cstdio>
#include <string>

#include "pages/capture_filter.h"

namespace {

// Index i names the i-th page of the frame; the name is both the printed label and the
// screenshot's file name.
constexpr const char* kPageNames[] = {"video", "camera", "effect"};

// Filled in before the helper thread starts and only read by it afterwards.
struct ShotJob {
    DWORD frameThread = 0;
    std::wstring folder;
};

// Returns the first visible dialog-class window owned by the thread, which is how the property
// frame is found; the callback stores it through param and stops the enumeration.
HWND FindFrame(DWORD thread) {
    HWND found = nullptr;
    EnumThreadWindows(
        thread,
        [](HWND window, LPARAM param) -> BOOL {
            wchar_t name[32] = {};
            GetClassNameW(window, name, 32);
            if (IsWindowVisible(window) && lstrcmpW(name, L"#32770") == 0) {
                *reinterpret_cast<HWND*>(param) = window;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&found));
    return found;
}

// Polls every 100 ms, so a 30000 ms limit gives about 300 checks; false if the file never appears.
bool WaitForFile(const std::wstring& path, DWORD limitMs) {
    for (DWORD waited = 0; waited < limitMs; waited += 100) {
        if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) {
            return true;
        }
        Sleep(100);
    }
    return false;
}

// Runs on a helper thread while the main thread sits in OleCreatePropertyFrame's modal loop, and
// drives the frame only through messages.
DWORD WINAPI TakeShots(void* param) {
    const ShotJob& job = *static_cast<ShotJob*>(param);
    HWND frame = nullptr;
    // Up to 200 tries of 100 ms, about 20 seconds, for the frame to appear.
    for (int tries = 0; tries < 200 && !frame; ++tries) {
        Sleep(100);
        frame = FindFrame(job.frameThread);
    }
    if (!frame) {
        std::printf("error no property frame\n");
        std::fflush(stdout);
        return 1;
    }
    for (int page = 0; page < 3; ++page) {
        // The redraw and the 700 ms pause give the selected page time to paint before its
        // rectangle is printed.
        SendMessageW(frame, PSM_SETCURSEL, page, 0);
        RedrawWindow(frame, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
        Sleep(700);
        RECT r{};
        GetWindowRect(frame, &r);
        std::printf("ready %s %ld %ld %ld %ld\n", kPageNames[page], r.left, r.top, r.right - r.left,
                    r.bottom - r.top);
        std::fflush(stdout);
        // The ASCII name is widened one character at a time, giving for example DIR\camera.png for
        // page 1.
        std::wstring shot = job.folder + L"\\";
        for (const char* c = kPageNames[page]; *c; ++c) {
            shot += static_cast<wchar_t>(*c);
        }
        // A shot missing for 30 seconds skips the remaining pages and closes the frame.
        if (!WaitForFile(shot + L".png", 30000)) {
            break;
        }
    }
    // Cancel closes the frame, which lets OleCreatePropertyFrame return on the main thread.
    PostMessageW(frame, WM_COMMAND, IDCANCEL, 0);
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    ShotJob job;
    // The frame is created on this thread, so TakeShots searches this thread's windows.
    job.frameThread = GetCurrentThreadId();
    const bool shots = argc == 3 && lstrcmpW(argv[1], L"--shots") == 0;
    if (shots) {
        job.folder = argv[2];
    } else if (argc != 1) {
        std::fprintf(stderr, "usage: pageframe.exe [--shots DIR]\n");
        return 2;
    }
    CoInitialize(nullptr);
    // Registers the common control classes that the pages' dialogs may use.
    INITCOMMONCONTROLSEX controls{sizeof(controls), ICC_BAR_CLASSES | ICC_STANDARD_CLASSES | ICC_TAB_CLASSES};
    InitCommonControlsEx(&controls);
    std::string error;
    if (FAILED(BindCaptureFilter(&error)) || !CaptureFilter()) {
        std::fprintf(stderr, "pageframe: %s",
                     error.empty() ? "the camera's filter did not bind\n" : error.c_str());
        return 1;
    }
    IBaseFilter* filter = CaptureFilter();
    ISpecifyPropertyPages* specify = nullptr;
    CAUUID pages{};
    if (FAILED(filter->QueryInterface(IID_ISpecifyPropertyPages, reinterpret_cast<void**>(&specify))) ||
        FAILED(specify->GetPages(&pages))) {
        std::fprintf(stderr, "pageframe: the filter names no property pages\n");
        return 1;
    }
    specify->Release();
    FILTER_INFO info{};
    filter->QueryFilterInfo(&info);
    // The helper starts before the frame exists and polls until the modal frame shows up.
    HANDLE helper = shots ? CreateThread(nullptr, 0, TakeShots, &job, 0, nullptr) : nullptr;
    IUnknown* object = filter;
    // The call is modal and returns only after the frame closes.
    const HRESULT hr = OleCreatePropertyFrame(nullptr, 0, 0, info.achName, 1, &object, pages.cElems,
                                              pages.pElems, GetUserDefaultLCID(), 0, nullptr);
    if (helper) {
        // Gives the helper at most 10 seconds to finish after the frame has closed.
        WaitForSingleObject(helper, 10000);
        CloseHandle(helper);
    }
    CoTaskMemFree(pages.pElems);
    if (FAILED(hr)) {
        std::fprintf(stderr, "pageframe: OleCreatePropertyFrame failed (0x%08lX)\n",
                     static_cast<unsigned long>(hr));
        return 1;
    }
    return 0;
}
