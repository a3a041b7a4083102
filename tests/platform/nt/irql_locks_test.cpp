// IRQL bookkeeping and spin locks: real exclusion between threads, and each misuse reported.
#include <atomic>
#include <thread>

#include "platform/nt/standin_gtest.h"

namespace {

using ntsim::Check;
using ntsim::ExpectViolation;

class IrqlLocks : public ntsim::StandinTest {};

// Two threads each take the lock 2000 times. `inside` counts the threads that are between acquire
// and release, so a nonzero value on entry means the lock let in a second holder.
TEST_F(IrqlLocks, SpinLockExcludesOtherThreadsAndRaisesToDispatch) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    int counter = 0;
    std::atomic<bool> overlap{false};
    std::atomic<int> inside{0};
    auto work = [&] {
        for (int i = 0; i < 2000; i++) {
            KIRQL old;
            KeAcquireSpinLock(&lock, &old);
            // Acquiring from PASSIVE_LEVEL must raise the IRQL to DISPATCH_LEVEL. Releasing with
            // the saved `old` value must bring it back down.
            EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
            // fetch_add returns the count before the increment, so a nonzero result means another
            // thread was already inside.
            if (inside.fetch_add(1) != 0) {
                overlap = true;
            }
            // `counter` is a plain int. It reaches exactly 4000 (2 threads × 2000) only if the
            // lock serialized every increment.
            counter++;
            inside.fetch_sub(1);
            KeReleaseSpinLock(&lock, old);
            EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
        }
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
    EXPECT_FALSE(overlap);
    EXPECT_EQ(counter, 4000);
}

// Spin locks may sit at odd offsets in a byte-packed driver record.
TEST_F(IrqlLocks, LockAtUnalignedAddressWorks) {
    // The buffer is zeroed and 8-aligned, so the deliberate offset of 3 is the only thing that
    // leaves the lock misaligned.
    alignas(8) unsigned char record[32] = {};
    auto* lock = reinterpret_cast<PKSPIN_LOCK>(record + 3);
    KeInitializeSpinLock(lock);
    KIRQL old;
    KeAcquireSpinLock(lock, &old);
    // KeTestSpinLock returns FALSE while the lock is held and TRUE once it is free.
    EXPECT_FALSE(KeTestSpinLock(lock));
    KeReleaseSpinLock(lock, old);
    EXPECT_TRUE(KeTestSpinLock(lock));
}

TEST_F(IrqlLocks, EachMisuseIsReported) {
    // Each block below arms one check and provokes that misuse once. It then undoes its state, so
    // the next block starts at PASSIVE_LEVEL with both locks free.
    KSPIN_LOCK a = 0, b = 0;
    KIRQL old;
    {
        ExpectViolation expect(Check::kSpinLockNotHeld);
        // Releases a lock that was never acquired.
        KeReleaseSpinLock(&a, PASSIVE_LEVEL);
        EXPECT_EQ(expect.Count(), 1u);
    }
    {
        ExpectViolation expect(Check::kSpinLockOrder);
        // `a` is taken first and `b` second, so releasing `a` first breaks last-in-first-out
        // order. `b` is then released, and the IRQL is lowered by hand because the DPC-level
        // releases do not restore it.
        KeAcquireSpinLock(&a, &old);
        KeAcquireSpinLockAtDpcLevel(&b);
        KeReleaseSpinLockFromDpcLevel(&a);
        EXPECT_EQ(expect.Count(), 1u);
        KeReleaseSpinLockFromDpcLevel(&b);
        KeLowerIrql(old);
    }
    {
        ExpectViolation expect(Check::kSpinLockRecursion);
        KeAcquireSpinLock(&a, &old);
        KIRQL again;
        // A second acquire of a lock the same thread already holds is reported, and execution
        // continues. Both releases then run, and the lock ends up free.
        KeAcquireSpinLock(&a, &again);
        EXPECT_EQ(expect.Count(), 1u);
        KeReleaseSpinLock(&a, again);
        KeReleaseSpinLock(&a, old);
        EXPECT_TRUE(KeTestSpinLock(&a));
    }
    {
        ExpectViolation expect(Check::kSpinLockIrql);
        // The DPC-level acquire assumes the caller is already at DISPATCH_LEVEL, but this call is
        // made from PASSIVE_LEVEL.
        KeAcquireSpinLockAtDpcLevel(&a);  // at PASSIVE_LEVEL
        EXPECT_EQ(expect.Count(), 1u);
        KeReleaseSpinLockFromDpcLevel(&a);
    }
    {
        ExpectViolation expect(Check::kIrqlLower);
        // The requested level is higher than the current one. The IRQL must stay where it was.
        KeLowerIrql(DISPATCH_LEVEL);  // above PASSIVE_LEVEL
        EXPECT_EQ(expect.Count(), 1u);
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    }
    {
        ExpectViolation expect(Check::kIrqlRaise);
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        KIRQL ignored;
        // Raising to a level below the current DISPATCH_LEVEL counts as a misuse.
        KeRaiseIrql(APC_LEVEL, &ignored);
        EXPECT_EQ(expect.Count(), 1u);
        KeLowerIrql(old);
    }
    {
        ExpectViolation expect(Check::kIrqlLower);
        KeAcquireSpinLock(&a, &old);
        KeLowerIrql(PASSIVE_LEVEL);  // still holding the lock
        EXPECT_EQ(expect.Count(), 1u);
        // After the reported lowering, the IRQL is put back directly. The release then runs at the
        // level a held lock implies and restores `old`.
        ntsim::SetCurrentIrql(DISPATCH_LEVEL);
        KeReleaseSpinLock(&a, old);
    }
}

void PagedRoutine() {
    PAGED_CODE();
}

TEST_F(IrqlLocks, PagedCodeOnlyAboveApcLevel) {
    // The PASSIVE_LEVEL and APC_LEVEL calls come before the ExpectViolation exists, so the count
    // covers only the DISPATCH_LEVEL call.
    PagedRoutine();
    KIRQL old;
    KeRaiseIrql(APC_LEVEL, &old);
    PagedRoutine();
    KeLowerIrql(old);
    ExpectViolation expect(Check::kPagedCodeAtRaisedIrql);
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    PagedRoutine();
    KeLowerIrql(old);
    EXPECT_EQ(expect.Count(), 1u);
}

TEST_F(IrqlLocks, CleanRunReportsNothing) {
    KSPIN_LOCK lock = 0;
    LIST_ENTRY head;
    LIST_ENTRY one, two;
    InitializeListHead(&head);
    // Insertion returns the list's previous first entry, or nullptr if the list was empty. The
    // second insert therefore returns `one`, and removal on an empty list returns nullptr.
    EXPECT_EQ(ExInterlockedInsertTailList(&head, &one, &lock), nullptr);
    EXPECT_EQ(ExInterlockedInsertTailList(&head, &two, &lock), &one);
    EXPECT_EQ(ExInterlockedRemoveHeadList(&head, &lock), &one);
    EXPECT_EQ(ExInterlockedRemoveHeadList(&head, &lock), &two);
    EXPECT_EQ(ExInterlockedRemoveHeadList(&head, &lock), nullptr);
    // The whole sequence, including the remove on an empty list, must raise no violation.
    EXPECT_EQ(ntsim::ViolationCount(), 0u);
}

}  // namespace

namespace {

// Runs outside the fixture, so no handler is installed. The "threadsafe" style reruns the test
// binary for the death-test child, which suits a process that runs its own threads.
TEST(VerifierDefault, UnhandledViolationAbortsAndBugCheckNeverReturns) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            ntsim::Reset();
            KSPIN_LOCK lock = 0;
            KeReleaseSpinLock(&lock, PASSIVE_LEVEL);
        },
        "spin lock not held");
    // Even with a handler that swallows violations, KeBugCheckEx must end the process. The handler
    // is cleared afterwards.
    ntsim::SetViolationHandler([](const ntsim::Violation&) {});
    EXPECT_DEATH(KeBugCheckEx(0xC4, 1, 2, 3, 4), "");
    ntsim::SetViolationHandler({});
}

}  // namespace
