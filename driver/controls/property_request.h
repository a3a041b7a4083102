// One device property request as the set handlers see it: the caller's request and value buffers with
// their sizes, and what the answer reports. Everything a handler reads or writes goes through the
// size checks here first.
#pragma once

#include <ntddk.h>
#include <ks.h>

struct CameraContext;

struct PropertyRequest {
    CameraContext* Context;
    const KSPROPERTY* Property;  // at least sizeof(KSPROPERTY) bytes
    ULONG PropertyBytes;
    PUCHAR Data;  // the value buffer; null when DataBytes is 0
    ULONG DataBytes;
    bool Set;
    ULONG Returned;  // bytes reported back
};

// The value buffer as a T when it holds at least Bytes (default sizeof(T)) bytes, else null with *Status
// set: STATUS_BUFFER_OVERFLOW and the size to report for an empty buffer on a get, else
// STATUS_BUFFER_TOO_SMALL.
template <typename T>
T* ValueBuffer(PropertyRequest& Request, NTSTATUS* Status, ULONG Bytes = sizeof(T)) {
    if (Request.Data != nullptr && Request.DataBytes >= Bytes) {
        return reinterpret_cast<T*>(Request.Data);
    }
    if (!Request.Set && Request.DataBytes == 0) {
        Request.Returned = Bytes;
        *Status = STATUS_BUFFER_OVERFLOW;
    } else {
        *Status = STATUS_BUFFER_TOO_SMALL;
    }
    return nullptr;
}

// The request buffer as a T (a property header with its extra fields) when it is large enough.
template <typename T>
const T* RequestBuffer(const PropertyRequest& Request) {
    return Request.PropertyBytes >= sizeof(T) ? reinterpret_cast<const T*>(Request.Property) : nullptr;
}

// One handler per set.
NTSTATUS ProcAmpProperty(PropertyRequest& Request);
NTSTATUS CameraControlProperty(PropertyRequest& Request);
NTSTATUS CustomProperty(PropertyRequest& Request);
NTSTATUS VideoControlProperty(PropertyRequest& Request);
NTSTATUS VideoCompressionProperty(PropertyRequest& Request);
