// Events, semaphores, waits, timers, DPCs and work queues on the virtual clock.
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/nt/standin_gtest.h"

namespace {

using namespace std::chrono_literals;
using ntsim::Check;
using ntsim::ExpectViolation;

class Scheduling : public ntsim::StandinTest {};

// A negative value means a relative time in 100 ns units. 1 ms is 10,000 units, so Relative(5000)
// is -50,000,000.
LARGE_INTEGER Relative(int64_t ms) {
    LARGE_INTEGER t;
    t.QuadPart = -ms * 10000;
    return t;
}

// Starts a wait on another thread and returns once it is blocked in the stand-in.
std::future<NTSTATUS> WaitAsync(PVOID object, int64_t timeoutMs) {
    // The count is taken before launching, so the wait below is satisfied only once this new wait
    // has itself blocked.
    size_t before = ntsim::BlockedWaitCount();
    auto result = std::async(std::launch::async, [object, timeoutMs] {
        LARGE_INTEGER timeout = Relative(timeoutMs);
        return KeWaitForSingleObject(object, Executive, KernelMode, FALSE,
                                     timeoutMs < 0 ? nullptr : &timeout);
    });
    // Because the caller gets control back only after the wait is blocked, a following AdvanceTime
    // cannot pass before the timeout is registered.
    EXPECT_TRUE(ntsim::WaitForBlockedWaits(before + 1));
    return result;
}

TEST_F(Scheduling, FiveSecondWaitEndsWhenTheVirtualClockReachesIt) {
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    int64_t start = ntsim::Now100ns();
    auto wait = WaitAsync(&never, 5000);
    // At 4999 ms the wait must still be pending. The 50 ms real-time wait_for only gives a wrongly
    // finished wait the chance to show up.
    ntsim::AdvanceTime(4999ms);
    EXPECT_EQ(wait.wait_for(50ms), std::future_status::timeout);
    ntsim::AdvanceTime(1ms);
    ASSERT_EQ(wait.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(wait.get(), STATUS_TIMEOUT);
    // 5000 ms equals 50,000,000 units, so the two AdvanceTime calls are the only things that moved
    // the clock.
    EXPECT_EQ(ntsim::Now100ns() - start, 50000000);
}

TEST_F(Scheduling, DelayAndAbsoluteTimeoutFollowTheVirtualClock) {
    auto delay = std::async(std::launch::async, [] {
        LARGE_INTEGER interval = Relative(8000);
        // On the virtual clock, this 8 s delay ends only when AdvanceTime moves the clock by 8 s.
        return KeDelayExecutionThread(KernelMode, FALSE, &interval);
    });
    ASSERT_TRUE(ntsim::WaitForBlockedWaits(1));
    ntsim::AdvanceTime(8s);
    ASSERT_EQ(delay.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(delay.get(), STATUS_SUCCESS);

    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    // A positive deadline is absolute: the current system time plus 20,000,000 units, which is 2
    // s.
    auto absolute = std::async(std::launch::async, [&never, at = now.QuadPart + 20000000] {
        LARGE_INTEGER deadline;
        deadline.QuadPart = at;
        return KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &deadline);
    });
    ASSERT_TRUE(ntsim::WaitForBlockedWaits(1));
    ntsim::AdvanceTime(2s);
    ASSERT_EQ(absolute.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(absolute.get(), STATUS_TIMEOUT);
}

TEST_F(Scheduling, SynchronizationEventReleasesOneWaiterNotificationReleasesAll) {
    KEVENT sync, notify;
    KeInitializeEvent(&sync, SynchronizationEvent, FALSE);
    KeInitializeEvent(&notify, NotificationEvent, FALSE);
    // WaitAsync returns only after each wait has blocked, so both waiters are blocked before the
    // first set.
    auto s1 = WaitAsync(&sync, -1), s2 = WaitAsync(&sync, -1);
    KeSetEvent(&sync, IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(ntsim::BlockedWaitCount(), 1u);  // exactly one waiter released
    EXPECT_EQ(KeReadStateEvent(&sync), 0);     // consumed by the waiter it released
    // The second set releases the remaining waiter. Which of s1 and s2 was released first is not
    // checked.
    KeSetEvent(&sync, IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(s1.get(), STATUS_SUCCESS);
    EXPECT_EQ(s2.get(), STATUS_SUCCESS);

    // A set followed at once by a reset still releases everyone who was waiting at the set.
    auto n1 = WaitAsync(&notify, -1), n2 = WaitAsync(&notify, -1);
    KeSetEvent(&notify, IO_NO_INCREMENT, FALSE);
    KeClearEvent(&notify);
    EXPECT_EQ(n1.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(n2.wait_for(2s), std::future_status::ready);
}

TEST_F(Scheduling, SemaphoreCountsAndLimit) {
    KSEMAPHORE sem;
    // Initial count 1, limit 1.
    KeInitializeSemaphore(&sem, 1, 1);
    LARGE_INTEGER poll{};
    // A zero timeout polls. It takes the count when one is available and otherwise returns
    // STATUS_TIMEOUT at once.
    EXPECT_EQ(KeWaitForSingleObject(&sem, Executive, KernelMode, FALSE, &poll), STATUS_SUCCESS);
    EXPECT_EQ(KeWaitForSingleObject(&sem, Executive, KernelMode, FALSE, &poll), STATUS_TIMEOUT);
    auto blocked = WaitAsync(&sem, -1);
    EXPECT_EQ(blocked.wait_for(0ms), std::future_status::timeout);
    // KeReleaseSemaphore returns the count before the release, here 0. The blocked waiter takes
    // the released unit, so the count is back at 0.
    EXPECT_EQ(KeReleaseSemaphore(&sem, IO_NO_INCREMENT, 1, FALSE), 0);
    EXPECT_EQ(blocked.get(), STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateSemaphore(&sem), 0);
    EXPECT_EQ(KeReleaseSemaphore(&sem, IO_NO_INCREMENT, 1, FALSE), 0);
    ExpectViolation expect(Check::kSemaphoreLimit);
    // Releasing past the limit of 1 is reported. The call returns the prior count of 1, and the
    // count stays at 1.
    EXPECT_EQ(KeReleaseSemaphore(&sem, IO_NO_INCREMENT, 1, FALSE), 1);
    EXPECT_EQ(expect.Count(), 1u);
    EXPECT_EQ(KeReadStateSemaphore(&sem), 1);
}

TEST_F(Scheduling, WaitForMultipleAnyAndAll) {
    KEVENT a, b;
    KeInitializeEvent(&a, NotificationEvent, FALSE);
    // `a` is a not-signaled notification event, and `b` is a signaled synchronization event.
    KeInitializeEvent(&b, SynchronizationEvent, TRUE);
    PVOID both[] = {&a, &b};
    LARGE_INTEGER poll{};
    EXPECT_EQ(KeWaitForMultipleObjects(2, both, WaitAll, Executive, KernelMode, FALSE, &poll, nullptr),
              STATUS_TIMEOUT);
    EXPECT_EQ(KeReadStateEvent(&b), 1);  // a WaitAll that fails takes nothing
    // WaitAny returns STATUS_WAIT_0 plus the index of the satisfied object, here `b` at index 1.
    EXPECT_EQ(KeWaitForMultipleObjects(2, both, WaitAny, Executive, KernelMode, FALSE, &poll, nullptr),
              STATUS_WAIT_1);
    KeSetEvent(&a, IO_NO_INCREMENT, FALSE);
    // Setting both events lets the WaitAll succeed on the next poll.
    KeSetEvent(&b, IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(KeWaitForMultipleObjects(2, both, WaitAll, Executive, KernelMode, FALSE, &poll, nullptr),
              STATUS_SUCCESS);
}

TEST_F(Scheduling, WaitsAtDispatchLevelAreReportedExceptPolls) {
    KEVENT e;
    KeInitializeEvent(&e, NotificationEvent, TRUE);
    LARGE_INTEGER poll{}, second = Relative(1000);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    // A zero-timeout poll is allowed at DISPATCH_LEVEL.
    EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &poll), STATUS_SUCCESS);
    {
        ExpectViolation expect(Check::kWaitAtRaisedIrql);
        // A finite wait, an infinite wait and a delay are each reported at DISPATCH_LEVEL, three
        // in all, even though `e` stays signaled.
        KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &second);
        KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, nullptr);
        KeDelayExecutionThread(KernelMode, FALSE, &second);
        EXPECT_EQ(expect.Count(), 3u);
    }
    KeLowerIrql(old);
}

struct DpcLog {
    std::mutex mu;
    std::vector<std::pair<int, int64_t>> fired;  // tag, time
    std::vector<KIRQL> irqls;
};

void LogDpc(PKDPC, PVOID context, PVOID, PVOID) {
    // The context pairs the shared log with a caller-chosen tag that identifies which DPC fired.
    auto* entry = static_cast<std::pair<DpcLog*, int>*>(context);
    std::lock_guard<std::mutex> lock(entry->first->mu);
    entry->first->fired.push_back({entry->second, ntsim::Now100ns()});
    entry->first->irqls.push_back(KeGetCurrentIrql());
}

TEST_F(Scheduling, TimersFireTheirDpcsAtDispatchLevelInDueOrder) {
    DpcLog log;
    std::pair<DpcLog*, int> contexts[3] = {{&log, 1}, {&log, 2}, {&log, 3}};
    KTIMER timers[3];
    KDPC dpcs[3];
    // The due times of 30, 10 and 20 ms make the firing order differ from the arming order.
    int64_t due[3] = {30, 10, 20};
    int64_t start = ntsim::Now100ns();
    for (int i = 0; i < 3; i++) {
        KeInitializeTimer(&timers[i]);
        KeInitializeDpc(&dpcs[i], LogDpc, &contexts[i]);
        KeSetTimer(&timers[i], Relative(due[i]), &dpcs[i]);
    }
    // At 25 ms, the 10 ms and 20 ms timers have expired and the 30 ms one has not. Cancelling the
    // 30 ms timer returns TRUE only while it is still armed.
    ntsim::AdvanceTime(25ms);
    EXPECT_TRUE(KeReadStateTimer(&timers[1]));
    EXPECT_FALSE(KeReadStateTimer(&timers[0]));
    EXPECT_TRUE(KeCancelTimer(&timers[0]));
    EXPECT_FALSE(KeCancelTimer(&timers[0]));
    ntsim::AdvanceTime(100ms);
    ASSERT_EQ(log.fired.size(), 2u);
    // Each DPC runs at its timer's exact due time on the virtual clock: 10 ms = 100,000 units and
    // 20 ms = 200,000 units after start.
    EXPECT_EQ(log.fired[0], std::make_pair(2, start + 100000));
    EXPECT_EQ(log.fired[1], std::make_pair(3, start + 200000));
    for (KIRQL irql : log.irqls) {
        EXPECT_EQ(irql, DISPATCH_LEVEL);
    }
}

struct Rearm {
    KTIMER timer;
    KDPC dpc;
    std::atomic<int> count{0};
};

// The per-transfer resubmission pattern: a DPC that arms its own one-shot timer again.
void RearmDpc(PKDPC, PVOID context, PVOID, PVOID) {
    auto* r = static_cast<Rearm*>(context);
    // The DPC re-arms itself until the 100th firing. At 2 ms per step, 100 firings take 200 ms,
    // well within the 10 s advance.
    if (++r->count < 100) {
        KeSetTimer(&r->timer, Relative(2), &r->dpc);
    }
}

TEST_F(Scheduling, SelfRearmingAndPeriodicTimersKeepFiring) {
    Rearm rearm;
    KeInitializeTimer(&rearm.timer);
    KeInitializeDpc(&rearm.dpc, RearmDpc, &rearm);
    KeSetTimer(&rearm.timer, Relative(2), &rearm.dpc);

    DpcLog log;
    std::pair<DpcLog*, int> context{&log, 7};
    KTIMER periodic;
    KDPC dpc;
    KeInitializeTimerEx(&periodic, SynchronizationTimer);
    KeInitializeDpc(&dpc, LogDpc, &context);
    // The first firing is due after 1000 ms, then one every 1000 ms, so 10 s gives exactly 10
    // firings.
    KeSetTimerEx(&periodic, Relative(1000), 1000, &dpc);

    ntsim::AdvanceTime(10s);
    EXPECT_EQ(rearm.count, 100);
    EXPECT_EQ(log.fired.size(), 10u);
    // The periodic timer is still armed after the advance, so cancelling it returns TRUE.
    EXPECT_TRUE(KeCancelTimer(&periodic));
}

void SpinUntilReleased(PKDPC, PVOID context, PVOID, PVOID) {
    auto* release = static_cast<std::atomic<bool>*>(context);
    // Busy-waits on the DPC thread until the test sets `release`, which keeps DPCs inserted later
    // sitting in the queue.
    while (!*release) {
        std::this_thread::yield();
    }
}

TEST_F(Scheduling, DpcQueueRejectsDuplicatesAndCanBeRemoved) {
    std::atomic<bool> release{false};
    KDPC busy, dpc;
    KeInitializeDpc(&busy, SpinUntilReleased, &release);
    DpcLog log;
    std::pair<DpcLog*, int> context{&log, 1};
    KeInitializeDpc(&dpc, LogDpc, &context);
    EXPECT_TRUE(KeInsertQueueDpc(&busy, nullptr, nullptr));  // holds the DPC thread
    EXPECT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
    // Inserting a DPC that is already queued returns FALSE. Removal returns TRUE only while the
    // DPC is queued.
    EXPECT_FALSE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
    EXPECT_TRUE(KeRemoveQueueDpc(&dpc));
    EXPECT_FALSE(KeRemoveQueueDpc(&dpc));
    EXPECT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
    release = true;
    // Once `busy` is released, the flush runs whatever is queued. `dpc` was queued twice and
    // removed once, so it fires once.
    KeFlushQueuedDpcs();
    EXPECT_EQ(log.fired.size(), 1u);
}

void RecordIrql(PVOID context) {
    *static_cast<KIRQL*>(context) = KeGetCurrentIrql();
}

void RecordIoIrql(PDEVICE_OBJECT, PVOID context) {
    *static_cast<KIRQL*>(context) = KeGetCurrentIrql();
}

void QueueFromDpc(PKDPC, PVOID context, PVOID, PVOID) {
    ExQueueWorkItem(static_cast<PWORK_QUEUE_ITEM>(context), CriticalWorkQueue);
}

TEST_F(Scheduling, WorkItemsQueuedFromDpcRunAtPassiveLevel) {
    // The HIGH_LEVEL starting values make sure the checks see what the callbacks actually
    // recorded.
    KIRQL seen[2] = {HIGH_LEVEL, HIGH_LEVEL};
    WORK_QUEUE_ITEM item;
    ExInitializeWorkItem(&item, RecordIrql, &seen[0]);
    KDPC dpc;
    KeInitializeDpc(&dpc, QueueFromDpc, &item);
    KeInsertQueueDpc(&dpc, nullptr, nullptr);
    PIO_WORKITEM io = IoAllocateWorkItem(nullptr);
    ASSERT_NE(io, nullptr);
    IoQueueWorkItem(io, RecordIoIrql, DelayedWorkQueue, &seen[1]);
    // DrainAll must report success after running the DPC, the work item it queues and the I/O work
    // item.
    ASSERT_TRUE(ntsim::DrainAll());
    EXPECT_EQ(seen[0], PASSIVE_LEVEL);
    EXPECT_EQ(seen[1], PASSIVE_LEVEL);
    IoFreeWorkItem(io);
    EXPECT_TRUE(ntsim::CheckNoLeaks());
}

void Block(PVOID context) {
    KeWaitForSingleObject(context, Executive, KernelMode, FALSE, nullptr);
}

void ReturnRaised(PVOID) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
}

TEST_F(Scheduling, WorkQueueMisuseIsReported) {
    KEVENT gate;
    KeInitializeEvent(&gate, NotificationEvent, FALSE);
    WORK_QUEUE_ITEM blocker, waiting;
    ExInitializeWorkItem(&blocker, Block, &gate);
    ExInitializeWorkItem(&waiting, RecordIrql, nullptr);
    {
        // Fill every critical worker so the next item stays queued.
        std::vector<WORK_QUEUE_ITEM> blockers(ntsim::Options{}.workersPerQueue);
        for (auto& b : blockers) {
            ExInitializeWorkItem(&b, Block, &gate);
            ExQueueWorkItem(&b, CriticalWorkQueue);
        }
        KIRQL sink;
        ExInitializeWorkItem(&waiting, RecordIrql, &sink);
        ExQueueWorkItem(&waiting, CriticalWorkQueue);
        ExpectViolation twice(Check::kWorkItemQueuedTwice);
        // Queuing an item again while it is still waiting in the queue is reported.
        ExQueueWorkItem(&waiting, CriticalWorkQueue);
        EXPECT_EQ(twice.Count(), 1u);
        PIO_WORKITEM io = IoAllocateWorkItem(nullptr);
        ASSERT_NE(io, nullptr);
        IoQueueWorkItem(io, RecordIoIrql, CriticalWorkQueue, &sink);
        ExpectViolation freed(Check::kWorkItemFreedWhileQueued);
        // Freeing an I/O work item that is still queued is reported.
        IoFreeWorkItem(io);
        EXPECT_EQ(freed.Count(), 1u);
        // Opening the gate lets the blockers return, so the drain can run the queued items.
        KeSetEvent(&gate, IO_NO_INCREMENT, FALSE);
        ASSERT_TRUE(ntsim::DrainAll());
    }
    ExpectViolation raised(Check::kIrqlOnReturn);
    WORK_QUEUE_ITEM bad;
    ExInitializeWorkItem(&bad, ReturnRaised, nullptr);
    // ReturnRaised leaves the worker at DISPATCH_LEVEL. This is reported when the routine returns.
    ExQueueWorkItem(&bad, DelayedWorkQueue);
    ASSERT_TRUE(ntsim::DrainAll());
    EXPECT_EQ(raised.Count(), 1u);
}

TEST_F(Scheduling, DrainAllCountsAWorkerBlockedInAKernelWaitAsQuiet) {
    KEVENT gate;
    KeInitializeEvent(&gate, NotificationEvent, FALSE);
    WORK_QUEUE_ITEM item;
    ExInitializeWorkItem(&item, Block, &gate);
    ExQueueWorkItem(&item, DelayedWorkQueue);
    // DrainAll returns true within 2 s while the item is still blocked on `gate`. After the set,
    // it returns true again.
    EXPECT_TRUE(ntsim::DrainAll(2s));
    KeSetEvent(&gate, IO_NO_INCREMENT, FALSE);
    EXPECT_TRUE(ntsim::DrainAll(2s));
}

TEST_F(Scheduling, FreeingPoolWithAnArmedTimerIsReported) {
    constexpr ULONG kTag = ntsim::MakeTag("Test");
    // The timer lives in pool memory so that freeing it while armed can be checked.
    auto* timer = static_cast<PKTIMER>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(KTIMER), kTag));
    ASSERT_NE(timer, nullptr);
    KeInitializeTimer(timer);
    // Armed with no DPC, only a due time.
    KeSetTimer(timer, Relative(100), nullptr);
    ExpectViolation expect(Check::kFreeActiveObject);
    ExFreePoolWithTag(timer, kTag);
    EXPECT_EQ(expect.Count(), 1u);
    ntsim::AdvanceTime(200ms);  // the disarmed timer must not be touched
}

TEST_F(Scheduling, RealClockRunsTimersByItself) {
    ntsim::Options options;
    options.clock = ntsim::ClockMode::kReal;
    // Reset with ClockMode::kReal replaces the virtual clock for the rest of this test.
    ntsim::Reset(options);
    // From here on, any violation not captured by an ExpectViolation fails the test.
    ntsim::FailTestOnViolations();
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    auto start = std::chrono::steady_clock::now();
    LARGE_INTEGER timeout = Relative(30);
    EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
    // At least 25 ms of real steady-clock time must have passed for the 30 ms timeout.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 25ms);
    ExpectViolation expect(Check::kClock);
    // Advancing time by hand under the real clock is reported as a kClock violation.
    ntsim::AdvanceTime(1ms);
    EXPECT_EQ(expect.Count(), 1u);
}

}  // namespace
