// IRPs: allocation, the stack of locations, IoCallDriver, completion with completion routines, cancel,
// the I/O manager's own requests (device control and FSD requests) and MDLs. Each live IRP has a record
// of who holds it, so double completion, freeing an IRP a lower driver still holds, and completing an
// IRP past the driver that owns it are caught.
#include "platform/nt/internal.h"

namespace ntsim {
namespace detail {
namespace {

// The value InitializeIrp stores in each IRP's Type field.
constexpr CSHORT kIoTypeIrp = 6;

// kIdle means the IRP is held by whoever initialized it or whose completion routine halted its
// completion. kSent means IofCallDriver handed it down. kCompleting means IofCompleteRequest is
// walking its routines. kDone means an IRP the I/O manager did not build went past its last
// completion routine.
enum class IrpState { kIdle, kSent, kCompleting, kDone };

// Kept in the table, keyed by the IRP pointer, rather than inside the IRP, so a driver that
// overwrites the packet cannot corrupt it.
struct IrpRecord {
    IrpState state = IrpState::kIdle;
    // IofCompleteRequest captures the token when completion starts. HaltCompletion and
    // FinalCompletion act only while the token still matches, so a completion routine that resends
    // or re-initializes the IRP turns the stale completion into a no-op.
    uint64_t token = 0;      // changes whenever the IRP is sent or re-initialized
    bool fromPool = false;   // IoAllocateIrp and the IoBuild routines
    bool ioManager = false;  // IoBuildDeviceIoControlRequest / IoBuildSynchronousFsdRequest
    PVOID systemBuffer = nullptr;
    PVOID userOutput = nullptr;  // METHOD_BUFFERED output copied back at final completion
    ULONG outputLength = 0;
    PMDL mdl = nullptr;
    // The call stack at IoInitializeIrp, which CheckNoLiveIrps prints for a leaked IRP.
    Stack allocated;
};

struct IrpTable {
    std::mutex mu;
    std::unordered_map<PIRP, IrpRecord> live;
    // Lets IofCompleteRequest tell "completed twice" from "never an IRP" once the IRP has left
    // `live`.
    std::deque<PIRP> finished;  // recently freed IRPs, to tell a second completion from a stray pointer
    uint64_t tokens = 0;
};

// Allocated once and never destroyed, so it stays usable during static destruction.
IrpTable& T() {
    static IrpTable* table = new IrpTable;
    return *table;
}

// Holds at most 1024 entries, dropping the oldest first. An IRP freed longer ago than that reads
// as unknown, not as completed twice.
void RememberFinishedLocked(PIRP irp) {
    T().finished.push_back(irp);
    if (T().finished.size() > 1024) {
        T().finished.pop_front();
    }
}

// The one cancel spin lock behind IoAcquireCancelSpinLock. ResetIrps zeroes it.
KSPIN_LOCK gCancelLock = 0;

// Zeroes the whole packet, stack locations included. CurrentLocation starts at stackSize + 1 and
// the location pointer one past the last location. With stackSize 2, the first IofCallDriver moves
// to location 2 (index 1), the second to location 1 (index 0), and a third is refused.
void InitializeIrp(PIRP irp, USHORT packetSize, CCHAR stackSize) {
    std::memset(static_cast<void*>(irp), 0, packetSize);
    irp->Type = kIoTypeIrp;
    irp->Size = packetSize;
    irp->StackCount = stackSize;
    irp->CurrentLocation = (CHAR)(stackSize + 1);
    irp->Tail.Overlay.CurrentStackLocation = reinterpret_cast<PIO_STACK_LOCATION>(irp + 1) + stackSize;
    InitializeListHead(&irp->ThreadListEntry);
}

// The record of a live IRP, or a report; returns false when the IRP is not live.
bool Lookup(PIRP irp, const char* routine, IrpRecord* out) {
    // Returns a copy of the record taken under the lock. Callers act on that snapshot after the
    // lock is released.
    std::lock_guard<std::mutex> lock(T().mu);
    auto it = T().live.find(irp);
    if (it == T().live.end()) {
        Report(Check::kIrpUnknown,
               Printf("%s on %p, which is not a live IRP", routine, static_cast<void*>(irp)));
        return false;
    }
    if (out != nullptr) {
        *out = it->second;
    }
    return true;
}

// Stops completion at a completion routine's request: the IRP goes back to the driver that set it,
// unless that routine already sent, freed or re-initialized it.
void HaltCompletion(PIRP irp, uint64_t token) {
    std::lock_guard<std::mutex> lock(T().mu);
    auto it = T().live.find(irp);
    // On a match the IRP goes back to kIdle, so its holder can call IoCompleteRequest again or
    // free it.
    if (it != T().live.end() && it->second.token == token && it->second.state == IrpState::kCompleting) {
        it->second.state = IrpState::kIdle;
    }
}

// The cancel case is checked first. A cancelled IRP whose routine asked only for
// SL_INVOKE_ON_CANCEL still runs it, even though its status is an error. Otherwise the success or
// error bit is chosen by NT_SUCCESS of the status.
bool ShouldInvoke(PIO_STACK_LOCATION stack, PIRP irp) {
    if (stack->CompletionRoutine == nullptr) {
        return false;
    }
    if (irp->Cancel && (stack->Control & SL_INVOKE_ON_CANCEL)) {
        return true;
    }
    return NT_SUCCESS(irp->IoStatus.Status) ? (stack->Control & SL_INVOKE_ON_SUCCESS) != 0
                                            : (stack->Control & SL_INVOKE_ON_ERROR) != 0;
}

// What the I/O manager does when an IRP it built completes all the way up.
void FinalCompletion(PIRP irp, uint64_t token) {
    // The record is copied under the lock; the buffers are freed after the lock is released.
    IrpRecord record;
    {
        std::lock_guard<std::mutex> lock(T().mu);
        auto it = T().live.find(irp);
        if (it == T().live.end() || it->second.token != token) {
            return;
        }
        record = it->second;
        // An IRP the I/O manager did not build stays live in kDone, and its owner must still free
        // it. An I/O manager IRP is erased and remembered before its memory goes, so a later
        // completion reads as completed twice.
        if (!record.ioManager) {
            it->second.state = IrpState::kDone;
        } else {
            T().live.erase(it);
            RememberFinishedLocked(irp);
        }
    }
    if (!record.ioManager) {
        Report(Check::kIrpNoOwner,
               Printf("IRP %p from IoAllocateIrp completed past its last completion routine "
                      "(completed twice, or no routine returned "
                      "STATUS_MORE_PROCESSING_REQUIRED)",
                      static_cast<void*>(irp)));
        return;
    }
    // Copies back no more than the caller's buffer holds: Information 100 with outputLength 64
    // copies 64 bytes. The test rejects only error statuses, so a warning status still returns its
    // data.
    if (record.userOutput != nullptr && record.systemBuffer != nullptr && !NT_ERROR(irp->IoStatus.Status)) {
        ULONG_PTR n = std::min<ULONG_PTR>(irp->IoStatus.Information, record.outputLength);
        std::memcpy(record.userOutput, record.systemBuffer, n);
    }
    if (irp->UserIosb != nullptr) {
        *irp->UserIosb = irp->IoStatus;
    }
    // Read before the IRP's memory is freed below.
    PKEVENT event = irp->UserEvent;
    if (record.systemBuffer != nullptr) {
        ExFreePoolWithTag(record.systemBuffer, kIrpTag);
    }
    if (record.mdl != nullptr) {
        IoFreeMdl(record.mdl);
    }
    ExFreePoolWithTag(irp, kIrpTag);
    if (event != nullptr) {
        // Signalled last, so a waiter that wakes finds the status block filled and every buffer
        // already released.
        KeSetEvent(event, IO_NO_INCREMENT, FALSE);
    }
}

// Sizes the IRP to the target device's StackSize, one location per device in its stack. Only IRPs
// with `ioManager` set are cleaned up by FinalCompletion.
PIRP BuildIrp(PDEVICE_OBJECT device, bool ioManager) {
    PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
    if (irp != nullptr && ioManager) {
        std::lock_guard<std::mutex> lock(T().mu);
        T().live[irp].ioManager = true;
    }
    return irp;
}

// The IRP is already live, so operator[] finds its existing record.
void SetRecordBuffers(PIRP irp, PVOID systemBuffer, PVOID userOutput, ULONG outputLength, PMDL mdl) {
    std::lock_guard<std::mutex> lock(T().mu);
    IrpRecord& r = T().live[irp];
    r.systemBuffer = systemBuffer;
    r.userOutput = userOutput;
    r.outputLength = outputLength;
    r.mdl = mdl;
}

// A buffered copy of the caller's data for METHOD_BUFFERED and the input of the direct methods.
bool AttachSystemBuffer(PIRP irp, PVOID input, ULONG inputLength, ULONG bufferLength) {
    // A zero length leaves SystemBuffer null, as InitializeIrp zeroed it.
    if (bufferLength == 0) {
        return true;
    }
    PVOID buffer = ExAllocatePoolWithTag(NonPagedPoolNx, bufferLength, kIrpTag);
    if (buffer == nullptr) {
        return false;
    }
    // Zeroed first, so the part past the input reads as zeros. Input 8 bytes with a 32-byte buffer
    // leaves bytes 8 to 31 zero.
    std::memset(buffer, 0, bufferLength);
    if (input != nullptr && inputLength != 0) {
        std::memcpy(buffer, input, inputLength);
    }
    irp->AssociatedIrp.SystemBuffer = buffer;
    return true;
}

PMDL MdlFor(PVOID buffer, ULONG length) {
    PMDL mdl = IoAllocateMdl(buffer, length, FALSE, FALSE, nullptr);
    if (mdl != nullptr) {
        MmBuildMdlForNonPagedPool(mdl);
    }
    return mdl;
}

// Unwinds a half-built request directly rather than through IoFreeIrp, which would report an I/O
// manager IRP. The IRP is not remembered as finished.
void FreeBuilt(PIRP irp) {
    if (irp->AssociatedIrp.SystemBuffer != nullptr) {
        ExFreePoolWithTag(irp->AssociatedIrp.SystemBuffer, kIrpTag);
    }
    {
        std::lock_guard<std::mutex> lock(T().mu);
        T().live.erase(irp);
    }
    ExFreePoolWithTag(irp, kIrpTag);
}

}  // namespace

void ForgetIrpsIn(const void* start, size_t size) {
    const char* begin = static_cast<const char*>(start);
    std::vector<PIRP> held;
    {
        std::lock_guard<std::mutex> lock(T().mu);
        for (auto it = T().live.begin(); it != T().live.end();) {
            const char* at = reinterpret_cast<const char*>(it->first);
            // The range is half-open: an IRP at start + size is outside it.
            if (at < begin || at >= begin + size) {
                ++it;
                continue;
            }
            if (it->second.state == IrpState::kSent) {
                held.push_back(it->first);
            }
            // Remembered, so a later completion of the vanished IRP reads as completed twice.
            RememberFinishedLocked(it->first);
            it = T().live.erase(it);
        }
    }
    // Reported after the table lock is released.
    for (PIRP irp : held) {
        Report(Check::kIrpFreedWhileOwned,
               Printf("pool freed under IRP %p, which a lower driver still holds", static_cast<void*>(irp)));
    }
}

void ResetIrps() {
    std::lock_guard<std::mutex> lock(T().mu);
    T().live.clear();
    T().finished.clear();
    gCancelLock = 0;
}

}  // namespace detail

size_t LiveIrpCount() {
    std::lock_guard<std::mutex> lock(detail::T().mu);
    return detail::T().live.size();
}

// The stacks are copied under the lock and formatted outside it. The count covers every live IRP,
// but at most 10 are listed.
bool CheckNoLiveIrps() {
    std::vector<std::pair<PIRP, detail::Stack>> live;
    {
        std::lock_guard<std::mutex> lock(detail::T().mu);
        for (const auto& [irp, record] : detail::T().live) {
            live.emplace_back(irp, record.allocated);
        }
    }
    if (live.empty()) {
        return true;
    }
    std::string message = detail::Printf("%zu IRP(s) still live:", live.size());
    for (size_t i = 0; i < live.size() && i < 10; ++i) {
        message += detail::Printf("\n    %p allocated ", static_cast<void*>(live[i].first)) +
                   detail::DescribeStack(live[i].second, 2);
    }
    detail::Report(Check::kIrpLeak, std::move(message));
    return false;
}

}  // namespace ntsim

