/*
 * A per-stream timer DPC polls each stream and turns a recorded transfer error into a recovery on
 * a critical work-queue thread. Once the stream is quiet, it finishes stop and reset hand-shakes
 * by clearing the request flag and setting the matching event. Recovery reads the port status. A
 * disconnected port marks the device surprise-removed; otherwise the pipes are restarted under
 * StreamSemaphore. The restart asks for a reset, aborts the pipes and waits for the DPC to answer
 * on ResetDoneEvent before it resets the pipes and restarts capture. RecoveryBusy keeps one
 * recovery per stream number, and StopWatchdog and WaitForRecovery let teardown wait for both.
 */
#include "driver/classlayer/watchdog.h"

#include "driver/classlayer/bulk_stream.h"
#include "driver/classlayer/device_extension.h"
#include "driver/classlayer/isochronous_transfers.h"
#include "driver/classlayer/pipe_table.h"
#include "driver/classlayer/stream_extension.h"
#include "driver/classlayer/stream_requests.h"
#include "driver/classlayer/usb_transport.h"

namespace {

constexpr LONGLONG kMillisecond100ns = 10 * 1000;
// 8 s is 80,000,000 units of 100 ns; it bounds how long RestartStreamPipes waits for the DPC to
// answer its reset request.
constexpr LONGLONG kQuietLimit100ns = 8LL * 1000 * kMillisecond100ns;

KDEFERRED_ROUTINE WatchdogDpc;
WORKER_THREAD_ROUTINE RecoverStream;

void ArmWatchdog(StreamExtension* Stream) {
    LARGE_INTEGER due;
    // The due time is negative, so it is relative: stream 1 waits 290 ms (2,900,000 units), any
    // other stream 250 ms. The timer has no period, so each DPC run must re-arm it.
    due.QuadPart = -(Stream->StreamNumber == 1 ? 290 : 250) * kMillisecond100ns;
    KeSetTimer(&Stream->WatchdogTimer, due, &Stream->WatchdogDpc);
}

bool HasBulkTransferOut(DeviceExtension* Extension, StreamExtension* Stream) {
    const LONG index = Stream->DataPipeIndex;
    // A missing pipe table or an out-of-range index (such as -1) counts as no transfer out, so the
    // stream reads as quiet.
    if (Extension->PipeTable == nullptr || index < 0 || (ULONG)index >= Extension->PipeCount) {
        return false;
    }
    return Extension->PipeTable[index].ActiveTransfer != nullptr;
}

bool StreamQuiet(DeviceExtension* Extension, StreamExtension* Stream) {
    if (Stream->TransferType == kTransferBulk) {
        return !HasBulkTransferOut(Extension, Stream);
    }
    return StreamIsQuiet(Stream);
}

// Runs at DISPATCH_LEVEL. Recovery runs once at a time per stream number.
void StartRecovery(DeviceExtension* Extension, StreamExtension* Stream) {
    volatile LONG* busy = &Extension->RecoveryBusy[Stream->StreamNumber];
    // Only the caller whose increment yields 0 (the counter was -1) queues the work; a later
    // caller sees 1 or more and backs out. RecoverStream's decrement returns the counter to -1,
    // which WaitForRecovery waits for.
    if (InterlockedIncrement(busy) > 0) {
        InterlockedDecrement(busy);
        return;
    }
    ExInitializeWorkItem(&Stream->RecoveryWork, RecoverStream, Stream);
    // The stream's one RecoveryWork item can be reused here because the counter allows only one
    // queued or running recovery per stream number.
    ExQueueWorkItem(&Stream->RecoveryWork, CriticalWorkQueue);
}

// Runs at DISPATCH_LEVEL. The read being filled is given up: kept for later while the pipe is held,
// else cancelled.
void TakeBackCurrentRead(DeviceExtension* Extension, StreamExtension* Stream, bool StopRequested) {
    RequestExtension* read = nullptr;
    KeAcquireSpinLockAtDpcLevel(&Stream->FrameLock);
    // Surprise removal takes the read even without a stop request. The read is taken under
    // FrameLock, so no other holder of the lock can reach it afterwards.
    if ((Stream->CurrentRead != nullptr && StopRequested) || Extension->SurpriseRemoved) {
        read = Stream->CurrentRead;
        Stream->CurrentRead = nullptr;
    }
    KeReleaseSpinLockFromDpcLevel(&Stream->FrameLock);
    if (read == nullptr) {
        return;
    }
    if (Stream->PipeStopped) {
        // It goes to the head of the list, so it is the first read served once the pipe runs
        // again.
        ExInterlockedInsertHeadList(&Stream->PendingReads, &read->ListEntry, &Stream->PendingReadsLock);
    } else {
        CompleteReadRequest(Stream, read, STATUS_CANCELLED, 0);
    }
}

// Runs at DISPATCH_LEVEL.
void WatchdogDpc(PKDPC Dpc, PVOID Context, PVOID Argument1, PVOID Argument2) {
    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(Argument1);
    UNREFERENCED_PARAMETER(Argument2);
    auto* stream = static_cast<StreamExtension*>(Context);
    DeviceExtension* extension = stream->Device;
    const ULONG flags = stream->StreamFlags;
    const bool stop = (flags & kStreamFlagStopRequested) != 0;
    const bool reset = (flags & kStreamFlagResetRequested) != 0;
    const bool removed = extension->SurpriseRemoved != 0;
    // This case covers a bulk stream that still has a transfer out. Recovery starts without
    // waiting for quiet, and the error is cleared so the next tick does not queue it again.
    if (stream->TransferType == kTransferBulk && stream->TransferError && stream->Streaming && !removed &&
        !stop && !StreamQuiet(extension, stream)) {
        // A frame read the device never answers (a read timed out) is not waited for: the recovery
        // aborts the pipe, which brings it back.
        StartRecovery(extension, stream);
        stream->TransferError = 0;
    }
    // The remaining hand-shakes are finished only once nothing is in flight on the stream.
    if ((stream->TransferError || stop || reset || removed) && stream->Streaming &&
        StreamQuiet(extension, stream)) {
        if (stream->TransferError && !removed && !stop) {
            StartRecovery(extension, stream);
            stream->TransferError = 0;
        }
        // Pending reads are kept across a stop while the pipe is held, but never after removal.
        if ((stop && !stream->PipeStopped) || removed) {
            CancelPendingReads(stream);
        }
        TakeBackCurrentRead(extension, stream, stop);
        if (reset) {
            // The flag is cleared before the event is set, so a waiter that wakes never sees its
            // request still pending.
            InterlockedAnd(reinterpret_cast<volatile LONG*>(&stream->StreamFlags),
                           ~(LONG)kStreamFlagResetRequested);
            KeSetEvent(&stream->ResetDoneEvent, IO_NO_INCREMENT, FALSE);
        }
        if (stop) {
            InterlockedAnd(reinterpret_cast<volatile LONG*>(&stream->StreamFlags),
                           ~(LONG)kStreamFlagStopRequested);
            KeSetEvent(&stream->StopDoneEvent, IO_NO_INCREMENT, FALSE);
        }
    }
    // A frame read that could not start (no pool then) is tried again here.
    StartNextBulkFrame(stream);
    // Once StopWatchdog has cleared the flag, this run sets the idle event instead of re-arming.
    if ((stream->StreamFlags & kStreamFlagWatchdogActive) != 0) {
        ArmWatchdog(stream);
    } else {
        KeSetEvent(&stream->WatchdogIdleEvent, IO_NO_INCREMENT, FALSE);
    }
}

// A system worker thread: the port is checked, then the pipes are restarted.
void RecoverStream(PVOID Context) {
    auto* stream = static_cast<StreamExtension*>(Context);
    DeviceExtension* extension = stream->Device;
    if (!extension->SurpriseRemoved) {
        ULONG port = 0;
        // If the query fails, known stays false. The restart still runs, but it skips the
        // port-enable check.
        const bool known = NT_SUCCESS(GetPortStatus(extension, &port));
        if (known && (port & USBD_PORT_CONNECTED) == 0) {
            // The next watchdog tick sees this, cancels the stream's reads and starts no more
            // recoveries.
            extension->SurpriseRemoved = 1;
        } else {
            // A bulk stream too: its failed frame read left the endpoint to be reset, and no frame read
            // starts again until the restart.
            ++stream->Counters.Recoveries;
            SemaphoreHold hold(&extension->StreamSemaphore);
            RestartStreamPipes(extension, stream, known, port);
        }
    }
    // The claim is released on every path, removal included.
    InterlockedDecrement(&extension->RecoveryBusy[stream->StreamNumber]);
}

}  // namespace

