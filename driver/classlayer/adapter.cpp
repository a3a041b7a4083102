/*
 * Handles the stream class's adapter-level requests for the camera's device extension.
 * AdapterRequest passes each SRB to HandleAdapterRequest, stores the status in it and completes
 * it. Initialization resets the extension's bookkeeping, then StartDevice reads the device and its
 * configuration and starts the idle watch, undoing its own steps on failure. Teardown is split.
 * UninitializeAdapter and SurpriseRemoval stop the idle, interrupt and streaming work, but the
 * camera's Uninitialize and FreeConfiguration run only in FinalTeardown once both streams are
 * closed. The TeardownPending flag lets at most one caller per successful start reach them.
 */
#include "driver/classlayer/adapter.h"

#include "driver/classlayer/configuration.h"
#include "driver/classlayer/device_extension.h"
#include "driver/classlayer/idle_watch.h"
#include "driver/classlayer/power.h"
#include "driver/classlayer/service_interface.h"
#include "driver/classlayer/service_transfers.h"
#include "driver/classlayer/stream_extension.h"
#include "driver/classlayer/stream_info.h"
#include "driver/classlayer/stream_open.h"
#include "driver/classlayer/streaming.h"
#include "driver/classlayer/usb_transport.h"
#include "driver/front/driver_wide.h"

