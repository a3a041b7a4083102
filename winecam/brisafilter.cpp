// A stand-in for the effect filter module Brisafilter.ax, which lies outside this system: it exports
// GetCurEffect and SetCurEffect and records what it is told under HKCU\Software\Brisafilter, so a test
// can set the effect it reports and read back what the page sent ("CurEffect", REG_QWORD, the 8-byte
// state; "Mode", the second argument; "Calls", how many times SetCurEffect was called). Like the real
// module it also adds its own virtual camera, "Brisafilter", to the video input category.
#include <windows.h>
#include <ole2.h>

#include <cstdint>

#include "pages/com_object.h"
#include "pages/registrar.h"
#include "winecam/base_filter.h"
#include "winecam/winecam_ids.h"

namespace {

constexpr wchar_t kRecordKey[] = L"Software\\Brisafilter";

HINSTANCE g_instance = nullptr;

class EffectCamera : public BaseFilter {
public:
    explicit EffectCamera(IUnknown* outer) : BaseFilter(outer, CLSID_EffectVirtualCamera) {}
};

com::ClassFactory<EffectCamera> g_cameraFactory;
const com::ClassEntry kClasses[] = {{&CLSID_EffectVirtualCamera, &g_cameraFactory}};

std::vector<registrar::Script> Scripts() {
    return {
        registrar::InprocClassScript(CLSID_EffectVirtualCamera, L"Brisafilter Virtual Camera",
                                     registrar::ModulePath(g_instance)),
        registrar::VideoInputDeviceScript(kEffectDeviceInstance, L"Brisafilter", CLSID_EffectVirtualCamera)};
}

template <class T>
bool ReadRecord(const wchar_t* name, T* value) {
    DWORD size = sizeof(T);
    return RegGetValueW(HKEY_CURRENT_USER, kRecordKey, name, RRF_RT_ANY, nullptr, value, &size) ==
               ERROR_SUCCESS &&
           size == sizeof(T);
}

template <class T>
void WriteRecord(const wchar_t* name, DWORD type, T value) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, kRecordKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) ==
        ERROR_SUCCESS) {
        RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(&value), sizeof(T));
        RegCloseKey(key);
    }
}

}  // namespace

COM_SERVER_ENTRY_POINTS(kClasses, g_instance)

extern "C" __declspec(dllexport) uint64_t GetCurEffect() {
    uint64_t state = 0;
    ReadRecord(L"CurEffect", &state);
    return state;
}

extern "C" __declspec(dllexport) void SetCurEffect(uint64_t state, int mode) {
    DWORD calls = 0;
    ReadRecord(L"Calls", &calls);
    WriteRecord(L"CurEffect", REG_QWORD, state);
    WriteRecord(L"Mode", REG_DWORD, static_cast<DWORD>(mode));
    WriteRecord(L"Calls", REG_DWORD, calls + 1);
}

STDAPI DllRegisterServer() {
    return registrar::RegisterAll(Scripts());
}

STDAPI DllUnregisterServer() {
    return registrar::UnregisterAll(Scripts());
}