using namespace ntsim::detail;
using ntsim::Check;
using ntsim::kIrpTag;
using ntsim::RoutineReturnCheck;

USHORT IoSizeOfIrp(CCHAR StackSize) {
    // StackSize goes through UCHAR before widening, so a negative CCHAR becomes 128 to 255 rather
    // than a negative count: -1 gives 255 locations. The sum is truncated to USHORT.
    return (USHORT)(sizeof(IRP) + (size_t)(UCHAR)StackSize * sizeof(IO_STACK_LOCATION));
}

// Caller-owned memory gets a fresh record with fromPool false, so IoFreeIrp will not free the
// packet itself.
void IoInitializeIrp(PIRP Irp, USHORT PacketSize, CCHAR StackSize) {
    InitializeIrp(Irp, PacketSize, StackSize);
    Stack allocated = CaptureStack();
    std::lock_guard<std::mutex> lock(T().mu);
    IrpRecord& r = T().live[Irp];
    r = IrpRecord{};
    r.allocated = std::move(allocated);
    r.token = ++T().tokens;
    // Memory reused at a freed IRP's address must not read as completed twice.
    std::erase(T().finished, Irp);
}

PIRP IoAllocateIrp(CCHAR StackSize, BOOLEAN) {
    // Only positive stack sizes are accepted.
    if (StackSize <= 0) {
        Report(Check::kBadParameter, Printf("IoAllocateIrp with stack size %d", StackSize));
        return nullptr;
    }
    USHORT size = IoSizeOfIrp(StackSize);
    PIRP irp = static_cast<PIRP>(ExAllocatePoolWithTag(NonPagedPoolNx, size, kIrpTag));
    if (irp == nullptr) {
        return nullptr;
    }
    IoInitializeIrp(irp, size, StackSize);
    std::lock_guard<std::mutex> lock(T().mu);
    T().live[irp].fromPool = true;
    return irp;
}

