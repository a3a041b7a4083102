// Test- and host-side control of the kernel stand-in. The driver never includes this file; the other
// stand-ins, the host and the tests do.
//
// Threads. The stand-in runs one DPC thread (DISPATCH_LEVEL), a few worker threads for each system work
// queue (PASSIVE_LEVEL; I/O work items use the same queues) and, on the real clock, one clock thread
// that fires timers and ends timed waits. They start on first use and stop at Reset() and at exit.
// IRQL is per thread; every thread starts at PASSIVE_LEVEL. A stand-in thread that plays hardware
// (the bus completing a URB) raises itself with KeRaiseIrql/KeLowerIrql or an IrqlScope.
//
// Clock. On the real clock, KeQueryInterruptTime follows the monotonic clock. On the virtual clock,
// time moves only in AdvanceTime: timers fire and timed waits end at their due times, in order, and
// after each step the stand-in lets the DPC and worker threads settle (see DrainAll) before it takes
// the next one. So a thread blocked in KeWaitForSingleObject with a 5-second time-out wakes when a
// test advances the clock by 5 seconds, and a DPC that re-arms its own timer keeps firing.
//
// Verifier. Each check below reports through the violation handler. The default handler prints the
// violation and aborts; tests install their own (standin_gtest.h turns each into a test failure) or
// hold an ExpectViolation for a check they provoke on purpose. After a report the stand-in carries on
// as gently as it can (the double free is not repeated, the unbalanced release is ignored, ...).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "include/ntddk.h"

namespace ntsim {

enum class ClockMode { kReal, kVirtual };

struct Options {
    // The process starts on the real clock; Reset() with default options gives a test the virtual one.
    ClockMode clock = ClockMode::kVirtual;
    // The OS level IoIsWdmVersionAvailable answers from.
    uint8_t wdmMajor = 6;
    uint8_t wdmMinor = 0;
    // Worker threads per system work queue (critical, delayed, hyper-critical).
    int workersPerQueue = 3;
    // DbgPrint to stderr.
    bool debugOutput = false;
};

// Stops every stand-in thread (queued DPCs and work items are dropped), frees outstanding pool,
// empties the registry and the handle table, forgets devices, callbacks and shutdown registrations,
// clears fault injection and recorded violations, and applies the options. Other stand-ins' threads
// must be stopped first.
void Reset(const Options& options = {});
// Stops the stand-in's threads (also done at process exit).
void StopThreads();

//
// Clock
//
ClockMode CurrentClockMode();
// KeQueryInterruptTime, in 100-ns units.
int64_t Now100ns();
// Virtual clock only (a verifier report on the real clock). Moves time forward, firing due timers and
// ending due waits in time order, and settles after each step unless settle is false.
void AdvanceTime(std::chrono::nanoseconds delta, bool settle = true);
void AdvanceTime100ns(int64_t units, bool settle = true);

// Waits until nothing under the stand-in can run without outside help: no DPC queued or running, no
// work item queued, and every worker and every SystemThread either idle or blocked in a kernel wait
// (KeWaitFor*, KeDelayExecutionThread). False when that did not happen within the real-time limit.
bool DrainAll(std::chrono::milliseconds limit = std::chrono::seconds(10));

// Threads now blocked in kernel waits (KeWaitFor*, KeDelayExecutionThread), and a real-time wait until
// at least n are, so a test can be sure another thread has started its wait before it moves the clock.
size_t BlockedWaitCount();
bool WaitForBlockedWaits(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));

//
// Threads of other stand-ins
//
// Sets the calling thread's IRQL without checks (a thread that starts life at raised IRQL).
void SetCurrentIrql(KIRQL irql);

// Raises the calling thread's IRQL for a scope (KeRaiseIrql / KeLowerIrql, checked).
class IrqlScope {
public:
    explicit IrqlScope(KIRQL level) { KeRaiseIrql(level, &old_); }
    ~IrqlScope() { KeLowerIrql(old_); }
    IrqlScope(const IrqlScope&) = delete;
    IrqlScope& operator=(const IrqlScope&) = delete;

private:
    KIRQL old_ = PASSIVE_LEVEL;
};

