/*
 * Reaches the effect module's GetCurEffect and SetCurEffect exports through a handle loaded on
 * first use and kept in a static; each call looks its export up again.
 */
#include "pages/effect_library.h"

namespace {

using GetCurEffectFn = uint64_t (*)();
using SetCurEffectFn = void (*)(uint64_t state, int mode);

// The mode argument passed with every SetCurEffect call.
constexpr int kApplyNow = 2;

HMODULE EffectLibrary() {
    static HMODULE library = nullptr;
    // A failed load leaves the handle null, so the next call tries LoadLibraryA again.
    if (!library) {
        library = LoadLibraryA(kEffectModuleName);
    }
    return library;
}

template <class Fn>
Fn Export(const char* name) {
    HMODULE library = EffectLibrary();
    return library ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(library, name))) : nullptr;
}

}  // namespace

uint64_t& EffectState() {
    static uint64_t state = 0;
    return state;
}

std::optional<uint64_t> GetCurEffect() {
    auto get = Export<GetCurEffectFn>("GetCurEffect");
    if (!get) {
        return std::nullopt;
    }
    return get();
}

bool SetCurEffect(uint64_t state) {
    auto set = Export<SetCurEffectFn>("SetCurEffect");
    if (!set) {
        return false;
    }
    set(state, kApplyNow);
    return true;
}
