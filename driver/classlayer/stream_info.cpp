/*
 * Answers the stream class's request for the stream description. CompleteStreamInformation fills
 * the header and each stream's fields with pointers into the constant tables above it, adding the
 * still-button event set only when the device has kFeatureStillButtonEvents.
 * StillButtonEventRoutine, which that header names, keeps the device's count of still-button
 * subscribers. The tables have static storage, so the pointers given to the stream class stay
 * valid while the driver is loaded.
 */
#include "driver/classlayer/stream_info.h"

#include <ksmedia.h>

#include "driver/classlayer/device_extension.h"
#include "driver/classlayer/static_guid.h"

namespace {

// A stream property the stream request handling answers on get only; the request is a bare KSPROPERTY.
constexpr KSPROPERTY_ITEM ReadOnlyProperty(ULONG Id, ULONG MinData) {
    // MinProperty is a bare KSPROPERTY because these properties take no instance data after the
    // identifier; MinData is the smallest output buffer accepted.
    return {
        .PropertyId = Id,
        .GetSupported = TRUE,
        .MinProperty = sizeof(KSPROPERTY),
        .MinData = MinData,
        .SetSupported = FALSE,
        .Values = nullptr,
        .RelationsCount = 0,
        .Relations = nullptr,
        .SupportHandler = nullptr,
        .SerializedSize = 0,
    };
}

// The two stream property sets every stream offers.
constexpr KSPROPERTY_ITEM kConnectionProperties[] = {
    ReadOnlyProperty(KSPROPERTY_CONNECTION_ALLOCATORFRAMING, sizeof(KSALLOCATOR_FRAMING)),
};
constexpr KSPROPERTY_ITEM kDroppedFramesProperties[] = {
    ReadOnlyProperty(KSPROPERTY_DROPPEDFRAMES_CURRENT, sizeof(KSPROPERTY_DROPPEDFRAMES_CURRENT_S)),
};
// Each set's PropertiesCount must equal the length of its item array. The two-entry length of this
// array is what NumStreamPropArrayEntries reports below.
constexpr KSPROPERTY_SET kStreamPropertySets[] = {
    {
        .Set = &KSPROPSETID_Connection,
        .PropertiesCount = 1,
        .PropertyItem = kConnectionProperties,
        .FastIoCount = 0,
        .FastIoTable = nullptr,
    },
    {
        .Set = &PROPSETID_VIDCAP_DROPPEDFRAMES,
        .PropertiesCount = 1,
        .PropertyItem = kDroppedFramesProperties,
        .FastIoCount = 0,
        .FastIoTable = nullptr,
    },
};

// The camera's still button, signalled as the external trigger of the video-capture-to-still set.
constexpr KSEVENT_ITEM kStillButtonEvents[] = {
    {
        .EventId = KSEVENT_VIDCAPTOSTI_EXT_TRIGGER,
        .DataInput = 0,
        .ExtraEntryData = 0,
        .AddHandler = nullptr,
        .RemoveHandler = nullptr,
        .SupportHandler = nullptr,
    },
};
constexpr KSEVENT_SET kStillButtonEventSet = {
    .Set = &KSEVENTSETID_VIDCAPTOSTI,
    .EventsCount = 1,
    .EventItem = kStillButtonEvents,
};

constexpr GUID kFilterCategories[] = {StaticGuid(STATICGUIDOF(KSCATEGORY_VIDEO)),
                                      StaticGuid(STATICGUIDOF(PINNAME_VIDEO_STILL)),
                                      StaticGuid(STATICGUIDOF(KSCATEGORY_CAPTURE))};
// CategoriesCount has to match the three GUIDs in kFilterCategories; the filter declares no nodes
// or connections.
constexpr KSTOPOLOGY kTopology = {
    .CategoriesCount = 3,
    .Categories = kFilterCategories,
    .TopologyNodesCount = 0,
    .TopologyNodes = nullptr,
    .TopologyConnectionsCount = 0,
    .TopologyConnections = nullptr,
    .TopologyNodesNames = nullptr,
    .Reserved = 0,
};

// Stream 0 is the capture pin, stream 1 the still pin; each pin's name is also its category.
constexpr const GUID* kPinNames[kMaxStreams] = {&PINNAME_VIDEO_CAPTURE, &PINNAME_VIDEO_STILL};

}  // namespace

void CompleteStreamInformation(DeviceExtension* Extension, PHW_STREAM_REQUEST_BLOCK Srb) {
    // The front has already copied the camera's stream records into this descriptor. Only the
    // fields set here are overwritten; the rest keep the front's values.
    PHW_STREAM_DESCRIPTOR descriptor = Srb->CommandData.StreamBuffer;
    HW_STREAM_HEADER& header = descriptor->StreamHeader;
    header.NumberOfStreams = Extension->StreamCount;
    header.SizeOfHwStreamInformation = sizeof(HW_STREAM_INFORMATION);
    // Without the feature bit the event fields are not touched, so they stay as the front left
    // them.
    if ((Extension->FeatureBits & kFeatureStillButtonEvents) != 0) {
        header.NumDevEventArrayEntries = 1;
        header.DeviceEventsArray = const_cast<PKSEVENT_SET>(&kStillButtonEventSet);
        header.DeviceEventRoutine = StillButtonEventRoutine;
    }
    header.Topology = const_cast<PKSTOPOLOGY>(&kTopology);
    PHW_STREAM_INFORMATION info = &descriptor->StreamInfo;
    // Both bounds are needed because kPinNames has only kMaxStreams entries. A StreamCount above
    // that gets no per-stream fields for the extra streams, yet NumberOfStreams still reports
    // StreamCount.
    for (ULONG i = 0; i < Extension->StreamCount && i < kMaxStreams; ++i) {
        info[i].NumberOfPossibleInstances = 1;
        info[i].DataFlow = KSPIN_DATAFLOW_OUT;
        info[i].DataAccessible = TRUE;
        info[i].NumStreamPropArrayEntries = 2;
        info[i].StreamPropertiesArray = const_cast<PKSPROPERTY_SET>(kStreamPropertySets);
        info[i].Category = const_cast<GUID*>(kPinNames[i]);
        info[i].Name = const_cast<GUID*>(kPinNames[i]);
    }
}

// Runs at DISPATCH_LEVEL, under the stream class's device spin lock.
NTSTATUS StillButtonEventRoutine(PHW_EVENT_DESCRIPTOR EventDescriptor) {
    // The stream class passes back the device extension it allocated with this driver's size, so
    // the cast recovers the class layer's record.
    auto* extension = reinterpret_cast<DeviceExtension*>(EventDescriptor->DeviceExtension);
    // Enable is set when a client adds the event and clear when it removes it, so the counter
    // tracks the number of live subscriptions.
    if (EventDescriptor->Enable) {
        InterlockedIncrement(&extension->StillButtonSubscribers);
    } else {
        InterlockedDecrement(&extension->StillButtonSubscribers);
    }
    return STATUS_SUCCESS;
}
