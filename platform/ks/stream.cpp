// Streams (pin instances): open and close, stream SRBs on the stream's own threads, stream properties;
// and the master clock the stand-in offers them.
#include <cstring>
#include <optional>

#include "platform/ks/property_routing.h"
#include "platform/ks/srb_tracking.h"
#include "platform/ks/streamclass.h"

namespace kssim {

using detail::AdapterCore;
using detail::ReportViolation;
using detail::RequestState;
using detail::StreamCore;
using detail::Tracker;

namespace {

// Data SRBs the client sends without a time-out of its own get the stream class's default.
constexpr ULONG kDefaultDataTimeoutSeconds = 15;

// Only read and write SRBs count as data. That choice selects ReceiveDataPacket, the data queue,
// the data IRQL, SRB_HW_FLAGS_DATA_TRANSFER and the default time-out. Every other command is
// handled as control.
bool IsDataCommand(SRB_COMMAND command) {
    return command == SRB_READ_DATA || command == SRB_WRITE_DATA;
}

}  // namespace

// Builds the stream object and its zeroed extension, then sends the minidriver a guarded copy of
// the format as a device SRB, SRB_OPEN_STREAM. It copies the format back and only on success
// creates the two stream queues and counts the stream as open. On failure the stream is
// unregistered, its extension is freed and *stream is left untouched.
NTSTATUS Adapter::OpenStream(ULONG streamNumber, KSDATAFORMAT* format, std::unique_ptr<Stream>* stream) {
    // FormatSize is read from the caller's format and then used as a copy length, so the format
    // must at least hold a whole KSDATAFORMAT.
    if (!format || format->FormatSize < sizeof(KSDATAFORMAT) || !stream) {
        return STATUS_INVALID_PARAMETER;
    }
    auto core = std::make_shared<StreamCore>();
    core->adapter = core_.get();
    HW_STREAM_OBJECT& object = core->object;
    object.SizeOfThisPacket = sizeof(HW_STREAM_OBJECT);
    object.StreamNumber = streamNumber;
    object.HwDeviceExtension = core_->extension;
    const ULONG extensionSize = core_->init.PerStreamExtensionSize;
    // A PerStreamExtensionSize of zero allocates nothing and leaves HwStreamExtension null.
    if (extensionSize) {
        core->extension = ExAllocatePoolWithTag(NonPagedPool, extensionSize, kPoolTag);
        if (!core->extension) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        std::memset(core->extension, 0, extensionSize);
    }
    object.HwStreamExtension = core->extension;
    // The minidriver works on this GuardedBuffer copy and never on the caller's buffer, so a write
    // past FormatSize bytes shows up when Intact() is checked after the call.
    core->format = detail::GuardedBuffer(format->FormatSize);
    std::memcpy(core->format.data(), format, format->FormatSize);
    // The stream is registered with the tracker before SRB_OPEN_STREAM goes out, and it is removed
    // again below if the open fails.
    Tracker::Get().AddStream(core.get());

    // Open goes through Adapter::NewRequest and Adapter::Call, that is HwReceivePacket on the
    // adapter queue. The stream's own routines are only checked after this SRB completes.
    auto request = NewRequest(SRB_OPEN_STREAM);
    RequestState& state = *request->state_;
    state.stream = core.get();
    state.srb.StreamObject = &object;
    state.srb.CommandData.OpenFormat = reinterpret_cast<PKSDATAFORMAT>(core->format.data());
    state.srb.NumberOfBytesToTransfer = format->FormatSize;
    NTSTATUS status = Call(*request);
    request.reset();
    // An overrun is only reported; whether the open goes on is decided by the status alone.
    if (!core->format.Intact()) {
        ReportViolation("SRB_OPEN_STREAM: the minidriver wrote past the end of the opening format");
    }
    // The format is copied back whether the open succeeded or not. The length is the caller's
    // FormatSize, which is unchanged until this copy.
    std::memcpy(format, core->format.data(), format->FormatSize);
    if (!NT_SUCCESS(status)) {
        Tracker::Get().RemoveStream(core.get());
        if (core->extension) {
            ExFreePoolWithTag(core->extension, kPoolTag);
        }
        return status;
    }
    // Missing routines are only reported and the stream still opens. Send then refuses each
    // request whose routine is null.
    if (!object.ReceiveDataPacket || !object.ReceiveControlPacket) {
        ReportViolation("SRB_OPEN_STREAM succeeded without both stream routines in the stream object");
    }
    // The queues exist only after a successful open. Control and data SRBs have separate queues,
    // so a read that stays in the minidriver does not hold up a state change queued behind it.
    core->open = true;
    core->controlQueue = std::make_unique<detail::WorkQueue>("stream class control");
    core->dataQueue = std::make_unique<detail::WorkQueue>("stream class data");
    // The Adapter destructor checks this count, and Close decrements it.
    core_->openStreams.fetch_add(1);
    stream->reset(new Stream(std::move(core)));
    return STATUS_SUCCESS;
}

//
// Stream
//
Stream::Stream(std::shared_ptr<StreamCore> core) : core_(std::move(core)) {}

Stream::~Stream() {
    // Close returns at once on a closed stream, so an explicit Close followed by destruction sends
    // SRB_CLOSE_STREAM only once.
    Close();
}

// Drains both stream queues, then sends SRB_CLOSE_STREAM through HwReceivePacket on the adapter
// queue and waits kDefaultCompletionLimit. It then reports any SRB of this stream that is still
// outstanding, frees the extension and decrements the adapter's open count. The stream is marked
// closed even when the close SRB fails or times out, and that status is returned.
NTSTATUS Stream::Close() {
    StreamCore* core = core_.get();
    if (!core->open) {
        return STATUS_SUCCESS;
    }
    // What was sent before the close reaches the minidriver before it.
    core->controlQueue.reset();
    core->dataQueue.reset();
    AdapterCore* adapter = core->adapter;
    // Like the open, the close is a device SRB that carries the stream object; it goes to
    // HwReceivePacket and not to the stream's routines.
    auto state = detail::NewRequestState(adapter, SRB_CLOSE_STREAM);
    state->stream = core;
    state->srb.StreamObject = &core->object;
    Tracker::Get().Sent(state);
    PHW_RECEIVE_DEVICE_SRB receive = adapter->init.HwReceivePacket;
    adapter->queue->Post(
        [state, receive] { detail::CallMinidriver("HwReceivePacket", receive, &state->srb); });
    // A close that times out yields kNotCompleted after a report, and the teardown below runs
    // anyway.
    NTSTATUS status = detail::CallAndWait(state, kDefaultCompletionLimit);
    Tracker::Get().Release(state.get());
    // Anything found here is only reported; the stream is torn down regardless.
    for (const auto& left : Tracker::Get().Outstanding(adapter, core)) {
        ReportViolation(std::string(detail::CommandName(left->srb.Command)) +
                        " still outstanding after its stream was closed");
    }
    core->open = false;
    Tracker::Get().RemoveStream(core);
    if (core->extension) {
        ExFreePoolWithTag(core->extension, kPoolTag);
        core->extension = nullptr;
    }
    adapter->openStreams.fetch_sub(1);
    return status;
}

ULONG Stream::Number() const {
    return core_->object.StreamNumber;
}

HW_STREAM_OBJECT* Stream::Object() {
    return &core_->object;
}

PVOID Stream::Extension() {
    return core_->extension;
}

const KSDATAFORMAT* Stream::Format() const {
    return reinterpret_cast<const KSDATAFORMAT*>(core_->format.data());
}

// Every stream SRB carries SRB_HW_FLAGS_STREAM_REQUEST and this stream object. Reads and writes
// also get SRB_HW_FLAGS_DATA_TRANSFER and 15 in both TimeoutOriginal and TimeoutCounter, which the
// adapter's once-a-second tick counts down to zero. Control SRBs get no counter here.
std::unique_ptr<Request> Stream::NewRequest(SRB_COMMAND command) {
    auto state = detail::NewRequestState(core_->adapter, command);
    state->streamRequest = true;
    state->stream = core_.get();
    state->srb.StreamObject = &core_->object;
    state->srb.Flags =
        SRB_HW_FLAGS_STREAM_REQUEST | (IsDataCommand(command) ? SRB_HW_FLAGS_DATA_TRANSFER : 0);
    if (IsDataCommand(command)) {
        state->srb.TimeoutOriginal = state->srb.TimeoutCounter = kDefaultDataTimeoutSeconds;
    }
    return std::unique_ptr<Request>(new Request(std::move(state)));
}

// The header and the data are separate guarded buffers, so an overrun of either can be detected.
std::unique_ptr<Request> Stream::NewRead(ULONG bufferSize) {
    auto request = NewRequest(SRB_READ_DATA);
    RequestState& state = *request->state_;
    // The media-specific part follows the KSSTREAM_HEADER in the same buffer, and Size covers
    // both. For example, with StreamHeaderMediaSpecific 0 the buffer is exactly
    // sizeof(KSSTREAM_HEADER).
    const size_t headerSize = sizeof(KSSTREAM_HEADER) + core_->object.StreamHeaderMediaSpecific;
    state.header = detail::GuardedBuffer(headerSize);
    std::memset(state.header.data(), 0, headerSize);
    state.data = detail::GuardedBuffer(bufferSize);  // zeroed
    KSSTREAM_HEADER* header = request->Header();
    header->Size = static_cast<ULONG>(headerSize);
    // FrameExtent is the room the minidriver may fill. DataUsed stays zero from the memset until
    // the minidriver sets it.
    header->FrameExtent = bufferSize;
    header->Data = state.data.data();
    state.srb.CommandData.DataBufferArray = header;
    state.srb.NumberOfBuffers = 1;
    state.srb.NumberOfBytesToTransfer = bufferSize;
    return request;
}

// Refuses, with a report and without delivering it, a device request, another stream's request, a
// request already sent, or any request once the stream is closed. Otherwise it picks the data or
// control routine by command. kCallerThread calls that routine synchronously at the caller's IRQL;
// kQueued posts it to the stream's data or control queue.
void Stream::Send(Request& request, Delivery delivery) {
    std::shared_ptr<RequestState> state = request.state_;
    StreamCore* core = core_.get();
    if (!state->streamRequest || state->stream != core || state->phase != detail::Phase::kBuilt ||
        !core->open) {
        ReportViolation("Stream::Send needs an unsent request of this open stream");
        return;
    }
    const bool data = IsDataCommand(state->srb.Command);
    auto receive = data ? core->object.ReceiveDataPacket : core->object.ReceiveControlPacket;
    if (!receive) {
        ReportViolation("the stream object has no routine for " +
                        std::string(detail::CommandName(state->srb.Command)));
        return;
    }
    // The tracker sees the request only after every check has passed, so a refused request is
    // never recorded as sent.
    Tracker::Get().Sent(state);
    const char* slot = data ? "ReceiveDataPacket" : "ReceiveControlPacket";
    if (delivery == Delivery::kCallerThread) {
        // This returns when the routine returns, but completion may come later, so callers wait on
        // the request instead.
        detail::CallMinidriver(slot, receive, &state->srb);
        return;
    }
    // Control SRBs always run at PASSIVE_LEVEL; only data SRBs use AdapterOptions::dataIrql.
    const KIRQL irql = data ? core->adapter->options.dataIrql : KIRQL{PASSIVE_LEVEL};
    (data ? core->dataQueue : core->controlQueue)->Post([state, receive, irql, slot] {
        // The scope is created only above PASSIVE_LEVEL and lives for the whole minidriver call
        // inside this lambda.
        std::optional<ntsim::IrqlScope> raised;
        if (irql > PASSIVE_LEVEL) {
            raised.emplace(irql);
        }
        detail::CallMinidriver(slot, receive, &state->srb);
    });
}

// Always uses the default kQueued delivery, then waits up to `limit`.
NTSTATUS Stream::Call(Request& request, std::chrono::milliseconds limit) {
    Send(request);
    return detail::CallAndWait(request.state_, limit);
}

NTSTATUS Stream::SetState(KSSTATE state) {
    auto request = NewRequest(SRB_SET_STREAM_STATE);
    request->Srb()->CommandData.StreamState = state;
    return Call(*request);
}

NTSTATUS Stream::GetState(KSSTATE* state) {
    auto request = NewRequest(SRB_GET_STREAM_STATE);
    NTSTATUS status = Call(*request);
    // The state is copied out even when the call failed or timed out; it is then whatever the SRB
    // holds.
    if (state) {
        *state = request->Srb()->CommandData.StreamState;
    }
    return status;
}

NTSTATUS Stream::IndicateMasterClock(const MasterClock* clock) {
    auto request = NewRequest(SRB_INDICATE_MASTER_CLOCK);
    // A null clock sends a null MasterClockHandle, which tells the stream it has no master clock.
    request->Srb()->CommandData.MasterClockHandle = clock ? clock->Handle() : nullptr;
    return Call(*request);
}

// Takes this stream's HW_STREAM_INFORMATION entry, which follows the HW_STREAM_HEADER at index
// StreamNumber, and routes by its property sets with the stream get and set commands. The lambdas
// capture this, so routed SRBs go through this stream's NewRequest and queues.
NTSTATUS Stream::Property(const void* request, ULONG requestSize, void* data, ULONG dataSize,
                          ULONG* bytesReturned) {
    const HW_STREAM_HEADER* header = core_->adapter->Header();
    // Until stream info has been accepted there is no table to route by. A stream number outside
    // the range has none either; with NumberOfStreams 2, only streams 0 and 1 have entries.
    if (!header || core_->object.StreamNumber >= header->NumberOfStreams) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    const auto* info =
        reinterpret_cast<const HW_STREAM_INFORMATION*>(header + 1) + core_->object.StreamNumber;
    detail::PropertyTarget target;
    target.sets = info->StreamPropertiesArray;
    target.setCount = info->NumStreamPropArrayEntries;
    target.getCommand = SRB_GET_STREAM_PROPERTY;
    target.setCommand = SRB_SET_STREAM_PROPERTY;
    target.newRequest = [this](SRB_COMMAND command) { return NewRequest(command); };
    target.call = [this](Request& r) { return Call(r); };
    return detail::RouteProperty(target, request, requestSize, data, dataSize, bytesReturned);
}

//
// MasterClock
//
struct MasterClock::Impl {
    mutable std::mutex mutex;  // Protects the fields below.
    LONGLONG base = 0;         // interrupt time at stream time 0
    // While frozen, StreamTime returns frozenAt and base is not used until Run recomputes it.
    bool frozen = false;
    LONGLONG frozenAt = 0;
};

MasterClock::MasterClock() : impl_(std::make_unique<Impl>()) {
    // Taking the current interrupt time as base makes stream time start at zero when the clock is
    // made.
    impl_->base = static_cast<LONGLONG>(KeQueryInterruptTime());
    // Registration by handle lets StreamClassQueryMasterClockSync map the minidriver's handle back
    // to this clock; the destructor removes it.
    Tracker::Get().AddClock(Handle(), this);
}

MasterClock::~MasterClock() {
    Tracker::Get().RemoveClock(Handle());
}

HANDLE MasterClock::Handle() const {
    // The handle is the Impl's address, which is distinct for each live clock and stable for its
    // lifetime.
    return impl_.get();
}

LONGLONG MasterClock::StreamTime() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Example: with base 1,000,000 and interrupt time 1,500,000, stream time is 500,000, that is
    // 50 ms in 100-ns units.
    return impl_->frozen ? impl_->frozenAt : static_cast<LONGLONG>(KeQueryInterruptTime()) - impl_->base;
}

