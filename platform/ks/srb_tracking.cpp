/*
 * Tracks each SRB handed to a minidriver in one process-wide table and checks the minidriver's
 * completion and notification calls against it, reporting faults through NtsimAssertFailed.
 * Tracker::Sent marks a RequestState pending and records it. A completion arrives through
 * StreamClassDeviceNotification or StreamClassStreamNotification, which pass it to
 * Tracker::Complete; that checks route, owner, status, double completion and buffer guard bytes,
 * then marks the state completed and wakes both condition-variable and kernel-event waiters.
 * Destroying the Request calls Release, which drops the record and reports an SRB still pending.
 * Adapters, streams and clocks are registered by pointer so notifications can be mapped back to
 * them.
 */
#include "platform/ks/srb_tracking.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include <sys/mman.h>

namespace kssim::detail {

namespace {

// Every byte from size_ to bytes_ is set to this value at construction; Intact treats any other
// value there as an overrun.
constexpr uint8_t kGuardByte = 0xA5;

// Prefix of every report about a known SRB; snprintf truncates rather than overflows if the
// command name is long.
std::string Describe(const HW_STREAM_REQUEST_BLOCK* srb) {
    char text[96];
    std::snprintf(text, sizeof(text), "SRB %p (%s)", static_cast<const void*>(srb),
                  CommandName(srb->Command));
    return text;
}

}  // namespace

// File and line are always this function's own, so the message text alone identifies the SRB and
// the fault.
void ReportViolation(const std::string& message) {
    // The kernel stand-in's verifier takes reports from other stand-ins as failed assertions.
    NtsimAssertFailed(("stream class: " + message).c_str(), __FILE__, __LINE__);
}

// Any value not listed falls through to the generic text below, so a corrupted Command field still
// yields a printable name.
const char* CommandName(SRB_COMMAND command) {
    switch (command) {
        case SRB_READ_DATA:
            return "SRB_READ_DATA";
        case SRB_WRITE_DATA:
            return "SRB_WRITE_DATA";
        case SRB_GET_STREAM_STATE:
            return "SRB_GET_STREAM_STATE";
        case SRB_SET_STREAM_STATE:
            return "SRB_SET_STREAM_STATE";
        case SRB_SET_STREAM_PROPERTY:
            return "SRB_SET_STREAM_PROPERTY";
        case SRB_GET_STREAM_PROPERTY:
            return "SRB_GET_STREAM_PROPERTY";
        case SRB_OPEN_MASTER_CLOCK:
            return "SRB_OPEN_MASTER_CLOCK";
        case SRB_INDICATE_MASTER_CLOCK:
            return "SRB_INDICATE_MASTER_CLOCK";
        case SRB_UNKNOWN_STREAM_COMMAND:
            return "SRB_UNKNOWN_STREAM_COMMAND";
        case SRB_SET_STREAM_RATE:
            return "SRB_SET_STREAM_RATE";
        case SRB_PROPOSE_DATA_FORMAT:
            return "SRB_PROPOSE_DATA_FORMAT";
        case SRB_CLOSE_MASTER_CLOCK:
            return "SRB_CLOSE_MASTER_CLOCK";
        case SRB_PROPOSE_STREAM_RATE:
            return "SRB_PROPOSE_STREAM_RATE";
        case SRB_SET_DATA_FORMAT:
            return "SRB_SET_DATA_FORMAT";
        case SRB_GET_DATA_FORMAT:
            return "SRB_GET_DATA_FORMAT";
        case SRB_BEGIN_FLUSH:
            return "SRB_BEGIN_FLUSH";
        case SRB_END_FLUSH:
            return "SRB_END_FLUSH";
        case SRB_GET_STREAM_INFO:
            return "SRB_GET_STREAM_INFO";
        case SRB_OPEN_STREAM:
            return "SRB_OPEN_STREAM";
        case SRB_CLOSE_STREAM:
            return "SRB_CLOSE_STREAM";
        case SRB_OPEN_DEVICE_INSTANCE:
            return "SRB_OPEN_DEVICE_INSTANCE";
        case SRB_CLOSE_DEVICE_INSTANCE:
            return "SRB_CLOSE_DEVICE_INSTANCE";
        case SRB_GET_DEVICE_PROPERTY:
            return "SRB_GET_DEVICE_PROPERTY";
        case SRB_SET_DEVICE_PROPERTY:
            return "SRB_SET_DEVICE_PROPERTY";
        case SRB_INITIALIZE_DEVICE:
            return "SRB_INITIALIZE_DEVICE";
        case SRB_CHANGE_POWER_STATE:
            return "SRB_CHANGE_POWER_STATE";
        case SRB_UNINITIALIZE_DEVICE:
            return "SRB_UNINITIALIZE_DEVICE";
        case SRB_UNKNOWN_DEVICE_COMMAND:
            return "SRB_UNKNOWN_DEVICE_COMMAND";
        case SRB_PAGING_OUT_DRIVER:
            return "SRB_PAGING_OUT_DRIVER";
        case SRB_GET_DATA_INTERSECTION:
            return "SRB_GET_DATA_INTERSECTION";
        case SRB_INITIALIZATION_COMPLETE:
            return "SRB_INITIALIZATION_COMPLETE";
        case SRB_SURPRISE_REMOVAL:
            return "SRB_SURPRISE_REMOVAL";
        case SRB_DEVICE_METHOD:
            return "SRB_DEVICE_METHOD";
        case SRB_STREAM_METHOD:
            return "SRB_STREAM_METHOD";
        case SRB_NOTIFY_IDLE_STATE:
            return "SRB_NOTIFY_IDLE_STATE";
    }
    return "unknown SRB command";
}

//
// GuardedBuffer
//
GuardedBuffer::GuardedBuffer(size_t size) : size_(size), bytes_((size + kGuard + 7) / 8 * 8) {
    // bytes_ is size plus kGuard rounded up to a multiple of 8: size 13 gives 45, rounded to 48,
    // so 35 guard bytes; size 0 gives 32 bytes, all guard. From 256 KiB up, unless built with
    // AddressSanitizer, anonymous pages are mapped; the deleter records the mapped length so
    // munmap gets the same length back.
    constexpr size_t kMapFrom = 256 * 1024;
    uint8_t* bytes = nullptr;
    if (bytes_ >= kMapFrom && !ntsim::kAddressSanitizer) {
        void* mapped = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped != MAP_FAILED) {
            bytes = static_cast<uint8_t*>(mapped);
            storage_ = std::unique_ptr<uint8_t, GuardedRelease>(bytes, GuardedRelease{bytes_});
        }
    }
    // Reached when the buffer is small, under AddressSanitizer, or when mmap failed; calloc also
    // zeroes, so both paths start with zeroed data.
    if (bytes == nullptr) {
        bytes = static_cast<uint8_t*>(std::calloc(bytes_, 1));
        if (bytes == nullptr) {
            throw std::bad_alloc();
        }
        storage_ = std::unique_ptr<uint8_t, GuardedRelease>(bytes, GuardedRelease{0});
    }
    // Only the tail is written, so for a mapped buffer just the pages holding the guard are
    // touched.
    std::memset(bytes + size_, kGuardByte, bytes_ - size_);
}

