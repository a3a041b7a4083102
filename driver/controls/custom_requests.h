// The two pass-through ids of the private set: raw register requests (id 1) and extension-unit requests
// (id 35). Their answers wait in the property state until the matching get reads them back.
#pragma once

#include <ntddk.h>

#include "driver/controls/custom_prop_record.h"

struct CameraContext;

// Runs the raw request in Record.Value: top byte the operation, bits 8 to 23 the address, low byte a
// length or request code. STATUS_INVALID_PARAMETER, with nothing sent, for a generic read or write
// longer than the record holds after its data start; anything else succeeds, whatever the camera said.
NTSTATUS RunRawRequest(CameraContext* Context, CustomPropRecord& Record);

// Record.Value = (selector << 24) | (bRequest << 16) | length. A bRequest with bit 7 set reads into the
// extension block, otherwise the record's data block is sent with SET_CUR. STATUS_INVALID_PARAMETER, with
// nothing sent, for a length above the data block.
NTSTATUS RunExtensionUnitRequest(CameraContext* Context, CustomPropRecord& Record);
