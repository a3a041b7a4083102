// Registration scripts: the keys and values a COM server writes under HKEY_CLASSES_ROOT when it is
// registered, and the keys it owns and takes away again when it is unregistered.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace registrar {

struct Value {
    std::wstring key;   // under HKEY_CLASSES_ROOT
    std::wstring name;  // empty: the key's default value
    std::wstring data;  // REG_SZ, unless `number` is set
    bool number = false;
    DWORD dword = 0;  // REG_DWORD when `number` is set
};

struct Script {
    std::vector<Value> values;
    std::vector<std::wstring> ownedKeys;  // removed with everything below them
};

// Writes every value of the script, creating keys as needed; the first failure is returned.
HRESULT Register(const Script& script);
// Removes the owned keys; keys that are already gone are not an error.
HRESULT Unregister(const Script& script);

// Register or unregister several scripts; the first failure is returned (unregistering goes on).
HRESULT RegisterAll(const std::vector<Script>& scripts);
HRESULT UnregisterAll(const std::vector<Script>& scripts);

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
std::wstring GuidText(REFGUID guid);

// The application id script: the id named `name`, and the module's file name pointing at it.
Script AppIdScript(REFGUID appId, const std::wstring& name, const std::wstring& moduleFileName);

struct ClassInfo {
    const CLSID* clsid;
    std::wstring progId;                // versioned, e.g. "Lib.Class.1"
    std::wstring versionIndependentId;  // e.g. "Lib.Class"
    std::wstring name;                  // e.g. "Class Class"
};

// An apartment-threaded in-process class of `modulePath` with its ProgIDs, application id and type
// library.
Script ClassScript(const ClassInfo& info, const std::wstring& modulePath, REFGUID appId, REFGUID typeLib);

// A class only (no ProgIDs, application id or type library), as filters register.
Script InprocClassScript(REFCLSID clsid, const std::wstring& name, const std::wstring& modulePath);

// A device of the video input category: its instance key with "FriendlyName" and the "CLSID" of the
// filter that the device moniker binds to.
Script VideoInputDeviceScript(REFGUID instance, const std::wstring& friendlyName, REFCLSID filter);

// The full path of the module `instance` was loaded from.
std::wstring ModulePath(HINSTANCE instance);

}  // namespace registrar