void IoFreeIrp(PIRP Irp) {
    IrpRecord record;
    if (!Lookup(Irp, "IoFreeIrp", &record)) {
        return;
    }
    // A sent IRP is reported and left alone, since the lower driver still holds it.
    if (record.state == IrpState::kSent) {
        Report(Check::kIrpFreedWhileOwned,
               Printf("IoFreeIrp of %p, which a lower driver still holds", static_cast<void*>(Irp)));
        return;
    }
    // The I/O manager IRP is reported but still released in full, with its system buffer and MDL.
    if (record.ioManager) {
        Report(Check::kIrpFreedWhileOwned,
               Printf("IoFreeIrp of %p, which the I/O manager owns (hand it back with IoCompleteRequest)",
                      static_cast<void*>(Irp)));
        if (record.systemBuffer != nullptr) {
            ExFreePoolWithTag(record.systemBuffer, kIrpTag);
        }
        if (record.mdl != nullptr) {
            IoFreeMdl(record.mdl);
        }
    }
    {
        std::lock_guard<std::mutex> lock(T().mu);
        T().live.erase(Irp);
        RememberFinishedLocked(Irp);
    }
    if (record.fromPool) {
        ExFreePoolWithTag(Irp, kIrpTag);
    }
}

void IoReuseIrp(PIRP Irp, NTSTATUS Iostatus) {
    IrpRecord record;
    if (!Lookup(Irp, "IoReuseIrp", &record)) {
        return;
    }
    if (record.state == IrpState::kSent) {
        Report(Check::kIrpFreedWhileOwned,
               Printf("IoReuseIrp of %p, which a lower driver still holds", static_cast<void*>(Irp)));
        return;
    }
    // AllocationFlags survives the zeroing. Size and StackCount are passed by value before the
    // memset runs.
    UCHAR allocationFlags = Irp->AllocationFlags;
    InitializeIrp(Irp, Irp->Size, Irp->StackCount);
    Irp->AllocationFlags = allocationFlags;
    Irp->IoStatus.Status = Iostatus;
    // The record keeps fromPool, ioManager and the allocation stack. It gets a new token, and an
    // IRP in kDone becomes reusable as kIdle.
    std::lock_guard<std::mutex> lock(T().mu);
    IrpRecord& r = T().live[Irp];
    r.state = IrpState::kIdle;
    r.token = ++T().tokens;
}

