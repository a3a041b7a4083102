/*
 * Serves kernel-streaming property requests from local TCP clients, passing each to the adapter's
 * driver and sending back its status and data. Start binds a loopback listener and runs Accept on
 * its own thread. Each accepted connection gets a worker running Serve, which loops over Answer
 * until the peer stops sending valid requests. driverMutex_ lets one request at a time into the
 * driver and guards the log; connectionsMutex_ guards the open sockets and the worker list, which
 * the destructor uses to wake and join every thread.
 */
#include "host/property_channel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "winecam/ks_channel_wire.h"

namespace host {
namespace {

// What the kernel-streaming layer answers for a property set the driver does not offer; the stream
// class stand-in reports an unknown set and an unknown item alike as STATUS_NOT_FOUND.
constexpr NTSTATUS kPropsetNotFound = static_cast<NTSTATUS>(0xC0000230);  // STATUS_PROPSET_NOT_FOUND

bool ReadAll(int fd, void* bytes, size_t length) {
    return kschannel::MoveAll(static_cast<uint8_t*>(bytes), length,
                              [fd](uint8_t* at, size_t n) { return recv(fd, at, n, 0); });
}

bool WriteAll(int fd, const void* bytes, size_t length) {
    return kschannel::MoveAll(static_cast<const uint8_t*>(bytes), length,
                              [fd](const uint8_t* at, size_t n) { return send(fd, at, n, MSG_NOSIGNAL); });
}

}  // namespace

std::unique_ptr<PropertyChannel> PropertyChannel::Start(kssim::Adapter& adapter, uint16_t port,
                                                        std::string* error) {
    std::unique_ptr<PropertyChannel> channel(new PropertyChannel(adapter));
    channel->listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Only loopback is bound. Port 0 lets the system pick a free port, which getsockname then
    // reports for port_.
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    const int reuse = 1;
    if (channel->listener_ < 0 ||
        setsockopt(channel->listener_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse)) != 0 ||
        bind(channel->listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(channel->listener_, 8) != 0 ||
        getsockname(channel->listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        *error = std::string("cannot listen on 127.0.0.1: ") + std::strerror(errno);
        return nullptr;
    }
    channel->port_ = ntohs(address.sin_port);
    // The thread holds a raw pointer to the channel; the destructor joins it before the channel is
    // freed.
    channel->acceptor_ = std::thread([c = channel.get()] { c->Accept(); });
    return channel;
}

PropertyChannel::~PropertyChannel() {
    // Shutting down the listener wakes the blocked accept4, so the acceptor sees stopping_ and
    // exits before the socket is closed.
    stopping_ = true;
    if (listener_ >= 0) {
        shutdown(listener_, SHUT_RDWR);
    }
    if (acceptor_.joinable()) {
        acceptor_.join();
    }
    if (listener_ >= 0) {
        close(listener_);
    }
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> lock(connectionsMutex_);
        // Shutting down each open connection ends its worker's pending recv, so Answer fails and
        // Serve returns.
        for (int fd : connections_) {
            shutdown(fd, SHUT_RDWR);
        }
        // Workers are joined outside the lock because each Serve takes connectionsMutex_ on its
        // way out; joining while holding it would deadlock.
        workers.swap(workers_);
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
}

std::vector<KSPROPERTY> PropertyChannel::Log() const {
    std::lock_guard<std::mutex> lock(driverMutex_);
    return log_;
}

void PropertyChannel::Accept() {
    while (!stopping_) {
        const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // Interrupted and aborted accepts are retried. Any other failure, or the destructor's
            // shutdown, ends the loop.
            if (stopping_ || (errno != EINTR && errno != ECONNABORTED)) {
                return;
            }
            continue;
        }
        const int noDelay = 1;
        // Requests and replies are small and alternate, so Nagle's batching would only add delay.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof(noDelay));
        std::lock_guard<std::mutex> lock(connectionsMutex_);
        connections_.push_back(fd);
        workers_.emplace_back([this, fd] { Serve(fd); });
    }
}

void PropertyChannel::Serve(int connection) {
    while (!stopping_ && Answer(connection)) {
    }
    std::lock_guard<std::mutex> lock(connectionsMutex_);
    std::erase(connections_, connection);
    close(connection);
}

// Reads one request, has the driver answer it and sends the reply; false when the connection ends or
// sends something that is not a request.
bool PropertyChannel::Answer(int connection) {
    kschannel::RequestHeader request{};
    // A bad magic, a property shorter than KSPROPERTY, or a length over kMaxLength closes the
    // connection rather than being answered.
    if (!ReadAll(connection, &request, sizeof(request)) || request.magic != kschannel::kRequestMagic ||
        request.propertyLength < sizeof(KSPROPERTY) || request.propertyLength > kschannel::kMaxLength ||
        request.dataLength > kschannel::kMaxLength) {
        return false;
    }
    std::vector<uint8_t> property(request.propertyLength);
    std::vector<uint8_t> data(request.dataLength);
    if (!ReadAll(connection, property.data(), property.size()) ||
        !ReadAll(connection, data.data(), data.size())) {
        return false;
    }
    kschannel::ReplyHeader reply{};
    // The whole data buffer, as the driver left it, is sent back whatever bytesReturned says.
    reply.dataLength = request.dataLength;
    {
        std::lock_guard<std::mutex> lock(driverMutex_);
        ULONG returned = 0;
        NTSTATUS status =
            adapter_.Property(property.data(), request.propertyLength, data.empty() ? nullptr : data.data(),
                              request.dataLength, &returned);
        // The adapter gives STATUS_NOT_FOUND for an unknown set and an unknown item alike. A
        // set-support query on the same set tells them apart: only when that query also fails is
        // the set reported missing.
        if (status == STATUS_NOT_FOUND) {
            KSPROPERTY setSupport;
            std::memcpy(&setSupport, property.data(), sizeof(setSupport));
            setSupport.Id = 0;
            setSupport.Flags = KSPROPERTY_TYPE_SETSUPPORT;
            ULONG ignored = 0;
            if (adapter_.Property(&setSupport, sizeof(setSupport), nullptr, 0, &ignored) ==
                STATUS_NOT_FOUND) {
                status = kPropsetNotFound;
            }
        }
        reply.status = status;
        reply.bytesReturned = returned;
        KSPROPERTY asked;
        std::memcpy(&asked, property.data(), sizeof(asked));
        // Every request that reached the driver is logged, whether or not it succeeded, under the
        // same lock that Log takes.
        log_.push_back(asked);
    }
    // A failed send returns false, which ends Serve's loop for this connection.
    return WriteAll(connection, &reply, sizeof(reply)) && WriteAll(connection, data.data(), data.size());
}

}  // namespace host
