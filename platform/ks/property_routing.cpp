/*
 * Answers KS property, data-intersection and device-event requests for an adapter or its streams.
 * RouteProperty finds the property in the target's set array and answers set-support,
 * basic-support and default-values queries itself from the static item tables. Get and set become
 * an SRB carrying copies of the request and value buffers, and TakeAnswer copies the minidriver's
 * answer back, capped to the caller's buffer. SendDataIntersection follows the same pattern for
 * SRB_GET_DATA_INTERSECTION. Enabling a device event builds a KSEVENT_ENTRY, tells the device
 * event routine and adds the subscription to the adapter core's list, from which EventSubscription
 * removes it when destroyed.
 */
#include "platform/ks/property_routing.h"

#include <algorithm>
#include <cstring>

#include "platform/ks/srb_tracking.h"

namespace kssim::detail {

namespace {

// Get/set support is a BOOLEAN that shares storage with a handler pointer; a minidriver may fill
// either, so any non-zero byte means supported.
bool Supported(const PFNKSHANDLER& handlerOrFlag) {
    // All 8 bytes of the pointer-sized slot are read, so a BOOLEAN TRUE in its low byte and a full
    // handler pointer both count as supported.
    uint64_t bits = 0;
    std::memcpy(&bits, &handlerOrFlag, sizeof(bits));
    return bits != 0;
}

const KSPROPERTY_ITEM* FindItem(const KSPROPERTY_SET& set, ULONG id) {
    for (ULONG i = 0; i < set.PropertiesCount; ++i) {
        if (set.PropertyItem[i].PropertyId == id) {
            return &set.PropertyItem[i];
        }
    }
    return nullptr;
}

bool FindSet(const PropertyTarget& target, const GUID& guid, ULONG* index) {
    for (ULONG i = 0; i < target.setCount; ++i) {
        // Sets with a null Set GUID are skipped rather than dereferenced.
        if (target.sets[i].Set && IsEqualGUID(*target.sets[i].Set, guid)) {
            *index = i;
            return true;
        }
    }
    return false;
}

// Basic support describes every members list; default values only the lists flagged as defaults.
bool Described(const KSPROPERTY_MEMBERSLIST& list, bool defaultsOnly) {
    return !defaultsOnly || (list.MembersHeader.Flags & KSPROPERTY_MEMBER_FLAG_DEFAULT) != 0;
}

ULONG DescribedLists(const KSPROPERTY_VALUES* values, bool defaultsOnly) {
    ULONG count = 0;
    for (ULONG i = 0; values && i < values->MembersListCount; ++i) {
        count += Described(values->MembersList[i], defaultsOnly) ? 1 : 0;
    }
    return count;
}

uint64_t DescriptionSize(const KSPROPERTY_VALUES* values, bool defaultsOnly) {
    // The arithmetic is done in 64 bits so the product of two ULONGs is kept whole. For example,
    // one described list with MembersSize 4 and MembersCount 3 adds
    // sizeof(KSPROPERTY_MEMBERSHEADER) + 12 to the description's size.
    uint64_t total = sizeof(KSPROPERTY_DESCRIPTION);
    for (ULONG i = 0; values && i < values->MembersListCount; ++i) {
        if (!Described(values->MembersList[i], defaultsOnly)) {
            continue;
        }
        const KSPROPERTY_MEMBERSHEADER& h = values->MembersList[i].MembersHeader;
        total += sizeof(KSPROPERTY_MEMBERSHEADER) + uint64_t{h.MembersSize} * h.MembersCount;
    }
    return total;
}

// Copies the minidriver's answer back to the caller, holding it to the buffer the caller gave.
ULONG TakeAnswer(RequestState& state, NTSTATUS status, void* data, ULONG dataSize, bool copyBack) {
    ULONG actual = state.srb.ActualBytesTransferred;
    // Only a successful answer is capped and flagged. On failure a larger value passes through
    // unchanged, so a minidriver can report the size it needs alongside STATUS_BUFFER_OVERFLOW.
    if (NT_SUCCESS(status) && actual > dataSize) {
        ReportViolation(std::string(CommandName(state.srb.Command)) + " reported " + std::to_string(actual) +
                        " bytes in a " + std::to_string(dataSize) + "-byte buffer");
        actual = dataSize;
    }
    if (copyBack && dataSize) {
        std::memcpy(data, state.data.data(), std::min(actual, dataSize));
    }
    return actual;
}

}  // namespace

// Answers from the item's static tables without calling the minidriver, with the buffer size
// picking the answer. Exactly 4 bytes gets the access flags only. A 0-byte buffer gets the total
// size and STATUS_BUFFER_OVERFLOW. Anything below KSPROPERTY_DESCRIPTION fails. A buffer below the
// total gets the header alone, and the total or more gets the header plus every described list.
NTSTATUS BasicSupport(const KSPROPERTY_ITEM& item, void* data, ULONG dataSize, ULONG* bytesReturned,
                      bool defaultsOnly) {
    // Basic support is always claimed, even for an item with neither a get nor a set handler.
    const ULONG access = KSPROPERTY_TYPE_BASICSUPPORT |
                         (Supported(item.GetPropertyHandler) ? KSPROPERTY_TYPE_GET : 0) |
                         (Supported(item.SetPropertyHandler) ? KSPROPERTY_TYPE_SET : 0);
    const KSPROPERTY_VALUES* values = item.Values;
    const uint64_t total = DescriptionSize(values, defaultsOnly);
    if (dataSize == sizeof(ULONG)) {
        std::memcpy(data, &access, sizeof(access));
        *bytesReturned = sizeof(ULONG);
        return STATUS_SUCCESS;
    }
    if (dataSize == 0) {
        *bytesReturned = static_cast<ULONG>(total);
        return STATUS_BUFFER_OVERFLOW;
    }
    if (dataSize < sizeof(KSPROPERTY_DESCRIPTION)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    KSPROPERTY_DESCRIPTION description{};
    description.AccessFlags = access;
    description.DescriptionSize = static_cast<ULONG>(total);
    if (values) {
        description.PropTypeSet = values->PropTypeSet;
        description.MembersListCount = DescribedLists(values, defaultsOnly);
    } else {
        description.PropTypeSet.Set = KSPROPTYPESETID_General;  // Id 0: VT_EMPTY, nothing described
    }
    auto* out = static_cast<uint8_t*>(data);
    std::memcpy(out, &description, sizeof(description));
    // Here the caller gets only the header, whose DescriptionSize tells it how large a buffer to
    // send next time.
    if (dataSize < total) {
        *bytesReturned = sizeof(description);
        return STATUS_SUCCESS;
    }
    size_t at = sizeof(description);
    // These lists are written in the same order and with the same sizes that DescriptionSize
    // summed, so at ends equal to total.
    for (ULONG i = 0; values && i < values->MembersListCount; ++i) {
        const KSPROPERTY_MEMBERSLIST& list = values->MembersList[i];
        if (!Described(list, defaultsOnly)) {
            continue;
        }
        std::memcpy(out + at, &list.MembersHeader, sizeof(list.MembersHeader));
        at += sizeof(list.MembersHeader);
        const size_t bytes = size_t{list.MembersHeader.MembersSize} * list.MembersHeader.MembersCount;
        if (bytes) {
            std::memcpy(out + at, list.Members, bytes);
        }
        at += bytes;
    }
    *bytesReturned = static_cast<ULONG>(total);
    return STATUS_SUCCESS;
}

// Checks the request against the static tables before building an SRB; lookup failures and size
// failures never reach the minidriver.
NTSTATUS RouteProperty(const PropertyTarget& target, const void* request, ULONG requestSize, void* data,
                       ULONG dataSize, ULONG* bytesReturned) {
    ULONG ignored = 0;
    ULONG* returned = bytesReturned ? bytesReturned : &ignored;
    *returned = 0;
    if (!request || requestSize < sizeof(KSPROPERTY) || (dataSize && !data)) {
        return STATUS_INVALID_PARAMETER;
    }
    KSPROPERTY property;
    // The request is copied out rather than cast, so the caller's buffer needs no particular
    // alignment.
    std::memcpy(&property, request, sizeof(property));
    ULONG setIndex = 0;
    if (!FindSet(target, property.Set, &setIndex)) {
        return STATUS_NOT_FOUND;
    }
    // Only the TOPOLOGY bit is masked off. Any other extra bit matches no request type and, once
    // the item is found, ends in STATUS_INVALID_PARAMETER.
    const ULONG flags = property.Flags & ~KSPROPERTY_TYPE_TOPOLOGY;
    // Set support succeeds as soon as the set exists, whatever the property id.
    if (flags == KSPROPERTY_TYPE_SETSUPPORT) {
        return STATUS_SUCCESS;
    }
    const KSPROPERTY_ITEM* item = FindItem(target.sets[setIndex], property.Id);
    if (!item) {
        return STATUS_NOT_FOUND;
    }
    if (flags == KSPROPERTY_TYPE_BASICSUPPORT || flags == KSPROPERTY_TYPE_DEFAULTVALUES) {
        return BasicSupport(*item, data, dataSize, returned, flags == KSPROPERTY_TYPE_DEFAULTVALUES);
    }
    const bool get = flags == KSPROPERTY_TYPE_GET;
    if (!get && flags != KSPROPERTY_TYPE_SET) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!Supported(get ? item->GetPropertyHandler : item->SetPropertyHandler)) {
        return STATUS_NOT_FOUND;
    }
    if (requestSize < item->MinProperty) {
        return STATUS_INVALID_BUFFER_SIZE;
    }
    // A get with a 0-byte buffer is a size query: with MinData 8 it returns 8 and
    // STATUS_BUFFER_OVERFLOW. Any other short buffer, including a 0-byte set, gets
    // STATUS_BUFFER_TOO_SMALL.
    if (dataSize < item->MinData) {
        if (get && dataSize == 0) {
            *returned = item->MinData;
            return STATUS_BUFFER_OVERFLOW;
        }
        return STATUS_BUFFER_TOO_SMALL;
    }
    // The minidriver works on copies held by the request state, so only TakeAnswer writes the
    // caller's memory. A get also passes in the caller's current bytes.
    auto r = target.newRequest(get ? target.getCommand : target.setCommand);
    RequestState& state = *RequestAccess::State(*r);
    state.input = GuardedBuffer(requestSize);
    std::memcpy(state.input.data(), request, requestSize);
    state.data = GuardedBuffer(dataSize);
    if (dataSize) {
        std::memcpy(state.data.data(), data, dataSize);
    }
    state.property.Property = reinterpret_cast<PKSPROPERTY>(state.input.data());
    state.property.PropertySetID = setIndex;
    state.property.PropertyInfo = state.data.data();
    state.property.PropertyInputSize = requestSize;
    state.property.PropertyOutputSize = dataSize;
    state.srb.CommandData.PropertyInfo = &state.property;
    // This field shares storage with ActualBytesTransferred. A minidriver that leaves it alone
    // therefore reports the whole buffer; for example, a 16-byte get answered without setting it
    // returns 16.
    state.srb.NumberOfBytesToTransfer = dataSize;
    NTSTATUS status = target.call(*r);
    // A request that has not completed returns with nothing copied back and *returned left at 0.
    if (status == kNotCompleted) {
        return status;
    }
    *returned = TakeAnswer(state, status, data, dataSize, get);
    return status;
}

// The range's own FormatSize decides how much of it is copied, so it must cover at least a
// KSDATARANGE.
NTSTATUS SendDataIntersection(Adapter& adapter, ULONG streamNumber, const KSDATARANGE* range, void* format,
                              ULONG formatSize, ULONG* bytesReturned) {
    ULONG ignored = 0;
    ULONG* returned = bytesReturned ? bytesReturned : &ignored;
    *returned = 0;
    if (!range || range->FormatSize < sizeof(KSDATARANGE) || (formatSize && !format)) {
        return STATUS_INVALID_PARAMETER;
    }
    auto r = adapter.NewRequest(SRB_GET_DATA_INTERSECTION);
    RequestState& state = *RequestAccess::State(*r);
    state.input = GuardedBuffer(range->FormatSize);
    std::memcpy(state.input.data(), range, range->FormatSize);
    state.data = GuardedBuffer(formatSize);
    if (formatSize) {
        // The format buffer is zeroed, so any bytes the minidriver leaves unwritten come back as
        // zeros.
        std::memset(state.data.data(), 0, formatSize);
    }
    state.intersect.StreamNumber = streamNumber;
    state.intersect.DataRange = reinterpret_cast<PKSDATARANGE>(state.input.data());
    state.intersect.DataFormatBuffer = state.data.data();
    state.intersect.SizeOfDataFormatBuffer = formatSize;
    state.srb.CommandData.IntersectInfo = &state.intersect;
    NTSTATUS status = adapter.Call(*r);
    if (status == kNotCompleted) {
        return status;
    }
    *returned = TakeAnswer(state, status, format, formatSize, NT_SUCCESS(status));
    return status;
}

namespace {

NTSTATUS TellEventRoutine(PHW_EVENT_ROUTINE routine, Subscription& sub, BOOLEAN enable) {
    HW_EVENT_DESCRIPTOR descriptor{};
    descriptor.Enable = enable;
    descriptor.EventEntry = sub.Entry();
    descriptor.EventData = &sub.data;
    // Device events fill the DeviceExtension side of the union; the StreamObject member shares
    // that slot.
    descriptor.DeviceExtension = static_cast<PHW_DEVICE_EXTENSION>(sub.adapter->extension);
    descriptor.EnableEventSetIndex = sub.setIndex;
    // The stream class holds its device spin lock around the minidriver's event routine.
    ntsim::IrqlScope dispatch(DISPATCH_LEVEL);
    ntsim::RoutineReturnCheck check("event routine", reinterpret_cast<const void*>(routine));
    return routine(&descriptor);
}

}  // namespace

}  // namespace kssim::detail

