// Device start with the real camera callbacks: which chips are accepted, where the extension unit is
// found, the tables Configure builds and publishes, and what every failed allocation leaves behind.
#include "camera_harness.h"

#include "driver/camera/property_set_table.h"
#include "driver/camera/stream_table.h"
#include "driver/camera/working_buffers.h"

namespace camera_test {
namespace {

using virtualcam::DefaultProfile;
using virtualcam::Profile;

// The cases sit on both edges of the two accepted ranges, 0x80–0x8F and 0xA0–0xBF, with 0x7F,
// 0x90, 0x9F and 0xC0 as the neighbours just outside them.
TEST_F(CameraTest, OnlyChipIdsOfTheTwoBridgeFamiliesStartTheDevice) {
    struct Case {
        uint8_t chipId;
        bool accepted;
    };
    const Case cases[] = {{0x80, true},  {0x8F, true},  {0xA0, true},  {0xBF, true},
                          {0x7F, false}, {0x90, false}, {0x9F, false}, {0xC0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "chip id 0x" << std::hex << int(c.chipId));
        // The pool count is taken before each start and compared after TakeDown, so an accepted
        // start and a refused start must both free everything they took.
        const size_t before = ntsim::OutstandingCount();
        Profile profile = DefaultProfile();
        virtualcam::SetChipId(profile, c.chipId);
        const NTSTATUS status = Start(profile);
        if (c.accepted) {
            EXPECT_EQ(status, STATUS_SUCCESS);
            EXPECT_EQ(State().ChipSupported, 1);
            // The family is the chip id's high nibble: 0xBF & 0xF0 gives 0xB0, and 0x8F & 0xF0
            // gives 0x80.
            EXPECT_EQ(State().ChipFamily, c.chipId & 0xF0);
        } else {
            EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
        }
        // Teardown runs in both branches, so the outstanding-count check also covers the refused
        // starts.
        TakeDown();
        EXPECT_EQ(ntsim::OutstandingCount(), before);
    }
}

TEST_F(CameraTest, TheExtensionUnitIsUnitFourWhenUnitThreeDoesNotAnswer) {
    struct Case {
        const char* name;
        void (*change)(Profile&);
        NTSTATUS status;
        USHORT index;
    };
    // Each case edits the default profile before the start. The first edit does nothing, which
    // leaves the extension unit at unit three.
    const Case cases[] = {
        {"unit 3", [](Profile&) {}, STATUS_SUCCESS, kXuIndexUnit3},
        {"unit 4", [](Profile& p) { virtualcam::MoveExtensionUnit(p, 4); }, STATUS_SUCCESS, kXuIndexUnit4},
        // Without a unit the chip id cannot be read, so the camera is not one of ours.
        {"no unit", [](Profile& p) { virtualcam::RemoveExtensionUnit(p); }, STATUS_UNSUCCESSFUL,
         kXuIndexUnit4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Profile profile = DefaultProfile();
        c.change(profile);
        EXPECT_EQ(Start(profile), c.status);
        // Even when no unit answers, the index is expected to be unit four, the index tried after
        // unit three stays silent.
        EXPECT_EQ(State().XuIndex, c.index);
        if (NT_SUCCESS(c.status)) {
            // 0x88 falls inside the 0x80–0x8F range that the chip test accepts, so both successful
            // cases pass the chip check.
            EXPECT_EQ(State().ChipId, 0x88);
            // The high-bandwidth flag is asked of the unit that answered (the other one stalls).
            EXPECT_EQ(State().HighBandwidth, 1);
        }
        TakeDown();
    }
}

TEST_F(CameraTest, StreamInformationCarriesTheCameraStreamsAndPropertySets) {
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    const GUID* pins[] = {&PINNAME_VIDEO_CAPTURE, &PINNAME_VIDEO_STILL};
    // The pins array has two entries, so this loop relies on kCameraStreamCount being two: index 0
    // is capture and index 1 is still.
    for (ULONG stream = 0; stream < kCameraStreamCount; ++stream) {
        const HW_STREAM_INFORMATION* info = adapter_->StreamInformation(stream);
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->NumberOfPossibleInstances, 1u);
        EXPECT_EQ(info->DataFlow, KSPIN_DATAFLOW_OUT);
        EXPECT_EQ(std::memcmp(info->Category, pins[stream], sizeof(GUID)), 0);
        EXPECT_GT(info->NumberOfFormatArrayEntries, 0u);
        EXPECT_EQ(info->NumberOfFormatArrayEntries, Context().StreamTable[stream].NumberOfFormatArrayEntries);
        // These are pointer comparisons. The published stream information must point at the same
        // format array that Configure built in the context's stream table.
        EXPECT_EQ(info->StreamFormatsArray, Context().StreamTable[stream].StreamFormatsArray);
    }
    const HW_STREAM_HEADER* header = adapter_->StreamHeader();
    ASSERT_NE(header, nullptr);
    ASSERT_EQ(header->NumDevPropArrayEntries, kDevicePropertySetEntries);
    const GUID* sets[] = {&PROPSETID_VIDCAP_VIDEOPROCAMP, &PROPSETID_VIDCAP_CAMERACONTROL,
                          &PROPSETID_CUSTOM_PROP, &PROPSETID_VIDCAP_VIDEOCONTROL,
                          &PROPSETID_VIDCAP_VIDEOCOMPRESSION};
    // The counts are listed in the order of the sets above. Only the proc-amp count comes from the
    // parsed descriptors, because it depends on the camera; the other four are fixed.
    const ULONG counts[] = {Context().Descriptors.ProcAmpItemCount, 3, 53, 4, 4};
    for (ULONG i = 0; i < kDevicePropertySetEntries; ++i) {
        EXPECT_EQ(std::memcmp(header->DevicePropertiesArray[i].Set, sets[i], sizeof(GUID)), 0) << i;
        EXPECT_EQ(header->DevicePropertiesArray[i].PropertiesCount, counts[i]) << i;
    }
    // The default camera has ten proc-amp controls; each has an item.
    EXPECT_EQ(counts[0], 10u);
}

// Holds what Describe copies out of one basic-support reply.
struct PropertyAnswer {
    NTSTATUS status;
    KSPROPERTY_DESCRIPTION description;
    KSPROPERTY_STEPPING_LONG range;
    LONG defaultValue;
};

class CameraPropertyTest : public CameraTest {
protected:
    // Sends a basic-support request whose output buffer holds only a ULONG, so the reply is just
    // the access flags. Any failing status gives 0, which the table below uses for an id outside
    // its set.
    ULONG Access(const GUID& set, ULONG id) {
        KSPROPERTY request = {};
        request.Set = set;
        request.Id = id;
        request.Flags = KSPROPERTY_TYPE_BASICSUPPORT;
        ULONG access = 0, bytes = 0;
        const NTSTATUS status =
            adapter_->Property(&request, sizeof(request), &access, sizeof(access), &bytes);
        return NT_SUCCESS(status) ? access : 0;
    }
    // The 256-byte buffer has room for the description together with both member lists.
    PropertyAnswer Describe(const GUID& set, ULONG id) {
        KSPROPERTY request = {};
        request.Set = set;
        request.Id = id;
        request.Flags = KSPROPERTY_TYPE_BASICSUPPORT;
        uint8_t data[256] = {};
        ULONG bytes = 0;
        // The answer starts zeroed, and the memcpy calls run whatever the status is, so callers
        // must check status before trusting the other fields.
        PropertyAnswer answer = {};
        answer.status = adapter_->Property(&request, sizeof(request), data, sizeof(data), &bytes);
        // Description, then the range list's header and stepping, then the default list's header and value.
        std::memcpy(&answer.description, data, sizeof(answer.description));
        // The stepping sits at offset 56: the 40-byte KSPROPERTY_DESCRIPTION plus one 16-byte
        // KSPROPERTY_MEMBERSHEADER.
        std::memcpy(&answer.range, data + 40 + 16, sizeof(answer.range));
        // The default value sits at offset 88: 56, plus the 16-byte stepping, plus the default
        // list's 16-byte members header.
        std::memcpy(&answer.defaultValue, data + 40 + 16 + 16 + 16, sizeof(LONG));
        return answer;
    }
};

TEST_F(CameraPropertyTest, FixedItemsOfferTheirRangesAndAccess) {
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    struct Ranged {
        const GUID* set;
        ULONG id;
        LONG minimum, maximum, defaultValue;
    };
    const Ranged ranged[] = {
        {&PROPSETID_VIDCAP_CAMERACONTROL, KSPROPERTY_CAMERACONTROL_EXPOSURE, 1, 255, 166},
        {&PROPSETID_VIDCAP_CAMERACONTROL, KSPROPERTY_CAMERACONTROL_PRIVACY, 0, 1, 0},
        {&PROPSETID_VIDCAP_CAMERACONTROL, KSPROPERTY_CAMERACONTROL_AUTO_EXPOSURE_PRIORITY, 0, 1, 1},
        {&PROPSETID_VIDCAP_VIDEOCOMPRESSION, KSPROPERTY_VIDEOCOMPRESSION_QUALITY, 0, 100, 50},
        {&PROPSETID_VIDCAP_VIDEOPROCAMP, KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, 0, 100, 50},
    };
    for (const Ranged& r : ranged) {
        SCOPED_TRACE(r.id);
        const PropertyAnswer answer = Describe(*r.set, r.id);
        ASSERT_EQ(answer.status, STATUS_SUCCESS);
        EXPECT_EQ(answer.description.MembersListCount, 2u);
        EXPECT_EQ(answer.description.PropTypeSet.Id, 3u);  // a signed 32-bit value
        EXPECT_EQ(answer.range.Bounds.SignedMinimum, r.minimum);
        EXPECT_EQ(answer.range.Bounds.SignedMaximum, r.maximum);
        EXPECT_EQ(answer.defaultValue, r.defaultValue);
    }

    // Every supported item reports the basic-support flag alongside its get or set flag, so
    // expected values include it.
    constexpr ULONG kGet = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT;
    constexpr ULONG kSet = KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT;
    constexpr ULONG kBoth = kGet | kSet;
    struct Accessed {
        const GUID* set;
        ULONG id;
        ULONG access;
    };
    const Accessed accessed[] = {
        {&PROPSETID_CUSTOM_PROP, 0, kGet},
        {&PROPSETID_CUSTOM_PROP, 1, kBoth},
        {&PROPSETID_CUSTOM_PROP, 36, kGet},
        {&PROPSETID_CUSTOM_PROP, 44, kBoth},
        {&PROPSETID_CUSTOM_PROP, 51, kGet},
        {&PROPSETID_CUSTOM_PROP, 52, kSet},
        {&PROPSETID_CUSTOM_PROP, 53, 0},  // beyond the set
        {&PROPSETID_VIDCAP_VIDEOCONTROL, KSPROPERTY_VIDEOCONTROL_CAPS, kGet},
        {&PROPSETID_VIDCAP_VIDEOCONTROL, KSPROPERTY_VIDEOCONTROL_MODE, kBoth},
        {&PROPSETID_VIDCAP_VIDEOCOMPRESSION, KSPROPERTY_VIDEOCOMPRESSION_GETINFO, kGet},
        {&PROPSETID_VIDCAP_VIDEOCOMPRESSION, KSPROPERTY_VIDEOCOMPRESSION_KEYFRAME_RATE, kBoth},
    };
    for (const Accessed& a : accessed) {
        EXPECT_EQ(Access(*a.set, a.id), a.access) << a.id;
    }
}

// A failure of any one allocation during the device start fails the start (or is survived) and leaves
// no pool behind; so does each allocation of the camera's own failing by its tag.
TEST_F(CameraTest, EveryFailedAllocationOfTheDeviceStartLeavesNothing) {
    const size_t before = ntsim::OutstandingCount();
    UseVirtualCamera();
    Plug();
    // Counts the allocations of one clean Initialize, so that each one can be failed in turn
    // below.
    const uint64_t first = ntsim::AllocationCount();
    ASSERT_EQ(adapter_->Initialize(), STATUS_SUCCESS);
    const uint64_t allocations = ntsim::AllocationCount() - first;
    ASSERT_EQ(adapter_->Uninitialize(), STATUS_SUCCESS);
    TakeDown();
    ASSERT_EQ(ntsim::OutstandingCount(), before);
    // More than 20 allocations are required, so a start that hardly allocates cannot pass this
    // test with a nearly empty loop.
    ASSERT_GT(allocations, 20u);

    // Failing the n-th allocation for each n from 1 up to the clean-start count covers every
    // allocation the start makes.
    for (uint64_t n = 1; n <= allocations; ++n) {
        SCOPED_TRACE(testing::Message() << "allocation " << n << " of " << allocations);
        UseVirtualCamera();
        Plug();
        ntsim::FailNthAllocation(n);
        const NTSTATUS status = adapter_->Initialize();
        // Failures are cleared before Uninitialize and TakeDown, so the teardown's own allocations
        // succeed.
        ntsim::ClearAllocationFailures();
        // A start may survive the failed allocation. In that case it must also uninitialize
        // cleanly before the pool check.
        if (NT_SUCCESS(status)) {
            EXPECT_EQ(adapter_->Uninitialize(), STATUS_SUCCESS);
        }
        TakeDown();
        EXPECT_EQ(ntsim::OutstandingCount(), before);
    }

    const ULONG tags[] = {kTagVideoInterface, kTagControlInterface, kTagStreamTable,    kTagPropertySets,
                          kTagFrameBuffer,    kTagShortBuffer,      kTagDecoderContext, kTagParamFilePath};
    for (ULONG tag : tags) {
        SCOPED_TRACE(ntsim::TagName(tag));
        UseVirtualCamera();
        Plug();
        // Every allocation with this tag fails, and each tag is expected to turn the start into
        // STATUS_INSUFFICIENT_RESOURCES rather than be survived.
        ntsim::FailAllocationsWithTag(tag);
        EXPECT_EQ(adapter_->Initialize(), STATUS_INSUFFICIENT_RESOURCES);
        ntsim::ClearAllocationFailures();
        TakeDown();
        EXPECT_EQ(ntsim::OutstandingCount(), before);
    }
}

}  // namespace
}  // namespace camera_test