NTSTATUS IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    KIRQL irql = Self().irql;
    // Reported, but the call goes on.
    if (irql > DISPATCH_LEVEL) {
        Report(Check::kIrqlOnReturn, Printf("IoCallDriver at IRQL %d", irql));
    }
    if (DeviceObject == nullptr || DeviceObject->DriverObject == nullptr) {
        Report(Check::kBadParameter, "IoCallDriver without a device object of a driver");
        return STATUS_INVALID_PARAMETER;
    }
    if (!Lookup(Irp, "IoCallDriver", nullptr)) {
        return STATUS_INVALID_PARAMETER;
    }
    // Location 1 is the last one, so there is nothing below it to move into.
    if (Irp->CurrentLocation <= 1) {
        Report(Check::kIrpNoStackLocation, Printf("IoCallDriver of %p to %p with no stack location left",
                                                  static_cast<void*>(Irp), static_cast<void*>(DeviceObject)));
        return STATUS_INVALID_PARAMETER;
    }
    {
        // Marked sent with a new token before the dispatch routine runs, so a completion started
        // earlier cannot halt or finish this send.
        std::lock_guard<std::mutex> lock(T().mu);
        IrpRecord& r = T().live[Irp];
        r.state = IrpState::kSent;
        r.token = ++T().tokens;
    }
    Irp->CurrentLocation--;
    Irp->Tail.Overlay.CurrentStackLocation--;
    PIO_STACK_LOCATION stack = Irp->Tail.Overlay.CurrentStackLocation;
    stack->DeviceObject = DeviceObject;
    // The dispatch routine comes from the MajorFunction the caller wrote into the next location,
    // which has just become current.
    PDRIVER_DISPATCH dispatch = DeviceObject->DriverObject->MajorFunction[stack->MajorFunction];
    RoutineReturnCheck check("dispatch routine", reinterpret_cast<const void*>(dispatch));
    return dispatch(DeviceObject, Irp);
}

