/*
 * Defines at compile time the item tables of the device property sets, and copies the five-entry
 * set table into pool for the camera context. SteppedLong instances supply static
 * range-and-default records, Item builds each KSPROPERTY_ITEM, and MakeCustomItems generates the
 * custom set's items from the read-only list and the write-only id. CreateDevicePropertySets
 * copies only the KSPROPERTY_SET array. The item arrays and GUIDs it points at stay in static
 * storage. The proc-amp entry starts with no items, for the descriptor parser to point at its own.
 */
#include "driver/camera/property_set_table.h"

#include <ksmedia.h>

#include "driver/classlayer/static_guid.h"
#include "driver/front/camera_context.h"

namespace {

inline constexpr ULONG kVariantTypeLong = 3;  // VT_I4
inline constexpr ULONG kCameraControlRequest = sizeof(KSPROPERTY_CAMERACONTROL_S);
inline constexpr ULONG kVideoControlCapsSize = sizeof(KSPROPERTY_VIDEOCONTROL_CAPS_S);
inline constexpr ULONG kActualFrameRateSize = sizeof(KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE_S);
inline constexpr ULONG kFrameRatesRequest = sizeof(KSPROPERTY_VIDEOCONTROL_FRAME_RATES_S);
inline constexpr ULONG kVideoControlModeSize = sizeof(KSPROPERTY_VIDEOCONTROL_MODE_S);
inline constexpr ULONG kCompressionInfoSize = sizeof(KSPROPERTY_VIDEOCOMPRESSION_GETINFO_S);
inline constexpr ULONG kCompressionValueSize = sizeof(KSPROPERTY_VIDEOCOMPRESSION_S);

// The values a fixed item offers: one stepping range and a default, as signed 32-bit integers.
template <LONG Minimum, LONG Maximum, LONG Default>
struct SteppedLong {
    // Each distinct <Minimum, Maximum, Default> triple gets one static range, one pair of lists
    // and one values record. Items that use the same triple share them. For example,
    // SteppedLong<0, 1, 0> serves privacy and SteppedLong<0, 100, 50> serves quality.
    static constexpr KSPROPERTY_STEPPING_LONG kRange = {
        .SteppingDelta = 1,
        .Reserved = 0,
        .Bounds = {{Minimum, Maximum}},
    };
    static constexpr LONG kDefault = Default;
    // The range list comes first and the default list second. These are the same two lists, in the
    // same order, that FillItem builds for the proc-amp items.
    static constexpr KSPROPERTY_MEMBERSLIST kLists[2] = {
        {
            .MembersHeader = {.MembersFlags = KSPROPERTY_MEMBER_RANGES,
                              .MembersSize = sizeof(KSPROPERTY_STEPPING_LONG),
                              .MembersCount = 1,
                              .Flags = 0},
            .Members = &kRange,
        },
        {
            .MembersHeader = {.MembersFlags = KSPROPERTY_MEMBER_VALUES,
                              .MembersSize = sizeof(LONG),
                              .MembersCount = 1,
                              .Flags = KSPROPERTY_MEMBER_FLAG_DEFAULT},
            .Members = &kDefault,
        },
    };
    // The type set is the general set with type 3, so clients read every member as a 32-bit signed
    // value.
    static constexpr KSPROPERTY_VALUES kValues = {
        .PropTypeSet = {{{StaticGuid(STATICGUIDOF(KSPROPTYPESETID_General)), kVariantTypeLong, 0}}},
        .MembersListCount = 2,
        .MembersList = kLists,
    };
};

// Every item built here has no relations, no support handler and a serialized size of 0. Values
// defaults to none, which is how the video-control items and three of the compression items offer
// no ranges.
constexpr KSPROPERTY_ITEM Item(ULONG Id, bool Get, bool Set, ULONG MinProperty, ULONG MinData,
                               const KSPROPERTY_VALUES* Values = nullptr) {
    return {
        .PropertyId = Id,
        .GetSupported = Get ? (BOOLEAN)TRUE : (BOOLEAN)FALSE,
        .MinProperty = MinProperty,
        .MinData = MinData,
        .SetSupported = Set ? (BOOLEAN)TRUE : (BOOLEAN)FALSE,
        .Values = Values,
        .RelationsCount = 0,
        .Relations = nullptr,
        .SupportHandler = nullptr,
        .SerializedSize = 0,
    };
}

// Exposure offers 1 to 255 with a default of 166. Privacy requires a whole request-sized data
// buffer, while exposure and auto-exposure priority accept a bare LONG as data.
constexpr KSPROPERTY_ITEM kCameraControlItems[] = {
    Item(KSPROPERTY_CAMERACONTROL_EXPOSURE, true, true, kCameraControlRequest, sizeof(LONG),
         &SteppedLong<1, 255, 166>::kValues),
    Item(KSPROPERTY_CAMERACONTROL_PRIVACY, true, true, kCameraControlRequest, kCameraControlRequest,
         &SteppedLong<0, 1, 0>::kValues),
    Item(KSPROPERTY_CAMERACONTROL_AUTO_EXPOSURE_PRIORITY, true, true, kCameraControlRequest, sizeof(LONG),
         &SteppedLong<0, 1, 1>::kValues),
};

// All four are gettable, and only MODE is settable. FRAME_RATES has a MinData of 0, which puts no
// lower bound on its data buffer, so sizing is left to whatever handles the request.
constexpr KSPROPERTY_ITEM kVideoControlItems[] = {
    Item(KSPROPERTY_VIDEOCONTROL_CAPS, true, false, kVideoControlCapsSize, kVideoControlCapsSize),
    Item(KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE, true, false, kActualFrameRateSize, kActualFrameRateSize),
    Item(KSPROPERTY_VIDEOCONTROL_FRAME_RATES, true, false, kFrameRatesRequest, 0),
    Item(KSPROPERTY_VIDEOCONTROL_MODE, true, true, kVideoControlModeSize, kVideoControlModeSize),
};

// Only QUALITY advertises a range (0 to 100, default 50). GETINFO is get-only.
constexpr KSPROPERTY_ITEM kVideoCompressionItems[] = {
    Item(KSPROPERTY_VIDEOCOMPRESSION_GETINFO, true, false, kCompressionInfoSize, kCompressionInfoSize),
    Item(KSPROPERTY_VIDEOCOMPRESSION_KEYFRAME_RATE, true, true, kCompressionValueSize, kCompressionValueSize),
    Item(KSPROPERTY_VIDEOCOMPRESSION_PFRAMES_PER_KEYFRAME, true, true, kCompressionValueSize,
         kCompressionValueSize),
    Item(KSPROPERTY_VIDEOCOMPRESSION_QUALITY, true, true, kCompressionValueSize, kCompressionValueSize,
         &SteppedLong<0, 100, 50>::kValues),
};

// Custom ids that are read-only: they report what the driver found and have nothing to set. Id 52 is
// the one write-only id.
constexpr ULONG kCustomReadOnly[] = {0, 25, 33, 34, 36, 37, 39, 41, 43, 45, 49, 50, 51};
// Id 52 comes out gettable false and settable true in MakeCustomItems.
constexpr ULONG kCustomWriteOnly = 52;

// This is a linear search of the 13 read-only ids. Its only use is inside MakeCustomItems, which
// runs when the constexpr kCustomItems is initialized.
constexpr bool CustomSettable(ULONG Id) {
    for (ULONG readOnly : kCustomReadOnly) {
        if (readOnly == Id) {
            return false;
        }
    }
    return true;
}

struct CustomItems {
    KSPROPERTY_ITEM Items[kCustomPropertyCount];
};

// The item index equals the property id, so id N sits at Items[N]. For example, id 52 gets Get
// false and Set true, id 25 gets Get true and Set false, and an id such as 1 gets both. Every item
// takes a whole custom-property record as both property and data.
constexpr CustomItems MakeCustomItems() {
    CustomItems table{};
    // Ids run from 0 to kCustomPropertyCount - 1 with no gaps, so the set answers for every id
    // below the count.
    for (ULONG id = 0; id < kCustomPropertyCount; ++id) {
        table.Items[id] = Item(id, id != kCustomWriteOnly, CustomSettable(id), kCustomPropRecordSize,
                               kCustomPropRecordSize);
    }
    return table;
}
constexpr CustomItems kCustomItems = MakeCustomItems();

// N is deduced from the array's type, so PropertiesCount always matches the array length.
template <size_t N>
constexpr KSPROPERTY_SET Set(const GUID& Guid, const KSPROPERTY_ITEM (&Items)[N]) {
    return {
        .Set = &Guid, .PropertiesCount = N, .PropertyItem = Items, .FastIoCount = 0, .FastIoTable = nullptr};
}

// The entry order here is the published order. kProcAmpSetIndex 0 in the header relies on proc-amp
// being first.
constexpr KSPROPERTY_SET kDevicePropertySetTemplate[kDevicePropertySetEntries] = {
    // The descriptor parser points this one at the items of the controls the camera has.
    {.Set = &PROPSETID_VIDCAP_VIDEOPROCAMP,
     .PropertiesCount = 0,
     .PropertyItem = nullptr,
     .FastIoCount = 0,
     .FastIoTable = nullptr},
    Set(PROPSETID_VIDCAP_CAMERACONTROL, kCameraControlItems),
    Set(PROPSETID_CUSTOM_PROP, kCustomItems.Items),
    Set(PROPSETID_VIDCAP_VIDEOCONTROL, kVideoControlItems),
    Set(PROPSETID_VIDCAP_VIDEOCOMPRESSION, kVideoCompressionItems),
};
// This ties the template's size to kDevicePropertySetCount, so adding a set without updating both
// fails to compile.
static_assert(kDevicePropertySetEntries == kDevicePropertySetCount);

}  // namespace

NTSTATUS CreateDevicePropertySets(CameraContext* Context) {
    // The block holds exactly five KSPROPERTY_SET records, which is the size of the template
    // array.
    PoolBlock block(sizeof(kDevicePropertySetTemplate), kTagPropertySets);
    if (!block) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // This is a shallow copy: the GUID and item pointers still lead into static data. The copy's
    // proc-amp entry is the one meant to be rewritten per device.
    RtlCopyMemory(block.As<void>(), kDevicePropertySetTemplate, sizeof(kDevicePropertySetTemplate));
    // The context now owns the block, and FreeDevicePropertySets gives it back under the same tag.
    Context->DevicePropertySets = static_cast<PKSPROPERTY_SET>(block.Release());
    return STATUS_SUCCESS;
}

void FreeDevicePropertySets(CameraContext* Context) {
    // Only the set array is pool. The fixed item tables it points at are static and are not freed.
    FreePoolAndClear(Context->DevicePropertySets, kTagPropertySets);
}
