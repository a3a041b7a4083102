// The records behind the stand-in's public objects, and the table of what is alive (SRBs outstanding,
// adapters by device extension and device object, streams by stream object, master clocks) that the
// minidriver's notifications are checked against.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ks/streamclass.h"
#include "platform/nt/standin.h"
#include "platform/ks/work_queue.h"

namespace kssim::detail {

// Reports a minidriver fault through the kernel stand-in's verifier.
void ReportViolation(const std::string& message);
const char* CommandName(SRB_COMMAND command);

// Hands an SRB to one of the minidriver's routines (`slot` names the registration field) and checks that
// the routine returns at the IRQL it was called at, holding no spin lock it took.
template <class Routine>
void CallMinidriver(const char* slot, Routine routine, PHW_STREAM_REQUEST_BLOCK srb) {
    const std::string kind = std::string(slot) + " for " + CommandName(srb->Command) + ",";
    ntsim::RoutineReturnCheck check(kind.c_str(), reinterpret_cast<const void*>(routine));
    routine(srb);
}

// A buffer handed to the minidriver, followed by guard bytes that reveal writes past its end.
// Frees a GuardedBuffer's bytes: unmaps `mappedBytes`, or frees what calloc gave when 0.
struct GuardedRelease {
    size_t mappedBytes = 0;
    void operator()(uint8_t* bytes) const;
};

class GuardedBuffer {
public:
    GuardedBuffer() = default;
    explicit GuardedBuffer(size_t size);  // zeroed, with guard bytes behind
    GuardedBuffer(const GuardedBuffer& other);
    GuardedBuffer& operator=(const GuardedBuffer& other);
    GuardedBuffer(GuardedBuffer&&) = default;
    GuardedBuffer& operator=(GuardedBuffer&&) = default;
    uint8_t* data() { return size_ ? storage_.get() : nullptr; }
    const uint8_t* data() const { return size_ ? storage_.get() : nullptr; }
    size_t size() const { return size_; }
    bool Intact() const;

private:
    static constexpr size_t kGuard = 32;
    // A frame buffer is megabytes of which a compressed frame uses a fraction: large buffers are mapped
    // zero pages, so only the pages written cost anything.
    std::unique_ptr<uint8_t, GuardedRelease> storage_;  // 8-byte aligned, as pool blocks are
    size_t size_ = 0;
    size_t bytes_ = 0;  // with the guard
};

enum class Phase { kBuilt, kPending, kCompleted };

struct RequestState {
    HW_STREAM_REQUEST_BLOCK srb{};
    std::vector<uint64_t> extension;  // PerRequestExtensionSize bytes
    bool streamRequest = false;
    AdapterCore* adapter = nullptr;
    StreamCore* stream = nullptr;

    // What the command data points at.
    PORT_CONFIGURATION_INFORMATION config{};
    STREAM_PROPERTY_DESCRIPTOR property{};
    STREAM_DATA_INTERSECT_INFO intersect{};
    GuardedBuffer header;  // stream header and its media-specific part
    GuardedBuffer data;    // data buffer, stream descriptor, format, property value
    GuardedBuffer input;   // property request, data range

    // Completion. Tracker::Complete sets these; test threads wait on the condition variable, stand-in
    // threads on the kernel event.
    std::mutex mutex;
    std::condition_variable cv;
    Phase phase = Phase::kBuilt;
    bool completing = false;  // the first completion notification arrived
    // Runs on the completing thread before waiters wake; maps the SRB status to the request's status.
    std::function<NTSTATUS(NTSTATUS)> onComplete;
    NTSTATUS status = STATUS_PENDING;
    KEVENT done;

    RequestState();
    bool WaitCompleted(std::chrono::milliseconds limit);
    bool IsCompleted();
    // Checks the guard bytes of every buffer handed out; reports each overrun.
    void CheckBuffers();
};

struct Subscription {
    AdapterCore* adapter = nullptr;
    ULONG setIndex = 0;
    const KSEVENT_SET* set = nullptr;
    const KSEVENT_ITEM* item = nullptr;
    std::vector<uint64_t> entry;  // KSEVENT_ENTRY followed by the item's ExtraEntryData bytes
    KSEVENTDATA data{};
    std::mutex mutex;
    std::condition_variable cv;
    ULONG signals = 0;
    bool enabled = false;