void IofCompleteRequest(PIRP Irp, CCHAR) {
    if (Self().irql > DISPATCH_LEVEL) {
        Report(Check::kIrqlOnReturn, Printf("IoCompleteRequest at IRQL %d", Self().irql));
    }
    uint64_t token = 0;
    // The verdict is decided under the lock and reported after it is released.
    enum { kOk, kUnknown, kTwice } verdict = kOk;
    {
        std::lock_guard<std::mutex> lock(T().mu);
        auto it = T().live.find(Irp);
        if (it == T().live.end()) {
            bool finished = std::find(T().finished.begin(), T().finished.end(), Irp) != T().finished.end();
            verdict = finished ? kTwice : kUnknown;
        } else if (it->second.state == IrpState::kCompleting || it->second.state == IrpState::kDone) {
            verdict = kTwice;
        } else {
            it->second.state = IrpState::kCompleting;
            token = it->second.token;
        }
    }
    if (verdict == kUnknown) {
        Report(Check::kIrpUnknown,
               Printf("IoCompleteRequest of %p, which is not a live IRP (completed and freed?)",
                      static_cast<void*>(Irp)));
        return;
    }
    if (verdict == kTwice) {
        Report(Check::kIrpCompletedTwice,
               Printf("IoCompleteRequest of %p, whose completion already ran or finished",
                      static_cast<void*>(Irp)));
        return;
    }
    // Reported, but completion continues.
    if (Irp->IoStatus.Status == STATUS_PENDING) {
        Report(Check::kIrpCompletedPending,
               Printf("IoCompleteRequest of %p with STATUS_PENDING", (void*)Irp));
    }
    if (Irp->CancelRoutine != nullptr) {
        Report(Check::kIrpCancelRoutineSet, Printf("IoCompleteRequest of %p with cancel routine %p still set",
                                                   (void*)Irp, reinterpret_cast<void*>(Irp->CancelRoutine)));
    }
    // Walks up from the current location to StackCount, toward the IRP's originator. Each step
    // takes PendingReturned from the location it leaves, advances, and clears that location's
    // routine fields, so a reused IRP does not run them again.
    while (Irp->CurrentLocation <= Irp->StackCount) {
        PIO_STACK_LOCATION stack = Irp->Tail.Overlay.CurrentStackLocation;
        Irp->PendingReturned = (stack->Control & SL_PENDING_RETURNED) != 0;
        Irp->CurrentLocation++;
        Irp->Tail.Overlay.CurrentStackLocation++;
        bool invoke = ShouldInvoke(stack, Irp);
        PIO_COMPLETION_ROUTINE routine = stack->CompletionRoutine;
        PVOID context = stack->Context;
        stack->CompletionRoutine = nullptr;
        stack->Context = nullptr;
        stack->Control = 0;
        if (!invoke) {
            // With no routine to run, the pending mark moves into the location above, so the next
            // driver up sees it.
            if (Irp->PendingReturned && Irp->CurrentLocation <= Irp->StackCount) {
                IoMarkIrpPending(Irp);
            }
            continue;
        }
        // The routine gets the device of the location it has just reached, the driver that set it.
        // The originator's routine, above the top location, gets null.
        PDEVICE_OBJECT device = Irp->CurrentLocation <= Irp->StackCount
                                    ? IoGetCurrentIrpStackLocation(Irp)->DeviceObject
                                    : nullptr;
        NTSTATUS result;
        {
            RoutineReturnCheck check("completion routine", reinterpret_cast<const void*>(routine));
            result = routine(device, Irp, context);
        }
        // Completion stops. The IRP stays live for the driver whose routine returned this status.
        if (result == STATUS_MORE_PROCESSING_REQUIRED) {
            HaltCompletion(Irp, token);
            return;
        }
    }
    FinalCompletion(Irp, token);
}

