// The camera's register file: the bridge's 8-bit registers and the sensor's 16-bit registers, with the
// sensor's variables reached indirectly (write the variable's address to the address register, then
// read or write the data register).
#pragma once

#include <cstdint>
#include <map>

#include "virtualcam/profile.h"

namespace virtualcam {

class Registers {
public:
    explicit Registers(const RegisterFile& initial);

    uint8_t Read8(uint16_t address) const;
    void Write8(uint16_t address, uint8_t value);
    uint16_t Read16(uint16_t address) const;
    void Write16(uint16_t address, uint16_t value);
    uint16_t Variable(uint16_t address) const;
    void SetVariable(uint16_t address, uint16_t value);

    // The white-balance gains the picture follows (128 = unity).
    uint16_t RedGain() const { return Variable(file_.redGainVariable); }
    uint16_t GreenGain() const { return Variable(file_.greenGainVariable); }
    uint16_t BlueGain() const { return Variable(file_.blueGainVariable); }

private:
    RegisterFile file_;
};

}  // namespace virtualcam
