// The one clock of the stand-in, the queue of due timers and timed waits, and KTIMER. On the real
// clock a clock thread fires what is due; on the virtual clock AdvanceTime does, one due time at a
// time, letting the DPC and worker threads settle in between.
#include <cstdio>

#include "platform/nt/internal.h"

namespace ntsim {
namespace detail {
namespace {

// 1 ms is 10,000 units of 100 ns.
constexpr int64_t kUnitsPerMs = 10000;
// System time at the start of a virtual run: 2024-01-01 00:00 UTC, in 100-ns units since 1601.
constexpr int64_t kVirtualSystemBase = 133485408000000000LL;
constexpr int64_t kUnixTo1601 = 116444736000000000LL;

// Offsets inside KTIMER, read with byte copies.
constexpr size_t kTypeOff = offsetof(DISPATCHER_HEADER, Type);
constexpr size_t kInsertedOff = offsetof(DISPATCHER_HEADER, Inserted);
constexpr size_t kSignalOff = offsetof(DISPATCHER_HEADER, SignalState);
constexpr size_t kDueOff = offsetof(KTIMER, DueTime);
constexpr size_t kDpcOff = offsetof(KTIMER, Dpc);
constexpr size_t kPeriodOff = offsetof(KTIMER, Period);

// Sleeps until the earliest due time, converted to a steady_clock instant relative to realEpoch.
// InsertTimerLocked notifies clockCv so the wait is recomputed when an earlier item arrives.
void ClockThreadMain() {
    Sched& s = S();
    std::unique_lock<std::mutex> lock(s.mu);
    while (!s.stopping) {
        int64_t next = EarliestDueLocked();
        if (next == kNever) {
            s.clockCv.wait(lock);
        } else {
            auto at = s.realEpoch + std::chrono::nanoseconds((next - s.epochBase) * 100);
            s.clockCv.wait_until(lock, at);
        }
        // The thread fires nothing on the virtual clock; AdvanceTime does that instead.
        if (!s.stopping && s.mode == ClockMode::kReal) {
            ProcessDueLocked(NowLocked());
        }
    }
    // liveThreads and quietCv let whoever stops the scheduler wait for this thread to leave.
    s.liveThreads--;
    s.quietCv.notify_all();
}

void RemoveTimerLocked(void* timer) {
    Sched& s = S();
    auto it = s.timerKeys.find(timer);
    if (it != s.timerKeys.end()) {
        s.timers.erase(it->second);
        s.timerKeys.erase(it);
    }
    // Inserted is cleared even if the timer was not queued.
    Store<UCHAR>(timer, kInsertedOff, 0);
}

void InsertTimerLocked(void* timer, int64_t due) {
    Sched& s = S();
    // The increasing seq keeps keys unique and puts equal due times in insertion order.
    DueKey key{due, ++s.seq};
    s.timers[key] = timer;
    s.timerKeys[timer] = key;
    Store<UCHAR>(timer, kInsertedOff, 1);
    Store<ULONGLONG>(timer, kDueOff, (ULONGLONG)due);
    // On the real clock the clock thread is started lazily, on the first insert.
    EnsureClockThreadLocked();
    s.clockCv.notify_all();
}

void FireTimerLocked(void* timer, int64_t due) {
    Sched& s = S();
    RemoveTimerLocked(timer);
    Store<LONG>(timer, kSignalOff, 1);
    WakeLocked(timer);
    // Example: a 5 ms period due at 10,000,000 gives next 10,050,000. If now is already
    // 10,120,000, the loop adds 50,000 twice and re-arms at 10,150,000.
    ULONG period = Load<ULONG>(timer, kPeriodOff);
    if (period != 0) {
        int64_t next = due + (int64_t)period * kUnitsPerMs;
        int64_t now = NowLocked();
        while (next <= now) {  // a late real clock skips the missed periods instead of bursting
            next += (int64_t)period * kUnitsPerMs;
        }
        InsertTimerLocked(timer, next);
    }
    PKDPC dpc = Load<PKDPC>(timer, kDpcOff);
    if (dpc != nullptr) {
        int64_t system = s.systemTimeBase + due;
        // The due time in system-time units is split into its low and high 32-bit halves, which
        // become the two DPC arguments.
        QueueDpcLocked(dpc, (PVOID)(uintptr_t)(uint32_t)system, (PVOID)(uintptr_t)(uint32_t)(system >> 32));
    }
}

}  // namespace

int64_t NowLocked() {
    Sched& s = S();
    if (s.mode == ClockMode::kVirtual) {
        return s.virtualNow;
    }
    auto elapsed = std::chrono::steady_clock::now() - s.realEpoch;
    // Interrupt time on the real clock is epochBase plus the elapsed steady_clock time in 100-ns
    // units.
    return s.epochBase + std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 100;
}

// System time is interrupt time shifted by systemTimeBase.
int64_t SystemTimeLocked() {
    return S().systemTimeBase + NowLocked();
}

int64_t DueFromArgumentLocked(LONGLONG argument) {
    int64_t now = NowLocked();
    if (argument < 0) {
        // Negative means relative: -50,000 becomes now + 50,000, i.e. 5 ms later. INT64_MIN maps
        // to kNever, since negating it would overflow.
        return argument == INT64_MIN ? kNever : now - argument;
    }
    // Zero or positive is an absolute system time and is converted to interrupt time. A time
    // already past comes out below now, and KeSetTimerEx raises it to now.
    return argument - S().systemTimeBase;  // absolute system time
}

void EnsureClockThreadLocked() {
    Sched& s = S();
    if (s.mode == ClockMode::kReal && !s.clockThread.joinable() && !s.stopping) {
        s.liveThreads++;
        s.clockThread = std::thread(ClockThreadMain);
    }
}

// Returns kNever when neither timers nor timed waits are queued.
int64_t EarliestDueLocked() {
    Sched& s = S();
    int64_t next = kNever;
    if (!s.timers.empty()) {
        next = s.timers.begin()->first.due;
    }
    if (!s.timedWaits.empty()) {
        next = std::min(next, s.timedWaits.begin()->first.due);
    }
    return next;
}

// Fires everything due at or before now, one item at a time. A periodic timer is re-armed strictly
// after now, so it does not fire twice within one call.
void ProcessDueLocked(int64_t now) {
    Sched& s = S();
    for (;;) {
        bool timerDue = !s.timers.empty() && s.timers.begin()->first.due <= now;
        bool waitDue = !s.timedWaits.empty() && s.timedWaits.begin()->first.due <= now;
        if (!timerDue && !waitDue) {
            return;
        }
        // When both a timer and a wait are due, the one with the smaller DueKey goes first.
        if (timerDue && (!waitDue || s.timers.begin()->first < s.timedWaits.begin()->first)) {
            auto it = s.timers.begin();
            FireTimerLocked(it->second, it->first.due);
        } else {
            FinishLocked(s.timedWaits.begin()->second, STATUS_TIMEOUT);
        }
    }
}

void ApplyClockOptions(Sched& s, const Options& options) {
    s.options = options;
    s.mode = options.clock;
    s.realEpoch = std::chrono::steady_clock::now();
    s.epochBase = 10000000;  // interrupt time starts at one second, so 0 never reads as a real time
    s.virtualNow = s.epochBase;
    if (options.clock == ClockMode::kVirtual) {
        s.systemTimeBase = kVirtualSystemBase;
    } else {
        auto wall = std::chrono::system_clock::now().time_since_epoch();
        int64_t wallUnits = std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count() / 100;
        // Chosen so that at the start, systemTimeBase plus epochBase equals the current wall time
        // counted from 1601 in 100-ns units.
        s.systemTimeBase = kUnixTo1601 + wallUnits - s.epochBase;
    }
}

// Everything queued is dropped without firing or finishing.
void ResetScheduler(const Options& options) {
    Sched& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    ApplyClockOptions(s, options);
    s.timers.clear();
    s.timerKeys.clear();
    s.timedWaits.clear();
    s.waiting.clear();
    s.dpcQueue.clear();
    for (auto& q : s.work) {
        q.clear();
    }
    s.queuedItems.clear();
    // busy is left alone: it counts other stand-ins' threads, which outlive this reset.
}

}  // namespace detail

ClockMode CurrentClockMode() {
    std::lock_guard<std::mutex> lock(detail::S().mu);
    return detail::S().mode;
}

int64_t Now100ns() {
    std::lock_guard<std::mutex> lock(detail::S().mu);
    return detail::NowLocked();
}

// Truncates to whole 100-ns units, so 150 ns advances by 1.
void AdvanceTime(std::chrono::nanoseconds delta, bool settle) {
    AdvanceTime100ns(delta.count() / 100, settle);
}

void AdvanceTime100ns(int64_t units, bool settle) {
    using namespace detail;
    Sched& s = S();
    std::unique_lock<std::mutex> lock(s.mu);
    if (s.mode != ClockMode::kVirtual) {
        lock.unlock();
        Report(Check::kClock, "AdvanceTime on the real clock");
        return;
    }
    if (units < 0) {
        lock.unlock();
        Report(Check::kClock, Printf("AdvanceTime by a negative amount (%lld)", (long long)units));
        return;
    }
    // Virtual time moves forward one due time at a time, never past target, so each timer fires at
    // its own due time.
    int64_t target = s.virtualNow + units;
    int64_t sameTimeSteps = 0;
    bool settling = settle;
    for (;;) {
        int64_t next = std::min(EarliestDueLocked(), target);
        // Counts steps that do not move the clock; a timer re-armed for the current time over and
        // over ends the advance after 100,000 such steps.
        sameTimeSteps = next == s.virtualNow ? sameTimeSteps + 1 : 0;
        if (sameTimeSteps > 100000) {
            lock.unlock();
            Report(Check::kClock, "a timer keeps expiring at the same time; giving up on this advance");
            return;
        }
        // Keeps virtual time from moving backwards if something is due before virtualNow.
        s.virtualNow = std::max(s.virtualNow, next);
        ProcessDueLocked(s.virtualNow);
        if (settling) {
            lock.unlock();
            // Draining after each step lets DPCs and workers queued by this step run before the
            // next due time. After one failed drain, the rest of the advance stops settling.
            if (!DrainAll()) {
                Report(Check::kClock, "stand-in threads did not settle within 10 s during AdvanceTime");
                settling = false;
            }
            lock.lock();
        }
        // Done only after target is reached and nothing is due at or before target.
        if (s.virtualNow >= target && EarliestDueLocked() > target) {
            return;
        }
    }
}

}  // namespace ntsim

