// System work queues and I/O work items, served by worker threads at PASSIVE_LEVEL; the quiescence
// bookkeeping behind DrainAll; threads of other stand-ins that take part in it.
#include <cstdio>
#include <cstdlib>

#include "platform/nt/internal.h"

namespace ntsim {
namespace detail {
namespace {

// Runs one dequeued entry inside a RoutineReturnCheck, so a routine that returns at the wrong IRQL
// or with locks held is reported. An executive work item carries its routine and parameter in the
// WORK_QUEUE_ITEM, read at their offsets just before the call; an I/O work item carries them in
// IoWorkItem.
void RunEntry(const WorkEntry& entry) {
    if (entry.item != nullptr) {
        auto routine = Load<PWORKER_THREAD_ROUTINE>(entry.item, offsetof(WORK_QUEUE_ITEM, WorkerRoutine));
        PVOID parameter = Load<PVOID>(entry.item, offsetof(WORK_QUEUE_ITEM, Parameter));
        RoutineReturnCheck check("work item routine", reinterpret_cast<const void*>(routine));
        routine(parameter);
    } else {
        // The routine may free its own work item, so it is read before the call.
        IoWorkItem* item = entry.ioItem;
        PIO_WORKITEM_ROUTINE routine = item->routine;
        RoutineReturnCheck check("I/O work item routine", reinterpret_cast<const void*>(routine));
        routine(item->device, item->context);
    }
}

// Body of each worker thread, bound to one queue; it holds s.mu except while a routine runs. The
// stopping test comes before the queue test, so entries still queued when stopping is set are not
// run; StopThreadsFor clears them.
void WorkerMain(int queue) {
    Sched& s = S();
    Self().participant = true;
    std::unique_lock<std::mutex> lock(s.mu);
    for (;;) {
        s.workCv[queue].wait(lock, [&] { return s.stopping || !s.work[queue].empty(); });
        if (s.stopping) {
            break;
        }
        WorkEntry entry = s.work[queue].front();
        s.work[queue].pop_front();
        // The queued marks are cleared before the routine runs. The routine may then queue its own
        // item again, or free it, without that being taken for a double queue or a free while
        // queued.
        if (entry.item != nullptr) {
            s.queuedItems.erase(entry.item);
            Store<PLIST_ENTRY>(entry.item, offsetof(WORK_QUEUE_ITEM, List), nullptr);
        } else {
            entry.ioItem->queued = false;
        }
        // busy stays non-zero while the routine runs with the lock dropped, so QuietLocked and
        // DrainAll do not see quiet in the middle of a routine. The notify after lowering busy
        // lets DrainAll check again.
        s.busy++;
        lock.unlock();
        RunEntry(entry);
        lock.lock();
        s.busy--;
        s.quietCv.notify_all();
    }
    // Lets StopThreadsFor see this thread leave before it joins the threads.
    s.liveThreads--;
    s.quietCv.notify_all();
}

// Caller holds s.mu. Worker threads start lazily on the first queued entry: kQueueCount times
// workersPerQueue threads, with at least one per queue, so a workersPerQueue of 0 still gives one
// each. liveThreads is raised before each thread starts so StopThreadsFor waits for it. No threads
// are started while stopping.
void QueueLocked(WorkEntry entry, WORK_QUEUE_TYPE type) {
    Sched& s = S();
    int queue = (int)type;
    // Out-of-range types go to DelayedWorkQueue; the public callers already reject them with
    // CheckQueueType.
    if (queue < 0 || queue >= kQueueCount) {
        queue = DelayedWorkQueue;
    }
    if (s.workers.empty() && !s.stopping) {
        int perQueue = std::max(1, s.options.workersPerQueue);
        for (int q = 0; q < kQueueCount; q++) {
            for (int i = 0; i < perQueue; i++) {
                s.liveThreads++;
                s.workers.emplace_back(WorkerMain, q);
            }
        }
    }
    s.work[queue].push_back(entry);
    s.workCv[queue].notify_one();
}

// Reports kBadParameter and returns false for a type outside 0 to kQueueCount - 1.
bool CheckQueueType(WORK_QUEUE_TYPE type, const char* routine) {
    if ((int)type < 0 || (int)type >= kQueueCount) {
        Report(Check::kBadParameter, Printf("%s to queue type %d", routine, (int)type));
        return false;
    }
    return true;
}

}  // namespace

bool StopThreadsFor(std::chrono::seconds limit, bool abortOnTimeout);

// The scheduler is created on first use, starts on the real clock and is never deleted. The exit
// handler stops its threads with a two-second limit and does not abort if a thread is still stuck.
Sched& S() {
    static Sched* sched = [] {
        std::atexit([] { StopThreadsFor(std::chrono::seconds(2), false); });
        auto* created = new Sched;
        Options realTime;
        realTime.clock = ClockMode::kReal;
        ApplyClockOptions(*created, realTime);
        return created;
    }();
    return *sched;
}

// Caller holds s.mu. Quiet means no work on any queue, no DPC queued or running, and busy at zero;
// busy also counts live SystemThreads.
bool QuietLocked() {
    Sched& s = S();
    for (const auto& q : s.work) {
        if (!q.empty()) {
            return false;
        }
    }
    return s.dpcQueue.empty() && !s.dpcRunning && s.busy == 0;
}

}  // namespace detail

// Waits until everything is quiet or the limit passes on the steady clock, whatever the clock
// mode. Under the virtual clock, each pass first runs what is due at the current virtual time,
// without advancing it. Each wake on quietCv checks again; on timeout, one final check decides the
// result.
bool DrainAll(std::chrono::milliseconds limit) {
    using namespace detail;
    Sched& s = S();
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock<std::mutex> lock(s.mu);
    for (;;) {
        if (s.mode == ClockMode::kVirtual) {
            ProcessDueLocked(s.virtualNow);
        }
        if (QuietLocked()) {
            return true;
        }
        if (s.quietCv.wait_until(lock, deadline) == std::cv_status::timeout) {
            return QuietLocked();
        }
    }
}

namespace detail {

// At process exit a thread stuck in driver code is left to the exit; at Reset it is a hard error,
// because the next test would share its state.
bool StopThreadsFor(std::chrono::seconds limit, bool abortOnTimeout) {
    Sched& s = S();
    std::vector<std::thread> threads;
    {
        std::unique_lock<std::mutex> lock(s.mu);
        // With stopping set and every condition variable signalled, each thread wakes and leaves
        // its loop. The wait then returns once liveThreads reaches zero.
        s.stopping = true;
        s.clockCv.notify_all();
        s.dpcCv.notify_all();
        for (auto& cv : s.workCv) {
            cv.notify_all();
        }
        if (!s.quietCv.wait_for(lock, limit, [&] { return s.liveThreads == 0; })) {
            if (!abortOnTimeout) {
                return false;
            }
            std::fprintf(stderr, "ntsim: %d stand-in thread(s) still busy in driver code after %d s\n",
                         s.liveThreads, (int)limit.count());
            std::abort();
        }
        // Threads are moved out under the lock and joined after releasing it, since an exiting
        // thread may still need s.mu. The DPC and clock threads may never have started; the
        // joinable test skips them.
        threads = std::move(s.workers);
        s.workers.clear();
        threads.push_back(std::move(s.dpcThread));
        threads.push_back(std::move(s.clockThread));
    }
    for (std::thread& t : threads) {
        if (t.joinable()) {
            t.join();
        }
    }
    // Resets the scheduler so a later queue starts fresh workers, since workers is now empty.
    // Leftover entries and queued marks from before the stop are dropped.
    std::lock_guard<std::mutex> lock(s.mu);
    s.stopping = false;
    s.dpcRunning = false;
    s.dpcQueue.clear();
    for (auto& q : s.work) {
        q.clear();
    }
    s.queuedItems.clear();
    return true;
}

}  // namespace detail

size_t BlockedWaitCount() {
    std::lock_guard<std::mutex> lock(detail::S().mu);
    return detail::S().blockedWaits;
}

// Returns true once at least n waits are blocked, or false if the limit passes first. It checks
// again only when quietCv is notified.
bool WaitForBlockedWaits(size_t n, std::chrono::milliseconds limit) {
    detail::Sched& s = detail::S();
    std::unique_lock<std::mutex> lock(s.mu);
    return s.quietCv.wait_for(lock, limit, [&] { return s.blockedWaits >= n; });
}

// Uses a 30-second limit and aborts on timeout.
void StopThreads() {
    detail::StopThreadsFor(std::chrono::seconds(30), true);
}

// The name is ignored. busy is raised before the thread starts and lowered when the body returns,
// so DrainAll treats the thread as busy for the whole life of its body. The thread is marked as a
// participant, as the workers are.
SystemThread::SystemThread(std::string name, std::function<void()> body) {
    (void)name;
    {
        std::lock_guard<std::mutex> lock(detail::S().mu);
        detail::S().busy++;
    }
    thread_ = std::thread([body = std::move(body)] {
        detail::Self().participant = true;
        body();
        std::lock_guard<std::mutex> lock(detail::S().mu);
        detail::S().busy--;
        detail::S().quietCv.notify_all();
    });
}

// Joins, so destroying a SystemThread blocks until its body returns.
SystemThread::~SystemThread() {
    Join();
}

void SystemThread::Join() {
    if (thread_.joinable()) {
        thread_.join();
    }
}

}  // namespace ntsim

