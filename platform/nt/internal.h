// Shared inside the kernel stand-in: per-thread state, the scheduler state under the dispatcher lock,
// and the hooks each service file offers to Reset.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/nt/standin.h"

namespace ntsim::detail {

// Driver records may be byte-packed, so objects the driver embeds (events, timers, DPCs, spin locks,
// work items) are read and written with byte copies.
template <class T>
T Load(const void* base, size_t offset) {
    T v;
    std::memcpy(&v, static_cast<const char*>(base) + offset, sizeof(T));
    return v;
}
template <class T>
void Store(void* base, size_t offset, T value) {
    std::memcpy(static_cast<char*>(base) + offset, &value, sizeof(T));
}

struct ThreadState {
    KIRQL irql = PASSIVE_LEVEL;
    std::vector<const void*> heldLocks;     // spin locks, in the order taken
    bool participant = false;               // counts as busy for DrainAll unless blocked in a kernel wait
    std::vector<PXSTATE_SAVE> xstateSaves;  // KeSaveExtendedProcessorState buffers, innermost last
    int driverCalls = 0;                    // driver routines a stand-in called that have not returned
};
ThreadState& Self();

// Call sites
using Stack = std::vector<void*>;
Stack CaptureStack();
// The first `frames` frames outside the stand-ins, "at f file:line <- g file:line"; empty when there
// are none (a stand-in thread).
std::string DescribeStack(const Stack& stack, size_t frames = 3);
std::string CallerLocation();
// A global's name, or the address.
std::string DescribeAddress(const void* address);

// Verifier. Every report carries the location of the call that made it.
void Report(Check check, std::string message);
std::string Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Releases whatever spin locks the thread still holds and sets its IRQL; used after a routine
// returned in the wrong state, so one driver bug does not hang the whole stand-in.
void ForceThreadState(KIRQL irql);
// The same for a routine that was called holding `locks` spin locks: only those taken since go.
void RestoreThreadState(KIRQL irql, size_t locks);

// Lock order: every spin lock taken while others are held adds "held before taken" pairs; the first
// acquisition against a known pair is reported with both locks and where each pair was seen.
void NoteLockOrder(const void* lock, const std::vector<const void*>& held);
void ForgetLocksIn(const void* start, size_t size);
void ResetLockOrder();
// "spin lock in 'Tag' block (allocation #N) + 0xOFF", or the global's name, or the address.
std::string DescribeLock(const void* lock);

// Pool
// "'Tag' block (allocation #N) + 0xOFF" for an address inside a live block, else empty.
std::string DescribePoolAddress(const void* address);
// Reports a kernel object used inside a block that was freed and is still held back (a routine that
// outlived the record it works on).
void CheckNotFreed(const void* object, const char* routine);

constexpr int64_t kNever = INT64_MAX;

struct Waiter {
    std::condition_variable cv;
    std::vector<void*> objects;
    WAIT_TYPE type = WaitAny;
    int64_t deadline = kNever;
    uint64_t seq = 0;
    bool done = false;
    bool participant = false;
    NTSTATUS result = STATUS_SUCCESS;
};

struct DueKey {
    int64_t due;
    uint64_t seq;
    bool operator<(const DueKey& o) const { return due != o.due ? due < o.due : seq < o.seq; }
};

struct IoWorkItem;
struct WorkEntry {
    PWORK_QUEUE_ITEM item = nullptr;  // a system work item, or
    IoWorkItem* ioItem = nullptr;     // an I/O work item
};

struct IoWorkItem {
    PDEVICE_OBJECT device = nullptr;
    PIO_WORKITEM_ROUTINE routine = nullptr;
    PVOID context = nullptr;
    bool queued = false;
};

constexpr int kQueueCount = 3;

// Everything the dispatcher lock guards.
struct Sched {
    std::mutex mu;
    Options options;
    bool stopping = false;

    // Clock: interrupt time in 100-ns units.
    ClockMode mode = ClockMode::kReal;
    int64_t virtualNow = 0;
    std::chrono::steady_clock::time_point realEpoch = std::chrono::steady_clock::now();
    int64_t epochBase = 0;       // interrupt time at realEpoch
    int64_t systemTimeBase = 0;  // system time at interrupt time 0
    std::condition_variable clockCv;
    std::thread clockThread;
    uint64_t seq = 0;

    std::map<DueKey, void*> timers;  // KTIMER*
    std::unordered_map<void*, DueKey> timerKeys;
    std::map<DueKey, Waiter*> timedWaits;
    std::unordered_map<const void*, std::vector<Waiter*>> waiting;

    std::deque<PKDPC> dpcQueue;
    bool dpcRunning = false;
    std::condition_variable dpcCv;
    std::thread dpcThread;

    std::deque<WorkEntry> work[kQueueCount];
    std::unordered_set<const void*> queuedItems;
    std::condition_variable workCv[kQueueCount];
    std::vector<std::thread> workers;

    int busy = 0;  // participants that can run now
    size_t blockedWaits = 0;
    int liveThreads = 0;
    std::condition_variable quietCv;
};
Sched& S();
// Sets the clock from the options; the caller holds the dispatcher lock or owns the state alone.
void ApplyClockOptions(Sched& s, const Options& options);

int64_t NowLocked();
int64_t SystemTimeLocked();
// Due time of a KeWait/KeSetTimer argument (negative relative, positive absolute system time).
int64_t DueFromArgumentLocked(LONGLONG argument);
void EnsureClockThreadLocked();
void ProcessDueLocked(int64_t now);
int64_t EarliestDueLocked();
bool QueueDpcLocked(PKDPC dpc, PVOID argument1, PVOID argument2);
void WakeLocked(void* object);
void FinishLocked(Waiter* w, NTSTATUS status);
bool QuietLocked();
// Reports and disarms timers, DPCs, work items and waits whose objects lie in [start, start + size).
void CheckFreedRangeLocked(const void* start, size_t size);

// Reset hooks, called with all stand-in threads stopped.
void ResetScheduler(const Options& options);
void ResetPool();
void ResetIrps();
// Drops the records of IRPs that lived in freed pool (IoInitializeIrp); one still sent is a report.
void ForgetIrpsIn(const void* start, size_t size);
void ResetDevices(const Options& options);
void ResetCallbacks();
void ResetRegistry();
void ResetHandles();
void ResetFiles();
void ResetDebug(const Options& options);
void ResetVerifier();
void ResetExtendedState();

// Strings
size_t WideLength(PCWSTR s);
std::u16string ToU16(PCUNICODE_STRING s);
std::u16string ToU16(PCWSTR s);
char16_t Upcase(char16_t c);
std::u16string Upcased(std::u16string_view s);
bool EqualNoCase(std::u16string_view a, std::u16string_view b);
std::string FormatNarrow(const char* format, va_list args);

// Handles shared by registry keys and files.
struct HandleObject {
    virtual ~HandleObject() = default;
};
HANDLE InsertHandle(std::shared_ptr<HandleObject> object);
std::shared_ptr<HandleObject> LookupHandle(HANDLE handle);
bool CloseHandle(HANDLE handle);

// The device at the bottom of the stack the given device sits in.
PDEVICE_OBJECT BottomOfStack(PDEVICE_OBJECT device);

// Reports extended-state saves the thread made since it had `saves` of them (a routine returned
// without restoring), naming `who`, and drops them.
void CheckExtendedStateRestored(size_t saves, const std::string& who);

// Checks the Zw-routine IRQL rule.
void CheckPassive(const char* routine);

}  // namespace ntsim::detail
