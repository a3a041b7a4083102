// DbgPrint: kept in a log tests can read, printed to stderr when the host asks for it.
#include <cstdarg>
#include <cstdio>

#include "platform/nt/internal.h"

namespace ntsim {
namespace detail {
namespace {

// Shared by every DbgPrint call and by the test accessors below; mu guards both the log and the
// toStderr switch.
struct DebugState {
    std::mutex mu;
    std::string log;
    bool toStderr = false;
};

DebugState& G() {
    // The state is never deleted, so calls made while static objects are being destroyed still
    // find it intact.
    static DebugState* state = new DebugState;
    return *state;
}

constexpr size_t kLogLimit = 4 << 20;

ULONG Print(const char* format, va_list args) {
    // The text is formatted before the lock is taken, so the lock is held only for the append and
    // the stderr write.
    std::string text = FormatNarrow(format, args);
    std::lock_guard<std::mutex> lock(G().mu);
    // When the append would pass kLogLimit, the older half is dropped first. For example, with 4
    // MiB held and 100 bytes arriving, the first 2 MiB go and about 2 MiB plus 100 bytes remain.
    if (G().log.size() + text.size() > kLogLimit) {
        G().log.erase(0, G().log.size() / 2);  // keep the recent half
    }
    G().log += text;
    if (G().toStderr) {
        std::fputs(text.c_str(), stderr);
    }
    return STATUS_SUCCESS;
}

}  // namespace

void ResetDebug(const Options& options) {
    std::lock_guard<std::mutex> lock(G().mu);
    G().log.clear();
    G().toStderr = options.debugOutput;
}

}  // namespace detail

void SetDebugOutput(bool toStderr) {
    std::lock_guard<std::mutex> lock(detail::G().mu);
    detail::G().toStderr = toStderr;
}

std::string DebugLog() {
    std::lock_guard<std::mutex> lock(detail::G().mu);
    return detail::G().log;
}

void ClearDebugLog() {
    std::lock_guard<std::mutex> lock(detail::G().mu);
    detail::G().log.clear();
}

}  // namespace ntsim

ULONG DbgPrint(PCSTR Format, ...) {
    va_list args;
    va_start(args, Format);
    ULONG status = ntsim::detail::Print(Format, args);
    va_end(args);
    return status;
}

// The component id and level are ignored, so every DbgPrintEx message is logged exactly as
// DbgPrint would log it.
ULONG DbgPrintEx(ULONG, ULONG, PCSTR Format, ...) {
    va_list args;
    va_start(args, Format);
    ULONG status = ntsim::detail::Print(Format, args);
    va_end(args);
    return status;
}
