// The filter's end of the local channel to the driver: sends one property request and waits for the
// driver's answer, as the kernel-streaming proxy's DeviceIoControl would.
#pragma once

#include <windows.h>

#include <cstdint>

class KsChannel {
public:
    KsChannel() = default;
    ~KsChannel();
    KsChannel(const KsChannel&) = delete;
    KsChannel& operator=(const KsChannel&) = delete;

    // The driver's NTSTATUS as an HRESULT, mapped as the proxy maps it (RtlNtStatusToDosError).
    // Connects on first use; a channel that cannot be reached answers as a device that is gone.
    HRESULT Property(const void* property, ULONG propertyLength, void* data, ULONG dataLength,
                     ULONG* bytesReturned);

private:
    bool Connect();
    bool Exchange(const void* property, ULONG propertyLength, void* data, ULONG dataLength, int32_t* status,
                  ULONG* bytesReturned);

    uintptr_t socket_ = kNoSocket;  // a SOCKET
    static constexpr uintptr_t kNoSocket = ~uintptr_t{0};
};

// The HRESULT a kernel-streaming proxy returns for a driver status.
HRESULT HresultFromNtStatus(int32_t status);
