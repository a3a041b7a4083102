// IRQL per thread and spin locks with real mutual exclusion between threads. A spin lock word holds
// the owning thread's token while held, so a lock may sit anywhere in a driver record.
#include "platform/nt/internal.h"

namespace ntsim {
namespace detail {
namespace {

// The mutex and condition variable are allocated once and never deleted, so they stay usable
// during static destruction. One mutex guards the lock-word reads and writes in Acquire, Release
// and KeTestSpinLock for every lock.
std::mutex& SpinMutex() {
    static std::mutex* m = new std::mutex;
    return *m;
}
std::condition_variable& SpinCv() {
    static std::condition_variable* cv = new std::condition_variable;
    return *cv;
}

// The token is the address of the calling thread's thread_local state, so each live thread gets a
// distinct nonzero value; a zero lock word means the lock is free.
KSPIN_LOCK Token() {
    return reinterpret_cast<KSPIN_LOCK>(&Self());
}

// A null lock is reported and nothing is taken. Otherwise the thread sleeps on the shared
// condition variable until the word reads zero, then stores its token while still holding the
// mutex.
void Acquire(PKSPIN_LOCK lock, const char* routine) {
    if (lock == nullptr) {
        Report(Check::kBadParameter, Printf("%s with a null spin lock", routine));
        return;
    }
    CheckNotFreed(lock, routine);
    std::unique_lock<std::mutex> guard(SpinMutex());
    for (;;) {
        KSPIN_LOCK owner = Load<KSPIN_LOCK>(lock, 0);
        if (owner == 0) {
            break;
        }
        // On recursion the word is left as it is and the lock is pushed a second time, so Release
        // must drop both records before the word is cleared.
        if (owner == Token()) {
            guard.unlock();
            // A real processor would spin forever here; carry on as if the lock were taken again.
            Report(Check::kSpinLockRecursion,
                   Printf("%s: %s is already held by this thread", routine, DescribeLock(lock).c_str()));
            Self().heldLocks.push_back(lock);
            return;
        }
        // Any Release wakes every waiter for every lock; each one re-reads its own word under the
        // mutex and sleeps again if it is still owned.
        SpinCv().wait(guard);
    }
    Store<KSPIN_LOCK>(lock, 0, Token());
    guard.unlock();
    // The order is noted before the push, so the held list passed in contains only locks taken
    // earlier.
    NoteLockOrder(lock, Self().heldLocks);
    Self().heldLocks.push_back(lock);
}

void Release(PKSPIN_LOCK lock, const char* routine) {
    if (lock == nullptr) {
        Report(Check::kBadParameter, Printf("%s with a null spin lock", routine));
        return;
    }
    std::vector<const void*>& held = Self().heldLocks;
    // The search starts from the newest record. If held is [A, B] and A is released, an order
    // report is made, then A is erased and [B] is left.
    auto it = std::find(held.rbegin(), held.rend(), static_cast<const void*>(lock));
    if (it == held.rend()) {
        Report(Check::kSpinLockNotHeld,
               Printf("%s: %s is not held by this thread", routine, DescribeLock(lock).c_str()));
        return;
    }
    if (it != held.rbegin()) {
        Report(Check::kSpinLockOrder, Printf("%s: %s released before %s, which was taken after it", routine,
                                             DescribeLock(lock).c_str(), DescribeLock(held.back()).c_str()));
    }
    // std::next(it).base() turns the reverse iterator into a forward iterator to the same element,
    // which is what erase needs.
    held.erase(std::next(it).base());
    // A recursive acquisition recorded the lock twice; the word is cleared once the last record goes.
    if (std::find(held.begin(), held.end(), static_cast<const void*>(lock)) != held.end()) {
        return;
    }
    {
        std::lock_guard<std::mutex> guard(SpinMutex());
        Store<KSPIN_LOCK>(lock, 0, 0);
    }
    SpinCv().notify_all();
}

}  // namespace

ThreadState& Self() {
    thread_local ThreadState state;
    return state;
}

void ForceThreadState(KIRQL irql) {
    // Drops every held lock and sets the IRQL.
    RestoreThreadState(irql, 0);
}

void RestoreThreadState(KIRQL irql, size_t locks) {
    // Locks are released newest first, so no order report is made. For example, with three held
    // and locks equal to 1, two are released.
    while (Self().heldLocks.size() > locks) {
        PKSPIN_LOCK lock = const_cast<PKSPIN_LOCK>(static_cast<const KSPIN_LOCK*>(Self().heldLocks.back()));
        Release(lock, "cleanup");
    }
    Self().irql = irql;
}

void CheckPassive(const char* routine) {
    // Only PASSIVE_LEVEL passes here, while NtsimCheckPagedCode also accepts APC_LEVEL.
    if (Self().irql != PASSIVE_LEVEL) {
        Report(Check::kPagedCodeAtRaisedIrql, Printf("%s called at IRQL %d", routine, Self().irql));
    }
}

}  // namespace detail

void SetCurrentIrql(KIRQL irql) {
    // Sets the level with no check and leaves held locks alone.
    detail::Self().irql = irql;
}

}  // namespace ntsim