namespace {

// Semaphores, locks and the bookkeeping every later step relies on.
void ResetAdapterState(DeviceExtension* Extension) {
    Extension->Signature = kDeviceExtensionSignature;
    // The stream count starts at 1, and InitializeAdapter later sizes StreamDescriptorSize from
    // it.
    Extension->StreamCount = 1;
    WriteDeviceState(Extension, kDeviceStateInitializing);
    for (ULONG i = 0; i < kMaxStreams; ++i) {
        Extension->Streams[i] = nullptr;
        Extension->StreamOpenCount[i] = 0;
        Extension->ControlBusy[i] = 0;
        Extension->RecoveryBusy[i] = -1;
        InitializeListHead(&Extension->ControlWaiting[i]);
    }
    Extension->CurrentPowerState = PowerDeviceD0;
    Extension->RequestedPowerState = PowerDeviceUnspecified;
    Extension->SelectiveSuspendEnabled = 0;
    Extension->IdleAllowed = 0;
    Extension->IdleNotifyBusy = 0;
    Extension->SurpriseRemoved = 0;
    KeInitializeSpinLock(&Extension->ControlLock);
    KeInitializeSpinLock(&Extension->PipeLock);
    // Each semaphore has a limit of 1 and starts signalled, so it serves as a mutex that starts
    // free.
    KeInitializeSemaphore(&Extension->StreamSemaphore, 1, 1);
    KeInitializeSemaphore(&Extension->UrbSemaphore, 1, 1);
    KeInitializeSemaphore(&Extension->FrameJobSemaphore, 1, 1);
    // Deferred controls start as part of the reset, which is why a failed start has to drain them
    // in InitializeAdapter.
    StartDeferredControls(Extension);
}

// The USB side of the start: what the device is, its configuration with the camera's Configure and
// Initialize, and the idle watch. A failure leaves none of it behind.
NTSTATUS StartDevice(DeviceExtension* Extension) {
    PAGED_CODE();
    Extension->OsLevel = QueryOsLevel();
    NTSTATUS status = ReadDeviceDescriptor(Extension);
    if (NT_SUCCESS(status)) {
        status = ReadConfiguration(Extension);
    }
    if (NT_SUCCESS(status)) {
        // A failed idle watch has to undo the camera's Configure and Initialize through its
        // Uninitialize callback before the configuration is freed.
        status = StartIdleWatch(Extension);
        if (!NT_SUCCESS(status)) {
            Extension->Callbacks.Uninitialize(Extension->BusDeviceObject, CameraContextOf(Extension));
        }
    }
    // FreeConfiguration runs for a failure at any step, including ReadDeviceDescriptor.
    if (!NT_SUCCESS(status)) {
        FreeConfiguration(Extension);
    }
    return status;
}

NTSTATUS InitializeAdapter(DeviceExtension* Extension, const CameraCallbackTable* Callbacks,
                           PPORT_CONFIGURATION_INFORMATION Config) {
    PAGED_CODE();
    if (Config->NumberOfAccessRanges != 0) {
        return STATUS_NO_SUCH_DEVICE;  // a USB camera has no ports or memory of its own
    }
    PDEVICE_OBJECT classDevice = Config->ClassDeviceObject;
    // The flags are set before any request can arrive. Clearing DO_DEVICE_INITIALIZING lets the
    // I/O manager send requests to the class device.
    classDevice->Flags |= DO_DIRECT_IO;
    classDevice->Flags &= ~DO_DEVICE_INITIALIZING;
    Extension->BusDeviceObject = Config->PhysicalDeviceObject;
    Extension->ClassDeviceObject = classDevice;
    // Requests go down to the real PDO when there is one, otherwise to the physical device object.
    Extension->LowerDeviceObject = Config->RealPhysicalDeviceObject != nullptr
                                       ? Config->RealPhysicalDeviceObject
                                       : Config->PhysicalDeviceObject;
    IoRegisterShutdownNotification(classDevice);
    // When InstallCameraLayer has already stored callbacks at this version, they are kept and the
    // table passed in is ignored.
    if (Extension->InterfaceVersion != kCameraCallbackTableVersion) {
        Extension->Callbacks = *Callbacks;
        Extension->InterfaceVersion = kCameraCallbackTableVersion;
    }
    ResetAdapterState(Extension);
    const NTSTATUS status = StartDevice(Extension);
    if (!NT_SUCCESS(status)) {
        // The stream class sends no uninitialize after a failed start, so undo it all here.
        IoUnregisterShutdownNotification(classDevice);
        DrainDeferredControls(Extension);
        WriteDeviceState(Extension, kDeviceStateStopped);
        return status;
    }
    // With StreamCount 1 this is one header plus one stream-information record.
    Config->StreamDescriptorSize =
        sizeof(HW_STREAM_HEADER) + Extension->StreamCount * sizeof(HW_STREAM_INFORMATION);
    // The flag is armed only after a successful start, so FinalTeardown does nothing for an
    // adapter that never started.
    InterlockedExchange(&Extension->TeardownPending, 1);
    WriteDeviceState(Extension, kDeviceStateStarted);
    return STATUS_SUCCESS;
}

// Stops the transfers of every stream that is still moving data.
void HaltStreamingStreams(DeviceExtension* Extension) {
    PAGED_CODE();
    for (ULONG i = 0; i < kMaxStreams; ++i) {
        StreamExtension* stream = Extension->Streams[i];
        if (stream != nullptr && stream->Streaming) {
            HaltStream(Extension, stream);
        }
    }
}

// Bulk reads the camera started itself end with the adapter: the buffers they fill are the camera's.
void CancelServiceBulkReads(DeviceExtension* Extension) {
    PAGED_CODE();
    // The PipeTable check is in the loop condition, so a missing table cancels nothing.
    for (ULONG i = 0; Extension->PipeTable != nullptr && i < Extension->PipeCount; ++i) {
        if (Extension->PipeTable[i].PipeType == UsbdPipeTypeBulk) {
            CancelBulkRead(Extension, i, 0);
        }
    }
}

NTSTATUS UninitializeAdapter(DeviceExtension* Extension) {
    PAGED_CODE();
    // The state moves to stopping before any work is halted.
    WriteDeviceState(Extension, kDeviceStateStopping);
    if (Extension->SelectiveSuspendEnabled) {
        StopIdleWatch(Extension);
    }
    if (Extension->HasInterruptPipe) {
        StopInterruptTransfers(Extension);
    }
    HaltStreamingStreams(Extension);
    CancelServiceBulkReads(Extension);
    // Shutdown notification is unregistered only at PASSIVE_LEVEL, and only then is the idle watch
    // marked retired.
    if (KeGetCurrentIrql() == PASSIVE_LEVEL && Extension->ClassDeviceObject != nullptr) {
        IoUnregisterShutdownNotification(Extension->ClassDeviceObject);
        Extension->IdleWatchEnabled = kIdleWatchRetired;
    }
    WriteDeviceState(Extension, kDeviceStateStopped);
    bool streamsClosed;
    {
        // Against a stream close running now: one of the two sees the other's change and tears down.
        SemaphoreHold hold(&Extension->StreamSemaphore);
        // Both streams (capture and still) must have no open instances before the camera is
        // released.
        streamsClosed = Extension->StreamOpenCount[0] == 0 && Extension->StreamOpenCount[1] == 0;
    }
    if (streamsClosed) {
        FinalTeardown(Extension);
    }
    return STATUS_SUCCESS;
}

void SurpriseRemoval(DeviceExtension* Extension) {
    PAGED_CODE();
    // SurpriseRemoved stays set, so NotifyIdleState never allows idle again for this device.
    // Nothing is freed here; that waits for uninitialize and final teardown.
    Extension->SurpriseRemoved = 1;
    Extension->IdleAllowed = 0;
    WriteDeviceState(Extension, kDeviceStateStopping);
    HaltStreamingStreams(Extension);
    if (Extension->SelectiveSuspendEnabled) {
        QuiesceIdleWatch(Extension);
    }
}

void NotifyIdleState(DeviceExtension* Extension, BOOLEAN Idle) {
    // IdleNotifyBusy follows every notification, even while selective suspend is off.
    Extension->IdleNotifyBusy = Idle ? 0 : 1;
    if (!Extension->SelectiveSuspendEnabled) {
        return;
    }
    if (!Idle) {
        Extension->IdleAllowed = 0;
        CancelIdleRequest(Extension);
    } else if (!Extension->SurpriseRemoved && Extension->IdleWatchEnabled == kIdleWatchOn) {
        Extension->IdleAllowed = 1;
    }
}

NTSTATUS UnknownDeviceCommand(DeviceExtension* Extension, PHW_STREAM_REQUEST_BLOCK Srb) {
    PIRP irp = Srb->Irp;
    // Only PnP IRPs are answered. Any other unknown command, or one without an IRP, is not
    // implemented.
    if (irp == nullptr || IoGetCurrentIrpStackLocation(irp)->MajorFunction != IRP_MJ_PNP) {
        return STATUS_NOT_IMPLEMENTED;
    }
    return AnswerPnpRequest(Extension, irp);
}

NTSTATUS HandleAdapterRequest(DeviceExtension* Extension, const CameraCallbackTable* Callbacks,
                              PHW_STREAM_REQUEST_BLOCK Srb) {
    PAGED_CODE();
    switch (Srb->Command) {
        case SRB_GET_STREAM_INFO:
            CompleteStreamInformation(Extension, Srb);
            return STATUS_SUCCESS;
        case SRB_OPEN_STREAM:
            return OpenStream(Extension, Srb);
        case SRB_CLOSE_STREAM:
            return CloseStream(Extension, Srb);
        case SRB_INITIALIZE_DEVICE: {
            // Idle stays off during the start. The watch settings are then set whether or not the
            // start succeeded.
            Extension->IdleAllowed = 0;
            const NTSTATUS status = InitializeAdapter(Extension, Callbacks, Srb->CommandData.ConfigInfo);
            Extension->IdleWatchEnabled = kIdleWatchOn;
            Extension->IdleInterval = kIdleIntervalMs;
            Extension->IdleCountdown = 0;
            if (NT_SUCCESS(status)) {
                // AdapterCount counts started adapters, and FinalTeardown decrements it.
                InterlockedIncrement(&AdapterCount);
            }
            return status;
        }
        case SRB_CHANGE_POWER_STATE:
            return ChangePowerState(Extension, Srb);
        case SRB_UNINITIALIZE_DEVICE:
            // The idle watch is switched off before the uninitialize sequence runs.
            Extension->IdleWatchEnabled = kIdleWatchOff;
            return UninitializeAdapter(Extension);
        case SRB_UNKNOWN_DEVICE_COMMAND:
            return UnknownDeviceCommand(Extension, Srb);
        case SRB_PAGING_OUT_DRIVER:
            return STATUS_SUCCESS;
        case SRB_SURPRISE_REMOVAL:
            SurpriseRemoval(Extension);
            return STATUS_SUCCESS;
        case SRB_NOTIFY_IDLE_STATE:
            NotifyIdleState(Extension, Srb->CommandData.Idle);
            return STATUS_SUCCESS;
        default:
            return STATUS_NOT_IMPLEMENTED;
    }
}

}  // namespace

