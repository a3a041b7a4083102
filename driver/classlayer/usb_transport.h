// The class layer's only road to the USB bus: synchronous URBs in internal device-control requests to
// the bus device object, the control-request service of the camera layer, and the pipe and port
// requests of the streaming engine.
#pragma once

#include <ntddk.h>
#include <usbdlib.h>

struct CameraContext;
struct DeviceExtension;
struct StreamExtension;

// How long a synchronous URB may take before it is cancelled, and how long a port request may.
inline constexpr LONGLONG kUrbTimeout100ns = 5LL * 10 * 1000 * 1000;
inline constexpr LONGLONG kPortRequestTimeout100ns = 30LL * 10 * 1000;

// Sends one URB and waits for it: at most 5 seconds, then it is cancelled and the cancelled request's
// status is the result. One synchronous URB at a time per adapter. Callers check the returned status
// and the URB's own Status.
NTSTATUS SubmitUrbSync(DeviceExtension* Extension, PURB Urb);

// Both statuses of a submitted URB as one: a URB the bus failed is a failed request even when the
// IRP itself succeeded.
inline NTSTATUS UrbOutcome(NTSTATUS SubmitStatus, const URB* Urb) {
    if (!NT_SUCCESS(SubmitStatus)) {
        return SubmitStatus;
    }
    return USBD_SUCCESS(Urb->UrbHeader.Status) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// A vendor or class control transfer of the kind in the context's ControlRequestKind. Length points to
// the byte count (in: buffer size; out: bytes transferred) or is null for no data stage. At
// DISPATCH_LEVEL the transfer is deferred to a worker thread and STATUS_PENDING returned; the caller
// keeps Buffer and *Length valid until it has run.
NTSTATUS SendControlRequest(CameraContext* Context, UCHAR Request, USHORT Value, USHORT Index, PVOID Buffer,
                            PULONG Length, UCHAR DirectionIn);

// A control helper that needs several requests in a row, asked for at DISPATCH_LEVEL: Routine runs later
// on a worker thread at PASSIVE_LEVEL with a copy of Argument (at most kControlWorkArgumentBytes), and
// teardown waits for it as for a deferred transfer. STATUS_PENDING when queued. Runs at up to
// DISPATCH_LEVEL.
using ControlWorkRoutine = void (*)(CameraContext* Context, PVOID Argument);
inline constexpr ULONG kControlWorkArgumentBytes = 32;
NTSTATUS DeferControlWork(CameraContext* Context, ControlWorkRoutine Routine, const void* Argument,
                          ULONG ArgumentBytes);

NTSTATUS AbortPipe(DeviceExtension* Extension, USBD_PIPE_HANDLE PipeHandle);
// The stream's data pipe, then its synchronisation pipe: abort only, or reset and clear the stall.
NTSTATUS ResetStreamPipes(DeviceExtension* Extension, StreamExtension* Stream, BOOLEAN AbortOnly);

// *PortStatus receives USBD_PORT_ENABLED | USBD_PORT_CONNECTED. Takes StreamSemaphore.
NTSTATUS GetPortStatus(DeviceExtension* Extension, PULONG PortStatus);
// The caller holds StreamSemaphore.
NTSTATUS ResetPort(DeviceExtension* Extension);

// 5 for WDM 6.0, 4 for 1.30, 3 for 1.20, 2 for 1.10, 1 for 1.05, 0 for 1.00.
ULONG QueryOsLevel();

// Lets the final teardown wait until no deferred control request can touch the extension any more.
void StartDeferredControls(DeviceExtension* Extension);
void DrainDeferredControls(DeviceExtension* Extension);

// Holds a semaphore of count 1 for a scope; waits without time-out, so only below DISPATCH_LEVEL.
class SemaphoreHold {
public:
    explicit SemaphoreHold(PKSEMAPHORE Semaphore) : semaphore_(Semaphore) {
        KeWaitForSingleObject(semaphore_, Executive, KernelMode, FALSE, nullptr);
    }
    ~SemaphoreHold() { KeReleaseSemaphore(semaphore_, SEMAPHORE_INCREMENT, 1, FALSE); }
    SemaphoreHold(const SemaphoreHold&) = delete;
    SemaphoreHold& operator=(const SemaphoreHold&) = delete;

private:
    PKSEMAPHORE semaphore_;
};

// Holds a spin lock for a scope.
class SpinLockHold {
public:
    explicit SpinLockHold(PKSPIN_LOCK Lock) : lock_(Lock) { KeAcquireSpinLock(lock_, &irql_); }
    ~SpinLockHold() { KeReleaseSpinLock(lock_, irql_); }
    SpinLockHold(const SpinLockHold&) = delete;
    SpinLockHold& operator=(const SpinLockHold&) = delete;

private:
    PKSPIN_LOCK lock_;
    KIRQL irql_ = PASSIVE_LEVEL;
};