using namespace ntsim::detail;

void KeQuerySystemTime(PLARGE_INTEGER CurrentTime) {
    std::lock_guard<std::mutex> lock(S().mu);
    CurrentTime->QuadPart = SystemTimeLocked();
}

ULONGLONG KeQueryInterruptTime() {
    std::lock_guard<std::mutex> lock(S().mu);
    return (ULONGLONG)NowLocked();
}

// The frequency is 10,000,000 per second, so counter ticks are the same 100-ns units as interrupt
// time.
LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency) {
    if (PerformanceFrequency != nullptr) {
        PerformanceFrequency->QuadPart = 10000000;
    }
    LARGE_INTEGER counter;
    counter.QuadPart = (LONGLONG)KeQueryInterruptTime();
    return counter;
}

void KeInitializeTimer(PKTIMER Timer) {
    KeInitializeTimerEx(Timer, NotificationTimer);
}

void KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type) {
    std::lock_guard<std::mutex> lock(S().mu);
    // Takes the timer out of the queue first, so re-initializing a set timer leaves no entry keyed
    // by its address.
    RemoveTimerLocked(Timer);
    UCHAR type = Type == SynchronizationTimer ? TimerSynchronizationObject : TimerNotificationObject;
    Store<UCHAR>(Timer, kTypeOff, type);
    Store<LONG>(Timer, kSignalOff, 0);
    Store<ULONGLONG>(Timer, kDueOff, 0);
    Store<PKDPC>(Timer, kDpcOff, nullptr);
    Store<ULONG>(Timer, kPeriodOff, 0);
}

BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc) {
    return KeSetTimerEx(Timer, DueTime, 0, Dpc);
}

BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc) {
    // A call above DISPATCH_LEVEL is reported but still carried out.
    if (Self().irql > DISPATCH_LEVEL) {
        Report(ntsim::Check::kIrqlOnReturn, Printf("KeSetTimerEx at IRQL %d", Self().irql));
    }
    if (Period < 0) {
        Report(ntsim::Check::kBadParameter, Printf("KeSetTimerEx with a negative period (%d)", Period));
        // A negative period is reported and then treated as one-shot.
        Period = 0;
    }
    std::lock_guard<std::mutex> lock(S().mu);
    // The result tells whether the timer was still queued before this call replaced it.
    bool wasSet = S().timerKeys.count(Timer) != 0;
    RemoveTimerLocked(Timer);
    // A due time already past is clamped to now, so the timer fires at the next processing.
    int64_t due = std::max(DueFromArgumentLocked(DueTime.QuadPart), NowLocked());
    Store<LONG>(Timer, kSignalOff, 0);
    Store<PKDPC>(Timer, kDpcOff, Dpc);
    Store<ULONG>(Timer, kPeriodOff, (ULONG)Period);
    InsertTimerLocked(Timer, due);
    return wasSet;
}

// Only takes the timer out of the queue. It leaves the signal state alone, as well as any DPC that
// has already been queued.
BOOLEAN KeCancelTimer(PKTIMER Timer) {
    std::lock_guard<std::mutex> lock(S().mu);
    bool wasSet = S().timerKeys.count(Timer) != 0;
    RemoveTimerLocked(Timer);
    return wasSet;
}

// Reads the signal state, which FireTimerLocked sets and which KeSetTimerEx and
// KeInitializeTimerEx clear.
BOOLEAN KeReadStateTimer(PKTIMER Timer) {
    std::lock_guard<std::mutex> lock(S().mu);
    return Load<LONG>(Timer, kSignalOff) != 0;
}