void StartWatchdog(StreamExtension* Stream) {
    KeInitializeTimer(&Stream->WatchdogTimer);
    KeInitializeDpc(&Stream->WatchdogDpc, WatchdogDpc, Stream);
    InterlockedOr(reinterpret_cast<volatile LONG*>(&Stream->StreamFlags), (LONG)kStreamFlagWatchdogActive);
    // Cleared so that a signal left from an earlier stop cannot satisfy the next StopWatchdog.
    KeClearEvent(&Stream->WatchdogIdleEvent);
    ArmWatchdog(Stream);
}

void StopWatchdog(StreamExtension* Stream) {
    PAGED_CODE();
    InterlockedAnd(reinterpret_cast<volatile LONG*>(&Stream->StreamFlags), ~(LONG)kStreamFlagWatchdogActive);
    // If a pending timer was removed, no DPC will run to set the idle event, so it is set here. If
    // the DPC is already queued or running, it sees the flag cleared and sets the event itself.
    if (KeCancelTimer(&Stream->WatchdogTimer)) {
        KeSetEvent(&Stream->WatchdogIdleEvent, IO_NO_INCREMENT, FALSE);
    }
    KeWaitForSingleObject(&Stream->WatchdogIdleEvent, Executive, KernelMode, FALSE, nullptr);
    // Makes sure the DPC routine has returned, not just signalled, before the caller goes on.
    KeFlushQueuedDpcs();
}

