/*
 * Writes registration scripts into HKEY_CLASSES_ROOT and removes them again, and builds the
 * scripts for application ids, COM classes and video input devices. Register creates each value's
 * key, writes one REG_DWORD or REG_SZ value and closes the key, stopping at the first failure.
 * Unregister deletes every owned key tree and keeps going past errors. The builders turn GUIDs
 * into braced text through GuidText and list as owned keys the roots of what they write, so
 * Unregister removes everything Register put there.
 */
#include "pages/registrar.h"

namespace registrar {

HRESULT Register(const Script& script) {
    for (const Value& v : script.values) {
        HKEY key = nullptr;
        LONG rc = RegCreateKeyExW(HKEY_CLASSES_ROOT, v.key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                                  nullptr);
        // Returns at once; values written by earlier entries stay in the registry.
        if (rc != ERROR_SUCCESS) {
            return HRESULT_FROM_WIN32(rc);
        }
        // A null name makes RegSetValueExW write the key's default value.
        const wchar_t* name = v.name.empty() ? nullptr : v.name.c_str();
        if (v.number) {
            rc = RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v.dword),
                                sizeof(DWORD));
        } else {
            // The size counts the terminating zero: "Apartment" is 9 characters, so (9 + 1) * 2 =
            // 20 bytes.
            const DWORD bytes = static_cast<DWORD>((v.data.size() + 1) * sizeof(wchar_t));
            rc = RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(v.data.c_str()), bytes);
        }
        // The key is closed before the write's result is checked, so a failed write does not keep
        // the handle open.
        RegCloseKey(key);
        if (rc != ERROR_SUCCESS) {
            return HRESULT_FROM_WIN32(rc);
        }
    }
    return S_OK;
}

HRESULT Unregister(const Script& script) {
    HRESULT result = S_OK;
    for (const std::wstring& key : script.ownedKeys) {
        const LONG rc = RegDeleteTreeW(HKEY_CLASSES_ROOT, key.c_str());
        // A key that is already gone counts as removed, so unregistering twice, or after a partial
        // registration, still succeeds.
        if (rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND) {
            RegDeleteKeyW(HKEY_CLASSES_ROOT, key.c_str());
        } else if (SUCCEEDED(result)) {
            result = HRESULT_FROM_WIN32(rc);
        }
    }
    return result;
}

HRESULT RegisterAll(const std::vector<Script>& scripts) {
    for (const Script& script : scripts) {
        // Scripts already written stay registered when a later one fails.
        const HRESULT hr = Register(script);
        if (FAILED(hr)) {
            return hr;
        }
    }
    return S_OK;
}

HRESULT UnregisterAll(const std::vector<Script>& scripts) {
    HRESULT result = S_OK;
    for (const Script& script : scripts) {
        const HRESULT hr = Unregister(script);
        // Unlike RegisterAll, every script is tried and the first failure is the one reported.
        if (FAILED(hr) && SUCCEEDED(result)) {
            result = hr;
        }
    }
    return result;
}

std::wstring GuidText(REFGUID guid) {
    // 40 characters hold the 38-character braced form plus its terminating zero.
    wchar_t text[40] = {};
    StringFromGUID2(guid, text, 40);
    return text;
}

Script AppIdScript(REFGUID appId, const std::wstring& name, const std::wstring& moduleFileName) {
    const std::wstring id = GuidText(appId);
    Script s;
    s.values = {
        {L"AppID\\" + id, L"", name},
        {L"AppID\\" + moduleFileName, L"AppID", id},
    };
    // The second owned key is named by the module's file name, so unregistering removes that
    // mapping as well.
    s.ownedKeys = {L"AppID\\" + id, L"AppID\\" + moduleFileName};
    return s;
}

Script ClassScript(const ClassInfo& info, const std::wstring& modulePath, REFGUID appId, REFGUID typeLib) {
    const std::wstring clsid = GuidText(*info.clsid);
    const std::wstring clsidKey = L"CLSID\\" + clsid;
    Script s;
    s.values = {
        {info.progId, L"", info.name},
        {info.progId + L"\\CLSID", L"", clsid},
        {info.versionIndependentId, L"", info.name},
        {info.versionIndependentId + L"\\CLSID", L"", clsid},
        {info.versionIndependentId + L"\\CurVer", L"", info.progId},
        {clsidKey, L"", info.name},
        {clsidKey + L"\\ProgID", L"", info.progId},
        {clsidKey + L"\\VersionIndependentProgID", L"", info.versionIndependentId},
        {clsidKey + L"\\InprocServer32", L"", modulePath},
        {clsidKey + L"\\InprocServer32", L"ThreadingModel", L"Apartment"},
        {clsidKey, L"AppID", GuidText(appId)},
        {clsidKey + L"\\TypeLib", L"", GuidText(typeLib)},
    };
    // Deleting these three trees also takes away the CLSID, CurVer, ProgID, InprocServer32 and
    // TypeLib subkeys written above.
    s.ownedKeys = {info.progId, info.versionIndependentId, clsidKey};
    return s;
}

Script InprocClassScript(REFCLSID clsid, const std::wstring& name, const std::wstring& modulePath) {
    const std::wstring clsidKey = L"CLSID\\" + GuidText(clsid);
    Script s;
    s.values = {
        {clsidKey, L"", name},
        {clsidKey + L"\\InprocServer32", L"", modulePath},
        {clsidKey + L"\\InprocServer32", L"ThreadingModel", L"Both"},
    };
    s.ownedKeys = {clsidKey};
    return s;
}

Script VideoInputDeviceScript(REFGUID instance, const std::wstring& friendlyName, REFCLSID filter) {
    // CLSID_VideoInputDeviceCategory.
    static constexpr GUID kCategory = {
        0x860BB310, 0x5D01, 0x11D0, {0xBD, 0x3B, 0x00, 0xA0, 0xC9, 0x11, 0xCE, 0x86}};
    const std::wstring key = L"CLSID\\" + GuidText(kCategory) + L"\\Instance\\" + GuidText(instance);
    Script s;
    s.values = {
        {key, L"FriendlyName", friendlyName},
        {key, L"CLSID", GuidText(filter)},
    };
    // Only the instance key is owned; the category key above it is left in place.
    s.ownedKeys = {key};
    return s;
}

std::wstring ModulePath(HINSTANCE instance) {
    wchar_t path[MAX_PATH] = {};
    const DWORD n = GetModuleFileNameW(instance, path, MAX_PATH);
    // n is the copied length without the terminating zero; a failed call returns 0 and gives an
    // empty string.
    return std::wstring(path, n);
}

}  // namespace registrar