using namespace ntsim::detail;
using ntsim::Check;

// Both list links are cleared, and the second store fills the link right after the first.
// ExQueueWorkItem uses a non-null first link as the queued mark.
void ExInitializeWorkItem(PWORK_QUEUE_ITEM Item, PWORKER_THREAD_ROUTINE Routine, PVOID Parameter) {
    Store<PLIST_ENTRY>(Item, offsetof(WORK_QUEUE_ITEM, List), nullptr);
    Store<PLIST_ENTRY>(Item, offsetof(WORK_QUEUE_ITEM, List) + sizeof(PVOID), nullptr);
    Store<PWORKER_THREAD_ROUTINE>(Item, offsetof(WORK_QUEUE_ITEM, WorkerRoutine), Routine);
    Store<PVOID>(Item, offsetof(WORK_QUEUE_ITEM, Parameter), Parameter);
}

// Order of checks: an IRQL above DISPATCH_LEVEL is reported but the item is still queued. A bad
// queue type is reported by CheckQueueType. A missing routine is reported only when the type was
// valid, so one bad call gives one bad-parameter report.
void ExQueueWorkItem(PWORK_QUEUE_ITEM WorkItem, WORK_QUEUE_TYPE QueueType) {
    if (Self().irql > DISPATCH_LEVEL) {
        Report(Check::kIrqlOnReturn, Printf("ExQueueWorkItem at IRQL %d", Self().irql));
    }
    if (!CheckQueueType(QueueType, "ExQueueWorkItem") ||
        Load<PWORKER_THREAD_ROUTINE>(WorkItem, offsetof(WORK_QUEUE_ITEM, WorkerRoutine)) == nullptr) {
        if ((int)QueueType >= 0 && (int)QueueType < kQueueCount) {
            Report(Check::kBadParameter, Printf("ExQueueWorkItem of %p without a routine", (void*)WorkItem));
        }
        return;
    }
    std::unique_lock<std::mutex> lock(S().mu);
    // insert fails when the item is already in queuedItems, that is, queued and not yet taken by a
    // worker. The lock is released before reporting so a handler runs without the scheduler lock.
    if (!S().queuedItems.insert(WorkItem).second) {
        lock.unlock();
        Report(Check::kWorkItemQueuedTwice, Printf("work item %p is still queued", (void*)WorkItem));
        return;
    }
    // A non-null link marks the item as queued, as the real list does.
    Store<PLIST_ENTRY>(WorkItem, offsetof(WORK_QUEUE_ITEM, List), reinterpret_cast<PLIST_ENTRY>(WorkItem));
    // Still under the lock, which is released when the function returns, after the worker is
    // signalled.
    QueueLocked(WorkEntry{WorkItem, nullptr}, QueueType);
}