namespace kssim {

using detail::Subscription;

// Fails with STATUS_INVALID_DEVICE_STATE when there is no stream header yet or no out-pointer, and
// with STATUS_NOT_FOUND when the set or event id is absent. The set's position in
// DeviceEventsArray becomes EnableEventSetIndex.
NTSTATUS Adapter::EnableEvent(const GUID& set, ULONG eventId,
                              std::unique_ptr<EventSubscription>* subscription) {
    const HW_STREAM_HEADER* header = core_->Header();
    if (!header || !subscription) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    ULONG setIndex = 0;
    while (setIndex < header->NumDevEventArrayEntries &&
           !IsEqualGUID(*header->DeviceEventsArray[setIndex].Set, set)) {
        ++setIndex;
    }
    if (setIndex == header->NumDevEventArrayEntries) {
        return STATUS_NOT_FOUND;
    }
    const KSEVENT_SET& eventSet = header->DeviceEventsArray[setIndex];
    const KSEVENT_ITEM* item = nullptr;
    for (ULONG i = 0; i < eventSet.EventsCount && !item; ++i) {
        if (eventSet.EventItem[i].EventId == eventId) {
            item = &eventSet.EventItem[i];
        }
    }
    if (!item) {
        return STATUS_NOT_FOUND;
    }
    auto sub = std::make_shared<Subscription>();
    sub->adapter = core_.get();
    sub->setIndex = setIndex;
    sub->set = &eventSet;
    sub->item = item;
    // The entry plus its ExtraEntryData is rounded up to whole 8-byte units, so the extra data
    // follows the entry in the same storage.
    sub->entry.assign((sizeof(KSEVENT_ENTRY) + item->ExtraEntryData + 7) / 8, 0);
    PKSEVENT_ENTRY entry = sub->Entry();
    // The list entry points at itself, the empty-list form, since the entry is on no list.
    entry->ListEntry.Flink = entry->ListEntry.Blink = &entry->ListEntry;
    entry->EventData = &sub->data;
    entry->NotificationType = KSEVENTF_EVENT_HANDLE;
    entry->EventSet = &eventSet;
    entry->EventItem = item;
    sub->data.NotificationType = KSEVENTF_EVENT_HANDLE;
    if (header->DeviceEventRoutine) {
        NTSTATUS status = detail::TellEventRoutine(header->DeviceEventRoutine, *sub, TRUE);
        // When the event routine refuses, the subscription is dropped and never added to the
        // adapter's list.
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    sub->enabled = true;
    {
        std::lock_guard<std::mutex> lock(core_->subscriptionsMutex);
        core_->subscriptions.push_back(sub);
    }
    subscription->reset(new EventSubscription(std::move(sub)));
    return STATUS_SUCCESS;
}

EventSubscription::EventSubscription(std::shared_ptr<Subscription> sub) : sub_(std::move(sub)) {}

EventSubscription::~EventSubscription() {
    if (!sub_->enabled) {
        return;  // the adapter went first
    }
    detail::AdapterCore* core = sub_->adapter;
    {
        std::lock_guard<std::mutex> lock(core->subscriptionsMutex);
        auto& subs = core->subscriptions;
        // Removal matches by shared_ptr identity, so only this subscription leaves the list.
        subs.erase(std::remove(subs.begin(), subs.end(), sub_), subs.end());
    }
    sub_->enabled = false;
    // The minidriver is told to disable the event only after the subscription is off the list.
    if (PHW_EVENT_ROUTINE routine = core->Header()->DeviceEventRoutine) {
        detail::TellEventRoutine(routine, *sub_, FALSE);
    }
}

ULONG EventSubscription::Signals() const {
    std::lock_guard<std::mutex> lock(sub_->mutex);
    return sub_->signals;
}

bool EventSubscription::WaitForSignals(ULONG count, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(sub_->mutex);
    // Returns false if the limit passes before count signals arrive; a count of 0 returns true at
    // once.
    return sub_->cv.wait_for(lock, limit, [&] { return sub_->signals >= count; });
}

}  // namespace kssim
