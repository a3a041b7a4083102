/*
 * Gives capture filters pinless IBaseFilter and IPersistPropertyBag behaviour. The state calls
 * only record the requested FILTER_STATE. Graph membership and the name are kept for
 * QueryFilterInfo. Load reads the friendly name and then hands the bag to the subclass's
 * LoadDevice. The two bag readers return the fallback whenever a value is missing or has another
 * type.
 */
#include "winecam/base_filter.h"

#include <cstring>

BaseFilter::BaseFilter(IUnknown* outer, REFCLSID clsid) : Aggregatable(outer), clsid_(clsid) {}

// IMediaFilter and IPersist map to the IBaseFilter pointer because IBaseFilter derives from both;
// nullptr tells the caller that this class does not offer the interface.
void* BaseFilter::QueryOwnInterface(REFIID iid) {
    if (IsEqualIID(iid, IID_IBaseFilter) || IsEqualIID(iid, IID_IMediaFilter) ||
        IsEqualIID(iid, IID_IPersist)) {
        return static_cast<IBaseFilter*>(this);
    }
    if (IsEqualIID(iid, IID_IPersistPropertyBag)) {
        return static_cast<IPersistPropertyBag*>(this);
    }
    return nullptr;
}

STDMETHODIMP BaseFilter::GetClassID(CLSID* clsid) {
    if (!clsid) {
        return E_POINTER;
    }
    *clsid = clsid_;
    return S_OK;
}

// Stop, Pause and Run only record the state, since with no pins there is nothing to start.
// GetState reports that value at once and ignores the timeout.
STDMETHODIMP BaseFilter::Stop() {
    state_ = State_Stopped;
    return S_OK;
}

STDMETHODIMP BaseFilter::Pause() {
    state_ = State_Paused;
    return S_OK;
}

STDMETHODIMP BaseFilter::Run(REFERENCE_TIME) {
    state_ = State_Running;
    return S_OK;
}

STDMETHODIMP BaseFilter::GetState(DWORD, FILTER_STATE* state) {
    if (!state) {
        return E_POINTER;
    }
    *state = state_;
    return S_OK;
}

STDMETHODIMP BaseFilter::SetSyncSource(IReferenceClock*) {
    return S_OK;
}

// No clock is ever kept, so SetSyncSource drops its argument and this always reports none.
STDMETHODIMP BaseFilter::GetSyncSource(IReferenceClock** clock) {
    if (!clock) {
        return E_POINTER;
    }
    *clock = nullptr;
    return S_OK;
}

STDMETHODIMP BaseFilter::EnumPins(IEnumPins** pins) {
    if (pins) {
        *pins = nullptr;
    }
    return E_NOTIMPL;
}

STDMETHODIMP BaseFilter::FindPin(LPCWSTR, IPin** pin) {
    if (!pin) {
        return E_POINTER;
    }
    *pin = nullptr;
    return E_FAIL;  // there are no pins
}

STDMETHODIMP BaseFilter::QueryFilterInfo(FILTER_INFO* info) {
    if (!info) {
        return E_POINTER;
    }
    // Zeroing first leaves pGraph null and the name terminated even when name_ is empty; lstrcpynW
    // cuts longer names to MAX_FILTER_NAME - 1 characters.
    std::memset(info, 0, sizeof(*info));
    lstrcpynW(info->achName, name_.c_str(), MAX_FILTER_NAME);
    info->pGraph = graph_;
    // The caller gets its own reference, although the filter itself holds none.
    if (graph_) {
        graph_->AddRef();
    }
    return S_OK;
}

// A null name keeps the previous name, and leaving a graph (a null graph) clears graph_.
STDMETHODIMP BaseFilter::JoinFilterGraph(IFilterGraph* graph, LPCWSTR name) {
    graph_ = graph;
    if (name) {
        name_ = name;
    }
    return S_OK;
}

STDMETHODIMP BaseFilter::QueryVendorInfo(LPWSTR* info) {
    if (info) {
        *info = nullptr;
    }
    return E_NOTIMPL;
}

STDMETHODIMP BaseFilter::Load(IPropertyBag* bag, IErrorLog*) {
    if (!bag) {
        return E_POINTER;
    }
    // A missing FriendlyName gives an empty name. It is read before LoadDevice so that overrides
    // can already use FriendlyName().
    name_ = ReadBagString(bag, L"FriendlyName", L"");
    LoadDevice(bag);
    return S_OK;
}

std::wstring ReadBagString(IPropertyBag* bag, const wchar_t* name, const std::wstring& fallback) {
    VARIANT value;
    VariantInit(&value);
    // Setting vt asks the bag for a BSTR. The type is checked again after Read because a bag may
    // return another type, and VariantClear frees the BSTR after it has been copied.
    value.vt = VT_BSTR;
    std::wstring text = fallback;
    if (SUCCEEDED(bag->Read(name, &value, nullptr)) && value.vt == VT_BSTR && value.bstrVal) {
        text = value.bstrVal;
    }
    VariantClear(&value);
    return text;
}

LONG ReadBagNumber(IPropertyBag* bag, const wchar_t* name, LONG fallback) {
    VARIANT value;
    VariantInit(&value);
    // Asks for VT_I4 but also accepts VT_UI4, where a value above LONG's maximum such as
    // 0xFFFFFFFF wraps to -1; any other type keeps the fallback.
    value.vt = VT_I4;
    LONG number = fallback;
    if (SUCCEEDED(bag->Read(name, &value, nullptr))) {
        if (value.vt == VT_I4) {
            number = value.lVal;
        } else if (value.vt == VT_UI4) {
            number = static_cast<LONG>(value.ulVal);
        }
    }
    VariantClear(&value);
    return number;
}
