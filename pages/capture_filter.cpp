/*
 * Finds the camera's DirectShow capture filter through the system device enumerator and keeps it,
 * with its IAMVideoProcAmp, in process-wide pointers. ForEachVideoInput walks the video input
 * category, reads each device's friendly name, and passes every device except the effect filter's
 * to a visitor until the visitor returns false. BindCaptureFilter binds each passed device and
 * keeps the last one. ProcAmpControl binds first if needed and then queries the proc-amp. Neither
 * pointer is released here.
 */
#include "pages/capture_filter.h"

#include "pages/ks_interfaces.h"

#include <uuids.h>

#include <cstring>

namespace {

IBaseFilter* g_captureFilter = nullptr;
IAMVideoProcAmp* g_procAmp = nullptr;

// Returns an empty name when the property bag or a string FriendlyName is missing. The conversion
// may write at most 79 of the 80 zeroed bytes, so the last byte always ends the string.
std::string FriendlyName(IMoniker* device) {
    IPropertyBag* bag = nullptr;
    if (FAILED(device->BindToStorage(nullptr, nullptr, IID_IPropertyBag, reinterpret_cast<void**>(&bag)))) {
        return {};
    }
    VARIANT value;
    VariantInit(&value);
    std::string name;
    if (SUCCEEDED(bag->Read(L"FriendlyName", &value, nullptr)) && value.vt == VT_BSTR) {
        char text[80] = {};
        WideCharToMultiByte(CP_ACP, 0, value.bstrVal, -1, text, sizeof(text) - 1, nullptr, nullptr);
        name = text;
    }
    VariantClear(&value);
    bag->Release();
    return name;
}

}  // namespace

HRESULT ForEachVideoInput(const std::function<bool(IMoniker* device, const std::string& name)>& visit) {
    ICreateDevEnum* devices = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum,
                                  reinterpret_cast<void**>(&devices));
    if (FAILED(hr)) {
        return hr;
    }
    IEnumMoniker* monikers = nullptr;
    hr = devices->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, &monikers, 0);
    devices->Release();
    if (hr != S_OK) {  // S_FALSE: the category is empty
        return FAILED(hr) ? hr : E_FAIL;
    }
    IMoniker* device = nullptr;
    while (monikers->Next(1, &device, nullptr) == S_OK) {
        const std::string name = FriendlyName(device);
        // For the effect filter's own device, visit is never called and the walk goes on; any
        // other device lets the walk continue only while visit returns true.
        const bool more = name == kEffectFilterDevice || visit(device, name);
        device->Release();
        if (!more) {
            break;
        }
    }
    monikers->Release();
    return S_OK;
}

HRESULT BindCaptureFilter(std::string* errorText) {
    if (g_captureFilter) {
        return S_OK;
    }
    IBaseFilter* last = nullptr;
    // Each newly bound filter replaces and releases the previous one, so the last bindable device
    // wins: with devices A then B, A is released when B binds and B is kept.
    const HRESULT hr = ForEachVideoInput([&](IMoniker* device, const std::string&) {
        IBaseFilter* filter = nullptr;
        if (SUCCEEDED(
                device->BindToObject(nullptr, nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&filter)))) {
            OutputDebugStringA("before query IKsTopologyInfo");
            IUnknown* topology = nullptr;
            if (SUCCEEDED(filter->QueryInterface(kIidIKsTopologyInfo, reinterpret_cast<void**>(&topology)))) {
                topology->Release();
            }
            OutputDebugStringA("After query IKsTopologyInfo");
            if (last) {
                last->Release();
            }
            last = filter;
        }
        return true;
    });
    // Only an enumeration failure appends the hardware text. If every device fails to bind, last
    // stays null and the call returns E_FAIL below without text.
    if (FAILED(hr)) {
        if (errorText) {
            *errorText += "No video capture hardware was detected.\r\n";
        }
        return hr;
    }
    g_captureFilter = last;
    return last ? S_OK : E_FAIL;
}

IBaseFilter* CaptureFilter() {
    return g_captureFilter;
}

IAMVideoProcAmp* ProcAmpControl() {
    if (!g_procAmp) {
        std::string ignored;
        BindCaptureFilter(&ignored);
        if (g_captureFilter) {
            // A failed query leaves g_procAmp null, so the next call binds and queries again.
            g_captureFilter->QueryInterface(IID_IAMVideoProcAmp, reinterpret_cast<void**>(&g_procAmp));
        }
    }
    return g_procAmp;
}
