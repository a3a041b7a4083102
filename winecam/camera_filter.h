// The camera's capture filter on Wine, in the place of the kernel-streaming proxy: every call becomes
// the property request the proxy would send to the driver, and travels over the local channel to the
// process that runs the driver. Range queries use the driver's basic-support answers.
//
// Device values (from the device's registry key, through the moniker's property bag):
//   "Camera"            1: this device is the driver's camera; otherwise nothing answers.
//   "CustomSet"         0: the filter does not offer the driver's private set to QueryInterface.
//   "ExtensionUnitSet"  a GUID: the filter also offers the extension unit as a node property set under
//                       that GUID, as a camera's own extension-unit plug-in would, carried to the unit
//                       by the driver's pass-through.
#pragma once

#include <windows.h>
#include <ocidl.h>

#include "pages/ks_interfaces.h"
#include "winecam/base_filter.h"
#include "winecam/ks_channel.h"

class CameraFilter : public BaseFilter,
                     public ISpecifyPropertyPages,
                     public IKsControl,
                     public IKsTopologyInfo {
public:
    explicit CameraFilter(IUnknown* outer);
    COM_FORWARD_UNKNOWN

    // ISpecifyPropertyPages: the three Lentivo pages.
    STDMETHODIMP GetPages(CAUUID* pages) override;

    // IKsControl.
    STDMETHODIMP KsProperty(PKSPROPERTY property, ULONG propertyLength, void* data, ULONG dataLength,
                            ULONG* bytesReturned) override;
    STDMETHODIMP KsMethod(PKSMETHOD, ULONG, void*, ULONG, ULONG*) override { return kSetNotFound; }
    STDMETHODIMP KsEvent(PKSEVENT, ULONG, void*, ULONG, ULONG*) override { return kSetNotFound; }

    // IKsTopologyInfo: a capture and video filter; its nodes are not described.
    STDMETHODIMP get_NumCategories(DWORD* count) override;
    STDMETHODIMP get_Category(DWORD index, GUID* category) override;
    STDMETHODIMP get_NumConnections(DWORD* count) override;
    STDMETHODIMP get_ConnectionInfo(DWORD index, KSTOPOLOGY_CONNECTION* info) override;
    STDMETHODIMP get_NodeName(DWORD node, WCHAR* name, DWORD size, DWORD* needed) override;
    STDMETHODIMP get_NumNodes(DWORD* count) override;
    STDMETHODIMP get_NodeType(DWORD node, GUID* type) override;
    STDMETHODIMP CreateNodeInstance(DWORD node, REFIID iid, void** out) override;

    // IAMVideoProcAmp and IAMCameraControl share method names, so each is a part of its own.
    HRESULT GetRange(const GUID& set, long id, long* minimum, long* maximum, long* step, long* standard,
                     long* caps);
    HRESULT GetValue(const GUID& set, long id, long* value, long* flags);
    HRESULT SetValue(const GUID& set, long id, long value, long flags);

protected:
    void* QueryOwnInterface(REFIID iid) override;
    void LoadDevice(IPropertyBag* bag) override;

private:
    template <class Interface>
    struct ControlPart : Interface {
        CameraFilter* owner = nullptr;
        GUID set{};
        STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
            return owner->QueryInterface(iid, out);
        }
        STDMETHODIMP_(ULONG) AddRef() override { return owner->AddRef(); }
        STDMETHODIMP_(ULONG) Release() override { return owner->Release(); }
        STDMETHODIMP GetRange(long id, long* minimum, long* maximum, long* step, long* standard,
                              long* caps) override {
            return owner->GetRange(set, id, minimum, maximum, step, standard, caps);
        }
        STDMETHODIMP Set(long id, long value, long flags) override {
            return owner->SetValue(set, id, value, flags);
        }
        STDMETHODIMP Get(long id, long* value, long* flags) override {
            return owner->GetValue(set, id, value, flags);
        }
    };

    HRESULT ExtensionUnit(const KSP_NODE& node, void* data, ULONG dataLength, ULONG* bytesReturned);

    ControlPart<IAMVideoProcAmp> procAmp_;
    ControlPart<IAMCameraControl> cameraControl_;
    KsChannel channel_;
    bool camera_ = false;
    bool offersCustomSet_ = true;
    bool offersExtensionUnit_ = false;
    GUID extensionUnitSet_{};
};
