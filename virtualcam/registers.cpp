/*
 * Holds a copy of the initial RegisterFile and serves 8-bit, 16-bit and variable reads and writes
 * from its three maps, where any address never written reads as 0. A 16-bit access to the data
 * register goes instead to the variable whose address the address register currently holds.
 */
#include "virtualcam/registers.h"

namespace virtualcam {

namespace {

template <typename Map>
typename Map::mapped_type ReadOr0(const Map& map, uint16_t address) {
    const auto it = map.find(address);
    return it != map.end() ? it->second : 0;
}

}  // namespace

Registers::Registers(const RegisterFile& initial) : file_(initial) {}

uint8_t Registers::Read8(uint16_t address) const {
    return ReadOr0(file_.bytes, address);
}

void Registers::Write8(uint16_t address, uint8_t value) {
    file_.bytes[address] = value;
}

uint16_t Registers::Read16(uint16_t address) const {
    if (address == file_.variableDataRegister) {
        return Variable(Read16(file_.variableAddressRegister));
    }
    return ReadOr0(file_.words, address);
}

void Registers::Write16(uint16_t address, uint16_t value) {
    if (address == file_.variableDataRegister) {
        // Data-register writes go only to the variable, so the word map never stores a value under
        // the data register's address.
        SetVariable(Read16(file_.variableAddressRegister), value);
        return;
    }
    file_.words[address] = value;
}

uint16_t Registers::Variable(uint16_t address) const {
    return ReadOr0(file_.variables, address);
}

void Registers::SetVariable(uint16_t address, uint16_t value) {
    file_.variables[address] = value;
}

}  // namespace virtualcam
