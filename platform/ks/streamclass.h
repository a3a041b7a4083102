// The stream class driver stand-in, as the host and tests drive it. It plays the part the Windows stream
// class driver plays for a minidriver: it records the registration, creates the class device object
// above the bus's physical device object, allocates the device, stream and request extensions with the
// registered sizes, sends the adapter and stream SRBs on its own threads, ticks SRB time-outs once a
// second, cancels, offers master clocks, routes properties by the minidriver's tables, runs data
// intersection and delivers events.
//
// It also checks the minidriver the way the verifier would: every SRB must be completed exactly once,
// device SRBs with DeviceRequestComplete and stream SRBs with StreamRequestComplete, never past the
// buffers it was given, and none may still be outstanding when its stream closes or the adapter goes.
// Violations go to the kernel stand-in's verifier.
//
// Lifetimes: a Stream must be closed (or destroyed) before its Adapter, and a Request before the
// Adapter it was made by.
#pragma once

#include <strmini.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

namespace kssim {

// Pool tag of what the stand-in allocates on the minidriver's behalf (extensions).
constexpr ULONG kPoolTag = 0x6C436B53;  // "SkCl"

// Default limit, in real time, for a blocking call to wait for the minidriver to complete an SRB.
constexpr std::chrono::milliseconds kDefaultCompletionLimit{10000};

// Status of a blocking call whose SRB did not complete within the limit (also a verifier report).
constexpr NTSTATUS kNotCompleted = STATUS_IO_TIMEOUT;

// The registration StreamClassRegisterAdapter recorded for a driver object, or null.
const HW_INITIALIZATION_DATA* RegistrationOf(PDRIVER_OBJECT driver);
// Forgets every registration (a fresh test). Adapters must be gone.
void ForgetRegistrations();

namespace detail {
struct RequestState;
struct AdapterCore;
struct StreamCore;
struct Subscription;
struct RequestAccess;
}  // namespace detail

// One SRB built by the stand-in. The stand-in owns its memory (the SRB, its request extension and the
// buffers its command data points at) until the Request is destroyed.
class Request {
public:
    ~Request();
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    HW_STREAM_REQUEST_BLOCK* Srb();
    // True once the minidriver completed it.
    bool Completed() const;
    // The SRB status as it was at completion.
    NTSTATUS Status() const;
    // Waits (real time) for completion; false when the limit passed first.
    bool Wait(std::chrono::milliseconds limit = kDefaultCompletionLimit);
    // Calls HwCancelPacket for a pending SRB at DISPATCH_LEVEL, as the stream class does when the
    // client cancels the IRP. False when the SRB was not pending.
    bool Cancel();

    // Read and write SRBs: the stream header, what follows it (StreamHeaderMediaSpecific bytes, a
    // KS_FRAME_INFO for video), and the data buffer.
    KSSTREAM_HEADER* Header();
    void* MediaSpecific();
    uint8_t* Data();

private:
    friend class Adapter;
    friend class Stream;
    friend struct detail::RequestAccess;
    explicit Request(std::shared_ptr<detail::RequestState> state);
    std::shared_ptr<detail::RequestState> state_;
};

// A master clock the stand-in offers to streams (SRB_INDICATE_MASTER_CLOCK). Its stream time runs with
// the kernel stand-in's interrupt time from when it was made, unless a test sets it.
class MasterClock {
public:
    MasterClock();
    ~MasterClock();
    MasterClock(const MasterClock&) = delete;
    MasterClock& operator=(const MasterClock&) = delete;

    HANDLE Handle() const;
    // Stream time now, 100-ns units.
    LONGLONG StreamTime() const;
    // Holds the stream time at `time` until Run() lets it run on from there.
    void Freeze(LONGLONG time);
    void Run();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A client's subscription to a device event; counts the signals it received.
class EventSubscription {
public:
    ~EventSubscription();  // disables the event (the minidriver's event routine is told)
    EventSubscription(const EventSubscription&) = delete;
    EventSubscription& operator=(const EventSubscription&) = delete;

    ULONG Signals() const;
    // Waits (real time) until at least `count` signals arrived.
    bool WaitForSignals(ULONG count, std::chrono::milliseconds limit = kDefaultCompletionLimit);

private:
    friend class Adapter;
    explicit EventSubscription(std::shared_ptr<detail::Subscription> sub);
    std::shared_ptr<detail::Subscription> sub_;
};

class Stream;

// Where a stream SRB is delivered.
enum class Delivery {
    kQueued,        // on the stream's own thread (control at PASSIVE_LEVEL, data at the stream's data level)
    kCallerThread,  // on the calling thread, at the caller's IRQL
};

struct AdapterOptions {
    // The RealPhysicalDeviceObject reported in the port configuration; null: the physical device object.
    PDEVICE_OBJECT realPhysicalDeviceObject = nullptr;
    // Report the real PDO as null (some stacks do), so the minidriver must fall back.
    bool nullRealPhysicalDeviceObject = false;
    // IRQL at which read and write SRBs are delivered by Delivery::kQueued.
    KIRQL dataIrql = PASSIVE_LEVEL;
};

// One device instance of the registered minidriver.
class Adapter {
public:
    // As the PnP manager's AddDevice: creates the class device object for `driver` (which must have
    // registered) above `pdo` and allocates the zeroed device extension from pool.
    static NTSTATUS Create(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo, std::unique_ptr<Adapter>* adapter,
                           const AdapterOptions& options = {});
    ~Adapter();  // reports SRBs still outstanding, frees the extension, deletes the device object
    Adapter(const Adapter&) = delete;
    Adapter& operator=(const Adapter&) = delete;

