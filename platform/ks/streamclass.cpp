// Registration and the adapter: the class device object, the device extension, adapter SRBs on the
// adapter thread, PnP requests forwarded to the minidriver, and the once-a-second SRB time-out tick.
#include "platform/ks/streamclass.h"

#include <cstring>
#include <map>
#include <mutex>

#include "platform/ks/power_dispatch.h"
#include "platform/ks/property_routing.h"
#include "platform/ks/srb_tracking.h"

#ifndef STATUS_REVISION_MISMATCH
// Defined only when the headers lack it. StreamClassRegisterAdapter returns it when the structure
// size does not match.
#define STATUS_REVISION_MISMATCH ((NTSTATUS)0xC0000059L)
#endif

namespace kssim {

using detail::AdapterCore;
using detail::ReportViolation;
using detail::RequestState;
using detail::StreamCore;
using detail::Tracker;

namespace {

struct Registration {
    // A copy of the minidriver's structure, so its own copy need not outlive registration;
    // Adapter::Create copies it once more.
    HW_INITIALIZATION_DATA init;
};

std::mutex registrationsMutex;  // Protects registrations.
// Keyed by driver object, so registering the same driver again replaces the earlier data.
std::map<PDRIVER_OBJECT, Registration> registrations;

// The stream class owns IRP_MJ_PNP of its minidriver's driver object. Requests it does not handle
// itself (everything but start and removal, which the stand-in's callers drive directly) go to the
// minidriver as SRB_UNKNOWN_DEVICE_COMMAND on the calling thread, and the IRP is then completed with
// the status the minidriver left in it.
NTSTATUS PnpDispatch(PDEVICE_OBJECT deviceObject, PIRP irp) {
    AdapterCore* core = Tracker::Get().AdapterByDevice(deviceObject);
    // A device object with no adapter gets its IRP completed at once with STATUS_NO_SUCH_DEVICE,
    // and the minidriver is not called.
    if (!core) {
        irp->IoStatus.Status = STATUS_NO_SUCH_DEVICE;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_NO_SUCH_DEVICE;
    }
    auto state = detail::NewRequestState(core, SRB_UNKNOWN_DEVICE_COMMAND);
    state->srb.Irp = irp;
    Tracker::Get().Sent(state);
    // Called directly on the dispatching thread rather than posted to the adapter queue.
    detail::CallMinidriver("HwReceivePacket", core->init.HwReceivePacket, &state->srb);
    // This wait has no time-out, unlike CallAndWait; it returns only once the minidriver completes
    // the SRB.
    KeWaitForSingleObject(&state->done, Executive, KernelMode, FALSE, nullptr);
    Tracker::Get().Release(state.get());
    // The status is read before IoCompleteRequest, after which the IRP must not be touched.
    NTSTATUS status = irp->IoStatus.Status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Runs at DISPATCH_LEVEL on the DPC thread, once a second. Counts down the time-out of every
// outstanding SRB that has one and tells the minidriver about those that reach zero; the minidriver
// decides what a time-out means (complete, reset, or reload the counter).
void TimeoutTick(PKDPC, PVOID context, PVOID, PVOID) {
    // The context is the AdapterCore given to KeInitializeDpc in Adapter::Create.
    auto* core = static_cast<AdapterCore*>(context);
    std::vector<std::shared_ptr<RequestState>> expired;
    for (const auto& state : Tracker::Get().Outstanding(core)) {
        // A counter of zero means no time-out and is never decremented, so it cannot wrap. A read
        // starting at 15 reaches zero on the fifteenth tick and is collected once; it is then
        // skipped unless the minidriver reloads it.
        if (state->srb.TimeoutCounter != 0 && --state->srb.TimeoutCounter == 0) {
            expired.push_back(state);
        }
    }
    // Without a handler the counters still run down, but no one is told.
    if (!core->init.HwRequestTimeoutHandler) {
        return;
    }
    // Expired SRBs are collected first and handled afterwards, outside the tracker walk. One
    // completed in between is skipped.
    for (const auto& state : expired) {
        if (!state->IsCompleted()) {
            detail::CallMinidriver("HwRequestTimeoutHandler", core->init.HwRequestTimeoutHandler,
                                   &state->srb);
        }
    }
}

}  // namespace

// Returns a pointer into the map, valid until ForgetRegistrations clears it; Adapter::Create
// copies from it straight away.
const HW_INITIALIZATION_DATA* RegistrationOf(PDRIVER_OBJECT driver) {
    std::lock_guard<std::mutex> lock(registrationsMutex);
    auto it = registrations.find(driver);
    return it == registrations.end() ? nullptr : &it->second.init;
}

void ForgetRegistrations() {
    std::lock_guard<std::mutex> lock(registrationsMutex);
    registrations.clear();
}

namespace detail {

const HW_STREAM_HEADER* AdapterCore::Header() const {
    // Null until AcceptStreamInfo has stored a checked descriptor.
    return haveStreamInfo ? reinterpret_cast<const HW_STREAM_HEADER*>(descriptor.data()) : nullptr;
}

std::shared_ptr<RequestState> NewRequestState(AdapterCore* core, SRB_COMMAND command) {
    auto state = std::make_shared<RequestState>();
    state->adapter = core;
    // The element count is PerRequestExtensionSize divided by eight, rounded up: 12 gives 2, and 0
    // gives 0.
    state->extension.assign((core->init.PerRequestExtensionSize + 7) / 8, 0);
    HW_STREAM_REQUEST_BLOCK& srb = state->srb;
    srb.SizeOfThisPacket = sizeof(HW_STREAM_REQUEST_BLOCK);
    srb.Command = command;
    srb.Status = STATUS_SUCCESS;
    // Every SRB, device or stream, points at the adapter's device extension.
    srb.HwDeviceExtension = core->extension;
    // A zero extension size gives a null SRBExtension rather than a pointer into an empty vector.
    srb.SRBExtension = core->init.PerRequestExtensionSize ? state->extension.data() : nullptr;
    return state;
}

// On time-out this reports a violation and returns kNotCompleted. Otherwise the status is read
// under the request's mutex, because completion may have set it on another thread.
NTSTATUS CallAndWait(const std::shared_ptr<RequestState>& state, std::chrono::milliseconds limit) {
    if (!state->WaitCompleted(limit)) {
        ReportViolation(std::string(CommandName(state->srb.Command)) + " not completed within " +
                        std::to_string(limit.count()) + " ms");
        return kNotCompleted;
    }
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->status;
}

// Marks a request completed without it reaching the minidriver, so Wait and Finish return its
// status at once. Begin uses this when the stream-info buffer cannot even hold a header.
void CompleteUnsent(RequestState& state, NTSTATUS status) {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.phase = Phase::kCompleted;
    state.status = status;
}

// Runs when the minidriver completes SRB_GET_STREAM_INFO: the answer must fit the StreamDescriptorSize
// the minidriver set at initialization, or the stream class would read past it.
NTSTATUS AcceptStreamInfo(AdapterCore* core, RequestState& state, NTSTATUS status) {
    // A failure status passes through unchanged and nothing is stored.
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const ULONG size = static_cast<ULONG>(state.data.size());
    const auto* header = reinterpret_cast<const HW_STREAM_HEADER*>(state.data.data());
    if (header->SizeOfHwStreamInformation != sizeof(HW_STREAM_INFORMATION)) {
        ReportViolation("SizeOfHwStreamInformation is " + std::to_string(header->SizeOfHwStreamInformation) +
                        ", not " + std::to_string(sizeof(HW_STREAM_INFORMATION)));
        return STATUS_INVALID_PARAMETER;
    }
    // Computed in 64 bits so a huge stream count cannot wrap. For example, NumberOfStreams 2 needs
    // sizeof(HW_STREAM_HEADER) plus two HW_STREAM_INFORMATION entries, all within
    // StreamDescriptorSize.
    const uint64_t needed =
        sizeof(HW_STREAM_HEADER) + uint64_t{header->NumberOfStreams} * sizeof(HW_STREAM_INFORMATION);
    if (needed > size) {
        ReportViolation(std::to_string(header->NumberOfStreams) + " streams need " + std::to_string(needed) +
                        " bytes of stream information, but StreamDescriptorSize is " + std::to_string(size));
        return STATUS_INVALID_PARAMETER;
    }
    // The guard is checked last, after the size checks.
    if (!state.data.Intact()) {
        return STATUS_INVALID_PARAMETER;  // the overrun is reported with the completion
    }
    // Stored only when every check passed; any failure leaves the previous descriptor and
    // haveStreamInfo as they were.
    core->descriptor = state.data;
    core->haveStreamInfo = true;
    return STATUS_SUCCESS;
}

}  // namespace detail

//
// Adapter
//
Adapter::Adapter(std::shared_ptr<AdapterCore> core) : core_(std::move(core)) {}

// As AddDevice: copies the registration, creates and attaches the class device object, allocates
// the zeroed device extension, and starts the one-second time-out timer. Each failure undoes the
// earlier steps in reverse order.
NTSTATUS Adapter::Create(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo, std::unique_ptr<Adapter>* adapter,
                         const AdapterOptions& options) {
    const HW_INITIALIZATION_DATA* init = RegistrationOf(driver);
    if (!init || !pdo || !adapter) {
        return STATUS_INVALID_PARAMETER;
    }
    auto core = std::make_shared<AdapterCore>();
    core->init = *init;
    core->options = options;
    core->driver = driver;
    core->pdo = pdo;
    // The device object gets no extension of its own; the minidriver's extension is a separate
    // pool block.
    NTSTATUS status = IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_KS, 0, FALSE, &core->fdo);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Asks for power IRPs at PASSIVE_LEVEL.
    core->fdo->Flags |= DO_POWER_PAGABLE;
    // The result is the device that was on top of the stack at attach time; PhysicalDeviceObject()
    // returns it rather than `pdo`.
    core->attachedTo = IoAttachDeviceToDeviceStack(core->fdo, pdo);
    if (!core->attachedTo) {
        IoDeleteDevice(core->fdo);
        return STATUS_NO_SUCH_DEVICE;
    }
    if (core->init.DeviceExtensionSize) {
        core->extension = ExAllocatePoolWithTag(NonPagedPool, core->init.DeviceExtensionSize, kPoolTag);
        if (!core->extension) {
            IoDetachDevice(core->attachedTo);
            IoDeleteDevice(core->fdo);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        std::memset(core->extension, 0, core->init.DeviceExtensionSize);
    }
    // The queue and the tracker entry exist before the timer is armed, because TimeoutTick looks
    // up this core's outstanding SRBs.
    core->queue = std::make_unique<detail::WorkQueue>("stream class adapter");
    Tracker::Get().AddAdapter(core.get());
    KeInitializeTimerEx(&core->timeoutTimer, NotificationTimer);
    KeInitializeDpc(&core->timeoutDpc, TimeoutTick, core.get());
    LARGE_INTEGER due;
    // A negative due time is relative, in 100-ns units: 10,000,000 × 100 ns is one second. The
    // period argument of 1000 ms repeats it every second.
    due.QuadPart = -10'000'000;  // one second, relative
    KeSetTimerEx(&core->timeoutTimer, due, 1000, &core->timeoutDpc);
    adapter->reset(new Adapter(std::move(core)));
    return STATUS_SUCCESS;
}

Adapter::~Adapter() {
    AdapterCore* core = core_.get();
    // The timer is cancelled and queued DPCs are flushed first, so TimeoutTick cannot run while
    // the core is torn down. Destroying the queue next lets posted SRBs run before the outstanding
    // check.
    KeCancelTimer(&core->timeoutTimer);
    KeFlushQueuedDpcs();
    core->queue.reset();
    if (core->openStreams.load() != 0) {
        ReportViolation("adapter removed while streams are still open");
    }
    for (const auto& state : Tracker::Get().Outstanding(core)) {
        ReportViolation(std::string(detail::CommandName(state->srb.Command)) +
                        " still outstanding when the adapter was removed");
    }
    {
        std::lock_guard<std::mutex> lock(core->subscriptionsMutex);
        for (const auto& sub : core->subscriptions) {
            // Holders of a subscription see it disabled once the adapter is gone.
            sub->enabled = false;
        }
        core->subscriptions.clear();
    }
    Tracker::Get().RemoveAdapter(core);
    if (core->extension) {
        ExFreePoolWithTag(core->extension, kPoolTag);
        core->extension = nullptr;
    }
    // Detach, then delete: the reverse of Create.
    IoDetachDevice(core->attachedTo);
    IoDeleteDevice(core->fdo);
}

PDEVICE_OBJECT Adapter::ClassDeviceObject() const {
    return core_->fdo;
}

PDEVICE_OBJECT Adapter::PhysicalDeviceObject() const {
    return core_->attachedTo;
}

PVOID Adapter::DeviceExtension() const {
    return core_->extension;
}

const HW_INITIALIZATION_DATA& Adapter::Minidriver() const {
    return core_->init;
}

std::unique_ptr<Request> Adapter::NewRequest(SRB_COMMAND command) {
    return std::unique_ptr<Request>(new Request(detail::NewRequestState(core_.get(), command)));
}

// Refuses stream requests and requests already sent. Device SRBs go to HwReceivePacket on the
// adapter queue.
void Adapter::Send(Request& request) {
    std::shared_ptr<RequestState> state = request.state_;
    if (state->streamRequest || state->phase != detail::Phase::kBuilt) {
        ReportViolation("Adapter::Send needs a device request that has not been sent yet");
        return;
    }
    Tracker::Get().Sent(state);
    PHW_RECEIVE_DEVICE_SRB receive = core_->init.HwReceivePacket;
    core_->queue->Post([state, receive] { detail::CallMinidriver("HwReceivePacket", receive, &state->srb); });
}

NTSTATUS Adapter::Call(Request& request, std::chrono::milliseconds limit) {
    Send(request);
    return detail::CallAndWait(request.state_, limit);
}

// Stops at the first failure; for example, a failed GetStreamInfo means
// SRB_INITIALIZATION_COMPLETE is never sent.
NTSTATUS Adapter::Start() {
    NTSTATUS status = Initialize();
    if (NT_SUCCESS(status)) {
        status = GetStreamInfo();
    }
    if (NT_SUCCESS(status)) {
        status = InitializationComplete();
    }
    return status;
}

NTSTATUS Adapter::Initialize() {
    // Each of these wrappers is Begin followed by Finish, which waits kDefaultCompletionLimit.
    return Finish(*Begin(SRB_INITIALIZE_DEVICE));
}

NTSTATUS Adapter::GetStreamInfo() {
    return Finish(*Begin(SRB_GET_STREAM_INFO));
}

NTSTATUS Adapter::InitializationComplete() {
    return Finish(*Begin(SRB_INITIALIZATION_COMPLETE));
}

NTSTATUS Adapter::Uninitialize() {
    return Finish(*Begin(SRB_UNINITIALIZE_DEVICE));
}

NTSTATUS Adapter::SurpriseRemoval() {
    return Finish(*Begin(SRB_SURPRISE_REMOVAL));
}

NTSTATUS Adapter::PagingOut() {
    return Finish(*Begin(SRB_PAGING_OUT_DRIVER));
}

NTSTATUS Adapter::ChangePowerState(DEVICE_POWER_STATE state) {
    return Finish(*Begin(SRB_CHANGE_POWER_STATE, state));
}

NTSTATUS Adapter::NotifyIdle(BOOLEAN idle) {
    return Finish(*Begin(SRB_NOTIFY_IDLE_STATE, idle));
}

NTSTATUS Adapter::Finish(Request& request) {
    // A request that Begin completed without sending returns its status here at once.
    return detail::CallAndWait(request.state_, kDefaultCompletionLimit);
}

// Other commands are sent with no command data. Uninitialize and surprise removal clear
// powerManaged before the SRB is sent; only a successful SRB_INITIALIZE_DEVICE sets it again.
std::unique_ptr<Request> Adapter::Begin(SRB_COMMAND command, ULONG argument) {
    auto request = NewRequest(command);
    RequestState& state = *request->state_;
    switch (command) {
        case SRB_INITIALIZE_DEVICE:
            PrepareInitialize(state);
            break;
        case SRB_GET_STREAM_INFO:
            if (!PrepareStreamInfo(state)) {
                // With an unusable descriptor size the SRB is never sent; the request comes back
                // already completed with STATUS_INVALID_BUFFER_SIZE.
                detail::CompleteUnsent(state, STATUS_INVALID_BUFFER_SIZE);
                return request;
            }
            break;
        case SRB_CHANGE_POWER_STATE:
            state.srb.CommandData.DeviceState = static_cast<DEVICE_POWER_STATE>(argument);
            break;
        case SRB_NOTIFY_IDLE_STATE:
            // Any non-zero argument counts as idle.
            state.srb.CommandData.Idle = argument != 0;
            break;
        case SRB_UNINITIALIZE_DEVICE:
        case SRB_SURPRISE_REMOVAL:
            core_->powerManaged.store(false);
            break;
        default:
            break;
    }
    Send(*request);
    return request;
}

// The port configuration lives in the request state, so it stays valid as long as the request
// does. PhysicalDeviceObject is the attached-to device, not the pdo given to Create.
void Adapter::PrepareInitialize(RequestState& state) {
    AdapterCore* core = core_.get();
    PORT_CONFIGURATION_INFORMATION& config = state.config;
    config.SizeOfThisPacket = sizeof(PORT_CONFIGURATION_INFORMATION);
    config.HwDeviceExtension = core->extension;
    config.ClassDeviceObject = core->fdo;
    config.PhysicalDeviceObject = core->attachedTo;
    // The null option wins, then an explicit override, then the pdo given to Create.
    config.RealPhysicalDeviceObject = core->options.nullRealPhysicalDeviceObject ? nullptr
                                      : core->options.realPhysicalDeviceObject
                                          ? core->options.realPhysicalDeviceObject
                                          : core->pdo;
    // No access ranges are ever offered.
    config.NumberOfAccessRanges = 0;
    config.AccessRanges = nullptr;
    state.srb.CommandData.ConfigInfo = &config;
    // The completion lambda is stored in this same state and reaches it through a raw pointer.
    RequestState* self = &state;
    state.onComplete = [core, self](NTSTATUS status) {
        if (NT_SUCCESS(status)) {
            // StreamDescriptorSize is taken from the configuration the minidriver filled in; a
            // failed initialization leaves the earlier size.
            core->streamDescriptorSize = self->config.StreamDescriptorSize;
            core->powerManaged.store(true);
        }
        return status;
    };
}

bool Adapter::PrepareStreamInfo(RequestState& state) {
    AdapterCore* core = core_.get();
    const ULONG size = core->streamDescriptorSize;
    // Zero, as before any successful initialization, fails this check.
    if (size < sizeof(HW_STREAM_HEADER)) {
        ReportViolation("StreamDescriptorSize " + std::to_string(size) +
                        " set at initialization cannot hold even the stream header");
        return false;
    }
    // A zeroed guarded buffer of exactly that size. AcceptStreamInfo checks the answer against it
    // at completion.
    state.data = detail::GuardedBuffer(size);
    std::memset(state.data.data(), 0, size);
    state.srb.CommandData.StreamBuffer = reinterpret_cast<PHW_STREAM_DESCRIPTOR>(state.data.data());
    state.srb.NumberOfBytesToTransfer = size;
    RequestState* self = &state;
    state.onComplete = [core, self](NTSTATUS status) {
        return detail::AcceptStreamInfo(core, *self, status);
    };
    return true;
}

ULONG Adapter::StreamDescriptorSize() const {
    return core_->streamDescriptorSize;
}

const HW_STREAM_HEADER* Adapter::StreamHeader() const {
    return core_->Header();
}

const HW_STREAM_INFORMATION* Adapter::StreamInformation(ULONG stream) const {
    const HW_STREAM_HEADER* header = core_->Header();
    if (!header || stream >= header->NumberOfStreams) {
        return nullptr;
    }
    // Entry i lies sizeof(HW_STREAM_HEADER) + i × sizeof(HW_STREAM_INFORMATION) bytes in, which
    // AcceptStreamInfo proved fits for every i below NumberOfStreams.
    return reinterpret_cast<const HW_STREAM_INFORMATION*>(core_->descriptor.data() +
                                                          sizeof(HW_STREAM_HEADER)) +
           stream;
}

NTSTATUS Adapter::DataIntersection(ULONG streamNumber, const KSDATARANGE* range, void* format,
                                   ULONG formatSize, ULONG* bytesReturned) {
    return detail::SendDataIntersection(*this, streamNumber, range, format, formatSize, bytesReturned);
}

NTSTATUS Adapter::Property(const void* request, ULONG requestSize, void* data, ULONG dataSize,
                           ULONG* bytesReturned) {
    // Device properties need the accepted header, which holds the device property sets directly.
    const HW_STREAM_HEADER* header = core_->Header();
    if (!header) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    detail::PropertyTarget target;
    target.sets = header->DevicePropertiesArray;
    target.setCount = header->NumDevPropArrayEntries;
    target.getCommand = SRB_GET_DEVICE_PROPERTY;
    target.setCommand = SRB_SET_DEVICE_PROPERTY;
    target.newRequest = [this](SRB_COMMAND command) { return NewRequest(command); };
    target.call = [this](Request& r) { return Call(r); };
    return detail::RouteProperty(target, request, requestSize, data, dataSize, bytesReturned);
}

}  // namespace kssim

NTSTATUS StreamClassRegisterAdapter(PVOID Argument1, PVOID Argument2,
                                    PHW_INITIALIZATION_DATA HwInitializationData) {
    UNREFERENCED_PARAMETER(Argument2);
    auto* driver = static_cast<PDRIVER_OBJECT>(Argument1);
    // HwReceivePacket is required because every device SRB is delivered through it.
    if (!driver || !HwInitializationData || !HwInitializationData->HwReceivePacket) {
        return STATUS_INVALID_PARAMETER;
    }
    // The stand-in knows one revision of the structure; another size means a minidriver built against
    // another layout, whose fields would be read at the wrong places.
    if (HwInitializationData->HwInitializationDataSize != sizeof(HW_INITIALIZATION_DATA)) {
        return STATUS_REVISION_MISMATCH;
    }
    {
        std::lock_guard<std::mutex> lock(kssim::registrationsMutex);
        kssim::registrations[driver] = kssim::Registration{*HwInitializationData};
    }
    // These overwrite whatever PnP and power routines the minidriver had set in its driver object
    // before this call.
    driver->MajorFunction[IRP_MJ_PNP] = kssim::PnpDispatch;
    driver->MajorFunction[IRP_MJ_POWER] = kssim::detail::PowerDispatch;
    return STATUS_SUCCESS;
}