// The delegated constructor allocates the same layout; the whole block is then copied, so an
// overrun in the source stays visible in the copy. A default-constructed source has no storage, so
// the copy keeps the fresh 32-byte guard.
GuardedBuffer::GuardedBuffer(const GuardedBuffer& other) : GuardedBuffer(other.size_) {
    if (other.storage_ != nullptr) {
        std::memcpy(storage_.get(), other.storage_.get(), bytes_);  // the guard as it is, intact or not
    }
}

// Builds a temporary copy and move-assigns it, so the old block is released by its own deleter.
GuardedBuffer& GuardedBuffer::operator=(const GuardedBuffer& other) {
    if (this != &other) {
        *this = GuardedBuffer(other);
    }
    return *this;
}

// A nonzero length means the block came from mmap with exactly that length; zero means calloc.
void GuardedRelease::operator()(uint8_t* bytes) const {
    if (mappedBytes != 0) {
        munmap(bytes, mappedBytes);
    } else {
        std::free(bytes);
    }
}

// A default-constructed buffer has size_ and bytes_ both 0, so the loop reads nothing and it
// counts as intact.
bool GuardedBuffer::Intact() const {
    const uint8_t* bytes = storage_.get();
    for (size_t i = size_; i < bytes_; ++i) {
        if (bytes[i] != kGuardByte) {
            return false;
        }
    }
    return true;
}