// A thread that takes part in DrainAll and AdvanceTime settling: it counts as busy except while it is
// blocked in a kernel wait, so it should block only in kernel waits (a KEVENT for its own queue).
// It starts at PASSIVE_LEVEL; the destructor joins it (the body must have been told to return).
class SystemThread {
public:
    SystemThread(std::string name, std::function<void()> body);
    ~SystemThread();
    void Join();
    SystemThread(const SystemThread&) = delete;
    SystemThread& operator=(const SystemThread&) = delete;

private:
    std::thread thread_;
};

//
// Pool
//
// A tag as the driver writes it: the first character is the lowest byte ('Tova' reads "Tova").
constexpr ULONG MakeTag(const char (&s)[5]) {
    return (ULONG)(uint8_t)s[0] | (ULONG)(uint8_t)s[1] << 8 | (ULONG)(uint8_t)s[2] << 16 |
           (ULONG)(uint8_t)s[3] << 24;
}
std::string TagName(ULONG tag);

// Tags of the blocks the stand-in allocates for the driver, so leaks and fault injection cover them.
constexpr ULONG kIrpTag = MakeTag("Irp ");
constexpr ULONG kIoWorkItemTag = MakeTag("IoWi");
constexpr ULONG kMdlTag = MakeTag("Mdl ");
constexpr ULONG kRtlStringTag = MakeTag("RtlS");  // RtlUnicodeStringToAnsiString and friends

struct PoolBlock {
    void* address = nullptr;
    size_t size = 0;
    ULONG tag = 0;
    POOL_TYPE type = NonPagedPool;
    uint64_t serial = 0;  // the block was the serial-th allocation since Reset
};
std::vector<PoolBlock> OutstandingAllocations();
size_t OutstandingCount();
size_t OutstandingCount(ULONG tag);
size_t OutstandingBytes();
// Reports a kPoolLeak violation that lists the outstanding blocks with where each was allocated, and a
// kPoolCorruption violation for each block written past its end or written after it was freed; true
// when there is neither.
bool CheckNoLeaks();
// The live block that holds `address`, if any.
std::optional<PoolBlock> PoolBlockContaining(const void* address);

// Freed blocks are filled and held back (not reused) until this many newer ones were freed or their
// bytes pass the limit, so a late write through a stale pointer is seen when the block leaves, and a
// second free names the block's tag and allocation number.
constexpr size_t kFreedBlocksHeld = 4096;
constexpr size_t kFreedBytesHeld = 64u << 20;

// True in a build with AddressSanitizer: the stand-ins then keep memory in the allocator's sight (no
// reuse of their own, no mappings), so its checks see every stale or stray access.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#elif defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

// Fault injection. n = 1 fails the next allocation; each call replaces the previous countdown.
void FailNthAllocation(uint64_t n);
void FailAllocationsWithTag(ULONG tag, bool fail = true);
void FailAllAllocations(bool fail = true);
void ClearAllocationFailures();
uint64_t AllocationCount();        // attempts since Reset, failed ones included
uint64_t FailedAllocationCount();  // attempts refused by fault injection