// Allocates the item from non-paged pool with the I/O work item tag and constructs it there.
// Returns null when the pool allocation fails. The device is stored for the routine call.
PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT DeviceObject) {
    void* block = ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(IoWorkItem), ntsim::kIoWorkItemTag);
    if (block == nullptr) {
        return nullptr;
    }
    IoWorkItem* item = new (block) IoWorkItem;
    item->device = DeviceObject;
    return reinterpret_cast<PIO_WORKITEM>(item);
}

// A queued item is taken off every queue before the free, so no worker later runs it. The
// violation is reported after the lock is released. An item whose routine is already running is no
// longer marked queued, so freeing it from inside that routine is not reported.
void IoFreeWorkItem(PIO_WORKITEM IoWorkItem) {
    auto* item = reinterpret_cast<ntsim::detail::IoWorkItem*>(IoWorkItem);
    {
        std::unique_lock<std::mutex> lock(S().mu);
        if (item->queued) {
            for (auto& q : S().work) {
                std::erase_if(q, [&](const WorkEntry& e) { return e.ioItem == item; });
            }
            item->queued = false;
            lock.unlock();
            Report(Check::kWorkItemFreedWhileQueued, Printf("I/O work item %p is queued", (void*)item));
        }
    }
    ExFreePoolWithTag(item, ntsim::kIoWorkItemTag);
}

// Null item or routine, too high an IRQL and a bad type are checked as in ExQueueWorkItem. Routine
// and context are replaced on each queue, so one item can run different routines in turn, but only
// after a worker has taken the previous queueing.
void IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine, WORK_QUEUE_TYPE QueueType,
                     PVOID Context) {
    auto* item = reinterpret_cast<ntsim::detail::IoWorkItem*>(IoWorkItem);
    if (item == nullptr || WorkerRoutine == nullptr) {
        Report(Check::kBadParameter, "IoQueueWorkItem without an item or a routine");
        return;
    }
    if (Self().irql > DISPATCH_LEVEL) {
        Report(Check::kIrqlOnReturn, Printf("IoQueueWorkItem at IRQL %d", Self().irql));
    }
    if (!CheckQueueType(QueueType, "IoQueueWorkItem")) {
        return;
    }
    std::unique_lock<std::mutex> lock(S().mu);
    if (item->queued) {
        lock.unlock();
        Report(Check::kWorkItemQueuedTwice, Printf("I/O work item %p is still queued", (void*)item));
        return;
    }
    item->routine = WorkerRoutine;
    item->context = Context;
    item->queued = true;
    QueueLocked(WorkEntry{nullptr, item}, QueueType);
}