//
// RequestState
//
RequestState::RequestState() {
    // A notification event stays signaled once Complete sets it, so every waiter sees it,
    // including one that starts waiting afterwards.
    KeInitializeEvent(&done, NotificationEvent, FALSE);
}

// The predicate form covers a completion that happened before the wait and spurious wakeups; false
// means the limit passed with the SRB still not completed.
bool RequestState::WaitCompleted(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, limit, [this] { return phase == Phase::kCompleted; });
}

bool RequestState::IsCompleted() {
    std::lock_guard<std::mutex> lock(mutex);
    return phase == Phase::kCompleted;
}

// Each overrun is reported separately, so one SRB can produce up to three reports; the header
// check covers the media-specific part, which shares its buffer.
void RequestState::CheckBuffers() {
    const struct {
        const GuardedBuffer& buffer;
        const char* what;
    } buffers[] = {
        {header, "its stream header (and media-specific part)"},
        {data, "its data buffer"},
        {input, "its input buffer"},
    };
    for (const auto& b : buffers) {
        if (!b.buffer.Intact()) {
            ReportViolation(Describe(&srb) + ": the minidriver wrote past the end of " + b.what + " (" +
                            std::to_string(b.buffer.size()) + " bytes)");
        }
    }
}

//
// Subscription
//
void Subscription::Signal() {
    {
        // Counted under the lock, notified after it is released, so woken waiters do not
        // immediately block on the mutex.
        std::lock_guard<std::mutex> lock(mutex);
        ++signals;
    }
    cv.notify_all();
}

//
// Tracker
//
Tracker& Tracker::Get() {
    // Function-local static: initialized once, thread-safely, and shared by every adapter and
    // stream.
    static Tracker tracker;
    return tracker;
}

// Complete finds a state only through requests_, so a completion arriving before this call would
// be reported as not outstanding.
void Tracker::Sent(const std::shared_ptr<RequestState>& state) {
    {
        std::lock_guard<std::mutex> stateLock(state->mutex);
        state->phase = Phase::kPending;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(state);
}

// An unknown state returns silently. The record is erased whether or not it completed; a pending
// one is reported only after the tracker lock drops, as ReportViolation calls out.
void Tracker::Release(RequestState* state) {
    bool pending = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = std::find_if(requests_.begin(), requests_.end(),
                               [state](const std::shared_ptr<RequestState>& r) { return r.get() == state; });
        if (it == requests_.end()) {
            return;
        }
        std::lock_guard<std::mutex> stateLock(state->mutex);
        pending = state->phase == Phase::kPending;
        requests_.erase(it);
    }
    if (pending) {
        ReportViolation(Describe(&state->srb) + " was never completed by the minidriver");
    }
}

