// The effect filter module, Brisafilter.ax, which owns the picture effects: loaded by name on first use
// and kept loaded for the life of the process. Its state is 8 bytes; the upper 32 bits are the effect
// number, the lower 32 bits belong to the module and are handed back as they came.
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>

inline constexpr char kEffectModuleName[] = "Brisafilter.ax";

// The effect state the module last reported (0 before it ever answered).
uint64_t& EffectState();

inline uint32_t EffectNumber(uint64_t state) {
    return static_cast<uint32_t>(state >> 32);
}
inline uint64_t WithEffectNumber(uint64_t state, uint32_t effect) {
    return (uint64_t{effect} << 32) | (state & 0xFFFFFFFFu);
}

// Loads the module if needed and asks it for its state; nullopt when the module or the export is
// missing.
std::optional<uint64_t> GetCurEffect();
// Loads the module if needed and hands it `state` (the second argument, 2, asks it to apply the effect
// at once); false when the module or the export is missing.
bool SetCurEffect(uint64_t state);
