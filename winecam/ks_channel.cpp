/*
 * Carries property requests over a loopback TCP connection to the port named by an environment
 * variable. Property checks the buffers and connects on first use. Exchange then writes the
 * request header, the property record and the value buffer, and reads the reply header and the
 * value buffer back. Any transport failure closes the socket, so the next call reconnects.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include "winecam/ks_channel.h"

#include <winternl.h>

#include <cstdlib>
#include <vector>

#include "winecam/ks_channel_wire.h"

namespace {

// send and recv may move fewer bytes than asked, so MoveAll repeats them until every byte has
// moved; a return of 0 or an error ends with false.
bool SendAll(SOCKET s, const void* bytes, size_t length) {
    return kschannel::MoveAll(static_cast<const char*>(bytes), length,
                              [s](const char* at, size_t n) { return send(s, at, static_cast<int>(n), 0); });
}

bool ReceiveAll(SOCKET s, void* bytes, size_t length) {
    return kschannel::MoveAll(static_cast<char*>(bytes), length,
                              [s](char* at, size_t n) { return recv(s, at, static_cast<int>(n), 0); });
}

}  // namespace

// Any non-negative status, informational ones included, counts as success; failures go through
// RtlNtStatusToDosError and then HRESULT_FROM_WIN32.
HRESULT HresultFromNtStatus(int32_t status) {
    if (status >= 0) {
        return S_OK;
    }
    return HRESULT_FROM_WIN32(RtlNtStatusToDosError(static_cast<NTSTATUS>(status)));
}

KsChannel::~KsChannel() {
    if (socket_ != kNoSocket) {
        closesocket(static_cast<SOCKET>(socket_));
    }
}

bool KsChannel::Connect() {
    if (socket_ != kNoSocket) {
        return true;
    }
    char port[16] = {};
    // Without the variable there is no driver process to reach, and Winsock is never started.
    if (!GetEnvironmentVariableA(kschannel::kEndpointVariable, port, sizeof(port))) {
        return false;
    }
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) {
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // atoi gives 0 for a non-numeric value, and connecting to that port then fails.
    address.sin_port = htons(static_cast<u_short>(std::atoi(port)));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        return false;
    }
    if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        closesocket(s);
        return false;
    }
    // Turning off Nagle lets the small header go out without waiting for the data that follows.
    int noDelay = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay), sizeof(noDelay));
    socket_ = static_cast<uintptr_t>(s);
    return true;
}

bool KsChannel::Exchange(const void* property, ULONG propertyLength, void* data, ULONG dataLength,
                         int32_t* status, ULONG* bytesReturned) {
    const kschannel::RequestHeader request{kschannel::kRequestMagic, propertyLength, dataLength, 0};
    if (!SendAll(static_cast<SOCKET>(socket_), &request, sizeof(request)) ||
        !SendAll(static_cast<SOCKET>(socket_), property, propertyLength) ||
        (dataLength && !SendAll(static_cast<SOCKET>(socket_), data, dataLength))) {
        return false;
    }
    kschannel::ReplyHeader reply{};
    // A reply whose buffer length differs from the request's would break the framing, so it counts
    // as a lost connection.
    if (!ReceiveAll(static_cast<SOCKET>(socket_), &reply, sizeof(reply)) || reply.dataLength != dataLength) {
        return false;
    }
    if (dataLength && !ReceiveAll(static_cast<SOCKET>(socket_), data, dataLength)) {
        return false;
    }
    *status = reply.status;
    *bytesReturned = reply.bytesReturned <= dataLength ? reply.bytesReturned : dataLength;
    return true;
}

HRESULT KsChannel::Property(const void* property, ULONG propertyLength, void* data, ULONG dataLength,
                            ULONG* bytesReturned) {
    ULONG ignored = 0;
    // When the caller passed null, the count goes to a local, so it is always zeroed first.
    ULONG* returned = bytesReturned ? bytesReturned : &ignored;
    *returned = 0;
    if (!property || propertyLength > kschannel::kMaxLength || dataLength > kschannel::kMaxLength ||
        (dataLength && !data)) {
        return E_INVALIDARG;
    }
    int32_t status = 0;
    if (!Connect() || !Exchange(property, propertyLength, data, dataLength, &status, returned)) {
        // Closing on any failure drops a stream whose framing may be lost, so the next Property
        // call starts a fresh connection.
        if (socket_ != kNoSocket) {
            closesocket(static_cast<SOCKET>(socket_));
            socket_ = kNoSocket;
        }
        return HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED);
    }
    return HresultFromNtStatus(status);
}
