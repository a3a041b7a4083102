// Property requests routed by a minidriver's property tables (device or stream), data intersection, and
// the answers the stream class gives from the tables without asking the minidriver (set support and
// basic support).
#pragma once

#include <functional>
#include <memory>

#include "platform/ks/streamclass.h"

namespace kssim::detail {

struct PropertyTarget {
    const KSPROPERTY_SET* sets = nullptr;
    ULONG setCount = 0;
    SRB_COMMAND getCommand = SRB_GET_DEVICE_PROPERTY;
    SRB_COMMAND setCommand = SRB_SET_DEVICE_PROPERTY;
    std::function<std::unique_ptr<Request>(SRB_COMMAND)> newRequest;
    std::function<NTSTATUS(Request&)> call;
};

// Looks the request up in the target's sets: unknown set or item STATUS_NOT_FOUND, unsupported access
// STATUS_NOT_FOUND, a request shorter than MinProperty STATUS_INVALID_BUFFER_SIZE, a value buffer
// shorter than MinData STATUS_BUFFER_TOO_SMALL (an empty one on a get: STATUS_BUFFER_OVERFLOW with the
// size). Basic support and default values are answered from the item's value lists; get and set go to the
// minidriver.
NTSTATUS RouteProperty(const PropertyTarget& target, const void* request, ULONG requestSize, void* data,
                       ULONG dataSize, ULONG* bytesReturned);

// The KSPROPERTY_DESCRIPTION answer (or just the access flags into a ULONG) from an item's tables: all
// of its members lists for basic support, only those flagged KSPROPERTY_MEMBER_FLAG_DEFAULT for
// KSPROPERTY_TYPE_DEFAULTVALUES.
NTSTATUS BasicSupport(const KSPROPERTY_ITEM& item, void* data, ULONG dataSize, ULONG* bytesReturned,
                      bool defaultsOnly = false);

NTSTATUS SendDataIntersection(Adapter& adapter, ULONG streamNumber, const KSDATARANGE* range, void* format,
                              ULONG formatSize, ULONG* bytesReturned);

}  // namespace kssim::detail
