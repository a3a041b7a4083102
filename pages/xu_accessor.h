// Register access to the camera's vendor extension unit from user mode: directly through the filter's
// IKsControl on the extension unit's node, or through the driver's private pass-through property when
// the filter offers the private set. Bound once by the video page and kept for the process.
#pragma once

#include <windows.h>

#include <cstdint>

#include "pages/ks_interfaces.h"

// The chip-family selectors Bind accepts: any family, or the high nibble of the chip identifier.
inline constexpr int kAnyChipFamily = 0;
inline constexpr int kChipFamily60 = 0x60;
inline constexpr int kChipFamily90 = 0x90;
inline constexpr int kChipFamily80 = 0x80;
inline constexpr int kChipFamilyA0 = 0xA0;

// What Bind answers for a selector it does not know (error 160, bad arguments).
inline constexpr HRESULT kBadChipFamily = HRESULT_FROM_WIN32(ERROR_BAD_ARGUMENTS);

class XuAccessor {
public:
    enum class Mode { kDirect, kThroughDriver };

    // Binds the first video input device whose chip identifier belongs to `family`; null with the
    // reason when there is none.
    static HRESULT Bind(int family, XuAccessor** accessor);
    ~XuAccessor();
    XuAccessor(const XuAccessor&) = delete;
    XuAccessor& operator=(const XuAccessor&) = delete;

    HRESULT ReadRegister8(uint16_t address, uint8_t* value);
    HRESULT WriteRegister8(uint16_t address, uint8_t value);

    Mode mode() const { return mode_; }
    const GUID& propertySet() const { return set_; }
    // 0 for 0x6n chips, 1 for 0x9n, 2 for 0x8n, 3 for 0xAn.
    int family() const { return family_; }

private:
    XuAccessor() = default;
    void Use(IKsControl* control, Mode mode);
    HRESULT Control(uint8_t selector, bool get, void* data, uint16_t length);
    HRESULT Direct(uint8_t selector, bool get, void* data, uint16_t length);
    HRESULT Pass(uint8_t selector, bool get, void* data, uint16_t length);

    IKsControl* control_ = nullptr;
    Mode mode_ = Mode::kDirect;
    GUID set_ = kXuSetPrimary;
    int family_ = -1;
};

// The process-wide accessor, bound for any chip family on first use; null when no camera answers.
XuAccessor* SharedXuAccessor();