void IoAcquireCancelSpinLock(PKIRQL Irql) {
    KeAcquireSpinLock(&gCancelLock, Irql);
}

void IoReleaseCancelSpinLock(KIRQL Irql) {
    KeReleaseSpinLock(&gCancelLock, Irql);
}

BOOLEAN IoCancelIrp(PIRP Irp) {
    if (!Lookup(Irp, "IoCancelIrp", nullptr)) {
        return FALSE;
    }
    // The routine gives the cancel spin lock back: it returns as IoCancelIrp was called.
    RoutineReturnCheck check("cancel routine", nullptr);
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    // Cancel is set before the routine is taken out, so a driver that checks Cancel after setting
    // its routine sees it.
    Irp->Cancel = TRUE;
    PDRIVER_CANCEL routine = IoSetCancelRoutine(Irp, nullptr);
    // With no routine set, IoCancelIrp releases the lock itself and reports FALSE, although Cancel
    // stays set.
    if (routine == nullptr) {
        IoReleaseCancelSpinLock(irql);
        return FALSE;
    }
    // The IRQL the cancel routine must hand to IoReleaseCancelSpinLock.
    Irp->CancelIrql = irql;
    PDEVICE_OBJECT device =
        Irp->CurrentLocation <= Irp->StackCount ? IoGetCurrentIrpStackLocation(Irp)->DeviceObject : nullptr;
    check.SetRoutine(reinterpret_cast<const void*>(routine));
    routine(device, Irp);
    auto& held = Self().heldLocks;
    // A routine that did not release the lock is reported, and the lock is released on its behalf.
    if (std::find(held.begin(), held.end(), static_cast<const void*>(&gCancelLock)) != held.end()) {
        Report(Check::kCancelSpinLock,
               Printf("cancel routine %s returned holding the cancel spin lock",
                      ntsim::RoutineName(reinterpret_cast<const void*>(routine)).c_str()));
        IoReleaseCancelSpinLock(irql);
    }
    return TRUE;
}

