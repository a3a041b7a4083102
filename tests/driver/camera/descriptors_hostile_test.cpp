// Descriptor sets a camera should not send, or sends from functions the driver does not drive: the
// parse stays inside the bytes, keeps what it could read, never overfills a table, and gives back
// every block even when pool runs out at any allocation.
#include <functional>

#include "descriptors_harness.h"
#include "driver/classlayer/configuration_extent.h"

namespace desc_test {
namespace {

using virtualcam::FormatKind;

constexpr uint8_t kControl = 1;
constexpr uint8_t kStreaming = 2;

void Put16(Bytes& config, size_t at, uint16_t value) {
    config[at] = uint8_t(value);
    config[at + 1] = uint8_t(value >> 8);
}

// Offset of the first descriptor behind the video function: the association that opens the microphone.
size_t AudioFunctionStart(const Bytes& config) {
    for (size_t at = 9; at + 4 < config.size(); at += config[at]) {
        if (config[at + 1] == 0x0B && config[at + 4] == 0x01) {
            return at;
        }
    }
    ADD_FAILURE() << "no audio function";
    return config.size();
}

// Every length at which a reply could end, seen two ways. As the camera layer's input (wTotalLength
// cut to the length) the parse stays inside the bytes and offers no more than the whole set. As the
// device's reply to the class layer (wTotalLength still the full length): the whole settings in front
// of the cut are used, and they offer exactly what the whole set does as soon as the reply reaches the
// two bytes that open the descriptor behind the video function (only then is the last streaming
// setting known to be whole); at any shorter length the camera is refused. The sanitizer build checks
// that no byte beyond the length is read.
TEST_F(DescriptorTest, EveryTruncationStaysInsideTheBytes) {
    virtualcam::Profile profile = virtualcam::DefaultProfile();
    profile.audioInterfaces = true;
    const Bytes full = ConfigFor(profile);
    ASSERT_EQ(Parse(full), STATUS_SUCCESS);
    const Snapshot whole = Take();
    const size_t audio = AudioFunctionStart(full);
    for (size_t length = 0; length <= full.size(); ++length) {
        SCOPED_TRACE(length);
        // The header's own 9 bytes are always held; wTotalLength says how many more.
        Bytes cut(full.begin(), full.begin() + static_cast<ptrdiff_t>(length < 9 ? 9 : length));
        SetTotalLength(cut, length);
        const NTSTATUS status = Parse(cut);
        EXPECT_EQ(status, length < 9 ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS);
        const Snapshot part = Take();
        EXPECT_LE(part.capture.size(), whole.capture.size());
        EXPECT_LE(part.fourccs.size(), whole.fourccs.size());
        if (length < 9) {
            continue;
        }

        auto reply = std::make_unique<uint8_t[]>(length);
        std::memcpy(reply.get(), full.data(), length);
        const ConfigurationExtent extent = MeasureConfiguration(reply.get(), ULONG(length));
        const bool videoWhole = length == full.size() || length >= audio + 2;
        EXPECT_EQ(!extent.Cut() || extent.VideoWhole, videoWhole);
        ASSERT_LE(extent.Kept, length);
        DescriptorWalk walk(reply.get(), reply.get() + extent.Kept);
        while (walk.Next() != nullptr) {
        }
        EXPECT_TRUE(walk.AtEnd()) << "a descriptor kept that is not whole, at "
                                  << walk.Position() - reply.get();
        if (videoWhole) {
            KeepWholeSettings(reply.get(), extent);
            ASSERT_EQ(Parse(Bytes(reply.get(), reply.get() + length)), STATUS_SUCCESS);
            ExpectSame(Take(), whole);
        }
    }
}

TEST_F(DescriptorTest, NotAConfigurationDescriptor) {
    Bytes config = ConfigFor(virtualcam::DefaultProfile());
    Bytes wrongType = config;
    wrongType[1] = 1;
    Bytes shortHeader = config;
    shortHeader[0] = 8;
    Bytes shortTotal = config;
    SetTotalLength(shortTotal, 8);
    for (const Bytes* bad : {&wrongType, &shortHeader, &shortTotal}) {
        EXPECT_EQ(Parse(*bad), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(Stream(0)->NumberOfFormatArrayEntries, 0u);
    }
    EXPECT_EQ(ParseVideoDescriptors(nullptr, context_), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ParseVideoDescriptors(reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config.data()), nullptr),
              STATUS_INVALID_PARAMETER);
}

TEST_F(DescriptorTest, ZeroLengthAndStubDescriptorsEndTheWalk) {
    const Bytes zero = {0x00, 0x24, 0x05};
    // Inside the control interface, before the units: no unit is read, and nothing after it is found.
    Bytes inControl = ConfigFor(virtualcam::DefaultProfile());
    const size_t vcHeader = FindClassDescriptor(inControl, kControl, 0x01);
    InsertDescriptor(inControl, vcHeader + inControl[vcHeader], zero, vcHeader, 5);
    ASSERT_EQ(Parse(inControl), STATUS_SUCCESS);
    EXPECT_TRUE(ItemIds().empty());
    EXPECT_EQ(Tables().ExtensionUnitRecognised, 0);

    // Behind the uncompressed format: its sizes stay offered, the MJPEG format is never reached.
    Bytes inStreaming = ConfigFor(virtualcam::DefaultProfile());
    const size_t mjpeg = FindClassDescriptor(inStreaming, kStreaming, 0x06);
    InsertDescriptor(inStreaming, mjpeg, zero, FindClassDescriptor(inStreaming, kStreaming, 0x01), 4);
    ASSERT_EQ(Parse(inStreaming), STATUS_SUCCESS);
    EXPECT_EQ(Ranges(0).size(), 10u);
    EXPECT_EQ(FourCCs(), (std::vector<ULONG>{kFourCcYuy2, kFourCcRgb24}));
    EXPECT_EQ(ItemIds().size(), 10u);

    // A two-byte class-specific stub as the configuration's last bytes, where a third format is
    // announced: nothing past its bLength is read (the sanitizer build checks).
    virtualcam::Profile lastInterface = virtualcam::DefaultProfile();
    lastInterface.altPacketSizes.clear();
    Bytes stub = ConfigFor(lastInterface);
    const size_t vsHeader = FindClassDescriptor(stub, kStreaming, 0x01);
    stub[vsHeader + 3] = 3;
    InsertDescriptor(stub, stub.size(), {0x02, 0x24}, vsHeader, 4);
    ASSERT_EQ(Parse(stub), STATUS_SUCCESS);
    EXPECT_EQ(Ranges(0).size(), 13u);
}

// Counts and lengths that claim more than the descriptors hold.
TEST_F(DescriptorTest, CountsLargerThanTheData) {
    ASSERT_EQ(Parse(ConfigFor(virtualcam::DefaultProfile())), STATUS_SUCCESS);
    const Snapshot normal = Take();
    struct Case {
        const char* name;
        std::function<void(Bytes&)> patch;
        std::function<void(const Snapshot&)> check;
    };
    auto same = [&](const Snapshot& s) { ExpectSame(s, normal); };
    const Case cases[] = {
        {"bNumFormats 255", [](Bytes& c) { c[FindClassDescriptor(c, kStreaming, 0x01) + 3] = 255; }, same},
        {"bNumFrameDescriptors 200", [](Bytes& c) { c[FindClassDescriptor(c, kStreaming, 0x04) + 4] = 200; },
         same},
        {"bFrameIntervalType 200", [](Bytes& c) { c[FindClassDescriptor(c, kStreaming, 0x05) + 25] = 200; },
         [&](const Snapshot& s) {
             EXPECT_EQ(s.frames[0][0].intervals, normal.frames[0][0].intervals);
             EXPECT_EQ(s.capture, normal.capture);
         }},
        {"bNumImageSizePatterns 100", [](Bytes& c) { c[FindClassDescriptor(c, kStreaming, 0x03) + 4] = 100; },
         same},
        {"processing unit bControlSize 200",
         [](Bytes& c) { c[FindClassDescriptor(c, kControl, 0x05) + 7] = 200; }, same},
        {"camera terminal bControlSize 0",
         [](Bytes& c) { c[FindClassDescriptor(c, kControl, 0x02) + 14] = 0; },
         [&](const Snapshot& s) {
             EXPECT_EQ(s.flags[0] + s.flags[1] + s.flags[2], 0) << "exposure and low light from no controls";
             EXPECT_EQ(s.items, normal.items);
         }},
        {"extension unit bNrInPins 250",
         [](Bytes& c) { c[FindClassDescriptor(c, kControl, 0x06) + 21] = 250; },
         [&](const Snapshot& s) {
             EXPECT_EQ(s.flags[6], 1) << "the GUID comes before the pins";
             EXPECT_EQ(s.flags[7], 0) << "control 9 read from outside the unit";
         }},
        {"composite input terminal instead of the camera",
         [](Bytes& c) { Put16(c, FindClassDescriptor(c, kControl, 0x02) + 4, 0x0401); },
         [&](const Snapshot& s) {
             EXPECT_EQ(s.flags[0] + s.flags[1] + s.flags[2], 0)
                 << "camera controls read from another terminal";
             EXPECT_EQ(s.items, normal.items);
         }},
        {"8-byte streaming input terminal beside the camera",
         [](Bytes& c) {
             const size_t header = FindClassDescriptor(c, kControl, 0x01);
             InsertDescriptor(c, header + c[header], {0x08, 0x24, 0x02, 0x05, 0x01, 0x01, 0x00, 0x00}, header,
                              5);
         },
         same},
        {"control header wTotalLength 0xFFFF",
         [](Bytes& c) { Put16(c, FindClassDescriptor(c, kControl, 0x01) + 5, 0xFFFF); }, same},
        {"input header wTotalLength 0xFFFF",
         [](Bytes& c) { Put16(c, FindClassDescriptor(c, kStreaming, 0x01) + 4, 0xFFFF); }, same},
        {"input header wTotalLength covering itself only",
         [](Bytes& c) {
             const size_t at = FindClassDescriptor(c, kStreaming, 0x01);
             Put16(c, at + 4, c[at]);
         },
         [&](const Snapshot& s) {
             EXPECT_TRUE(s.capture.empty());
             EXPECT_EQ(s.alternates, normal.alternates);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes config = ConfigFor(virtualcam::DefaultProfile());
        c.patch(config);
        ASSERT_EQ(Parse(config), STATUS_SUCCESS);
        c.check(Take());
    }
}

TEST_F(DescriptorTest, TablesNeverOverfill) {
    auto manyFormats = [](FormatKind kind) {
        virtualcam::Profile profile = virtualcam::DefaultProfile();
        profile.formats.assign(200, Format(kind, {{320, 240}}, {333333}));
        return profile;
    };
    auto manyFrames = [](FormatKind kind, uint8_t method) {
        virtualcam::Profile profile = virtualcam::DefaultProfile();
        std::vector<virtualcam::FrameSize> sizes;
        for (uint16_t i = 0; i < 200; ++i) {
            sizes.push_back({uint16_t(16 + 8 * i), uint16_t(16 + 4 * i)});
        }
        profile.formats = {Format(kind, sizes, {333333}), Format(FormatKind::kMjpeg, {{640, 480}}, {333333})};
        virtualcam::SetStillMethod(profile, method);
        return profile;
    };
    struct Case {
        const char* name;
        virtualcam::Profile profile;
        size_t capture, still, records;
        ULONG firstFrameCount;
    };
    const Case cases[] = {
        // Sixteen records are eight uncompressed formats (a record and its twin each) or sixteen MJPEG.
        {"200 uncompressed formats", manyFormats(FormatKind::kUncompressed), 16, 0, 16, 1},
        {"200 MJPEG formats", manyFormats(FormatKind::kMjpeg), 16, 0, 16, 1},
        // 64 sizes fill the capture stream twice over; the MJPEG format behind finds no room.
        {"200 uncompressed frames", manyFrames(FormatKind::kUncompressed, 2), 128, 0, 2, 64},
        {"200 MJPEG frames with video stills", manyFrames(FormatKind::kMjpeg, 1), 128, 128, 1, 128},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Parse(ConfigFor(c.profile)), STATUS_SUCCESS);
        EXPECT_EQ(Ranges(0).size(), c.capture);
        EXPECT_EQ(Ranges(1).size(), c.still);
        ASSERT_EQ(Tables().Formats.Count, c.records);
        EXPECT_EQ(Tables().Formats.Records[0].FrameCount, c.firstFrameCount);
    }

    virtualcam::Profile alternates = virtualcam::DefaultProfile();
    alternates.altPacketSizes.assign(40, 0x0200);
    ASSERT_EQ(Parse(ConfigFor(alternates)), STATUS_SUCCESS);
    EXPECT_EQ(AltSettings().size(), kAltSettingCapacity);
}

// Functions, formats and descriptors the driver does not use leave the tables as they would be
// without them.
TEST_F(DescriptorTest, ForeignInterfacesFormatsAndDescriptorsArePassedOver) {
    ASSERT_EQ(Parse(ConfigFor(virtualcam::DefaultProfile())), STATUS_SUCCESS);
    const Snapshot normal = Take();
    struct Case {
        const char* name;
        std::function<void(virtualcam::Profile&)> change;
        UCHAR uncompressedIndex, mjpegIndex;
    };
    const Case cases[] = {
        {"microphone interfaces", [](virtualcam::Profile& p) { p.audioInterfaces = true; }, 1, 2},
        {"H.264 format first", [](virtualcam::Profile& p) { virtualcam::AddFrameBasedFormat(p, 0); }, 2, 3},
        {"H.264 format between", [](virtualcam::Profile& p) { virtualcam::AddFrameBasedFormat(p, 1); }, 1, 3},
        {"H.264 format last", [](virtualcam::Profile& p) { virtualcam::AddFrameBasedFormat(p, 9); }, 1, 2},
        {"vendor descriptors everywhere",
         [](virtualcam::Profile& p) {
             for (auto place :
                  {virtualcam::DescriptorPlace::kAfterConfiguration,
                   virtualcam::DescriptorPlace::kInControlInterface,
                   virtualcam::DescriptorPlace::kAfterControlInterface,
                   virtualcam::DescriptorPlace::kInStreamingInterface, virtualcam::DescriptorPlace::kEnd}) {
                 virtualcam::AddVendorDescriptor(p, place);
             }
         },
         1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        virtualcam::Profile profile = virtualcam::DefaultProfile();
        c.change(profile);
        ResetDescriptorValues();
        ASSERT_EQ(Parse(ConfigFor(profile)), STATUS_SUCCESS);
        ExpectSame(Take(), normal);
        EXPECT_EQ(Tables().UncompressedFormatIndex, c.uncompressedIndex);
        EXPECT_EQ(Tables().MjpegFormatIndex, c.mjpegIndex);
    }
}

// Cameras put the streaming endpoint, or a descriptor of their own, between an interface descriptor
// and its class-specific header; the header is found behind them.
TEST_F(DescriptorTest, HeadersAreFoundAmongTheirInterfacesDescriptors) {
    ASSERT_EQ(Parse(ConfigFor(virtualcam::DefaultProfile())), STATUS_SUCCESS);
    const Snapshot normal = Take();
    const Bytes endpoints = {7, 0x05, 0x81, 0x02, 0x00, 0x02, 0, 5, 0x25, 0x01, 0x01, 0x00};
    const Bytes vendor = {5, 0x24, 0xF0, 0x12, 0x34};
    struct Case {
        const char* name;
        uint8_t subclass;
        Bytes inserted;
        bool withEndpoint;  // the interface descriptor counts the inserted endpoint
    };
    const Case cases[] = {
        {"streaming endpoint before the input header", kStreaming, endpoints, true},
        {"vendor descriptor before the input header", kStreaming, vendor, false},
        {"vendor descriptor before the control header", kControl, vendor, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes config = ConfigFor(virtualcam::DefaultProfile());
        const size_t interface = FindClassDescriptor(config, c.subclass, 0x01) - 9;
        config[interface + 4] += c.withEndpoint ? 1 : 0;
        InsertDescriptor(config, interface + 9, c.inserted);
        ASSERT_EQ(Parse(config), STATUS_SUCCESS);
        ExpectSame(Take(), normal);
    }
}

TEST_F(DescriptorTest, UncompressedFormatsOtherThanYuy2AreNotOffered) {
    virtualcam::Profile profile = virtualcam::DefaultProfile();
    profile.formats[0].guid =
        virtualcam::MakeGuid(0x3231564E, 0, 0x10, {0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71});  // NV12
    profile.formats[0].bitsPerPixel = 12;
    ASSERT_EQ(Parse(ConfigFor(profile)), STATUS_SUCCESS);
    EXPECT_EQ(FourCCs(), (std::vector<ULONG>{kFourCcMjpg}));
    EXPECT_EQ(Ranges(0).size(), 3u);
    EXPECT_EQ(Tables().UncompressedFormatIndex, 0);
    EXPECT_EQ(Tables().MjpegFormatIndex, 2);
}

TEST_F(DescriptorTest, OnlyTheFirstStreamingInterfaceIsRead) {
    Bytes config = ConfigFor(virtualcam::DefaultProfile());
    ASSERT_EQ(Parse(config), STATUS_SUCCESS);
    const Snapshot normal = Take();
    // A second streaming interface (an infrared sensor, say) with an MJPEG format and its own settings.
    virtualcam::Profile other = virtualcam::DefaultProfile();
    other.formats = {Format(FormatKind::kMjpeg, {{400, 400}})};
    other.altPacketSizes = {0x1400};
    const Bytes otherConfig = ConfigFor(other);
    const size_t vs = FindClassDescriptor(otherConfig, kStreaming, 0x01) - 9;
    Bytes block(otherConfig.begin() + static_cast<ptrdiff_t>(vs), otherConfig.end());
    for (size_t at = 0; at < block.size(); at += block[at]) {
        if (block[at + 1] == 4) {
            block[at + 2] = 2;  // interface 2
        }
    }
    config.insert(config.end(), block.begin(), block.end());
    SetTotalLength(config, config.size());
    config[4] = 3;
    ASSERT_EQ(Parse(config), STATUS_SUCCESS);
    ExpectSame(Take(), normal);
}

TEST_F(DescriptorTest, UnusableFrameEndsTheFormatWalk) {
    struct Case {
        const char* name;
        uint16_t width, height;
        uint32_t interval;
    };
    const Case cases[] = {
        {"zero width", 0, 240, 333333},
        {"zero height", 320, 0, 333333},
        {"zero first interval", 320, 240, 0},
        {"wider than any picture", 20000, 240, 333333},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        virtualcam::Profile profile = virtualcam::DefaultProfile();
        profile.formats[0] = Format(FormatKind::kUncompressed, {{640, 480}, {c.width, c.height}, {320, 240}});
        profile.formats[0].frames[1].intervals = {c.interval, 666666};
        profile.formats[0].stillFrames = {{640, 480}};
        ResetDescriptorValues();
        ASSERT_EQ(Parse(ConfigFor(profile)), STATUS_SUCCESS);
        // The sizes before it stay offered; the format is listed once, up to the bad frame, without
        // stills; the MJPEG format behind it is not read.
        EXPECT_EQ(Ranges(0), (std::vector<RangeSummary>{{"RGB24", 640, 480, 333333, KS_VIDEOSTREAM_CAPTURE},
                                                        {"YUY2", 640, 480, 333333, KS_VIDEOSTREAM_CAPTURE}}));
        EXPECT_TRUE(Ranges(1).empty());
        EXPECT_EQ(FourCCs(), (std::vector<ULONG>{kFourCcYuy2}));
        EXPECT_EQ(Frames(0), (std::vector<FrameSummary>{{640, 480, 1, {333333, 666666}}, {0, 0, 0, {}}}));
        EXPECT_EQ(Tables().Formats.Records[0].StillFrames, nullptr);
        EXPECT_EQ(Tables().MjpegFormatIndex, 0);
    }
}

// Every allocation of a parse failing in turn: whatever was built is consistent (no empty slot inside
// a count, no record without frames) and the free routine gives all of it back.
TEST_F(DescriptorTest, EveryAllocationFailingInTurn) {
    const Bytes config = ConfigFor(virtualcam::DefaultProfile());
    const uint64_t before = ntsim::AllocationCount();
    ASSERT_EQ(Parse(config), STATUS_SUCCESS);
    const uint64_t allocations = ntsim::AllocationCount() - before;
    const Snapshot normal = Take();
    FreeDescriptorTables(context_);
    ASSERT_GE(allocations, 25u);
    for (uint64_t n = 1; n <= allocations; ++n) {
        SCOPED_TRACE(n);
        ntsim::FailNthAllocation(n);
        const NTSTATUS status = Parse(config);
        ntsim::ClearAllocationFailures();
        EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_INSUFFICIENT_RESOURCES);
        const Snapshot part = Take();
        EXPECT_LE(part.capture.size(), normal.capture.size());
        for (ULONG i = 0; i < Tables().Formats.Count; ++i) {
            EXPECT_NE(Tables().Formats.Records[i].Frames, nullptr);
        }
        FreeDescriptorTables(context_);
        EXPECT_EQ(ntsim::OutstandingCount(), fixtureBlocks_);
    }
}

TEST_F(DescriptorTest, WhatEachMissingBlockCosts) {
    const Bytes config = ConfigFor(virtualcam::DefaultProfile());
    ASSERT_EQ(Parse(config), STATUS_SUCCESS);
    const Snapshot normal = Take();

    ntsim::FailAllocationsWithTag(kTagProcAmpItems);
    EXPECT_EQ(Parse(config), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(Ranges(0).empty());
    ntsim::ClearAllocationFailures();

    ntsim::FailAllocationsWithTag(kTagFormatList);
    EXPECT_EQ(Parse(config), STATUS_SUCCESS);
    EXPECT_TRUE(Ranges(0).empty());
    EXPECT_EQ(Tables().StreamingInterfaceFound, 0);
    EXPECT_EQ(ItemIds(), normal.items) << "the controls do not depend on the formats";
    ntsim::ClearAllocationFailures();

    // Without frame records the first format is skipped and the walk ends.
    ntsim::FailAllocationsWithTag(kTagFrameRecords);
    EXPECT_EQ(Parse(config), STATUS_SUCCESS);
    EXPECT_TRUE(Ranges(0).empty());
    EXPECT_EQ(Tables().Formats.Count, 0u);
    ntsim::ClearAllocationFailures();

    // Without still lists the formats stay, with no still sizes.
    ntsim::FailAllocationsWithTag(kTagStillRecords);
    EXPECT_EQ(Parse(config), STATUS_SUCCESS);
    EXPECT_EQ(Ranges(0), normal.capture);
    EXPECT_TRUE(Ranges(1).empty());
    ntsim::ClearAllocationFailures();

    // A range that cannot be built leaves no hole: the stream offers the others, in order.
    FreeDescriptorTables(context_);
    const uint64_t base = ntsim::AllocationCount();
    ASSERT_EQ(Parse(config), STATUS_SUCCESS);
    uint64_t firstRange = UINT64_MAX;
    for (const ntsim::PoolBlock& block : ntsim::OutstandingAllocations()) {
        if (block.tag == kTagDataRange && block.serial < firstRange) {
            firstRange = block.serial;
        }
    }
    ASSERT_NE(firstRange, UINT64_MAX);
    ntsim::FailNthAllocation(firstRange - base);
    EXPECT_EQ(Parse(config), STATUS_SUCCESS);
    ntsim::ClearAllocationFailures();
    std::vector<RangeSummary> expected(normal.capture.begin() + 1, normal.capture.end());
    EXPECT_EQ(Ranges(0), expected);
}

}  // namespace
}  // namespace desc_test
