// The vendor extension unit: the register protocol (selector 2/3 for 8-bit registers, 4/5 for 16-bit
// registers, an address then the data) over the camera's register file, and plain byte controls.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "virtualcam/profile.h"
#include "virtualcam/registers.h"
#include "virtualcam/uvc.h"

namespace virtualcam {

class ExtensionUnitModel {
public:
    ExtensionUnitModel(const ExtensionUnit& unit, Registers& registers, const Behaviour& behaviour);

    ControlOutcome Handle(uint8_t bRequest, uint8_t selector, uint16_t wLength,
                          const std::vector<uint8_t>& data);

    // GET_CUR's bytes of a control, or nothing when the unit has no such control.
    std::optional<std::vector<uint8_t>> Current(uint8_t selector) const;

private:
    struct Control {
        XuControlTraits traits;
        std::vector<uint8_t> value;
    };

    const Control* Find(uint8_t selector) const;
    Control* Find(uint8_t selector);
    ControlOutcome Set(Control& control, uint16_t wLength, const std::vector<uint8_t>& data);
    ControlOutcome Get(const Control& control, uint8_t bRequest, uint16_t wLength) const;

    Registers& registers_;
    const Behaviour& behaviour_;
    std::vector<Control> controls_;
    uint16_t address8_ = 0;
    uint16_t address16_ = 0;
};

}  // namespace virtualcam