PIRP IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject, PVOID InputBuffer,
                                   ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength,
                                   BOOLEAN InternalDeviceIoControl, PKEVENT Event,
                                   PIO_STATUS_BLOCK IoStatusBlock) {
    PIRP irp = BuildIrp(DeviceObject, true);
    if (irp == nullptr) {
        return nullptr;
    }
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = InternalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.OutputBufferLength = OutputBufferLength;
    next->Parameters.DeviceIoControl.InputBufferLength = InputBufferLength;
    next->Parameters.DeviceIoControl.IoControlCode = IoControlCode;
    // METHOD_BUFFERED uses one system buffer of max(input, output) bytes: input 16 and output 64
    // give 64 bytes, with the output copied back at final completion. METHOD_NEITHER passes the
    // raw pointers. The direct methods buffer the input and describe the output with an MDL.
    ULONG method = METHOD_FROM_CTL_CODE(IoControlCode);
    PVOID userOutput = nullptr;
    PMDL mdl = nullptr;
    bool ok = true;
    if (method == METHOD_BUFFERED) {
        ok = AttachSystemBuffer(irp, InputBuffer, InputBufferLength,
                                std::max(InputBufferLength, OutputBufferLength));
        userOutput = OutputBufferLength != 0 ? OutputBuffer : nullptr;
    } else if (method == METHOD_NEITHER) {
        next->Parameters.DeviceIoControl.Type3InputBuffer = InputBuffer;
        irp->UserBuffer = OutputBuffer;
    } else {
        ok = AttachSystemBuffer(irp, InputBuffer, InputBufferLength, InputBufferLength);
        if (ok && OutputBuffer != nullptr && OutputBufferLength != 0) {
            mdl = MdlFor(OutputBuffer, OutputBufferLength);
            ok = mdl != nullptr;
            irp->MdlAddress = mdl;
        }
    }
    // Any failed allocation unwinds the whole request and returns null.
    if (!ok) {
        FreeBuilt(irp);
        return nullptr;
    }
    irp->UserIosb = IoStatusBlock;
    irp->UserEvent = Event;
    // Recorded, so FinalCompletion frees the buffer and the MDL and copies back the output.
    SetRecordBuffers(irp, irp->AssociatedIrp.SystemBuffer, userOutput, OutputBufferLength, mdl);
    return irp;
}

