// The camera terminal's and the processing unit's controls: GET_CUR/MIN/MAX/RES/LEN/INFO/DEF and
// SET_CUR with the range, length and automatic-mode checks a UVC camera makes.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "virtualcam/profile.h"
#include "virtualcam/uvc.h"

namespace virtualcam {

enum class EntityKind : uint8_t { kCameraTerminal, kProcessingUnit };

// The control selector that bmControls bit `bit` announces for the entity, 0 when none.
uint8_t SelectorForBit(EntityKind kind, int bit);

class ControlSet {
public:
    ControlSet(EntityKind kind, uint32_t bmControls, const std::vector<ControlTraits>& traitsList,
               const Behaviour& behaviour);

    ControlOutcome Handle(uint8_t bRequest, uint8_t selector, uint16_t wLength,
                          const std::vector<uint8_t>& data);

    // Controls the descriptor announces and the camera implements.
    bool Has(uint8_t selector) const { return Find(selector) != nullptr; }
    std::optional<int32_t> Value(uint8_t selector) const;
    // The camera changing a value by itself: no range or mode checks beyond the range.
    bool SetValue(uint8_t selector, int32_t value);
    // The traits's default, or `fallback` when the control is absent.
    int32_t Default(uint8_t selector, int32_t fallback) const;
    const ControlTraits* Traits(uint8_t selector) const;

private:
    struct Control {
        ControlTraits traits;
        int32_t value = 0;
    };

    const Control* Find(uint8_t selector) const;
    Control* Find(uint8_t selector);
    bool LockedByAutoMode(uint8_t selector) const;
    ControlOutcome Set(Control& control, uint16_t wLength, const std::vector<uint8_t>& data);
    ControlOutcome Get(const Control& control, uint8_t bRequest, uint16_t wLength) const;

    const EntityKind kind_;
    const Behaviour& behaviour_;
    std::vector<Control> controls_;
};

}  // namespace virtualcam