// The tracker lock covers only the lookup; the checks below run unlocked and take the state's own
// mutex when needed.
void Tracker::Complete(Notification via, const void* owner, PHW_STREAM_REQUEST_BLOCK srb) {
    std::shared_ptr<RequestState> state;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& r : requests_) {
            if (&r->srb == srb) {
                state = r;
            }
        }
    }
    const char* how =
        via == Notification::kDeviceRequestComplete ? "DeviceRequestComplete" : "StreamRequestComplete";
    // Nothing is changed for an unknown SRB, so no waiter wakes.
    if (!state) {
        char text[160];
        std::snprintf(text, sizeof(text),
                      "%s for SRB %p, which is not outstanding (never sent, or already done with)", how,
                      static_cast<void*>(srb));
        ReportViolation(text);
        return;
    }
    // The routing checks form an else-if chain, so at most one is recorded: a wrong notification
    // kind hides an owner mismatch. STATUS_PENDING is checked independently, giving at most two
    // faults.
    std::vector<std::string> faults;
    if (via == Notification::kDeviceRequestComplete && state->streamRequest) {
        faults.push_back("a stream SRB completed with DeviceRequestComplete");
    } else if (via == Notification::kStreamRequestComplete && !state->streamRequest) {
        faults.push_back("a device SRB completed with StreamRequestComplete");
    } else if (via == Notification::kDeviceRequestComplete && owner != state->adapter->extension) {
        faults.push_back("completed with another adapter's device extension");
    } else if (via == Notification::kStreamRequestComplete &&
               (!state->stream || owner != &state->stream->object)) {
        faults.push_back("completed through another stream object");
    }
    if (srb->Status == STATUS_PENDING) {
        faults.push_back("completed with STATUS_PENDING");
    }
    // Test-and-set under the state lock: a second completion is reported and returns before
    // faults, buffer checks or wakeups, so the first completion's status stands.
    bool twice = false;
    {
        std::lock_guard<std::mutex> stateLock(state->mutex);
        twice = state->completing;
        state->completing = true;
    }
    if (twice) {
        ReportViolation(Describe(srb) + " completed twice (" + how + ")");
        return;
    }
    for (const auto& fault : faults) {
        ReportViolation(Describe(srb) + ": " + fault);
    }
    // Checked before waiters wake: they take the buffers back as soon as the SRB reads as completed.
    state->CheckBuffers();
    // Runs with no lock held; without onComplete the request's status is the SRB's status
    // unchanged.
    const NTSTATUS status = state->onComplete ? state->onComplete(srb->Status) : srb->Status;
    {
        // Phase and status change under one lock, so Status read after a successful Wait sees the
        // final value.
        std::lock_guard<std::mutex> stateLock(state->mutex);
        state->phase = Phase::kCompleted;
        state->status = status;
    }
    state->cv.notify_all();
    KeSetEvent(&state->done, IO_NO_INCREMENT, FALSE);
}

// A null stream selects all of the adapter's pending SRBs; built and completed ones are skipped.
// The shared pointers keep the states alive even if their Requests are destroyed meanwhile.
std::vector<std::shared_ptr<RequestState>> Tracker::Outstanding(const AdapterCore* adapter,
                                                                const StreamCore* stream) {
    std::vector<std::shared_ptr<RequestState>> found;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& r : requests_) {
        std::lock_guard<std::mutex> stateLock(r->mutex);
        if (r->adapter == adapter && (!stream || r->stream == stream) && r->phase == Phase::kPending) {
            found.push_back(r);
        }
    }
    return found;
}

// Pointers are not owned; a duplicate add is kept, and RemoveAdapter erases every copy.
void Tracker::AddAdapter(AdapterCore* adapter) {
    std::lock_guard<std::mutex> lock(mutex_);
    adapters_.push_back(adapter);
}

void Tracker::RemoveAdapter(AdapterCore* adapter) {
    std::lock_guard<std::mutex> lock(mutex_);
    adapters_.erase(std::remove(adapters_.begin(), adapters_.end(), adapter), adapters_.end());
}

// Linear search, first match; the pointer is returned after the lock drops and nothing here keeps
// the adapter alive.
AdapterCore* Tracker::AdapterByExtension(const void* extension) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (AdapterCore* a : adapters_) {
        if (a->extension == extension) {
            return a;
        }
    }
    return nullptr;
}

