#include "virtualcam/controls.h"

#include <iterator>

namespace virtualcam {

namespace {

// bmControls bit -> control selector, UVC 1.1 numbering.
constexpr uint8_t kCameraTerminalBits[] = {
    0x01,  // D0 scanning mode
    0x02,  // D1 auto-exposure mode
    0x03,  // D2 auto-exposure priority
    0x04,  // D3 exposure time (absolute)
    0x05,  // D4 exposure time (relative)
    0x06,  // D5 focus (absolute)
    0x07,  // D6 focus (relative)
    0x09,  // D7 iris (absolute)
    0x0A,  // D8 iris (relative)
    0x0B,  // D9 zoom (absolute)
    0x0C,  // D10 zoom (relative)
    0x0D,  // D11 pan/tilt (absolute)
    0x0E,  // D12 pan/tilt (relative)
    0x0F,  // D13 roll (absolute)
    0x10,  // D14 roll (relative)
    0x00,  // D15 reserved
    0x00,  // D16 reserved
    0x08,  // D17 focus, auto
    0x11,  // D18 privacy
};

constexpr uint8_t kProcessingUnitBits[] = {
    0x02,  // D0 brightness
    0x03,  // D1 contrast
    0x06,  // D2 hue
    0x07,  // D3 saturation
    0x08,  // D4 sharpness
    0x09,  // D5 gamma
    0x0A,  // D6 white-balance temperature
    0x0C,  // D7 white-balance component
    0x01,  // D8 backlight compensation
    0x04,  // D9 gain
    0x05,  // D10 power-line frequency
    0x10,  // D11 hue, auto
    0x0B,  // D12 white-balance temperature, auto
    0x0D,  // D13 white-balance component, auto
    0x0E,  // D14 digital multiplier
    0x0F,  // D15 digital multiplier limit
    0x11,  // D16 analog video standard
    0x12,  // D17 analog video lock status
};

// A manual control that its automatic mode owns while (auto value & mask) != 0.
struct AutoLock {
    EntityKind kind;
    uint8_t manual;
    uint8_t automatic;
    int32_t mask;
};

constexpr AutoLock kAutoLocks[] = {
    // Auto (2) and aperture priority (8) choose the exposure time themselves.
    {EntityKind::kCameraTerminal, uvc::kCtExposureAbsolute, uvc::kCtAeMode, 0x0A},
    {EntityKind::kCameraTerminal, uvc::kCtFocusAbsolute, uvc::kCtFocusAuto, 0x01},
    {EntityKind::kProcessingUnit, uvc::kPuWhiteBalanceTemperature, uvc::kPuWhiteBalanceTemperatureAuto, 0x01},
    {EntityKind::kProcessingUnit, uvc::kPuWhiteBalanceComponent, uvc::kPuWhiteBalanceComponentAuto, 0x01},
    {EntityKind::kProcessingUnit, uvc::kPuHue, uvc::kPuHueAuto, 0x01},
};

bool IsSingleBit(int32_t value) {
    return value > 0 && (value & (value - 1)) == 0;
}

}  // namespace

uint8_t SelectorForBit(EntityKind kind, int bit) {
    if (bit < 0) {
        return 0;
    }
    if (kind == EntityKind::kCameraTerminal) {
        return bit < static_cast<int>(std::size(kCameraTerminalBits)) ? kCameraTerminalBits[bit] : 0;
    }
    return bit < static_cast<int>(std::size(kProcessingUnitBits)) ? kProcessingUnitBits[bit] : 0;
}

ControlSet::ControlSet(EntityKind kind, uint32_t bmControls, const std::vector<ControlTraits>& traitsList,
                       const Behaviour& behaviour)
    : kind_(kind), behaviour_(behaviour) {
    // A control exists when the descriptor announces it and the camera implements it; either alone is a
    // camera that stalls the request.
    for (int bit = 0; bit < 32; ++bit) {
        const uint8_t selector = SelectorForBit(kind, bit);
        if ((bmControls & (1u << bit)) == 0 || selector == 0) {
            continue;
        }
        for (const ControlTraits& traits : traitsList) {
            if (traits.selector == selector) {
                controls_.push_back({traits, traits.def});
            }
        }
    }
}

const ControlSet::Control* ControlSet::Find(uint8_t selector) const {
    for (const Control& control : controls_) {
        if (control.traits.selector == selector) {
            return &control;
        }
    }
    return nullptr;
}

ControlSet::Control* ControlSet::Find(uint8_t selector) {
    return const_cast<Control*>(static_cast<const ControlSet*>(this)->Find(selector));
}

const ControlTraits* ControlSet::Traits(uint8_t selector) const {
    const Control* control = Find(selector);
    return control != nullptr ? &control->traits : nullptr;
}

std::optional<int32_t> ControlSet::Value(uint8_t selector) const {
    const Control* control = Find(selector);
    if (control == nullptr) {
        return std::nullopt;
    }
    return control->value;
}

int32_t ControlSet::Default(uint8_t selector, int32_t fallback) const {
    const Control* control = Find(selector);
    return control != nullptr ? control->traits.def : fallback;
}

bool ControlSet::SetValue(uint8_t selector, int32_t value) {
    Control* control = Find(selector);
    if (control == nullptr || value < control->traits.min ||
        (control->traits.kind == ControlKind::kRange && value > control->traits.max)) {
        return false;
    }
    control->value = value;
    return true;
}

bool ControlSet::LockedByAutoMode(uint8_t selector) const {
    if (!behaviour_.autoModeLocksManual) {
        return false;
    }
    for (const AutoLock& lock : kAutoLocks) {
        if (lock.kind != kind_ || lock.manual != selector) {
            continue;
        }
        const Control* automatic = Find(lock.automatic);
        if (automatic != nullptr && (automatic->value & lock.mask) != 0) {
            return true;
        }
    }
    return false;
}

ControlOutcome ControlSet::Handle(uint8_t bRequest, uint8_t selector, uint16_t wLength,
                                  const std::vector<uint8_t>& data) {
    Control* control = Find(selector);
    if (control == nullptr) {
        return ControlOutcome::Stall(uvc::kErrInvalidControl);
    }
    if (bRequest == uvc::kSetCur) {
        return Set(*control, wLength, data);
    }
    return Get(*control, bRequest, wLength);
}

ControlOutcome ControlSet::Set(Control& control, uint16_t wLength, const std::vector<uint8_t>& data) {
    const ControlTraits& traits = control.traits;
    if ((traits.info & 0x02) == 0) {
        return ControlOutcome::Stall(uvc::kErrInvalidRequest);
    }
    std::vector<uint8_t> bytes;
    if (!TakeSetData(data, wLength, traits.size, behaviour_.strictLength, bytes)) {
        return ControlOutcome::Stall(uvc::kErrUnknown);
    }
    if (LockedByAutoMode(traits.selector)) {
        return ControlOutcome::Stall(uvc::kErrWrongState);
    }
    const int32_t value = DecodeValue(bytes, traits.isSigned);
    const bool valid = traits.kind == ControlKind::kBitmap ? IsSingleBit(value) && (value & traits.res) != 0
                                                           : value >= traits.min && value <= traits.max;
    if (!valid) {
        return ControlOutcome::Stall(uvc::kErrOutOfRange);
    }
    control.value = value;
    return ControlOutcome::Done();
}

ControlOutcome ControlSet::Get(const Control& control, uint8_t bRequest, uint16_t wLength) const {
    const ControlTraits& traits = control.traits;
    const bool strict = behaviour_.strictLength;
    switch (bRequest) {
        case uvc::kGetCur:
            return AnswerGet(EncodeValue(control.value, traits.size), wLength, strict);
        case uvc::kGetDef:
            return AnswerGet(EncodeValue(traits.def, traits.size), wLength, strict);
        case uvc::kGetInfo: {
            const uint8_t info =
                static_cast<uint8_t>(traits.info | (LockedByAutoMode(traits.selector) ? 0x04 : 0));
            return AnswerGet({info}, wLength, strict);
        }
        case uvc::kGetLen:
            return AnswerGet(EncodeValue(traits.size, 2), wLength, strict);
        case uvc::kGetRes:
            if (traits.kind == ControlKind::kBitmap || traits.answersRange) {
                return AnswerGet(EncodeValue(traits.res, traits.size), wLength, strict);
            }
            break;
        case uvc::kGetMin:
        case uvc::kGetMax:
            if (traits.kind == ControlKind::kRange && traits.answersRange) {
                const int32_t value = bRequest == uvc::kGetMin ? traits.min : traits.max;
                return AnswerGet(EncodeValue(value, traits.size), wLength, strict);
            }
            break;
        default:
            break;
    }
    return ControlOutcome::Stall(uvc::kErrInvalidRequest);
}

}  // namespace virtualcam
