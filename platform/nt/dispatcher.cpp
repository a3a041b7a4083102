// Events, semaphores and waits. Each waiting thread registers a wait block on the objects it waits
// for; whoever signals an object satisfies the waiters in arrival order under the dispatcher lock, so
// a synchronization event releases exactly one waiter and a set-then-reset still releases everyone
// who was waiting at the set, as on the real system.
#include "platform/nt/internal.h"

namespace ntsim::detail {
namespace {

// Every object is reached through offsets in its dispatcher header, so events, semaphores and
// timers share one code path.
constexpr size_t kTypeOff = offsetof(DISPATCHER_HEADER, Type);
constexpr size_t kSignalOff = offsetof(DISPATCHER_HEADER, SignalState);
constexpr size_t kLimitOff = offsetof(KSEMAPHORE, Limit);

// An object counts as signaled while SignalState is positive. A semaphore with count 2 is
// signaled; one with count 0 is not.
bool Signaled(void* object) {
    return Load<LONG>(object, kSignalOff) > 0;
}

// Takes what a satisfied wait takes from the object.
void Consume(void* object) {
    UCHAR type = Load<UCHAR>(object, kTypeOff);
    // Notification events and timers are left signaled, so every waiter is released. A semaphore
    // gives up one count per satisfied wait.
    if (type == EventSynchronizationObject || type == TimerSynchronizationObject) {
        Store<LONG>(object, kSignalOff, 0);
    } else if (type == SemaphoreObject) {
        Store<LONG>(object, kSignalOff, Load<LONG>(object, kSignalOff) - 1);
    }
}

// The status the wait ends with when it can be satisfied now; STATUS_PENDING when not.
NTSTATUS TrySatisfyLocked(Waiter* w) {
    if (w->objects.empty()) {
        return STATUS_PENDING;
    }
    // WaitAny takes the first signaled object in array order and consumes only that one. A
    // signaled third object gives STATUS_WAIT_0 + 2.
    if (w->type == WaitAny) {
        for (size_t i = 0; i < w->objects.size(); i++) {
            if (Signaled(w->objects[i])) {
                Consume(w->objects[i]);
                return (NTSTATUS)(STATUS_WAIT_0 + i);
            }
        }
        return STATUS_PENDING;
    }
    // WaitAll consumes nothing unless every object is signaled, so a partial match takes no
    // semaphore count.
    for (void* o : w->objects) {
        if (!Signaled(o)) {
            return STATUS_PENDING;
        }
    }
    for (void* o : w->objects) {
        Consume(o);
    }
    return STATUS_SUCCESS;
}

// Wait refuses any object whose Type byte is none of these.
bool KnownType(void* object) {
    UCHAR type = Load<UCHAR>(object, kTypeOff);
    return type == EventNotificationObject || type == EventSynchronizationObject || type == SemaphoreObject ||
           type == TimerNotificationObject || type == TimerSynchronizationObject;
}

// The calling thread is about to sleep in w; a participant stops counting as busy until woken.
void BlockLocked(Waiter* w) {
    Sched& s = S();
    // blockedWaits counts sleeping threads; quietCv is notified so threads waiting for the system
    // to go quiet check again.
    s.blockedWaits++;
    if (Self().participant) {
        w->participant = true;
        s.busy--;
    }
    s.quietCv.notify_all();
}

// A wait is allowed below DISPATCH_LEVEL, and at DISPATCH_LEVEL only as a poll (zero time-out). A
// forbidden wait is reported and then performed as a poll, so the caller's thread does not hang.
bool WaitAllowed(PLARGE_INTEGER timeout, const char* routine) {
    KIRQL irql = Self().irql;
    bool poll = timeout != nullptr && timeout->QuadPart == 0;
    if (irql > DISPATCH_LEVEL || (irql == DISPATCH_LEVEL && !poll)) {
        Report(Check::kWaitAtRaisedIrql, Printf("%s at IRQL %d with %s", routine, irql,
                                                timeout == nullptr ? "no time-out" : "a time-out"));
        return false;
    }
    return true;
}

// Validates the objects, tries the wait at once, and otherwise registers w on each object and,
// with a deadline, in timedWaits before sleeping. w lives on this stack; FinishLocked removes it
// from both tables before setting done lets this frame return.
NTSTATUS Wait(std::vector<void*> objects, WAIT_TYPE type, PLARGE_INTEGER timeout, const char* routine) {
    for (void* object : objects) {
        CheckNotFreed(object, routine);
    }
    for (void* o : objects) {
        if (o == nullptr || !KnownType(o)) {
            Report(Check::kBadParameter,
                   Printf("%s on %p, which is not an event, semaphore or timer", routine, o));
            return STATUS_INVALID_PARAMETER;
        }
    }
    bool allowed = WaitAllowed(timeout, routine);
    Sched& s = S();
    // The try and the registration happen under one lock, so a signal between them cannot be
    // missed.
    std::unique_lock<std::mutex> lock(s.mu);
    Waiter w;
    w.objects = std::move(objects);
    w.type = type;
    NTSTATUS now = TrySatisfyLocked(&w);
    if (now != STATUS_PENDING) {
        return now;
    }
    // A forbidden wait or a zero time-out ends here with STATUS_TIMEOUT and never sleeps.
    if (!allowed || (timeout != nullptr && timeout->QuadPart == 0)) {
        return STATUS_TIMEOUT;
    }
    if (timeout != nullptr) {
        w.deadline = DueFromArgumentLocked(timeout->QuadPart);
        if (w.deadline <= NowLocked()) {
            return STATUS_TIMEOUT;
        }
    }
    for (void* o : w.objects) {
        s.waiting[o].push_back(&w);
    }
    if (w.deadline != kNever) {
        // seq keeps DueKey unique when two waits share a deadline.
        w.seq = ++s.seq;
        s.timedWaits[DueKey{w.deadline, w.seq}] = &w;
        EnsureClockThreadLocked();
        // Wakes the clock thread so it sees the new deadline.
        s.clockCv.notify_all();
    }
    BlockLocked(&w);
    // The predicate makes a spurious wake go back to sleep.
    w.cv.wait(lock, [&] { return w.done; });
    return w.result;
}

}  // namespace

// Satisfies waiters in arrival order while the object stays signaled. A synchronization event
// consumed by the first waiter stops the loop; a notification event stays set and releases all.
// The list is copied because FinishLocked erases from it.
void WakeLocked(void* object) {
    Sched& s = S();
    auto it = s.waiting.find(object);
    if (it == s.waiting.end()) {
        return;
    }
    std::vector<Waiter*> waiters = it->second;
    for (Waiter* w : waiters) {
        if (!Signaled(object)) {
            return;
        }
        if (w->done) {
            continue;
        }
        NTSTATUS status = TrySatisfyLocked(w);
        if (status != STATUS_PENDING) {
            FinishLocked(w, status);
        }
    }
}

// Must be called with the dispatcher lock held. It unhooks w from every object list, dropping
// lists that become empty, and from timedWaits. It then restores the busy count of a participant
// and wakes the waiting thread.
void FinishLocked(Waiter* w, NTSTATUS status) {
    Sched& s = S();
    w->done = true;
    w->result = status;
    for (void* o : w->objects) {
        auto it = s.waiting.find(o);
        if (it == s.waiting.end()) {
            continue;
        }
        std::erase(it->second, w);
        if (it->second.empty()) {
            s.waiting.erase(it);
        }
    }
    if (w->deadline != kNever) {
        s.timedWaits.erase(DueKey{w->deadline, w->seq});
    }
    if (w->participant) {
        s.busy++;
    }
    s.blockedWaits--;
    w->cv.notify_one();
}

// Looks for timers, DPCs, work items and waited-on objects inside [start, start + size). Timers,
// DPCs and work items found there are cancelled, while waiters are only reported. The lock is held
// again on return.
void CheckFreedRangeLocked(const void* start, size_t size) {
    Sched& s = S();
    auto inside = [&](const void* p) {
        return static_cast<const char*>(p) >= static_cast<const char*>(start) &&
               static_cast<const char*>(p) < static_cast<const char*>(start) + size;
    };
    std::vector<std::string> found;
    for (auto it = s.timerKeys.begin(); it != s.timerKeys.end();) {
        if (inside(it->first)) {
            found.push_back(Printf("timer %p is set", it->first));
            s.timers.erase(it->second);
            it = s.timerKeys.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = s.dpcQueue.begin(); it != s.dpcQueue.end();) {
        if (inside(*it)) {
            found.push_back(Printf("DPC %p is queued", static_cast<void*>(*it)));
            it = s.dpcQueue.erase(it);
        } else {
            ++it;
        }
    }
    for (auto& q : s.work) {
        for (auto it = q.begin(); it != q.end();) {
            if (it->item != nullptr && inside(it->item)) {
                found.push_back(Printf("work item %p is queued", static_cast<void*>(it->item)));
                s.queuedItems.erase(it->item);
                it = q.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& [object, waiters] : s.waiting) {
        if (inside(object)) {
            found.push_back(Printf("object %p has %zu waiter(s)", object, waiters.size()));
        }
    }
    if (!found.empty()) {
        std::string message = Printf("pool block %p (%zu bytes):", start, size);
        for (const std::string& f : found) {
            message += " " + f + ";";
        }
        // Reported without the dispatcher lock: the handler may call back into the stand-in.
        s.mu.unlock();
        Report(Check::kFreeActiveObject, message);
        s.mu.lock();
    }
}

}  // namespace ntsim::detail

using namespace ntsim::detail;
using ntsim::Check;

void KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State) {
    std::lock_guard<std::mutex> lock(S().mu);
    std::memset(static_cast<void*>(Event), 0, sizeof(KEVENT));
    Store<UCHAR>(Event, kTypeOff,
                 Type == SynchronizationEvent ? EventSynchronizationObject : EventNotificationObject);
    // The Size field is in 4-byte units.
    Store<UCHAR>(Event, offsetof(DISPATCHER_HEADER, Size), sizeof(KEVENT) / 4);
    Store<LONG>(Event, kSignalOff, State ? 1 : 0);
}

// Returns the earlier state. The event is set before waking, so a synchronization event taken by a
// waiter reads 0 again afterwards.
LONG KeSetEvent(PRKEVENT Event, KPRIORITY, BOOLEAN) {
    CheckNotFreed(Event, "KeSetEvent");
    if (Self().irql > DISPATCH_LEVEL) {
        Report(Check::kIrqlOnReturn, Printf("KeSetEvent at IRQL %d", Self().irql));
    }
    std::lock_guard<std::mutex> lock(S().mu);
    LONG previous = Load<LONG>(Event, kSignalOff);
    Store<LONG>(Event, kSignalOff, 1);
    WakeLocked(Event);
    return previous;
}

// Clearing wakes nobody, and waits already satisfied by an earlier set stay satisfied.
LONG KeResetEvent(PRKEVENT Event) {
    std::lock_guard<std::mutex> lock(S().mu);
    LONG previous = Load<LONG>(Event, kSignalOff);
    Store<LONG>(Event, kSignalOff, 0);
    return previous;
}

void KeClearEvent(PRKEVENT Event) {
    KeResetEvent(Event);
}

LONG KeReadStateEvent(PRKEVENT Event) {
    std::lock_guard<std::mutex> lock(S().mu);
    return Load<LONG>(Event, kSignalOff);
}

void KeInitializeSemaphore(PRKSEMAPHORE Semaphore, LONG Count, LONG Limit) {
    // Bad arguments are reported, but the semaphore is still initialized with them.
    if (Count < 0 || Limit <= 0 || Count > Limit) {
        Report(Check::kBadParameter, Printf("KeInitializeSemaphore with count %d, limit %d", Count, Limit));
    }
    std::lock_guard<std::mutex> lock(S().mu);
    std::memset(static_cast<void*>(Semaphore), 0, sizeof(KSEMAPHORE));
    Store<UCHAR>(Semaphore, kTypeOff, SemaphoreObject);
    Store<UCHAR>(Semaphore, offsetof(DISPATCHER_HEADER, Size), sizeof(KSEMAPHORE) / 4);
    Store<LONG>(Semaphore, kSignalOff, Count);
    Store<LONG>(Semaphore, kLimitOff, Limit);
}

LONG KeReleaseSemaphore(PRKSEMAPHORE Semaphore, KPRIORITY, LONG Adjustment, BOOLEAN) {
    CheckNotFreed(Semaphore, "KeReleaseSemaphore");
    std::unique_lock<std::mutex> lock(S().mu);
    LONG previous = Load<LONG>(Semaphore, kSignalOff);
    LONG limit = Load<LONG>(Semaphore, kLimitOff);
    // The limit test is written as previous > limit - Adjustment so the sum is never computed.
    // With limit 3, count 2 and adjustment 2, this gives 2 > 1, so the release is reported and the
    // count stays 2.
    if (Adjustment <= 0 || previous > limit - Adjustment) {
        lock.unlock();
        Report(Check::kSemaphoreLimit,
               Printf("KeReleaseSemaphore by %d with count %d and limit %d", Adjustment, previous, limit));
        return previous;
    }
    Store<LONG>(Semaphore, kSignalOff, previous + Adjustment);
    WakeLocked(Semaphore);
    return previous;
}

LONG KeReadStateSemaphore(PRKSEMAPHORE Semaphore) {
    std::lock_guard<std::mutex> lock(S().mu);
    return Load<LONG>(Semaphore, kSignalOff);
}

// A single-object wait uses WaitAny, so success is STATUS_WAIT_0.
NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER Timeout) {
    return Wait({Object}, WaitAny, Timeout, "KeWaitForSingleObject");
}

NTSTATUS KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType, KWAIT_REASON,
                                  KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER Timeout,
                                  PKWAIT_BLOCK WaitBlockArray) {
    // More than THREAD_WAIT_OBJECTS objects require a caller wait-block array; only its presence
    // is checked.
    if (Count == 0 || Count > MAXIMUM_WAIT_OBJECTS ||
        (Count > THREAD_WAIT_OBJECTS && WaitBlockArray == nullptr)) {
        Report(Check::kBadParameter, Printf("KeWaitForMultipleObjects with %u objects and %s wait blocks",
                                            Count, WaitBlockArray ? "" : "no"));
        return STATUS_INVALID_PARAMETER;
    }
    return Wait(std::vector<void*>(Object, Object + Count), WaitType, Timeout, "KeWaitForMultipleObjects");
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER Interval) {
    // At DISPATCH_LEVEL or above, the delay is reported and skipped.
    if (Self().irql >= DISPATCH_LEVEL) {
        Report(Check::kWaitAtRaisedIrql, Printf("KeDelayExecutionThread at IRQL %d", Self().irql));
        return STATUS_SUCCESS;
    }
    if (Interval == nullptr || Interval->QuadPart == 0) {
        std::this_thread::yield();
        return STATUS_SUCCESS;
    }
    Sched& s = S();
    std::unique_lock<std::mutex> lock(s.mu);
    // A waiter with no objects can only be finished by its deadline, because TrySatisfyLocked
    // returns STATUS_PENDING for an empty list.
    Waiter w;
    w.deadline = DueFromArgumentLocked(Interval->QuadPart);
    if (w.deadline <= NowLocked()) {
        return STATUS_SUCCESS;
    }
    w.seq = ++s.seq;
    s.timedWaits[DueKey{w.deadline, w.seq}] = &w;
    EnsureClockThreadLocked();
    s.clockCv.notify_all();
    BlockLocked(&w);
    w.cv.wait(lock, [&] { return w.done; });
    return STATUS_SUCCESS;
}