AdapterCore* Tracker::AdapterByDevice(const DEVICE_OBJECT* fdo) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (AdapterCore* a : adapters_) {
        if (a->fdo == fdo) {
            return a;
        }
    }
    return nullptr;
}

void Tracker::AddStream(StreamCore* stream) {
    std::lock_guard<std::mutex> lock(mutex_);
    streams_.push_back(stream);
}

void Tracker::RemoveStream(StreamCore* stream) {
    std::lock_guard<std::mutex> lock(mutex_);
    streams_.erase(std::remove(streams_.begin(), streams_.end(), stream), streams_.end());
}

// Matches by the address of the embedded HW_STREAM_OBJECT, the pointer the minidriver passes to
// stream notifications.
StreamCore* Tracker::StreamByObject(const HW_STREAM_OBJECT* object) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (StreamCore* s : streams_) {
        if (&s->object == object) {
            return s;
        }
    }
    return nullptr;
}

void Tracker::AddClock(const void* handle, const MasterClock* clock) {
    std::lock_guard<std::mutex> lock(mutex_);
    clocks_.emplace_back(handle, clock);
}

// Removes every pair with this handle; ClockByHandle returns the first match.
void Tracker::RemoveClock(const void* handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    clocks_.erase(
        std::remove_if(clocks_.begin(), clocks_.end(), [handle](const auto& c) { return c.first == handle; }),
        clocks_.end());
}

const MasterClock* Tracker::ClockByHandle(const void* handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& c : clocks_) {
        if (c.first == handle) {
            return c.second;
        }
    }
    return nullptr;
}

}  // namespace kssim::detail

namespace kssim {

using detail::Phase;
using detail::ReportViolation;
using detail::Tracker;

//
// Request
//
Request::Request(std::shared_ptr<detail::RequestState> state) : state_(std::move(state)) {}

// Release reports the SRB if the minidriver has not completed it by the time the Request goes
// away.
Request::~Request() {
    Tracker::Get().Release(state_.get());
}

// Points into the shared state, so it stays valid while this Request holds it.
HW_STREAM_REQUEST_BLOCK* Request::Srb() {
    return &state_->srb;
}

bool Request::Completed() const {
    return state_->IsCompleted();
}

// STATUS_PENDING until Complete stores the mapped status.
NTSTATUS Request::Status() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->status;
}

bool Request::Wait(std::chrono::milliseconds limit) {
    return state_->WaitCompleted(limit);
}

// The state lock is dropped before calling the minidriver, because a cancel routine that completes
// the SRB reaches Complete, which takes the same non-recursive mutex. True only means the cancel
// routine ran; completion still arrives by notification.
bool Request::Cancel() {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (state_->phase != Phase::kPending) {
            return false;
        }
    }
    PHW_CANCEL_SRB cancel = state_->adapter->init.HwCancelPacket;
    if (!cancel) {
        return false;
    }
    ntsim::IrqlScope dispatch(DISPATCH_LEVEL);
    detail::CallMinidriver("HwCancelPacket", cancel, &state_->srb);
    return true;
}

KSSTREAM_HEADER* Request::Header() {
    return reinterpret_cast<KSSTREAM_HEADER*>(state_->header.data());
}

// A header buffer exactly sizeof(KSSTREAM_HEADER) long has no media-specific part and yields
// nullptr.
void* Request::MediaSpecific() {
    return state_->header.size() > sizeof(KSSTREAM_HEADER) ? state_->header.data() + sizeof(KSSTREAM_HEADER)
                                                           : nullptr;
}

// nullptr for a zero-size data buffer, as GuardedBuffer::data returns for size 0.
uint8_t* Request::Data() {
    return state_->data.data();
}

}  // namespace kssim

