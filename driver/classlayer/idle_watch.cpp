// Selective suspend stays off: the device never suspends itself, and the routines below, which act only
// while it is on, find nothing to do.
#include "driver/classlayer/idle_watch.h"

#include "driver/classlayer/device_extension.h"

NTSTATUS StartIdleWatch(DeviceExtension* Extension) {
    PAGED_CODE();
    Extension->SelectiveSuspendEnabled = 0;
    return STATUS_SUCCESS;
}

void QuiesceIdleWatch(DeviceExtension* Extension) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Extension);
}

void StopIdleWatch(DeviceExtension* Extension) {
    PAGED_CODE();
    QuiesceIdleWatch(Extension);
}

void CancelIdleRequest(DeviceExtension* Extension) {
    UNREFERENCED_PARAMETER(Extension);
}
