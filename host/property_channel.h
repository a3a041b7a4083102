// The driver's end of the local channel to the capture filter that runs under Wine (winecam/): it
// listens on 127.0.0.1 and hands each kernel-streaming property request it receives to the driver
// through the stream class, as the kernel-streaming proxy's IOCTL_KS_PROPERTY would reach it. A filter
// may hold several connections at once; the requests are answered one at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/ks/streamclass.h"

namespace host {

class PropertyChannel {
public:
    // Listens on 127.0.0.1:`port` (0: a free port). Null with *error set when that fails.
    static std::unique_ptr<PropertyChannel> Start(kssim::Adapter& adapter, uint16_t port, std::string* error);
    // Closes the listener and every connection and waits for their threads.
    ~PropertyChannel();
    PropertyChannel(const PropertyChannel&) = delete;
    PropertyChannel& operator=(const PropertyChannel&) = delete;

    uint16_t port() const { return port_; }
    // The property (set, id, flags) of every request answered so far.
    std::vector<KSPROPERTY> Log() const;

private:
    explicit PropertyChannel(kssim::Adapter& adapter) : adapter_(adapter) {}
    void Accept();
    void Serve(int connection);
    bool Answer(int connection);

    kssim::Adapter& adapter_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex driverMutex_;  // One request at a time reaches the driver; protects log_.
    std::vector<KSPROPERTY> log_;
    std::mutex connectionsMutex_;  // Protects connections_ and workers_.
    std::vector<int> connections_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

}  // namespace host
