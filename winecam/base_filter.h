// What a device moniker needs of a capture filter to bind it: IBaseFilter (without pins: nothing here
// streams) and IPersistPropertyBag, through which the moniker hands over the device's registry values.
#pragma once

#include <windows.h>
#include <ole2.h>
#include <strmif.h>

#include <string>

#include "pages/com_object.h"

class BaseFilter : public com::Aggregatable, public IBaseFilter, public IPersistPropertyBag {
public:
    COM_FORWARD_UNKNOWN

    // IPersist (both IBaseFilter's and IPersistPropertyBag's).
    STDMETHODIMP GetClassID(CLSID* clsid) override;
    // IMediaFilter.
    STDMETHODIMP Stop() override;
    STDMETHODIMP Pause() override;
    STDMETHODIMP Run(REFERENCE_TIME start) override;
    STDMETHODIMP GetState(DWORD timeout, FILTER_STATE* state) override;
    STDMETHODIMP SetSyncSource(IReferenceClock* clock) override;
    STDMETHODIMP GetSyncSource(IReferenceClock** clock) override;
    // IBaseFilter.
    STDMETHODIMP EnumPins(IEnumPins** pins) override;
    STDMETHODIMP FindPin(LPCWSTR id, IPin** pin) override;
    STDMETHODIMP QueryFilterInfo(FILTER_INFO* info) override;
    STDMETHODIMP JoinFilterGraph(IFilterGraph* graph, LPCWSTR name) override;
    STDMETHODIMP QueryVendorInfo(LPWSTR* info) override;
    // IPersistPropertyBag.
    STDMETHODIMP InitNew() override { return S_OK; }
    STDMETHODIMP Load(IPropertyBag* bag, IErrorLog* log) override;
    STDMETHODIMP Save(IPropertyBag*, BOOL, BOOL) override { return E_NOTIMPL; }

protected:
    BaseFilter(IUnknown* outer, REFCLSID clsid);
    void* QueryOwnInterface(REFIID iid) override;
    // Called by Load for the device's own values, after "FriendlyName".
    virtual void LoadDevice(IPropertyBag* bag) { (void)bag; }

    const std::wstring& FriendlyName() const { return name_; }

private:
    CLSID clsid_;
    FILTER_STATE state_ = State_Stopped;
    IFilterGraph* graph_ = nullptr;  // not held, as filters do not hold their graph
    std::wstring name_;
};

// A value of the device's property bag: a string or a 32-bit number, or the fallback.
std::wstring ReadBagString(IPropertyBag* bag, const wchar_t* name, const std::wstring& fallback);
LONG ReadBagNumber(IPropertyBag* bag, const wchar_t* name, LONG fallback);