    PDEVICE_OBJECT ClassDeviceObject() const;
    PDEVICE_OBJECT PhysicalDeviceObject() const;
    PVOID DeviceExtension() const;
    const HW_INITIALIZATION_DATA& Minidriver() const;

    // Start as the stream class runs it: SRB_INITIALIZE_DEVICE, SRB_GET_STREAM_INFO,
    // SRB_INITIALIZATION_COMPLETE, stopping at the first failure.
    NTSTATUS Start();
    NTSTATUS Initialize();
    // Sends SRB_GET_STREAM_INFO into a buffer of the StreamDescriptorSize the minidriver set at
    // initialization, and checks the answer against it.
    NTSTATUS GetStreamInfo();
    NTSTATUS InitializationComplete();
    NTSTATUS Uninitialize();
    NTSTATUS SurpriseRemoval();
    NTSTATUS PagingOut();
    NTSTATUS ChangePowerState(DEVICE_POWER_STATE state);
    NTSTATUS NotifyIdle(BOOLEAN idle);

    // The SRBs above, sent without waiting, so a test can move a virtual clock while the minidriver
    // waits: Wait() on the request, then Status() is what the blocking call would have returned. For
    // SRB_CHANGE_POWER_STATE `argument` is the DEVICE_POWER_STATE, for SRB_NOTIFY_IDLE_STATE the idle
    // flag. A request that cannot be sent comes back completed with the reason.
    std::unique_ptr<Request> Begin(SRB_COMMAND command, ULONG argument = 0);

    // What SRB_INITIALIZE_DEVICE and SRB_GET_STREAM_INFO reported (null / 0 before).
    ULONG StreamDescriptorSize() const;
    const HW_STREAM_HEADER* StreamHeader() const;
    const HW_STREAM_INFORMATION* StreamInformation(ULONG stream) const;

    // Any device SRB: build it, fill its command data, then send it (the adapter thread delivers it at
    // PASSIVE_LEVEL; the caller may wait, or advance a virtual clock meanwhile) or call it.
    std::unique_ptr<Request> NewRequest(SRB_COMMAND command);
    void Send(Request& request);
    NTSTATUS Call(Request& request, std::chrono::milliseconds limit = kDefaultCompletionLimit);

    // SRB_OPEN_STREAM with a copy of `format` (FormatSize bytes); the minidriver's changes to the format
    // are copied back. The stream extension comes from pool with PerStreamExtensionSize bytes.
    NTSTATUS OpenStream(ULONG streamNumber, KSDATAFORMAT* format, std::unique_ptr<Stream>* stream);

    // SRB_GET_DATA_INTERSECTION for one data range (range->FormatSize bytes).
    NTSTATUS DataIntersection(ULONG streamNumber, const KSDATARANGE* range, void* format, ULONG formatSize,
                              ULONG* bytesReturned);

    // A device property request, routed by the minidriver's device property sets: set and item lookup,
    // get/set support, minimum sizes; basic support and set support are answered from the tables,
    // get and set go to the minidriver as SRB_GET_DEVICE_PROPERTY / SRB_SET_DEVICE_PROPERTY.
    NTSTATUS Property(const void* request, ULONG requestSize, void* data, ULONG dataSize,
                      ULONG* bytesReturned);

    // Enables a device event of the minidriver's device event sets.
    NTSTATUS EnableEvent(const GUID& set, ULONG eventId, std::unique_ptr<EventSubscription>* subscription);

private:
    friend class Stream;
    explicit Adapter(std::shared_ptr<detail::AdapterCore> core);
    NTSTATUS Finish(Request& request);
    void PrepareInitialize(detail::RequestState& state);
    bool PrepareStreamInfo(detail::RequestState& state);
    std::shared_ptr<detail::AdapterCore> core_;
};

// One open stream (pin instance).
class Stream {
public:
    ~Stream();  // closes the stream if it is still open
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    NTSTATUS Close();
    ULONG Number() const;
    HW_STREAM_OBJECT* Object();
    PVOID Extension();
    // The format the stream was opened with, as the minidriver left it.
    const KSDATAFORMAT* Format() const;

    std::unique_ptr<Request> NewRequest(SRB_COMMAND command);
    // A read SRB with one stream header, its media-specific part and a data buffer of `bufferSize` bytes.
    std::unique_ptr<Request> NewRead(ULONG bufferSize);
    // Read and write SRBs go to ReceiveDataPacket, the rest to ReceiveControlPacket.
    void Send(Request& request, Delivery delivery = Delivery::kQueued);
    NTSTATUS Call(Request& request, std::chrono::milliseconds limit = kDefaultCompletionLimit);

    NTSTATUS SetState(KSSTATE state);
    NTSTATUS GetState(KSSTATE* state);
    // SRB_INDICATE_MASTER_CLOCK with the clock's handle, or none.
    NTSTATUS IndicateMasterClock(const MasterClock* clock);
    // A stream property, routed by the stream's property sets as Adapter::Property does.
    NTSTATUS Property(const void* request, ULONG requestSize, void* data, ULONG dataSize,
                      ULONG* bytesReturned);

private:
    friend class Adapter;
    explicit Stream(std::shared_ptr<detail::StreamCore> core);
    std::shared_ptr<detail::StreamCore> core_;
};

}  // namespace kssim