void WaitForRecovery(DeviceExtension* Extension, StreamExtension* Stream) {
    PAGED_CODE();
    // A compare-exchange of 0 with 0 is an atomic read. The loop polls every 2 ms (20,000 units)
    // until the counter is back at -1.
    while (InterlockedCompareExchange(&Extension->RecoveryBusy[Stream->StreamNumber], 0, 0) >= 0) {
        LARGE_INTEGER delay;
        delay.QuadPart = -2 * kMillisecond100ns;
        KeDelayExecutionThread(KernelMode, FALSE, &delay);
    }
}

void ChooseStreamPipes(DeviceExtension* Extension, StreamExtension* Stream) {
    const ULONG number = Stream->StreamNumber;
    if (number == Extension->IsoStreamNumber) {
        Stream->TransferType = kTransferIsochronous;
        Stream->DataPipeIndex = Extension->IsoPipeIndex;
    } else if (number == Extension->BulkStreamNumber) {
        Stream->TransferType = kTransferBulk;
        Stream->DataPipeIndex = Extension->BulkPipeIndex;
    } else {
        // The still stream of a shared pipe has no transfers of its own.
        Stream->TransferType = kTransferNone;
        Stream->DataPipeIndex = -1;
    }
    // Every stream copies the sync pipe index; ResetStreamPipes touches it only when it is 0 or
    // more.
    Stream->SyncPipeIndex = Extension->SyncPipeIndex;
}

NTSTATUS RestartStreamPipes(DeviceExtension* Extension, StreamExtension* Stream, bool PortKnown,
                            ULONG PortStatus) {
    if (!Stream->Streaming) {
        return STATUS_SUCCESS;  // stopped meanwhile: nothing to restart
    }
    if (PortKnown && (PortStatus & USBD_PORT_ENABLED) == 0) {
        // ResetPort needs StreamSemaphore, which RecoverStream holds around this call.
        ResetPort(Extension);
    }
    // Requested before the abort: a bulk frame read the abort takes back then waits for the restart.
    KeClearEvent(&Stream->ResetDoneEvent);
    InterlockedOr(reinterpret_cast<volatile LONG*>(&Stream->StreamFlags), (LONG)kStreamFlagResetRequested);
    // This first pass aborts only, and its status is not checked. The DPC answers the reset
    // request once the stream is quiet.
    ResetStreamPipes(Extension, Stream, TRUE);
    LARGE_INTEGER limit;
    limit.QuadPart = -kQuietLimit100ns;
    if (KeWaitForSingleObject(&Stream->ResetDoneEvent, Executive, KernelMode, FALSE, &limit) ==
        STATUS_TIMEOUT) {
        // The request is withdrawn so a late DPC does not signal it, and the pipes are neither
        // reset nor restarted.
        InterlockedAnd(reinterpret_cast<volatile LONG*>(&Stream->StreamFlags),
                       ~(LONG)kStreamFlagResetRequested);
        return STATUS_TIMEOUT;
    }
    ResetStreamPipes(Extension, Stream, FALSE);
    if (!Stream->Streaming) {
        return STATUS_SUCCESS;
    }
    DeviceExtension* extension = Extension;
    CameraContext* context = CameraContextOf(extension);
    // Capture is stopped and started again through the camera callbacks; only StartCapture's
    // status is returned.
    extension->Callbacks.StopCapture(extension->BusDeviceObject, context, Stream->StreamNumber);
    NTSTATUS status =
        extension->Callbacks.StartCapture(extension->BusDeviceObject, context, Stream->StreamNumber);
    // The pipe indices and transfer type are read again from the extension's roles before the
    // transfers restart.
    ChooseStreamPipes(Extension, Stream);
    Stream->TransferError = 0;
    if (Stream->TransferType == kTransferIsochronous) {
        StartIsochronousTransfers(Extension, Stream);
    } else if (Stream->TransferType == kTransferBulk) {
        Stream->WorkCounter = 0;
        Stream->BulkResync = 0;
        // The bulk counters are reset and Streaming is set before the first frame read is queued.
        Stream->Streaming = 1;
        StartNextBulkFrame(Stream);
    }
    return status;
}
