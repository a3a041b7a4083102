// Verifier reports: the handler, the record of every violation and the scoped expectations tests use.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "platform/nt/internal.h"

namespace ntsim {
namespace {

// Shared verifier state, guarded by mu. all keeps every reported violation, expected or not.
// expecting counts the live ExpectViolation scopes per check, so nested scopes for the same check
// stack. absorbed counts the reports those scopes swallowed since the last clear.
struct VerifierState {
    std::mutex mu;
    ViolationHandler handler;
    std::vector<Violation> all;
    std::map<Check, int> expecting;
    std::map<Check, size_t> absorbed;
};

// Created on first use and never deleted, so reports made from exit handlers or static destructors
// still find a live state.
VerifierState& V() {
    static VerifierState* state = new VerifierState;
    return *state;
}

// Used when no handler is set: prints the check name and message to stderr and aborts, so an
// unexpected violation ends the process.
void DefaultHandler(const Violation& v) {
    std::fprintf(stderr, "ntsim verifier: %s: %s\n", CheckName(v.check), v.message.c_str());
    std::abort();
}

}  // namespace

// Returns a fixed description for each check; a value outside the listed enumerators falls through
// to the text after the switch.
const char* CheckName(Check check) {
    switch (check) {
        case Check::kWaitAtRaisedIrql:
            return "wait at raised IRQL";
        case Check::kSpinLockNotHeld:
            return "spin lock not held";
        case Check::kSpinLockOrder:
            return "spin lock released out of order";
        case Check::kSpinLockRecursion:
            return "spin lock acquired recursively";
        case Check::kSpinLockIrql:
            return "spin lock at wrong IRQL";
        case Check::kIrqlRaise:
            return "IRQL raised below current";
        case Check::kIrqlLower:
            return "IRQL lowered wrongly";
        case Check::kIrqlOnReturn:
            return "wrong IRQL or locks held on return";
        case Check::kPagedCodeAtRaisedIrql:
            return "paged code at raised IRQL";
        case Check::kPoolDoubleFree:
            return "pool block freed twice or never allocated";
        case Check::kPoolWrongTag:
            return "pool freed with wrong tag";
        case Check::kPoolIrql:
            return "pool used above DISPATCH_LEVEL";
        case Check::kPoolLeak:
            return "pool leaked";
        case Check::kIrpCompletedTwice:
            return "IRP completed twice";
        case Check::kIrpCompletedPending:
            return "IRP completed with STATUS_PENDING";
        case Check::kIrpCancelRoutineSet:
            return "IRP completed with a cancel routine set";
        case Check::kIrpUnknown:
            return "not a live IRP";
        case Check::kIrpFreedWhileOwned:
            return "IRP freed while a driver holds it";
        case Check::kIrpNoStackLocation:
            return "no IRP stack location left";
        case Check::kIrpNoOwner:
            return "IRP completed past its owner";
        case Check::kCancelSpinLock:
            return "cancel spin lock misuse";
        case Check::kSemaphoreLimit:
            return "semaphore limit exceeded";
        case Check::kWorkItemQueuedTwice:
            return "work item queued twice";
        case Check::kWorkItemFreedWhileQueued:
            return "work item freed while queued";
        case Check::kFreeActiveObject:
            return "freed pool holds an active object";
        case Check::kBadParameter:
            return "bad parameter";
        case Check::kAssert:
            return "assertion failed";
        case Check::kBugCheck:
            return "bug check";
        case Check::kClock:
            return "clock misuse";
        case Check::kLockOrderInversion:
            return "spin lock order inversion";
        case Check::kPoolCorruption:
            return "pool block corrupted";
        case Check::kHandleLeak:
            return "handle left open";
        case Check::kIrpLeak:
            return "IRP left live";
        case Check::kUrbInvalid:
            return "URB or transfer buffer outside non-paged pool";
        case Check::kUrbInFlight:
            return "URB submitted while in flight";
        case Check::kExtendedState:
            return "extended processor state misuse";
    }
    return "unknown check";
}

// Goes through detail::Report, so the caller location is appended and expectations apply just as
// they do for internal reports.
void ReportViolation(Check check, std::string message) {
    detail::Report(check, std::move(message));
}

// Swaps in the new handler and hands back the old one so a test can restore it. An empty handler
// makes Report fall back to DefaultHandler.
ViolationHandler SetViolationHandler(ViolationHandler handler) {
    std::lock_guard<std::mutex> lock(V().mu);
    ViolationHandler previous = std::move(V().handler);
    V().handler = std::move(handler);
    return previous;
}

// Returns a copy taken under the lock, so the caller can read it while other threads keep
// reporting.
std::vector<Violation> Violations() {
    std::lock_guard<std::mutex> lock(V().mu);
    return V().all;
}

size_t ViolationCount() {
    std::lock_guard<std::mutex> lock(V().mu);
    return V().all.size();
}

// Counts the records of one check, including the ones an ExpectViolation absorbed.
size_t ViolationCount(Check check) {
    std::lock_guard<std::mutex> lock(V().mu);
    size_t n = 0;
    for (const Violation& v : V().all) {
        n += v.check == check;
    }
    return n;
}

// Empties the record and the absorbed counts but leaves live expectations and the handler in
// place.
void ClearViolations() {
    std::lock_guard<std::mutex> lock(V().mu);
    V().all.clear();
    V().absorbed.clear();
}

// Raising expecting makes Report absorb this check instead of calling the handler, until the
// destructor lowers it again. start_ snapshots the absorbed count so Count sees only the reports
// made during this scope.
ExpectViolation::ExpectViolation(Check check) : check_(check) {
    std::lock_guard<std::mutex> lock(V().mu);
    V().expecting[check]++;
    start_ = V().absorbed[check];
}

ExpectViolation::~ExpectViolation() {
    std::lock_guard<std::mutex> lock(V().mu);
    V().expecting[check_]--;
}

// Example: absorbed was 3 when the scope began and two more reports arrive, so Count returns 5 - 3
// = 2. A nested scope for the same check sees the same reports.
size_t ExpectViolation::Count() const {
    std::lock_guard<std::mutex> lock(V().mu);
    return V().absorbed[check_] - start_;
}

namespace detail {

// Every report is recorded first. An expected check only bumps absorbed and returns. Otherwise the
// handler is copied under the lock and called after the lock is released, so a handler that calls
// Violations or another locked function here does not deadlock on the non-recursive mutex.
void Report(Check check, std::string message) {
    const std::string location = CallerLocation();
    if (!location.empty()) {
        message += "\n    " + location;
    }
    ViolationHandler handler;
    {
        std::lock_guard<std::mutex> lock(V().mu);
        V().all.push_back(Violation{check, message});
        if (V().expecting[check] > 0) {
            V().absorbed[check]++;
            return;
        }
        handler = V().handler;
    }
    Violation v{check, std::move(message)};
    if (handler) {
        handler(v);
    } else {
        DefaultHandler(v);
    }
}

// Formats into a 512-byte stack buffer; vsnprintf truncates longer output to 511 characters and
// keeps it terminated.
std::string Printf(const char* format, ...) {
    char buffer[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    return buffer;
}

// Has the same effect as ClearViolations: expectations and the handler stay as they are.
void ResetVerifier() {
    std::lock_guard<std::mutex> lock(V().mu);
    V().all.clear();
    V().absorbed.clear();
}

}  // namespace detail

// Snapshots the calling thread's IRQL, its held spin lock count and its extended-state save count
// on entry to a driver routine. The routine counts as a driver call for as long as the object
// lives.
RoutineReturnCheck::RoutineReturnCheck(const char* kind, const void* routine)
    : kind_(kind),
      routine_(routine),
      irql_(detail::Self().irql),
      locks_(detail::Self().heldLocks.size()),
      saves_(detail::Self().xstateSaves.size()) {
    detail::Self().driverCalls++;
}

// On return, checks extended state first, then compares IRQL and lock count with the entry
// snapshot. Example: a routine called at IRQL 0 holding one lock returns at 2 holding two, so
// extra is 1 and the message names both IRQLs and the last lock taken. After reporting, the thread
// state is reset to the snapshot so the caller continues as it was. With the default handler the
// process aborts before that reset.
RoutineReturnCheck::~RoutineReturnCheck() {
    detail::ThreadState& self = detail::Self();
    self.driverCalls--;
    detail::CheckExtendedStateRestored(saves_, std::string(kind_) + " " + RoutineName(routine_));
    if (self.irql == irql_ && self.heldLocks.size() == locks_) {
        return;
    }
    // Zero when locks were released, which avoids unsigned wrap-around; that case gets the second
    // wording below.
    const size_t extra = self.heldLocks.size() > locks_ ? self.heldLocks.size() - locks_ : 0;
    std::string message = detail::Printf("%s %s returned at IRQL %d (called at %d)", kind_,
                                         RoutineName(routine_).c_str(), self.irql, irql_);
    if (extra != 0) {
        message += detail::Printf(" holding %zu spin lock(s) it took, the last %s", extra,
                                  detail::DescribeLock(self.heldLocks.back()).c_str());
    } else if (self.heldLocks.size() < locks_) {
        message += detail::Printf(" having released %zu spin lock(s) its caller held",
                                  locks_ - self.heldLocks.size());
    }
    detail::Report(Check::kIrqlOnReturn, std::move(message));
    detail::RestoreThreadState(irql_, locks_);
}

// Runs all three checks before combining them, so each one reports its own leftovers even when an
// earlier one already failed.
bool CheckNothingLeft() {
    const bool pool = CheckNoLeaks();
    const bool handles = CheckNoOpenHandles();
    const bool irps = CheckNoLiveIrps();
    return pool && handles && irps;
}

}  // namespace ntsim

// Reports and returns, so execution continues after the assertion when the handler returns or the
// check is expected.
void NtsimAssertFailed(const char* expression, const char* file, int line) {
    ntsim::detail::Report(ntsim::Check::kAssert,
                          ntsim::detail::Printf("%s at %s:%d", expression, file, line));
}

// Formats the code as eight hex digits and each parameter as a 64-bit hex value. It then aborts
// even if a handler or an expectation let the report return.
void KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR P1, ULONG_PTR P2, ULONG_PTR P3, ULONG_PTR P4) {
    ntsim::detail::Report(
        ntsim::Check::kBugCheck,
        ntsim::detail::Printf("0x%08X (0x%llX, 0x%llX, 0x%llX, 0x%llX)", BugCheckCode, (unsigned long long)P1,
                              (unsigned long long)P2, (unsigned long long)P3, (unsigned long long)P4));
    std::abort();
}

// Bug check with all four parameters zero.
void KeBugCheck(ULONG BugCheckCode) {
    KeBugCheckEx(BugCheckCode, 0, 0, 0, 0);
}
