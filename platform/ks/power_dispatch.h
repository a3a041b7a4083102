// The stream class's IRP_MJ_POWER routine for its minidriver's devices.
#pragma once

#include <ntddk.h>

namespace kssim::detail {

// A device set-power becomes SRB_CHANGE_POWER_STATE: before the IRP goes down to the bus on the way to
// a lower state, after the bus has powered the device up on the way back. A system set-power is turned
// into the device state the stand-in's capabilities give (S0: D0, any sleep: D3), requested and waited
// for before the system IRP goes down. An adapter not yet initialized, or uninitialized or removed,
// hears of nothing. Runs at PASSIVE_LEVEL (the class device object is power-pageable).
NTSTATUS PowerDispatch(PDEVICE_OBJECT deviceObject, PIRP irp);

}  // namespace kssim::detail