//
// Verifier
//
enum class Check {
    kWaitAtRaisedIrql,   // a wait at DISPATCH_LEVEL other than a zero time-out, or above
    kSpinLockNotHeld,    // releasing a spin lock this thread does not hold
    kSpinLockOrder,      // releasing spin locks out of the order they were taken
    kSpinLockRecursion,  // acquiring a spin lock this thread already holds
    kSpinLockIrql,       // acquiring at the wrong IRQL for the routine used
    kIrqlRaise,          // KeRaiseIrql to a level below the current one
    kIrqlLower,          // KeLowerIrql to a level above the current one
    kIrqlOnReturn,       // a DPC, work item or dispatch routine returned at the wrong IRQL or holding locks
    kPagedCodeAtRaisedIrql,     // PAGED_CODE, paged pool or a Zw routine above the allowed IRQL
    kPoolDoubleFree,            // freeing a block that is not allocated (or already freed)
    kPoolWrongTag,              // ExFreePoolWithTag with another tag than the allocation's
    kPoolIrql,                  // allocating or freeing above DISPATCH_LEVEL
    kPoolLeak,                  // CheckNoLeaks found outstanding blocks
    kIrpCompletedTwice,         // completing an IRP whose completion already finished or is running
    kIrpCompletedPending,       // completing with STATUS_PENDING
    kIrpCancelRoutineSet,       // completing an IRP that still has a cancel routine
    kIrpUnknown,                // an IRP routine given something that is not a live IRP
    kIrpFreedWhileOwned,        // freeing an IRP that a lower driver still holds
    kIrpNoStackLocation,        // IoCallDriver with no stack location left
    kIrpNoOwner,                // an IoAllocateIrp IRP completed past its last completion routine
    kCancelSpinLock,            // cancel routine returned holding the cancel spin lock, or unbalanced release
    kSemaphoreLimit,            // KeReleaseSemaphore beyond the limit
    kWorkItemQueuedTwice,       // queueing a work item that is still queued
    kWorkItemFreedWhileQueued,  // IoFreeWorkItem on a queued item
    kFreeActiveObject,    // freeing pool that holds a set timer, a queued DPC or work item, or a waited-on
                          // object
    kBadParameter,        // a null or invalid object where the routine needs one
    kAssert,              // ASSERT
    kBugCheck,            // KeBugCheckEx (the process then ends)
    kClock,               // AdvanceTime on the real clock
    kLockOrderInversion,  // two spin locks taken in both orders (a deadlock waiting for its moment)
    kPoolCorruption,      // guard bytes after a block changed, or a freed block written
    kHandleLeak,          // CheckNothingLeft found open handles
    kIrpLeak,             // CheckNothingLeft found live IRPs
    kUrbInvalid,          // a URB or its transfer buffer not inside one live non-paged pool block
    kUrbInFlight,         // a URB submitted again while the bus still holds it
    kExtendedState,       // extended processor state saved or restored wrongly, left saved on return,
                          // or AVX2 code entered by a driver routine without a save
};
const char* CheckName(Check check);
// A fault another stand-in found (the bus, the stream class), reported like the kernel's own.
void ReportViolation(Check check, std::string message);

struct Violation {
    Check check;
    std::string message;
};
using ViolationHandler = std::function<void(const Violation&)>;

// Returns the previous handler; an empty handler restores the default (print and abort). Handlers may
// be called from any stand-in or driver thread.
ViolationHandler SetViolationHandler(ViolationHandler handler);
// Every violation reported since Reset / ClearViolations, absorbed ones included.
std::vector<Violation> Violations();
size_t ViolationCount();
size_t ViolationCount(Check check);
void ClearViolations();

// While one of these lives, violations of its check are recorded and counted here instead of going to
// the handler.
class ExpectViolation {
public:
    explicit ExpectViolation(Check check);
    ~ExpectViolation();
    size_t Count() const;
    ExpectViolation(const ExpectViolation&) = delete;
    ExpectViolation& operator=(const ExpectViolation&) = delete;

private:
    Check check_;
    size_t start_;
};

