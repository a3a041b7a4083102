// CLentivoModule: the in-process server's entry points, its class table and its registration.
#include <windows.h>
#include <ole2.h>
#include <oleauto.h>

#include "pages/camera_control_page.h"
#include "pages/com_object.h"
#include "pages/lentivo_ids.h"
#include "pages/module.h"
#include "pages/registrar.h"
#include "pages/spe_page.h"
#include "pages/video_page.h"

namespace {

// Set by DllMain on process attach; ModuleInstance and the registration paths read it.
HINSTANCE g_instance = nullptr;

// The class objects are static and never deleted; their AddRef and Release only move the module
// lock count.
com::ClassFactory<CVideoPage> g_videoPageFactory;
com::ClassFactory<CCameraControl> g_cameraControlFactory;
com::ClassFactory<CSpePage> g_spePageFactory;

// DllGetClassObject searches this table by CLSID.
const com::ClassEntry kClasses[] = {
    {&CLSID_VideoPage, &g_videoPageFactory},
    {&CLSID_CameraControl, &g_cameraControlFactory},
    {&CLSID_SpePage, &g_spePageFactory},
};

const registrar::ClassInfo kClassInfo[] = {
    {&CLSID_VideoPage, L"LentivoLib.VideoPage.1", L"LentivoLib.VideoPage", L"VideoPage Class"},
    {&CLSID_CameraControl, L"LentivoLib.CameraControl.1", L"LentivoLib.CameraControl",
     L"CameraControl Class"},
    {&CLSID_SpePage, L"LentivoLib.SpePage.1", L"LentivoLib.SpePage", L"SpePage Class"},
};

// Builds one AppID script for the module's file name, plus one class script per kClassInfo row.
// Register and unregister build the same list, so both touch the same keys.
std::vector<registrar::Script> Scripts() {
    const std::wstring path = registrar::ModulePath(g_instance);
    // With no separator, find_last_of returns npos, and npos + 1 wraps to 0, so a bare file name
    // is used whole.
    const std::wstring fileName = path.substr(path.find_last_of(L"\\/") + 1);
    std::vector<registrar::Script> scripts{registrar::AppIdScript(APPID_Lentivo, L"Lentivo", fileName)};
    for (const registrar::ClassInfo& info : kClassInfo) {
        scripts.push_back(registrar::ClassScript(info, path, APPID_Lentivo, LIBID_LentivoLib));
    }
    return scripts;
}

// Registration text must not depend on the user's locale.
class SystemThreadLocale {
public:
    // Switches the calling thread to the system default locale for the scope of a registration
    // call, and restores the saved locale on destruction.
    SystemThreadLocale() : saved_(GetThreadLocale()) { SetThreadLocale(LOCALE_SYSTEM_DEFAULT); }
    ~SystemThreadLocale() { SetThreadLocale(saved_); }

private:
    LCID saved_;
};

}  // namespace

HINSTANCE ModuleInstance() {
    return g_instance;
}

COM_SERVER_ENTRY_POINTS(kClasses, g_instance)

STDAPI DllRegisterServer() {
    SystemThreadLocale locale;
    HRESULT hr = registrar::RegisterAll(Scripts());
    if (FAILED(hr)) {
        return hr;
    }
    ITypeLib* library = nullptr;
    // The type library is registered from the module's own file only after the scripts succeed,
    // and its result becomes DllRegisterServer's result.
    hr = LoadTypeLibEx(registrar::ModulePath(g_instance).c_str(), REGKIND_REGISTER, &library);
    if (library) {
        library->Release();
    }
    return hr;
}

STDAPI DllUnregisterServer() {
    SystemThreadLocale locale;
    HRESULT result = registrar::UnregisterAll(Scripts());
    // Removes type library version 1.0, neutral locale, 64-bit. TYPE_E_REGISTRYACCESS is ignored;
    // any other failure is returned only when the scripts themselves succeeded.
    const HRESULT hr = UnRegisterTypeLib(LIBID_LentivoLib, 1, 0, LOCALE_NEUTRAL, SYS_WIN64);
    if (FAILED(hr) && hr != TYPE_E_REGISTRYACCESS && SUCCEEDED(result)) {
        result = hr;
    }
    return result;
}
