// DPCs: one queue, run in order on the DPC thread at DISPATCH_LEVEL.
#include "platform/nt/internal.h"

namespace ntsim::detail {
namespace {

constexpr size_t kRoutineOff = offsetof(KDPC, DeferredRoutine);
constexpr size_t kContextOff = offsetof(KDPC, DeferredContext);
constexpr size_t kArg1Off = offsetof(KDPC, SystemArgument1);
constexpr size_t kArg2Off = offsetof(KDPC, SystemArgument2);
constexpr size_t kDataOff = offsetof(KDPC, DpcData);
// A non-null DpcData marks a DPC as queued; the value is only ever compared with null.
void* const kQueuedMark = reinterpret_cast<void*>(static_cast<uintptr_t>(0xD9C0));

// Runs each DPC at DISPATCH_LEVEL, taking them from the front of the queue. On stop, DPCs still
// queued are not run.
void DpcThreadMain() {
    Sched& s = S();
    SetCurrentIrql(DISPATCH_LEVEL);
    std::unique_lock<std::mutex> lock(s.mu);
    for (;;) {
        s.dpcCv.wait(lock, [&] { return s.stopping || !s.dpcQueue.empty(); });
        if (s.stopping) {
            break;
        }
        PKDPC dpc = s.dpcQueue.front();
        s.dpcQueue.pop_front();
        // DpcData is cleared before the routine runs, so the routine can queue its own DPC again.
        Store<PVOID>(dpc, kDataOff, nullptr);
        auto routine = Load<PKDEFERRED_ROUTINE>(dpc, kRoutineOff);
        PVOID context = Load<PVOID>(dpc, kContextOff);
        PVOID arg1 = Load<PVOID>(dpc, kArg1Off);
        PVOID arg2 = Load<PVOID>(dpc, kArg2Off);
        // dpcRunning lets KeFlushQueuedDpcs wait for a routine running without the lock.
        s.dpcRunning = true;
        lock.unlock();
        if (routine != nullptr) {
            RoutineReturnCheck check("DPC routine", reinterpret_cast<const void*>(routine));
            routine(dpc, context, arg1, arg2);
        }
        lock.lock();
        s.dpcRunning = false;
        s.quietCv.notify_all();
    }
    s.liveThreads--;
    s.quietCv.notify_all();
}

}  // namespace

// A DPC already queued returns false and keeps its earlier arguments. The thread starts on the
// first queue, but not once stopping is set.
bool QueueDpcLocked(PKDPC dpc, PVOID argument1, PVOID argument2) {
    Sched& s = S();
    if (Load<PVOID>(dpc, kDataOff) != nullptr) {
        return false;
    }
    Store<PVOID>(dpc, kArg1Off, argument1);
    Store<PVOID>(dpc, kArg2Off, argument2);
    Store<PVOID>(dpc, kDataOff, kQueuedMark);
    s.dpcQueue.push_back(dpc);
    if (!s.dpcThread.joinable() && !s.stopping) {
        s.liveThreads++;
        s.dpcThread = std::thread(DpcThreadMain);
    }
    s.dpcCv.notify_one();
    return true;
}

}  // namespace ntsim::detail

using namespace ntsim::detail;
using ntsim::Check;

void KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext) {
    std::lock_guard<std::mutex> lock(S().mu);
    std::memset(static_cast<void*>(Dpc), 0, sizeof(KDPC));
    Store<UCHAR>(Dpc, offsetof(KDPC, Type), 0x13);
    Store<UCHAR>(Dpc, offsetof(KDPC, Importance), 1);
    Store<PKDEFERRED_ROUTINE>(Dpc, kRoutineOff, DeferredRoutine);
    Store<PVOID>(Dpc, kContextOff, DeferredContext);
}

BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2) {
    if (Self().irql > DISPATCH_LEVEL) {
        // Above DISPATCH_LEVEL the call is reported, yet the DPC is still queued.
        Report(Check::kIrqlOnReturn, Printf("KeInsertQueueDpc at IRQL %d", Self().irql));
    }
    std::lock_guard<std::mutex> lock(S().mu);
    return QueueDpcLocked(Dpc, SystemArgument1, SystemArgument2);
}

// Only a queued DPC can be removed; one already running is not affected. Clearing DpcData lets it
// be queued again.
BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc) {
    std::lock_guard<std::mutex> lock(S().mu);
    Sched& s = S();
    auto it = std::find(s.dpcQueue.begin(), s.dpcQueue.end(), Dpc);
    if (it == s.dpcQueue.end()) {
        return FALSE;
    }
    s.dpcQueue.erase(it);
    Store<PVOID>(Dpc, kDataOff, nullptr);
    s.quietCv.notify_all();
    return TRUE;
}

void KeFlushQueuedDpcs() {
    ntsim::detail::CheckPassive("KeFlushQueuedDpcs");
    Sched& s = S();
    std::unique_lock<std::mutex> lock(s.mu);
    // Returns once the queue is empty and no routine is running, or when stopping.
    s.quietCv.wait(lock, [&] { return s.stopping || (s.dpcQueue.empty() && !s.dpcRunning); });
}
