/*
 * Answers UVC control requests for the vendor extension unit, keeping only controls that the
 * unit's bmControls bitmap announces and that have a non-zero size. Handle looks the control up by
 * selector and sends SET_CUR to Set and every other request to Get. The two address selectors hold
 * an 8-bit and a 16-bit register address, and the two data selectors read or write the shared
 * register file at that address, so the host sets the address before touching the data. Any other
 * control keeps the bytes of its last SET_CUR. The strictLength setting in Behaviour decides how
 * request lengths are checked in both directions.
 */
#include "virtualcam/extension_unit.h"

namespace virtualcam {

ExtensionUnitModel::ExtensionUnitModel(const ExtensionUnit& unit, Registers& registers,
                                       const Behaviour& behaviour)
    : registers_(registers), behaviour_(behaviour) {
    for (const XuControlTraits& traits : unit.controls) {
        // Selector s counts as announced when bit s-1 of bmControls is set. For example, selector
        // 3 with bmControls 0x06 gives (0x06 >> 2) & 1 = 1. Selectors outside 1..32 are never
        // announced, which keeps the shift count within 0..31.
        const bool announced =
            traits.selector >= 1 && traits.selector <= 32 && (unit.bmControls >> (traits.selector - 1)) & 1;
        if (announced && traits.size > 0) {
            std::vector<uint8_t> value = traits.initial;
            // A shorter initial value is padded with zeros and a longer one is cut, so every kept
            // value has exactly traits.size bytes.
            value.resize(traits.size, 0);
            controls_.push_back({traits, value});
        }
    }
}

// Linear search. If the profile lists the same selector twice, the first entry wins.
const ExtensionUnitModel::Control* ExtensionUnitModel::Find(uint8_t selector) const {
    for (const Control& control : controls_) {
        if (control.traits.selector == selector) {
            return &control;
        }
    }
    return nullptr;
}

ExtensionUnitModel::Control* ExtensionUnitModel::Find(uint8_t selector) {
    // The non-const overload reuses the const lookup. Casting the constness away is valid here
    // because this object is itself non-const.
    return const_cast<Control*>(static_cast<const ExtensionUnitModel*>(this)->Find(selector));
}

std::optional<std::vector<uint8_t>> ExtensionUnitModel::Current(uint8_t selector) const {
    const Control* control = Find(selector);
    if (control == nullptr) {
        return std::nullopt;
    }
    // Register selectors report live state rather than stored bytes. An address comes back as 2
    // bytes, and 8-bit data comes back as the one byte read at the current 8-bit address.
    switch (selector) {
        case uvc::kXuAddress8:
            return EncodeValue(address8_, 2);
        case uvc::kXuData8:
            return std::vector<uint8_t>{registers_.Read8(address8_)};
        case uvc::kXuAddress16:
            return EncodeValue(address16_, 2);
        case uvc::kXuData16:
            return EncodeValue(registers_.Read16(address16_), 2);
        default:
            return control->value;
    }
}

ControlOutcome ExtensionUnitModel::Handle(uint8_t bRequest, uint8_t selector, uint16_t wLength,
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

ControlOutcome ExtensionUnitModel::Set(Control& control, uint16_t wLength, const std::vector<uint8_t>& data) {
    // Bit 1 of the capability byte (the one GET_INFO returns) marks SET support, so a read-only
    // control stalls with an invalid-request error.
    if ((control.traits.info & 0x02) == 0) {
        return ControlOutcome::Stall(uvc::kErrInvalidRequest);
    }
    std::vector<uint8_t> bytes;
    // A payload that TakeSetData rejects under the current strictLength rule stalls with the
    // unknown-error code and changes nothing.
    if (!TakeSetData(data, wLength, control.traits.size, behaviour_.strictLength, bytes)) {
        return ControlOutcome::Stall(uvc::kErrUnknown);
    }
    // Register addresses and 16-bit data travel low byte first.
    switch (control.traits.selector) {
        case uvc::kXuAddress8:
            // For example, bytes 0x34 0x12 set the address to 0x1234.
            address8_ = static_cast<uint16_t>(LoadLe(bytes.data(), 2));
            break;
        case uvc::kXuData8:
            // Writes at the address last set through the 8-bit address selector, which is 0 until
            // the host sets one.
            registers_.Write8(address8_, bytes[0]);
            break;
        case uvc::kXuAddress16:
            address16_ = static_cast<uint16_t>(LoadLe(bytes.data(), 2));
            break;
        case uvc::kXuData16:
            registers_.Write16(address16_, static_cast<uint16_t>(LoadLe(bytes.data(), 2)));
            break;
        default:
            control.value = bytes;
            break;
    }
    return ControlOutcome::Done();
}

ControlOutcome ExtensionUnitModel::Get(const Control& control, uint8_t bRequest, uint16_t wLength) const {
    // MIN, MAX and RES are byte-wise: MIN is all zeros, MAX is all 0xFF, and RES is 1 in the first
    // byte.
    const size_t size = control.traits.size;
    const bool strict = behaviour_.strictLength;
    switch (bRequest) {
        case uvc::kGetCur:
            // Current cannot be empty here, because the control was found by this same selector.
            return AnswerGet(*Current(control.traits.selector), wLength, strict);
        case uvc::kGetMin:
            return AnswerGet(std::vector<uint8_t>(size, 0x00), wLength, strict);
        case uvc::kGetMax:
            return AnswerGet(std::vector<uint8_t>(size, 0xFF), wLength, strict);
        case uvc::kGetRes: {
            std::vector<uint8_t> res(size, 0x00);
            // The constructor keeps only controls with size above 0, so res always has a first
            // byte.
            res[0] = 1;
            return AnswerGet(res, wLength, strict);
        }
        case uvc::kGetDef: {
            std::vector<uint8_t> def = control.traits.initial;
            def.resize(size, 0);
            return AnswerGet(def, wLength, strict);
        }
        case uvc::kGetLen:
            // GET_LEN reports the control size as a 2-byte value.
            return AnswerGet(EncodeValue(static_cast<int32_t>(size), 2), wLength, strict);
        case uvc::kGetInfo:
            // GET_INFO answers with the capability byte from the profile, unchanged.
            return AnswerGet({control.traits.info}, wLength, strict);
        default:
            return ControlOutcome::Stall(uvc::kErrInvalidRequest);
    }
}

}  // namespace virtualcam
