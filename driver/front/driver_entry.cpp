/*
 * Registers the driver with the stream class driver and answers the system shutdown request.
 * DriverEntry installs the shutdown dispatch routine, arms the one-time wake allowance and saves
 * the registry path. It then registers HW_INITIALIZATION_DATA naming the adapter dispatcher and
 * the cancel and timeout routines, with the extension sizes. The shutdown routine raises
 * ShutdownSeen before asking for D0.
 */
#include "driver/front/driver_entry.h"

#include "driver/classlayer/device_extension.h"
#include "driver/classlayer/power.h"
#include "driver/classlayer/request_cancel.h"
#include "driver/classlayer/stream_extension.h"
#include "driver/front/adapter_dispatch.h"

namespace {

// These tie the sizes registered below to the class layer's own request and stream extension
// sizes. The stream class driver then allocates exactly what that code lays out.
static_assert(kPerRequestExtensionSize == kRequestExtensionSize);
static_assert(kPerStreamExtensionSize == kStreamExtensionSize);

void SaveRegistryPath(PUNICODE_STRING RegistryPath) {
    // Reset before copying. RtlCopyUnicodeString copies at most MaximumLength bytes, so a longer
    // path is cut at 520 bytes. A null path leaves the string empty.
    SavedRegistryPath.Length = 0;
    SavedRegistryPath.MaximumLength = kSavedRegistryPathBytes;
    if (RegistryPath != nullptr) {
        RtlCopyUnicodeString(&SavedRegistryPath, RegistryPath);
    }
}

}  // namespace

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    PAGED_CODE();
    if (DriverObject != nullptr) {
        DriverObject->MajorFunction[IRP_MJ_SHUTDOWN] = ShutdownDispatch;
    }
    // Armed once at load. The one power-up request it allows is then used by whichever camera
    // completes an idle notification first.
    InterlockedExchange(&FirstWakeAllowance, 1);
    SaveRegistryPath(RegistryPath);

    HW_INITIALIZATION_DATA registration;
    // Zeroing leaves every field not set below at 0 or null.
    RtlZeroMemory(&registration, sizeof(registration));
    registration.HwInitializationDataSize = sizeof(HW_INITIALIZATION_DATA);
    registration.HwInterrupt = nullptr;
    registration.HwReceivePacket = ReceiveAdapterPacket;
    registration.HwCancelPacket = CancelPacket;
    registration.HwRequestTimeoutHandler = RequestTimeout;
    registration.DeviceExtensionSize = kDeviceExtensionSize;
    registration.PerRequestExtensionSize = kPerRequestExtensionSize;
    registration.PerStreamExtensionSize = kPerStreamExtensionSize;
    registration.FilterInstanceExtensionSize = 0;
    registration.BusMasterDMA = FALSE;
    registration.Dma24BitAddresses = FALSE;
    registration.BufferAlignment = kBufferAlignment;
    registration.TurnOffSynchronization = TRUE;  // the driver serializes itself
    registration.DmaBufferSize = 0;
    registration.NumNameExtensions = 0;
    registration.NameExtensionArray = nullptr;
    // The registration status is the driver's load status.
    return StreamClassRegisterAdapter(DriverObject, RegistryPath, &registration);
}

NTSTATUS ShutdownDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    // Raised before anything else, so each camera's idle watch sees the shutdown as early as
    // possible.
    InterlockedExchange(&ShutdownSeen, 1);
    // Fire and forget: the system is going down and nobody waits for it.
    RequestDevicePower(DeviceObject, PowerDeviceD0);
    // Unregistering is done only at PASSIVE_LEVEL. Above it the notification stays registered, and
    // the IRP is still completed with success.
    if (KeGetCurrentIrql() == PASSIVE_LEVEL) {
        IoUnregisterShutdownNotification(DeviceObject);
    }
    Irp->IoStatus.Status = STATUS_SUCCESS;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}