//
// Registry. Paths are NT paths ("\Registry\Machine\...").
//
constexpr char16_t kMachineRoot[] = u"\\Registry\\Machine";
constexpr char16_t kUserRoot[] = u"\\Registry\\User";
constexpr char16_t kCurrentUserRoot[] = u"\\Registry\\User\\CurrentUser";
constexpr char16_t kServicesRoot[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services";
constexpr char16_t kDriverServiceKey[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Tovacam";
constexpr char16_t kProcessorKey[] =
    u"\\Registry\\Machine\\Hardware\\Description\\System\\CentralProcessor\\0";

struct RegValue {
    ULONG type = REG_NONE;
    std::vector<uint8_t> data;
};

// The setters create missing keys along the path.
void RegCreateKey(std::u16string_view path);
bool RegKeyExists(std::u16string_view path);
void RegDeleteKey(std::u16string_view path);  // with its subkeys
void RegSetValue(std::u16string_view path, std::u16string_view name, ULONG type, std::vector<uint8_t> data);
void RegSetDword(std::u16string_view path, std::u16string_view name, uint32_t value);
void RegSetString(std::u16string_view path, std::u16string_view name, std::u16string_view value);  // REG_SZ
void RegSetBinary(std::u16string_view path, std::u16string_view name, std::vector<uint8_t> data);
bool RegDeleteValue(std::u16string_view path, std::u16string_view name);
std::optional<RegValue> RegGetValue(std::u16string_view path, std::u16string_view name);
std::optional<uint32_t> RegGetDword(std::u16string_view path, std::u16string_view name);  // REG_DWORD only
std::optional<std::u16string> RegGetString(std::u16string_view path, std::u16string_view name);  // REG_SZ
std::vector<std::u16string> RegSubkeys(std::u16string_view path);
std::vector<std::u16string> RegValueNames(std::u16string_view path);
void RegClear();

// A .reg-style text file (UTF-8): key lines "[HKEY_LOCAL_MACHINE\...]" or "[HKEY_USERS\...]"
// ("[\Registry\...]" is read too), value lines "name"=dword:0000002a, "name"="text",
// "name"=hex:01,02 (REG_BINARY) and "name"=hex(N):... for other types; "@" names the default value.
// RegLoad merges into the tree; false when the file cannot be read or a line cannot be parsed
// (the lines before it are kept). RegSave writes the whole tree; false when it cannot be written.
bool RegLoad(const std::filesystem::path& file);
bool RegSave(const std::filesystem::path& file);

// Writes "VendorIdentifier" and "Identifier" (REG_SZ) under kProcessorKey: from the host CPU
// (cpuid: vendor, and "Intel64 Family 6 Model 158 Stepping 10" style), or the given strings.
void SeedProcessorDescription();
void SeedProcessorDescription(std::u16string_view vendorIdentifier, std::u16string_view identifier);

// The registry keys IoOpenDeviceRegistryKey gives for a device (any device of a stack: the stand-in
// looks up the bottom one). Unset devices use
// "\Registry\Machine\System\CurrentControlSet\Control\Class\{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\0000"
// (driver key) and "\Registry\Machine\System\CurrentControlSet\Enum\USB\VID_0000&PID_0000\0\Device
// Parameters" (device key).
void SetDeviceRegistryKeys(PDEVICE_OBJECT device, std::u16string_view driverKey,
                           std::u16string_view deviceKey);

//
// Files
//
// The host folder NT paths map onto: "\SystemRoot\X" -> ROOT/C/Windows/X, "\DosDevices\D:\X" and
// "\??\D:\X" -> ROOT/D/X (drive letter upper-case). No root (after Reset): file opens fail with
// STATUS_OBJECT_PATH_NOT_FOUND.
void SetFileRoot(const std::filesystem::path& root);
std::filesystem::path FileRoot();
// The host path an NT path maps to (existing components matched without regard to case); nullopt
// when there is no root or the path is not one of the forms above or climbs out with "..".
std::optional<std::filesystem::path> HostPathFor(std::u16string_view ntPath);
size_t OpenHandleCount();  // registry keys and files
// Reports a kHandleLeak violation naming where each open handle was opened; true when none is open.
bool CheckNoOpenHandles();

//
// Devices, drivers, shutdown, power, callbacks
//
// A driver object whose MajorFunction entries all complete the IRP with STATUS_INVALID_DEVICE_REQUEST,
// with a DriverExtension and DriverName set. Freed by DeleteDriverObject (after its devices).
PDRIVER_OBJECT CreateDriverObject(std::u16string_view name);
void DeleteDriverObject(PDRIVER_OBJECT driver);

// Sends IRP_MJ_SHUTDOWN to each device registered with IoRegisterShutdownNotification (latest first,
// as the real system does), waiting for each; call at PASSIVE_LEVEL. Returns the number of devices.
size_t DeliverShutdown();
size_t ShutdownRegistrationCount();

// The last state given to PoSetPowerState for the device (PowerDeviceD0 when none was).
DEVICE_POWER_STATE DevicePowerState(PDEVICE_OBJECT device);

// Sends IRP_MN_SET_POWER for the system power state to the top of the device's stack, as the power
// manager does to every stack when the system sleeps or wakes, and waits for it; call at PASSIVE_LEVEL.
NTSTATUS SendSystemPowerIrp(PDEVICE_OBJECT device, SYSTEM_POWER_STATE state);

// ExNotifyCallback on the named callback object; false when there is no such object.
bool NotifyCallback(std::u16string_view name, void* argument1, void* argument2);
size_t CallbackRegistrationCount(std::u16string_view name);
// Makes ExCreateCallback fail with STATUS_INSUFFICIENT_RESOURCES.
void FailCallbackCreation(bool fail);

size_t LiveIrpCount();
// Reports a kIrpLeak violation naming where each live IRP was allocated; true when there is none.
bool CheckNoLiveIrps();

// What the end of every test that loads the driver expects: no pool, no open handle, no live IRP
// (each kind reported on its own).
bool CheckNothingLeft();

// The name and source line of a routine, for reports.
std::string RoutineName(const void* routine);

// Checks a driver routine that a stand-in calls (callback, completion routine, DPC, work item): on
// destruction it reports kIrqlOnReturn, naming `kind` and the routine, when the thread's IRQL is not the
// one at construction or the thread holds spin locks it did not hold then, and puts the thread back.
class RoutineReturnCheck {
public:
    RoutineReturnCheck(const char* kind, const void* routine);
    ~RoutineReturnCheck();
    // For a caller that learns the routine only after the state to return to.
    void SetRoutine(const void* routine) { routine_ = routine; }
    RoutineReturnCheck(const RoutineReturnCheck&) = delete;
    RoutineReturnCheck& operator=(const RoutineReturnCheck&) = delete;

private:
    const char* kind_;
    const void* routine_;
    KIRQL irql_;
    size_t locks_;
    size_t saves_;
};

//
// Extended processor state
//
// Makes KeSaveExtendedProcessorState fail (STATUS_INSUFFICIENT_RESOURCES) until cleared or Reset.
void FailExtendedStateSaves(bool fail = true);
struct ExtendedStateCounts {
    uint64_t saves = 0;        // successful KeSaveExtendedProcessorState calls
    uint64_t restores = 0;     // KeRestoreExtendedProcessorState calls that matched a save
    uint64_t failedSaves = 0;  // saves refused by fault injection
    uint64_t avx2Entries = 0;  // CheckAvx2Entry calls from driver routines
};
ExtendedStateCounts ExtendedStateStats();
// The check the image code's AVX2 variants are entered through (image::SetAvx2EntryCheck): inside a
// driver routine that a stand-in called (see RoutineReturnCheck), entering AVX2 code on a thread with no
// live save that covers XSTATE_MASK_AVX is a kExtendedState violation naming `routine`. User-mode code
// (the host's own tools) runs outside such routines and is not checked.
void CheckAvx2Entry(const char* routine);

//
// Debug output
//
void SetDebugOutput(bool toStderr);
std::string DebugLog();  // everything DbgPrint produced since Reset
void ClearDebugLog();

// UTF-8 <-> the 16-bit strings of the kernel interface.
std::u16string ToU16(std::string_view utf8);
std::string ToUtf8(std::u16string_view text);

}  // namespace ntsim