    PKSEVENT_ENTRY Entry() { return reinterpret_cast<PKSEVENT_ENTRY>(entry.data()); }
    void Signal();
};

struct AdapterCore {
    HW_INITIALIZATION_DATA init{};
    AdapterOptions options;
    PDRIVER_OBJECT driver = nullptr;
    PDEVICE_OBJECT fdo = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    PDEVICE_OBJECT attachedTo = nullptr;
    PVOID extension = nullptr;
    std::unique_ptr<WorkQueue> queue;
    KTIMER timeoutTimer;
    KDPC timeoutDpc;

    ULONG streamDescriptorSize = 0;
    GuardedBuffer descriptor;
    bool haveStreamInfo = false;

    std::mutex subscriptionsMutex;  // Protects subscriptions.
    std::vector<std::shared_ptr<Subscription>> subscriptions;
    std::atomic<int> openStreams{0};
    // Power: SRB_CHANGE_POWER_STATE goes to the minidriver only from a successful initialization until
    // uninitialization or surprise removal; the device state the stream class last set.
    std::atomic<bool> powerManaged{false};
    std::atomic<DEVICE_POWER_STATE> devicePower{PowerDeviceD0};

    const HW_STREAM_HEADER* Header() const;
};

struct StreamCore {
    AdapterCore* adapter = nullptr;
    HW_STREAM_OBJECT object{};
    PVOID extension = nullptr;
    GuardedBuffer format;
    bool open = false;
    std::unique_ptr<WorkQueue> controlQueue;
    std::unique_ptr<WorkQueue> dataQueue;
    std::atomic<ULONG> eventSignals{0};
};

// How the minidriver said an SRB was done.
enum class Notification { kDeviceRequestComplete, kStreamRequestComplete };

// A fresh SRB of the adapter: header fields, device extension and request extension filled in.
std::shared_ptr<RequestState> NewRequestState(AdapterCore* core, SRB_COMMAND command);
// Waits for an SRB that was sent; reports it and answers kNotCompleted when the limit passes.
NTSTATUS CallAndWait(const std::shared_ptr<RequestState>& state, std::chrono::milliseconds limit);

// Marks a request that was never sent as completed with `status`.
void CompleteUnsent(RequestState& state, NTSTATUS status);
NTSTATUS AcceptStreamInfo(AdapterCore* core, RequestState& state, NTSTATUS status);

struct RequestAccess {
    static const std::shared_ptr<RequestState>& State(Request& request) { return request.state_; }
};

// The table of live objects. All members lock internally; none calls out while locked.
class Tracker {
public:
    static Tracker& Get();

    // An SRB goes out: it is outstanding from now until the minidriver completes it, and known to the
    // tracker until Release.
    void Sent(const std::shared_ptr<RequestState>& state);
    void Release(RequestState* state);
    // A completion notification; checks it and wakes waiters.
    void Complete(Notification via, const void* owner, PHW_STREAM_REQUEST_BLOCK srb);
    // SRBs still outstanding, of one adapter and (when given) one stream.
    std::vector<std::shared_ptr<RequestState>> Outstanding(const AdapterCore* adapter,
                                                           const StreamCore* stream = nullptr);

    void AddAdapter(AdapterCore* adapter);
    void RemoveAdapter(AdapterCore* adapter);
    AdapterCore* AdapterByExtension(const void* extension);
    AdapterCore* AdapterByDevice(const DEVICE_OBJECT* fdo);

    void AddStream(StreamCore* stream);
    void RemoveStream(StreamCore* stream);
    StreamCore* StreamByObject(const HW_STREAM_OBJECT* object);

    void AddClock(const void* handle, const MasterClock* clock);
    void RemoveClock(const void* handle);
    const MasterClock* ClockByHandle(const void* handle);

private:
    std::mutex mutex_;
    std::vector<std::shared_ptr<RequestState>> requests_;
    std::vector<AdapterCore*> adapters_;
    std::vector<StreamCore*> streams_;
    std::vector<std::pair<const void*, const MasterClock*>> clocks_;
};

}  // namespace kssim::detail