NTSTATUS AdapterRequest(PHW_STREAM_REQUEST_BLOCK Srb, const CameraCallbackTable* Callbacks) {
    PAGED_CODE();
    auto* extension = static_cast<DeviceExtension*>(Srb->HwDeviceExtension);
    const NTSTATUS status = HandleAdapterRequest(extension, Callbacks, Srb);
    Srb->Status = status;
    // Every SRB, including the unsupported ones, is completed here with its status.
    StreamClassDeviceNotification(DeviceRequestComplete, Srb->HwDeviceExtension, Srb);
    return status;
}

CameraContext* AdapterCameraContext(PVOID HwDeviceExtension) {
    return CameraContextOf(static_cast<DeviceExtension*>(HwDeviceExtension));
}

PDEVICE_OBJECT AdapterBusDeviceObject(PVOID HwDeviceExtension) {
    return static_cast<DeviceExtension*>(HwDeviceExtension)->BusDeviceObject;
}

// The version is set with the callbacks, so a later SRB_INITIALIZE_DEVICE keeps these callbacks
// instead of its own table.
void InstallCameraLayer(PVOID HwDeviceExtension, const CameraCallbackTable* Callbacks, ULONG FeatureBits) {
    auto* extension = static_cast<DeviceExtension*>(HwDeviceExtension);
    extension->Callbacks = *Callbacks;
    extension->InterfaceVersion = kCameraCallbackTableVersion;
    extension->FeatureBits = FeatureBits;
}

ULONG AdapterStreamCount(PVOID HwDeviceExtension) {
    return static_cast<DeviceExtension*>(HwDeviceExtension)->StreamCount;
}

void FinalTeardown(DeviceExtension* Extension) {
    PAGED_CODE();
    // The exchange returns the old value and clears it in one step. Only the caller that sees 1
    // tears down, whether that is the uninitialize path or a racing stream close.
    if (InterlockedExchange(&Extension->TeardownPending, 0) == 0) {
        return;  // never initialized, or already torn down
    }
    // Deferred control requests use the camera's buffers: let them finish before the camera lets go.
    DrainDeferredControls(Extension);
    Extension->Callbacks.Uninitialize(Extension->BusDeviceObject, CameraContextOf(Extension));
    FreeConfiguration(Extension);
    InterlockedDecrement(&AdapterCount);
}