static PIRP BuildFsd(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject, PVOID Buffer, ULONG Length,
                     PLARGE_INTEGER StartingOffset, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock,
                     bool sync) {
    // Only the synchronous form is an I/O manager IRP and gets a buffer or MDL. The asynchronous
    // one carries just the raw Buffer.
    PIRP irp = BuildIrp(DeviceObject, sync);
    if (irp == nullptr) {
        return nullptr;
    }
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = (UCHAR)MajorFunction;
    // Only read and write get parameters. DO_DIRECT_IO is checked before DO_BUFFERED_IO. A
    // buffered write copies the data in, and a buffered read has it copied back into Buffer at
    // completion.
    if (MajorFunction == IRP_MJ_READ || MajorFunction == IRP_MJ_WRITE) {
        next->Parameters.Read.Length = Length;
        next->Parameters.Read.ByteOffset.QuadPart = StartingOffset ? StartingOffset->QuadPart : 0;
        irp->UserBuffer = Buffer;
        if (sync && Buffer != nullptr && Length != 0 && (DeviceObject->Flags & DO_DIRECT_IO)) {
            PMDL mdl = MdlFor(Buffer, Length);
            if (mdl == nullptr) {
                FreeBuilt(irp);
                return nullptr;
            }
            irp->MdlAddress = mdl;
            SetRecordBuffers(irp, nullptr, nullptr, 0, mdl);
        } else if (sync && Buffer != nullptr && Length != 0 && (DeviceObject->Flags & DO_BUFFERED_IO)) {
            bool write = MajorFunction == IRP_MJ_WRITE;
            if (!AttachSystemBuffer(irp, write ? Buffer : nullptr, write ? Length : 0, Length)) {
                FreeBuilt(irp);
                return nullptr;
            }
            SetRecordBuffers(irp, irp->AssociatedIrp.SystemBuffer, write ? nullptr : Buffer, Length, nullptr);
        }
    }
    irp->UserIosb = IoStatusBlock;
    irp->UserEvent = Event;
    return irp;
}

PIRP IoBuildSynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject, PVOID Buffer,
                                  ULONG Length, PLARGE_INTEGER StartingOffset, PKEVENT Event,
                                  PIO_STATUS_BLOCK IoStatusBlock) {
    return BuildFsd(MajorFunction, DeviceObject, Buffer, Length, StartingOffset, Event, IoStatusBlock, true);
}

PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN, PIRP Irp) {
    PMDL mdl = static_cast<PMDL>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(MDL), ntsim::kMdlTag));
    if (mdl == nullptr) {
        return nullptr;
    }
    std::memset(static_cast<void*>(mdl), 0, sizeof(MDL));
    mdl->Size = sizeof(MDL);
    uintptr_t address = reinterpret_cast<uintptr_t>(VirtualAddress);
    // Splits the address at its low 12 bits: 0x12345 gives StartVa 0x12000 and ByteOffset 0x345.
    mdl->StartVa = reinterpret_cast<PVOID>(address & ~(uintptr_t)0xFFF);
    mdl->ByteOffset = (ULONG)(address & 0xFFF);
    mdl->ByteCount = Length;
    if (Irp != nullptr) {
        // A secondary MDL is appended at the end of the IRP's chain. Otherwise the new MDL
        // replaces MdlAddress.
        if (SecondaryBuffer && Irp->MdlAddress != nullptr) {
            PMDL last = Irp->MdlAddress;
            while (last->Next != nullptr) {
                last = last->Next;
            }
            last->Next = mdl;
        } else {
            Irp->MdlAddress = mdl;
        }
    }
    return mdl;
}

void IoFreeMdl(PMDL Mdl) {
    // Frees only this MDL, not any MDLs linked through Next.
    ExFreePoolWithTag(Mdl, ntsim::kMdlTag);
}

void MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList) {
    MemoryDescriptorList->MappedSystemVa = MmGetMdlVirtualAddress(MemoryDescriptorList);
    MemoryDescriptorList->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
}

PVOID MmGetSystemAddressForMdlSafe(PMDL Mdl, ULONG) {
    // An MDL that is neither mapped nor built for nonpaged pool gets its own virtual address as
    // its system address. The second argument is ignored.
    if (!(Mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL))) {
        Mdl->MappedSystemVa = MmGetMdlVirtualAddress(Mdl);
        Mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
    }
    return Mdl->MappedSystemVa;
}