//
// Notifications from the minidriver
//
VOID StreamClassDeviceNotification(STREAM_MINIDRIVER_DEVICE_NOTIFICATION_TYPE NotificationType,
                                   PVOID HwDeviceExtension, ...) {
    using namespace kssim::detail;
    va_list args;
    va_start(args, HwDeviceExtension);
    if (NotificationType == DeviceRequestComplete) {
        // Checked against the SRB first, so a completion through the wrong extension names its SRB.
        PHW_STREAM_REQUEST_BLOCK srb = va_arg(args, PHW_STREAM_REQUEST_BLOCK);
        va_end(args);
        Tracker::Get().Complete(Notification::kDeviceRequestComplete, HwDeviceExtension, srb);
        return;
    }
    // Every other notification type needs an extension registered with AddAdapter.
    AdapterCore* adapter = Tracker::Get().AdapterByExtension(HwDeviceExtension);
    if (!adapter) {
        va_end(args);
        ReportViolation("StreamClassDeviceNotification with a device extension that belongs to no adapter");
        return;
    }
    switch (NotificationType) {
        // Accepted with no effect.
        case ReadyForNextDeviceRequest:
        case DeleteDeviceEvent:
            break;
        // Signals every subscription whose entry has this address; subscriptionsMutex is held
        // while each Signal takes its own mutex.
        case SignalDeviceEvent: {
            PKSEVENT_ENTRY entry = va_arg(args, PKSEVENT_ENTRY);
            std::lock_guard<std::mutex> lock(adapter->subscriptionsMutex);
            for (const auto& sub : adapter->subscriptions) {
                if (sub->Entry() == entry) {
                    sub->Signal();
                }
            }
            break;
        }
        case SignalMultipleDeviceEvents:
        case SignalMultipleDeviceInstanceEvents: {
            // The instance variant carries an extra argument before the set, read and discarded so
            // the following va_arg calls line up.
            if (NotificationType == SignalMultipleDeviceInstanceEvents) {
                (void)va_arg(args, PVOID);
            }
            const GUID* set = va_arg(args, const GUID*);
            ULONG eventId = va_arg(args, ULONG);
            std::lock_guard<std::mutex> lock(adapter->subscriptionsMutex);
            for (const auto& sub : adapter->subscriptions) {
                // A null set matches nothing; otherwise every subscription with the same set GUID
                // and event id is signaled.
                if (set && IsEqualGUID(*sub->set->Set, *set) && sub->item->EventId == eventId) {
                    sub->Signal();
                }
            }
            break;
        }
        default:
            ReportViolation("StreamClassDeviceNotification with unknown notification type " +
                            std::to_string(NotificationType));
            break;
    }
    va_end(args);
}

VOID StreamClassStreamNotification(STREAM_MINIDRIVER_STREAM_NOTIFICATION_TYPE NotificationType,
                                   PHW_STREAM_OBJECT StreamObject, ...) {
    using namespace kssim::detail;
    va_list args;
    va_start(args, StreamObject);
    if (NotificationType == StreamRequestComplete) {
        PHW_STREAM_REQUEST_BLOCK srb = va_arg(args, PHW_STREAM_REQUEST_BLOCK);
        va_end(args);
        Tracker::Get().Complete(Notification::kStreamRequestComplete, StreamObject, srb);
        return;
    }
    // Every notification except completion needs a stream object registered with AddStream.
    StreamCore* stream = Tracker::Get().StreamByObject(StreamObject);
    if (!stream) {
        va_end(args);
        ReportViolation("StreamClassStreamNotification with a stream object that belongs to no open stream");
        return;
    }
    switch (NotificationType) {
        case ReadyForNextStreamDataRequest:
        case ReadyForNextStreamControlRequest:
        case HardwareStarved:
        case DeleteStreamEvent:
            break;
        case SignalMultipleStreamEvents:
        case SignalStreamEvent:
            // Stream events are only counted; their variadic arguments are not read.
            stream->eventSignals.fetch_add(1);
            break;
        default:
            ReportViolation("StreamClassStreamNotification with unknown notification type " +
                            std::to_string(NotificationType));
            break;
    }
    va_end(args);
}
