// The local channel between the capture filter on Wine and the process that runs the driver over the
// stand-ins: each kernel-streaming property request of the filter travels as it would in
// IOCTL_KS_PROPERTY (the property record, then the value buffer) and comes back with the driver's
// status, the bytes it returned and the value buffer as the driver left it. Little-endian, one request
// at a time per connection.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kschannel {

inline constexpr uint32_t kRequestMagic = 0x5053484B;  // "KHSP"

// The largest property record or value buffer either side accepts.
inline constexpr uint32_t kMaxLength = 64 * 1024;

// The environment variable that holds the TCP port on 127.0.0.1 where the driver's process listens.
inline constexpr char kEndpointVariable[] = "TOVACAM_CHANNEL";

struct RequestHeader {
    uint32_t magic;
    uint32_t propertyLength;
    uint32_t dataLength;
    uint32_t reserved;
};

struct ReplyHeader {
    int32_t status;  // NTSTATUS
    uint32_t bytesReturned;
    uint32_t dataLength;  // the value buffer follows, as long as in the request
    uint32_t reserved;
};

static_assert(sizeof(RequestHeader) == 16 && sizeof(ReplyHeader) == 16);

// Moves all `length` bytes at `bytes` through `step(at, count)`, which moves up to `count` bytes and
// returns how many it moved (0 or less: the connection is gone). Both ends use it over their sockets.
template <class Byte, class Step>
bool MoveAll(Byte* bytes, size_t length, Step step) {
    while (length) {
        const long long n = step(bytes, length);
        if (n <= 0) {
            return false;
        }
        bytes += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace kschannel
