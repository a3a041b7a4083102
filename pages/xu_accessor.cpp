/*
 * Reaches a camera's extension unit through IKsControl to read and write 8-bit registers: each
 * access writes the 16-bit address to one control, then reads or writes the data control. Bind
 * walks the video input devices, tries the direct node path and then the driver's custom property
 * set, reads the chip identifier and keeps the first device whose identifier FamilyOf accepts.
 * Control sends each access by mode_ to Direct or Pass. SharedXuAccessor binds once per process
 * and holds the result in g_shared for later callers.
 */
#include "pages/xu_accessor.h"

#include <cstring>
#include <memory>

#include "pages/capture_filter.h"

namespace {

// The register protocol of the extension unit: control 2 takes the address, control 3 the data.
constexpr uint8_t kAddressControl = 2;
constexpr uint8_t kDataControl = 3;
// Read during Bind to identify the chip.
constexpr uint16_t kChipIdRegister = 0x20FF;

// Any other value makes Bind fail with kBadChipFamily.
bool KnownFamily(int family) {
    return family == kAnyChipFamily || family == kChipFamily60 || family == kChipFamily90 ||
           family == kChipFamily80 || family == kChipFamilyA0;
}

// The family index of an accepted chip identifier, or -1.
int FamilyOf(uint8_t chip, int wanted) {
    // Accepted identifiers are 0x60..0x6F and 0x80..0xAF; a specific wanted family must also equal
    // the upper nibble, e.g. 0x95 passes for any family and maps to 1, while 0x70 is always
    // rejected.
    const bool known = (chip >= 0x60 && chip <= 0x6F) || (chip >= 0x80 && chip <= 0xAF);
    if (!known || (wanted != kAnyChipFamily && (chip & 0xF0) != wanted)) {
        return -1;
    }
    switch (chip & 0xF0) {
        case 0x60:
            return 0;
        case 0x90:
            return 1;
        case 0x80:
            return 2;
        // 0xA0..0xAF map to 3.
        default:
            return 3;
    }
}

// Set only by SharedXuAccessor.
XuAccessor* g_shared = nullptr;

}  // namespace

XuAccessor::~XuAccessor() {
    if (control_) {
        control_->Release();
    }
}

void XuAccessor::Use(IKsControl* control, Mode mode) {
    // Use takes over the caller's reference and releases the one it held before.
    if (control_) {
        control_->Release();
    }
    control_ = control;
    mode_ = mode;
}

HRESULT XuAccessor::Bind(int family, XuAccessor** accessor) {
    *accessor = nullptr;
    if (!KnownFamily(family)) {
        return kBadChipFamily;
    }
    std::unique_ptr<XuAccessor> found;
    HRESULT failure = S_OK;
    const HRESULT hr = ForEachVideoInput([&](IMoniker* device, const std::string&) {
        IBaseFilter* filter = nullptr;
        // A failed bind stops the walk; the error is reported after enumeration returns.
        failure = device->BindToObject(nullptr, nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&filter));
        if (FAILED(failure)) {
            return false;
        }
        std::unique_ptr<XuAccessor> candidate(new XuAccessor);
        uint8_t chip = 0;
        IKsControl* control = nullptr;
        if (SUCCEEDED(filter->QueryInterface(kIidIKsControl, reinterpret_cast<void**>(&control)))) {
            candidate->Use(control, Mode::kDirect);
            uint8_t probe[2] = {};
            // Probing the address control tells which property set the device answers;
            // kSetNotFound switches to the fallback set.
            if (candidate->Direct(kAddressControl, true, probe, sizeof(probe)) == kSetNotFound) {
                candidate->set_ = kXuSetFallback;
            }
            // The read's result is ignored; on failure chip stays 0, which FamilyOf rejects.
            candidate->ReadRegister8(kChipIdRegister, &chip);
        }
        IKsControl* custom = nullptr;
        if (SUCCEEDED(filter->QueryInterface(kCustomPropSet, reinterpret_cast<void**>(&custom)))) {
            // When both interfaces exist the driver path replaces the direct one, and this second
            // read overwrites chip.
            candidate->Use(custom, Mode::kThroughDriver);
            candidate->ReadRegister8(kChipIdRegister, &chip);
        }
        // The accessor keeps its own reference from QueryInterface, so the filter can be released.
        filter->Release();
        candidate->family_ = FamilyOf(chip, family);
        if (candidate->control_ && candidate->family_ >= 0) {
            found = std::move(candidate);
            // Returning false ends the enumeration; true goes on to the next device.
            return false;
        }
        return true;
    });
    if (FAILED(hr)) {
        return hr;
    }
    if (FAILED(failure)) {
        return failure;
    }
    // E_FAIL when every device was walked and none qualified.
    if (!found) {
        return E_FAIL;
    }
    *accessor = found.release();
    return S_OK;
}