// Repeated calls only overwrite frozenAt; base is left alone until Run.
void MasterClock::Freeze(LONGLONG time) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->frozen = true;
    impl_->frozenAt = time;
}

void MasterClock::Run() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->frozen) {
        // The rebase makes time continue from the frozen value. Frozen at 300 with interrupt time
        // now 1,000 gives base 700, so StreamTime reads 300 at once and counts up from there. Run
        // on a running clock does nothing.
        impl_->base = static_cast<LONGLONG>(KeQueryInterruptTime()) - impl_->frozenAt;
        impl_->frozen = false;
    }
}

}  // namespace kssim

VOID StreamClassQueryMasterClockSync(HANDLE MasterClockHandle, PHW_TIME_CONTEXT TimeContext) {
    // Only handles of live clocks resolve. An unknown handle or a null context is reported and the
    // context is left unwritten.
    const kssim::MasterClock* clock = kssim::detail::Tracker::Get().ClockByHandle(MasterClockHandle);
    if (!clock || !TimeContext) {
        kssim::detail::ReportViolation(
            "StreamClassQueryMasterClockSync with a handle that is no master clock");
        return;
    }
    TimeContext->Time = static_cast<ULONGLONG>(clock->StreamTime());
    // SystemTime is read after the stream time, in a separate query.
    TimeContext->SystemTime = KeQueryInterruptTime();
}