using ntsim::Check;
using ntsim::detail::Printf;
using ntsim::detail::Report;
using ntsim::detail::Self;

KIRQL KeGetCurrentIrql() {
    return Self().irql;
}

void KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql) {
    KIRQL current = Self().irql;
    *OldIrql = current;
    if (NewIrql < current) {
        Report(Check::kIrqlRaise, Printf("KeRaiseIrql to %d from %d", NewIrql, current));
        return;
    }
    Self().irql = NewIrql;
}

void KeLowerIrql(KIRQL NewIrql) {
    KIRQL current = Self().irql;
    if (NewIrql > current) {
        Report(Check::kIrqlLower, Printf("KeLowerIrql to %d from %d", NewIrql, current));
        return;
    }
    // Lowering below DISPATCH_LEVEL while a lock is held is reported, but the new level is still
    // applied.
    if (NewIrql < DISPATCH_LEVEL && !Self().heldLocks.empty()) {
        Report(Check::kIrqlLower,
               Printf("KeLowerIrql to %d while holding spin lock %p", NewIrql, Self().heldLocks.back()));
    }
    Self().irql = NewIrql;
}

void NtsimCheckPagedCode(const char* function) {
    if (Self().irql > APC_LEVEL) {
        Report(Check::kPagedCodeAtRaisedIrql, Printf("%s runs at IRQL %d", function, Self().irql));
    }
}

void KeInitializeSpinLock(PKSPIN_LOCK SpinLock) {
    ntsim::detail::Store<KSPIN_LOCK>(SpinLock, 0, 0);
}

KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock) {
    KIRQL old = Self().irql;
    // Above DISPATCH_LEVEL the level is left unchanged, so the caller later lowers back to that
    // same level.
    if (old > DISPATCH_LEVEL) {
        Report(Check::kSpinLockIrql, Printf("KeAcquireSpinLock at IRQL %d", old));
    } else {
        Self().irql = DISPATCH_LEVEL;
    }
    ntsim::detail::Acquire(SpinLock, "KeAcquireSpinLock");
    return old;
}

void KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql) {
    // Releasing first means KeLowerIrql only complains about other locks that are still held.
    ntsim::detail::Release(SpinLock, "KeReleaseSpinLock");
    KeLowerIrql(NewIrql);
}

void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock) {
    if (Self().irql < DISPATCH_LEVEL) {
        Report(Check::kSpinLockIrql, Printf("KeAcquireSpinLockAtDpcLevel at IRQL %d", Self().irql));
    }
    ntsim::detail::Acquire(SpinLock, "KeAcquireSpinLockAtDpcLevel");
}

void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock) {
    if (Self().irql < DISPATCH_LEVEL) {
        Report(Check::kSpinLockIrql, Printf("KeReleaseSpinLockFromDpcLevel at IRQL %d", Self().irql));
    }
    ntsim::detail::Release(SpinLock, "KeReleaseSpinLockFromDpcLevel");
}

BOOLEAN KeTestSpinLock(PKSPIN_LOCK SpinLock) {
    std::lock_guard<std::mutex> guard(ntsim::detail::SpinMutex());
    // TRUE means the word is zero, that is, the lock is free.
    return ntsim::detail::Load<KSPIN_LOCK>(SpinLock, 0) == 0;
}

PLIST_ENTRY ExInterlockedInsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry, PKSPIN_LOCK Lock) {
    KIRQL old;
    KeAcquireSpinLock(Lock, &old);
    // Returns the old tail, or null if the list was empty; inserting C after A, B returns B.
    PLIST_ENTRY previous = IsListEmpty(ListHead) ? nullptr : ListHead->Blink;
    InsertTailList(ListHead, ListEntry);
    KeReleaseSpinLock(Lock, old);
    return previous;
}

PLIST_ENTRY ExInterlockedInsertHeadList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry, PKSPIN_LOCK Lock) {
    KIRQL old;
    KeAcquireSpinLock(Lock, &old);
    PLIST_ENTRY previous = IsListEmpty(ListHead) ? nullptr : ListHead->Flink;
    InsertHeadList(ListHead, ListEntry);
    KeReleaseSpinLock(Lock, old);
    return previous;
}

PLIST_ENTRY ExInterlockedRemoveHeadList(PLIST_ENTRY ListHead, PKSPIN_LOCK Lock) {
    KIRQL old;
    KeAcquireSpinLock(Lock, &old);
    // An empty list is left unchanged and null is returned.
    PLIST_ENTRY entry = IsListEmpty(ListHead) ? nullptr : RemoveHeadList(ListHead);
    KeReleaseSpinLock(Lock, old);
    return entry;
}

SIZE_T RtlCompareMemory(const void* Source1, const void* Source2, SIZE_T Length) {
    const UCHAR* a = static_cast<const UCHAR*>(Source1);
    const UCHAR* b = static_cast<const UCHAR*>(Source2);
    SIZE_T n = 0;
    // Counts matching leading bytes: "abcd" against "abxd" with Length 4 gives 2.
    while (n < Length && a[n] == b[n]) {
        n++;
    }
    return n;
}
