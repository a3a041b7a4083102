// KeSaveExtendedProcessorState and KeRestoreExtendedProcessorState with the real kernel's rules, and the
// check that a driver routine enters AVX2 code only while such a save is live. The stand-in runs in user
// mode, where the registers are the thread's own, so nothing is really saved: only the bookkeeping.
#include <atomic>

#include "platform/nt/internal.h"

namespace ntsim {
namespace {

// When set, each KeSaveExtendedProcessorState call that passes the null and live-buffer checks
// fails with STATUS_INSUFFICIENT_RESOURCES. It is counted in g_failedSaves and pushes nothing, so
// the caller has nothing to restore.
std::atomic<bool> g_failSaves{false};
// These four counters are only read together through ExtendedStateStats. They are zeroed by
// ResetExtendedState.
std::atomic<uint64_t> g_saves{0};
std::atomic<uint64_t> g_restores{0};
std::atomic<uint64_t> g_failedSaves{0};
std::atomic<uint64_t> g_avx2Entries{0};

// Searches every live save on this thread, not only the innermost one, for the AVX bit. A save
// made with a mask that lacks XSTATE_MASK_AVX does not count, so entering AVX2 code under it is
// still reported.
bool AvxSaved(const detail::ThreadState& self) {
    for (PXSTATE_SAVE save : self.xstateSaves) {
        if ((save->XStateContext.Mask & XSTATE_MASK_AVX) != 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

void FailExtendedStateSaves(bool fail) {
    g_failSaves = fail;
}

ExtendedStateCounts ExtendedStateStats() {
    return {g_saves.load(), g_restores.load(), g_failedSaves.load(), g_avx2Entries.load()};
}

// Counts and checks only while the thread is inside a driver call (driverCalls nonzero). The same
// routine reached from host code is neither counted nor reported. A null routine name is reported
// as "(unnamed routine)".
void CheckAvx2Entry(const char* routine) {
    detail::ThreadState& self = detail::Self();
    if (self.driverCalls == 0) {
        return;
    }
    g_avx2Entries++;
    if (!AvxSaved(self)) {
        detail::Report(Check::kExtendedState,
                       detail::Printf("%s entered AVX2 code at IRQL %d without KeSaveExtendedProcessorState "
                                      "(XSTATE_MASK_AVX)",
                                      routine != nullptr ? routine : "(unnamed routine)", self.irql));
    }
}

namespace detail {

// saves is the depth of this thread's save stack taken before the driver routine ran, so anything
// above it was left by that routine. Example: depth 1 before and 3 after reports 2 saves. The
// stack is then truncated back to 1, so the leak is reported once and later checks and AvxSaved do
// not see the stale buffers.
void CheckExtendedStateRestored(size_t saves, const std::string& who) {
    ThreadState& self = Self();
    if (self.xstateSaves.size() <= saves) {
        return;
    }
    Report(Check::kExtendedState, Printf("%s returned with %zu extended processor state save(s) not restored",
                                         who.c_str(), self.xstateSaves.size() - saves));
    self.xstateSaves.resize(saves);
}

// Clears the counters and the fault injection for every thread, but clears only the calling
// thread's save stack.
void ResetExtendedState() {
    g_failSaves = false;
    g_saves = 0;
    g_restores = 0;
    g_failedSaves = 0;
    g_avx2Entries = 0;
    Self().xstateSaves.clear();
}

}  // namespace detail
}  // namespace ntsim

using ntsim::Check;
using ntsim::detail::Printf;
using ntsim::detail::Report;
using ntsim::detail::Self;

NTSTATUS KeSaveExtendedProcessorState(ULONG64 Mask, PXSTATE_SAVE XStateSave) {
    if (XStateSave == nullptr) {
        Report(Check::kBadParameter, "KeSaveExtendedProcessorState with a null XSTATE_SAVE");
        return STATUS_INVALID_PARAMETER;
    }
    // An IRQL above DISPATCH_LEVEL is reported, but the save still goes ahead.
    if (Self().irql > DISPATCH_LEVEL) {
        Report(Check::kExtendedState, Printf("KeSaveExtendedProcessorState at IRQL %d", Self().irql));
    }
    if (ntsim::g_failSaves) {
        ntsim::g_failedSaves++;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::vector<PXSTATE_SAVE>& saves = Self().xstateSaves;
    // Saving into a buffer that is already on the stack would overwrite its record and make its
    // Prev chain loop back on itself, so the call is refused.
    for (PXSTATE_SAVE live : saves) {
        if (live == XStateSave) {
            Report(Check::kExtendedState,
                   "KeSaveExtendedProcessorState into a buffer that holds a live save");
            return STATUS_INVALID_PARAMETER;
        }
    }
    *XStateSave = {};
    // Prev chains the saves innermost-first. Thread records this thread's state so a restore can
    // tell another thread's buffer apart. Level records the IRQL that the restore must match.
    XStateSave->Prev = saves.empty() ? nullptr : saves.back();
    XStateSave->Thread = reinterpret_cast<struct _KTHREAD*>(&Self());
    XStateSave->Level = Self().irql;
    XStateSave->XStateContext.Mask = Mask;
    saves.push_back(XStateSave);
    ntsim::g_saves++;
    return STATUS_SUCCESS;
}

// Only the innermost live save may be restored. Any other buffer is reported and leaves the stack
// as it was.
VOID KeRestoreExtendedProcessorState(PXSTATE_SAVE XStateSave) {
    std::vector<PXSTATE_SAVE>& saves = Self().xstateSaves;
    if (XStateSave == nullptr || saves.empty() || saves.back() != XStateSave) {
        // A buffer whose Thread names a different thread's state was saved elsewhere. A zeroed or
        // never-saved buffer has a null Thread and falls through to the later causes. The order of
        // the tests decides which one cause is named when several apply.
        const bool other = XStateSave != nullptr && XStateSave->Thread != nullptr &&
                           XStateSave->Thread != reinterpret_cast<struct _KTHREAD*>(&Self());
        Report(Check::kExtendedState, Printf("KeRestoreExtendedProcessorState with %s",
                                             XStateSave == nullptr ? "a null XSTATE_SAVE"
                                             : other               ? "another thread's save"
                                             : saves.empty()       ? "no save live on this thread"
                                                                   : "a save that is not the innermost one"));
        return;
    }
    // A mismatch between the current IRQL and the saved IRQL is reported, but the save is still
    // popped.
    if (XStateSave->Level != Self().irql) {
        Report(Check::kExtendedState, Printf("KeRestoreExtendedProcessorState at IRQL %d, saved at %d",
                                             Self().irql, XStateSave->Level));
    }
    saves.pop_back();
    ntsim::g_restores++;
}