HRESULT XuAccessor::ReadRegister8(uint16_t address, uint8_t* value) {
    // The address goes low byte first: 0x250C becomes {0x0C, 0x25}.
    uint8_t where[2] = {static_cast<uint8_t>(address), static_cast<uint8_t>(address >> 8)};
    // The data control is touched only after the address was accepted.
    HRESULT hr = Control(kAddressControl, false, where, sizeof(where));
    if (SUCCEEDED(hr)) {
        hr = Control(kDataControl, true, value, 1);
    }
    return hr;
}

HRESULT XuAccessor::WriteRegister8(uint16_t address, uint8_t value) {
    uint8_t where[2] = {static_cast<uint8_t>(address), static_cast<uint8_t>(address >> 8)};
    HRESULT hr = Control(kAddressControl, false, where, sizeof(where));
    if (SUCCEEDED(hr)) {
        hr = Control(kDataControl, false, &value, 1);
    }
    return hr;
}

HRESULT XuAccessor::Control(uint8_t selector, bool get, void* data, uint16_t length) {
    return mode_ == Mode::kDirect ? Direct(selector, get, data, length) : Pass(selector, get, data, length);
}

HRESULT XuAccessor::Direct(uint8_t selector, bool get, void* data, uint16_t length) {
    KSP_NODE node{};
    node.Property.Set = set_;
    node.Property.Id = selector;
    // The topology flag makes the driver read NodeId and address the extension unit node.
    node.Property.Flags = (get ? KSPROPERTY_TYPE_GET : KSPROPERTY_TYPE_SET) | KSPROPERTY_TYPE_TOPOLOGY;
    node.NodeId = kXuNode;
    ULONG returned = 0;
    return control_->KsProperty(&node.Property, sizeof(node), data, length, &returned);
}

HRESULT XuAccessor::Pass(uint8_t selector, bool get, void* data, uint16_t length) {
    // A GET goes as a set that asks the driver to read the control, then a get of the reply block.
    auto record = std::make_unique<CustomPropRecord>();
    // The whole record is zeroed so unused bytes of the block go out as zero.
    std::memset(record.get(), 0, sizeof(CustomPropRecord));
    record->Property.Set = kCustomPropSet;
    record->Property.Id = kCustomPropBlock;
    record->Property.Flags = KSPROPERTY_TYPE_SET;
    record->Value = XuCommand(selector, get ? kXuGetCur : kXuSetCur, length);
    if (!get) {
        // For a set the caller's bytes travel in the block of the same request.
        std::memcpy(record->Block, data, length);
    }
    ULONG returned = 0;
    HRESULT hr = control_->KsProperty(&record->Property, sizeof(CustomPropRecord), record.get(),
                                      sizeof(CustomPropRecord), &returned);
    // A set is complete after one request; a get still has to fetch the reply.
    if (FAILED(hr) || !get) {
        return hr;
    }
    record->Property.Flags = KSPROPERTY_TYPE_GET;
    hr = control_->KsProperty(&record->Property, sizeof(CustomPropRecord), record.get(),
                              sizeof(CustomPropRecord), &returned);
    if (SUCCEEDED(hr)) {
        // Only length bytes of the reply block are copied back.
        std::memcpy(data, record->Block, length);
    }
    return hr;
}

XuAccessor* SharedXuAccessor() {
    // One attempt per process: enumerating the devices again would not find another camera.
    static bool tried = false;
    // tried is set before Bind so a failed bind is not repeated; g_shared then stays null and
    // callers skip their register writes.
    if (!tried) {
        tried = true;
        XuAccessor::Bind(kAnyChipFamily, &g_shared);
    }
    return g_shared;
}
