// What a well-formed camera's descriptors become: the ranges of both streams in their order, the
// FormatList, the alternate settings, the proc-amp items, the control ranges and the capability flags.
#include "descriptors_harness.h"

namespace desc_test {
namespace {

using virtualcam::FormatKind;

// Summary of a capture range. The default interval of 333333 in 100 ns units is 30 frames per
// second, the shortest interval the default profile offers.
const RangeSummary Capture(const char* subtype, LONG width, LONG height, LONGLONG interval = 333333) {
    return {subtype, width, height, interval, KS_VIDEOSTREAM_CAPTURE};
}
// Still ranges always carry 10000000, one second in 100 ns units, whatever the frame's intervals.
const RangeSummary Still(const char* subtype, LONG width, LONG height) {
    return {subtype, width, height, 10000000, KS_VIDEOSTREAM_STILL};
}

TEST_F(DescriptorTest, DefaultCameraOffersConvertedSizesThenCameraFormats) {
    ASSERT_EQ(Parse(ConfigFor(virtualcam::DefaultProfile())), STATUS_SUCCESS);

    // Converted RGB24 sizes come first, then the camera's own YUY2 sizes, then MJPEG. Within each
    // format the frame descriptors' order is kept.
    EXPECT_EQ(Ranges(0),
              (std::vector<RangeSummary>{
                  Capture("RGB24", 640, 480), Capture("RGB24", 352, 288), Capture("RGB24", 320, 240),
                  Capture("RGB24", 176, 144), Capture("RGB24", 160, 120), Capture("YUY2", 640, 480),
                  Capture("YUY2", 352, 288), Capture("YUY2", 320, 240), Capture("YUY2", 176, 144),
                  Capture("YUY2", 160, 120), Capture("MJPG", 1280, 720), Capture("MJPG", 640, 480),
                  Capture("MJPG", 320, 240)}));
    // Still method 2: the still image frame descriptors give the still pin's sizes.
    EXPECT_EQ(Ranges(1), (std::vector<RangeSummary>{Still("RGB24", 640, 480), Still("RGB24", 320, 240),
                                                    Still("YUY2", 640, 480), Still("YUY2", 320, 240),
                                                    Still("MJPG", 1280, 720), Still("MJPG", 640, 480)}));

    // The FormatList follows a different order from the ranges: the camera's uncompressed format
    // leads, then the converted RGB24 record, then MJPEG.
    EXPECT_EQ(FourCCs(), (std::vector<ULONG>{kFourCcYuy2, kFourCcRgb24, kFourCcMjpg}));
    const std::vector<ULONG> intervals = {333333, 500000, 666666, 1000000, 2000000};
    // Frame indexes run from 1 in descriptor order, and every frame lists all five discrete
    // intervals.
    EXPECT_EQ(Frames(0), (std::vector<FrameSummary>{{640, 480, 1, intervals},
                                                    {352, 288, 2, intervals},
                                                    {320, 240, 3, intervals},
                                                    {176, 144, 4, intervals},
                                                    {160, 120, 5, intervals}}));
    // The RGB24 record repeats the uncompressed format's frames, because its sizes are converted
    // from them.
    EXPECT_EQ(Frames(1), Frames(0));
    EXPECT_EQ(Frames(2), (std::vector<FrameSummary>{
                             {1280, 720, 1, intervals}, {640, 480, 2, intervals}, {320, 240, 3, intervals}}));
    // Still entries number from 1 and hold only the sizes the still image frame descriptors list,
    // two for the uncompressed format.
    EXPECT_EQ(Stills(0), (std::vector<StillSummary>{{640, 480, 1}, {320, 240, 2}}));
    EXPECT_EQ(Stills(1), Stills(0));
    EXPECT_EQ(Stills(2), (std::vector<StillSummary>{{1280, 720, 1}, {640, 480, 2}}));

    EXPECT_EQ(Tables().StillCaptureMethod, 2u);
    // Format indexes are the camera's: the uncompressed format is 1 and MJPEG is 2.
    EXPECT_EQ(Tables().UncompressedFormatIndex, 1);
    EXPECT_EQ(Tables().MjpegFormatIndex, 2);
    // In the alternate-setting list below, each pair is (alternate setting, bandwidth in bytes),
    // and setting 0 carries none.
    EXPECT_EQ(Tables().StreamingInterfaceFound, 1);
    // Alternate settings 7 to 11 are high-bandwidth endpoints (two and three transactions).
    EXPECT_EQ(AltSettings(), (std::vector<std::pair<ULONG, ULONG>>{{0, 0},
                                                                   {1, 192},
                                                                   {2, 384},
                                                                   {3, 512},
                                                                   {4, 640},
                                                                   {5, 800},
                                                                   {6, 944},
                                                                   {7, 1280},
                                                                   {8, 1600},
                                                                   {9, 1984},
                                                                   {10, 2688},
                                                                   {11, 3060}}));
}

// Checks the proc-amp items, capability flags and control ranges the walk derives from the default
// camera's unit bitmaps.
TEST_F(DescriptorTest, DefaultCameraControlsAndFlags) {
    ASSERT_EQ(Parse(ConfigFor(virtualcam::DefaultProfile())), STATUS_SUCCESS);
    DescriptorTables& t = Tables();

    // Ids come in ascending order. 6, 10, 11 and 12 are not offered by the default processing
    // unit.
    EXPECT_EQ(ItemIds(), (std::vector<ULONG>{0, 1, 2, 3, 4, 5, 7, 8, 9, 13}));
    EXPECT_EQ(t.ExposureRangePresent, 1);
    EXPECT_EQ(t.ExposureAutoCapable, 1);
    EXPECT_EQ(t.LowLightPresent, 1);
    EXPECT_EQ(t.SaturationPresent, 1);
    EXPECT_EQ(t.GainRangePresent, 1);
    EXPECT_EQ(t.AutoWhiteBalanceCapable, 1);
    EXPECT_EQ(t.WhiteBalanceModeBytes[0], 0);
    EXPECT_EQ(t.WhiteBalanceModeBytes[1], 0);
    EXPECT_EQ(t.ExtensionUnitRecognised, 1);
    EXPECT_EQ(t.ExtensionUnitControl9, 1);

    // Flattens a range in the order Maximum, Minimum, Default, Resolution, Info, so one vector
    // comparison checks all five fields.
    auto range = [](const ControlRange& r) {
        return std::vector<int>{r.Maximum, r.Minimum, r.Default, r.Resolution, r.Info};
    };
    // Exposure is kept as negative values, -8 to -4 with default -6.
    EXPECT_EQ(range(t.Exposure), (std::vector<int>{-4, -8, -6, 1, 0}));
    EXPECT_EQ(range(t.LowLight), (std::vector<int>{1, 0, 1, 1, 3}));
    EXPECT_EQ(range(t.Brightness), (std::vector<int>{100, 0, 50, 1, 3}));
    EXPECT_EQ(range(t.WhiteBalance), (std::vector<int>{6500, 2800, 4600, 1, 0}));
    EXPECT_EQ(range(t.BacklightCompensation), (std::vector<int>{1, 0, 0, 1, 3}));
    EXPECT_EQ(range(t.Gain), (std::vector<int>{6, 1, 1, 1, 3}));
    EXPECT_EQ(range(t.PowerLineFrequency), (std::vector<int>{2, 1, 1, 1, 3}));
    // For the default camera the walk leaves Focus all zero.
    EXPECT_EQ(range(t.Focus), (std::vector<int>{0, 0, 0, 0, 0}));
    // The white-balance default is what the camera is set to; the gains get the built-in registers.
    EXPECT_EQ(context_->Controls.WhiteBalance, 4600);
    // Without a parameter file, the three gains use registers 0xA34E, 0xA34F and 0xA350, each
    // ranging 0 to 255 with default 128 and step 8.
    const USHORT variables[] = {0xA34E, 0xA34F, 0xA350};
    for (int i = 0; i < 3; ++i) {
        const WhiteBalanceGainSetting& gain = t.WhiteBalanceGains[i];
        EXPECT_EQ(gain.Variable, variables[i]);
        EXPECT_EQ((std::vector<LONG>{gain.Minimum, gain.Maximum, gain.Default, gain.Step}),
                  (std::vector<LONG>{0, 255, 128, 8}));
    }
}

// One uncompressed format of 640x480 and 320x240 at 333333, then an MJPEG format of three sizes, with
// stills taken from the video stream (method 1).
virtualcam::Profile TwoFormatProfile() {
    virtualcam::Profile profile = virtualcam::DefaultProfile();
    profile.formats = {Format(FormatKind::kUncompressed, {{640, 480}, {320, 240}}, {333333}),
                       Format(FormatKind::kMjpeg, {{1280, 720}, {800, 600}, {640, 480}}, {333333})};
    // With method 1 the still pin's entries are built from the video formats, not from still image
    // frame descriptors.
    virtualcam::SetStillMethod(profile, 1);
    return profile;
}

TEST_F(DescriptorTest, MethodOneStillsRepeatTheFirstSizeOfEachFormat) {
    ASSERT_EQ(Parse(ConfigFor(TwoFormatProfile())), STATUS_SUCCESS);

    EXPECT_EQ(Ranges(0), (std::vector<RangeSummary>{Capture("RGB24", 640, 480), Capture("RGB24", 320, 240),
                                                    Capture("YUY2", 640, 480), Capture("YUY2", 320, 240),
                                                    Capture("MJPG", 1280, 720), Capture("MJPG", 800, 600),
                                                    Capture("MJPG", 640, 480)}));
    EXPECT_EQ(FourCCs(), (std::vector<ULONG>{kFourCcYuy2, kFourCcRgb24, kFourCcMjpg}));
    // Ranges(1) below has one entry per frame of each format (two, two, three), and every entry
    // carries that format's first size.
    EXPECT_EQ(Tables().StillCaptureMethod, 1u);
    // The pictures come from the capture stream, so every still entry has the format's first size; an
    // MJPEG format's stills are decoded to RGB24.
    EXPECT_EQ(Ranges(1), (std::vector<RangeSummary>{Still("RGB24", 640, 480), Still("RGB24", 640, 480),
                                                    Still("YUY2", 640, 480), Still("YUY2", 640, 480),
                                                    Still("RGB24", 1280, 720), Still("RGB24", 1280, 720),
                                                    Still("RGB24", 1280, 720)}));
    EXPECT_EQ(Stills(0), (std::vector<StillSummary>{{640, 480, 1}, {640, 480, 2}}));
    EXPECT_EQ(Stills(1), Stills(0));
    EXPECT_EQ(Stills(2), (std::vector<StillSummary>{{1280, 720, 1}, {1280, 720, 2}, {1280, 720, 3}}));

    // Index 0 is the RGB24 640x480 range and index 2 the YUY2 640x480 range, following the
    // Ranges(0) order above.
    const auto* rgb = reinterpret_cast<const KS_DATARANGE_VIDEO*>(Stream(0)->StreamFormatsArray[0]);
    const auto* yuy2 = reinterpret_cast<const KS_DATARANGE_VIDEO*>(Stream(0)->StreamFormatsArray[2]);
    // 10000000 / 333333 is taken as 30 frames per second before multiplying.
    EXPECT_EQ(rgb->ConfigCaps.MaxBitsPerSecond, 640 * 480 * 24 * 30);
    EXPECT_EQ(yuy2->ConfigCaps.MinBitsPerSecond, 640 * 480 * 16 * 30);
    EXPECT_EQ(yuy2->ConfigCaps.MinFrameInterval, 333333);
    EXPECT_EQ(yuy2->ConfigCaps.MaxFrameInterval, 333333);
}

TEST_F(DescriptorTest, ContinuousIntervalsOfferTheShortestAndListNone) {
    virtualcam::Profile profile = virtualcam::DefaultProfile();
    profile.formats = {Format(FormatKind::kMjpeg, {{640, 480}})};
    virtualcam::FrameDescription& frame = profile.formats[0].frames[0];
    frame.continuous = true;
    frame.minInterval = 400000;
    frame.maxInterval = 2000000;
    frame.intervalStep = 100000;
    ASSERT_EQ(Parse(ConfigFor(profile)), STATUS_SUCCESS);
    // A continuous frame offers one range at its minimum interval, 400000, and records no interval
    // list: the count is 0 and the pointer is null.
    EXPECT_EQ(Ranges(0), (std::vector<RangeSummary>{Capture("MJPG", 640, 480, 400000)}));
    EXPECT_EQ(Tables().Formats.Records[0].Frames[0].IntervalCount, 0u);
    EXPECT_EQ(Tables().Formats.Records[0].Frames[0].Intervals, nullptr);
}

// Every field of a range, written out from the table the ranges follow; whatever the table does not
// name must be zero, even over a dirty buffer.
KS_DATARANGE_VIDEO ExpectedRange(const GUID& subtype, USHORT bits, ULONG compression, LONG width, LONG height,
                                 LONGLONG interval, ULONG flag) {
    // Zeroing the whole structure first also zeroes its padding, so the memcmp in the test
    // compares every byte.
    KS_DATARANGE_VIDEO r;
    std::memset(&r, 0, sizeof(r));
    // For 320x240 at 16 bits this is 320*240*16/8 = 153600 bytes.
    const ULONG image = ULONG(width * height * bits / 8);
    // The division comes first, as in the driver: 10000000 / 666666 is 15, giving 320*240*16*15 =
    // 18432000 bits per second.
    const LONG rate = LONG(width * height * bits * (10000000 / interval));
    r.DataRange.FormatSize = 296;
    r.DataRange.SampleSize = image;
    r.DataRange.MajorFormat = KSDATAFORMAT_TYPE_VIDEO;
    r.DataRange.SubFormat = subtype;
    r.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_VIDEOINFO;
    r.bFixedSizeSamples = 1;
    // bTemporalCompression is expected set for every kind, the uncompressed ones included.
    r.bTemporalCompression = 1;
    r.StreamDescriptionFlags = flag;
    KS_VIDEO_STREAM_CONFIG_CAPS& caps = r.ConfigCaps;
    caps.guid = KSDATAFORMAT_SPECIFIER_VIDEOINFO;
    caps.InputSize = caps.MinCroppingSize = caps.MaxCroppingSize = {width, height};
    caps.MinOutputSize = caps.MaxOutputSize = {width, height};
    caps.CropGranularityX = caps.CropGranularityY = caps.CropAlignX = caps.CropAlignY = 1;
    caps.OutputGranularityX = caps.OutputGranularityY = 1;
    caps.MinFrameInterval = caps.MaxFrameInterval = interval;
    caps.MinBitsPerSecond = caps.MaxBitsPerSecond = rate;
    r.VideoInfoHeader.dwBitRate = DWORD(rate);
    r.VideoInfoHeader.AvgTimePerFrame = interval;
    r.VideoInfoHeader.bmiHeader.biSize = 40;
    r.VideoInfoHeader.bmiHeader.biWidth = width;
    r.VideoInfoHeader.bmiHeader.biHeight = height;
    r.VideoInfoHeader.bmiHeader.biPlanes = 1;
    r.VideoInfoHeader.bmiHeader.biBitCount = bits;
    r.VideoInfoHeader.bmiHeader.biCompression = compression;
    r.VideoInfoHeader.bmiHeader.biSizeImage = image;
    return r;
}

TEST(DataRange, FieldsOfEachKind) {
    struct Case {
        RangeKind kind;
        GUID subtype;
        USHORT bits;
        ULONG compression;
    };
    // RGB24 expects compression 0; YUY2 and MJPG expect a nonzero code each.
    const Case cases[] = {
        {RangeKind::Yuy2, KSDATAFORMAT_SUBTYPE_YUY2, 16, 0x32595559},
        {RangeKind::Rgb24, KSDATAFORMAT_SUBTYPE_RGB24, 24, 0},
        {RangeKind::Mjpg, KSDATAFORMAT_SUBTYPE_MJPG, 24, 0x47504A4D},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(SubtypeName(c.subtype));
        KS_DATARANGE_VIDEO range;
        // Filling with 0xCD first means any byte FillDataRange leaves untouched, padding included,
        // makes the memcmp against the zeroed expectation fail.
        std::memset(&range, 0xCD, sizeof(range));
        FillDataRange(&range, c.kind, 320, 240, 666666, KS_VIDEOSTREAM_STILL);
        const KS_DATARANGE_VIDEO expected =
            ExpectedRange(c.subtype, c.bits, c.compression, 320, 240, 666666, KS_VIDEOSTREAM_STILL);
        // An interval of 666666 gives 15 frames per second after integer division.
        EXPECT_EQ(range.ConfigCaps.MaxBitsPerSecond, 320 * 240 * c.bits * 15);
        EXPECT_EQ(range.VideoInfoHeader.bmiHeader.biSizeImage,
                  expected.VideoInfoHeader.bmiHeader.biSizeImage);
        EXPECT_EQ(std::memcmp(&range, &expected, sizeof(range)), 0);
    }
}

TEST(DataRange, BitRatesSaturateForHugePictures) {
    KS_DATARANGE_VIDEO range;
    // With an interval of 1, the rate is 16384*16384*24 bits times 10000000 frames per second.
    // That is far beyond a LONG, so both bit rates clamp to 0x7FFFFFFF.
    FillDataRange(&range, RangeKind::Rgb24, 16384, 16384, 1, KS_VIDEOSTREAM_CAPTURE);
    EXPECT_EQ(range.ConfigCaps.MaxBitsPerSecond, 0x7FFFFFFF);
    EXPECT_EQ(range.VideoInfoHeader.dwBitRate, 0x7FFFFFFFu);
    // The image size, 805306368 bytes, still fits a ULONG and is not clamped.
    EXPECT_EQ(range.VideoInfoHeader.bmiHeader.biSizeImage, 16384u * 16384u * 3u);
}

TEST(AltSettings, BandwidthOfAnEndpointAndTheTableRule) {
    // Bits 10..0 give the packet size and bits 12..11 the extra transactions. 0x0B20 is 800 bytes
    // times 2, giving 1600. 0x1400 is 1024 times 3, giving 3072. 0x2400 has only bit 13 above
    // 0x400, so it gives 1024.
    const std::pair<USHORT, ULONG> packets[] = {
        {0x0400, 1024}, {0x0B20, 1600}, {0x1400, 3072},
        {0x03FF, 1023}, {0x2400, 1024},  // bit 13 is reserved and does not multiply
    };
    for (const auto& [packet, bandwidth] : packets) {
        EXPECT_EQ(EndpointBandwidth(packet), bandwidth) << std::hex << packet;
    }

    AltSettingTable table{};
    // Setting 0 is stored with bandwidth 0 whatever value is passed.
    RecordAltSetting(&table, 0, 999);  // setting 0 never carries bandwidth
    RecordAltSetting(&table, 1, 192);
    // A repeated setting keeps its first bandwidth, 192, and adds no entry.
    RecordAltSetting(&table, 1, 384);  // already known
    RecordAltSetting(&table, 5, 800);  // appended where the count is
    ASSERT_EQ(table.Count, 3u);
    EXPECT_EQ(table.Entries[0].Bandwidth, 0u);
    EXPECT_EQ(table.Entries[1].Bandwidth, 192u);
    EXPECT_EQ(table.Entries[2].AlternateSetting, 5u);
    // Settings 6 to 99 overfill the table. The count stops at kAltSettingCapacity and the extra
    // settings are dropped.
    for (ULONG a = 6; a < 100; ++a) {
        RecordAltSetting(&table, a, 1);
    }
    EXPECT_EQ(table.Count, kAltSettingCapacity);
}

TEST_F(DescriptorTest, StreamingAlternateSettingsGiveTheirBandwidth) {
    virtualcam::Profile profile = virtualcam::DefaultProfile();
    // The same packet values as above, now read through the parse, give settings 1 to 3 bandwidths
    // of 1024, 1600 and 3072.
    profile.altPacketSizes = {0x0400, 0x0B20, 0x1400};
    ASSERT_EQ(Parse(ConfigFor(profile)), STATUS_SUCCESS);
    EXPECT_EQ(AltSettings(), (std::vector<std::pair<ULONG, ULONG>>{{0, 0}, {1, 1024}, {2, 1600}, {3, 3072}}));
}

TEST_F(DescriptorTest, ExtensionUnitIsRecognisedByEitherVendorGuid) {
    struct Case {
        const char* name;
        bool present;
        virtualcam::Guid guid;
        UCHAR recognised;
    };
    const Case cases[] = {
        {"first GUID", true, virtualcam::kGuidVendorExtension, 1},
        {"second GUID", true, virtualcam::kGuidVendorExtensionAlt, 1},
        {"another GUID", true, virtualcam::kGuidH264, 0},
        {"no unit", false, virtualcam::kGuidVendorExtension, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        virtualcam::Profile profile = virtualcam::DefaultProfile();
        profile.extensionUnit.guid = c.guid;
        // With no unit, the flag stays 0 even though the GUID field names the first vendor GUID.
        if (!c.present) {
            virtualcam::RemoveExtensionUnit(profile);
        }
        ASSERT_EQ(Parse(ConfigFor(profile)), STATUS_SUCCESS);
        EXPECT_EQ(Tables().ExtensionUnitRecognised, c.recognised);
    }
}

TEST_F(DescriptorTest, CameraTerminalBitsGiveExposureAndLowLight) {
    struct Case {
        uint32_t bmControls;
        UCHAR exposure, autoExposure, lowLight;
    };
    // Bit 3 gives the exposure range, bit 1 auto exposure and bit 2 low light. Bit 17 changes none
    // of them.
    const Case cases[] = {
        {0, 0, 0, 0},
        {1u << 3, 1, 0, 0},
        {1u << 1, 0, 1, 0},
        {1u << 2, 0, 0, 1},
        {(1u << 1) | (1u << 2) | (1u << 3) | (1u << 17), 1, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bmControls);
        virtualcam::Profile profile = virtualcam::DefaultProfile();
        profile.cameraTerminal.bmControls = c.bmControls;
        ASSERT_EQ(Parse(ConfigFor(profile)), STATUS_SUCCESS);
        EXPECT_EQ(Tables().ExposureRangePresent, c.exposure);
        EXPECT_EQ(Tables().ExposureAutoCapable, c.autoExposure);
        EXPECT_EQ(Tables().LowLightPresent, c.lowLight);
    }
}

TEST_F(DescriptorTest, BrightnessAndGainBitsGiveTwoItems) {
    // Supplying a proc-amp property set lets the test check that the parse hooks its items into it
    // and that FreeDescriptorTables unhooks them.
    KSPROPERTY_SET sets[1] = {};
    sets[0].Set = &PROPSETID_VIDCAP_VIDEOPROCAMP;
    context_->DevicePropertySets = sets;
    virtualcam::Profile profile = virtualcam::DefaultProfile();
    profile.processingUnit.bmControls = (1u << 0) | (1u << 9);
    ASSERT_EQ(Parse(ConfigFor(profile)), STATUS_SUCCESS);

    EXPECT_EQ(ItemIds(),
              (std::vector<ULONG>{KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, KSPROPERTY_VIDEOPROCAMP_GAIN}));
    EXPECT_EQ(Tables().SaturationPresent, 0);
    EXPECT_EQ(Tables().GainRangePresent, 1);
    EXPECT_EQ(Tables().AutoWhiteBalanceCapable, 0);
    // Without a white-balance control both mode bytes become 16, where the default camera has 0.
    EXPECT_EQ(Tables().WhiteBalanceModeBytes[0], 16);
    EXPECT_EQ(Tables().WhiteBalanceModeBytes[1], 16);
    // Without a white-balance control the gains still name their sensor variables, never variable 0.
    EXPECT_EQ(Tables().WhiteBalanceGains[0].Variable, 0xA34E);
    EXPECT_EQ(Tables().WhiteBalanceGains[2].Maximum, 255);
    // The proc-amp set offers exactly the items built.
    EXPECT_EQ(sets[0].PropertyItem, Tables().ProcAmpItems->Items);
    EXPECT_EQ(sets[0].PropertiesCount, 2u);

    struct Expected {
        LONG minimum, maximum, step, def;
    };
    const Expected expected[] = {{0, 100, 1, 50}, {1, 6, 1, 1}};
    for (ULONG i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const KSPROPERTY_ITEM& item = Tables().ProcAmpItems->Items[i];
        EXPECT_TRUE(item.GetSupported);
        EXPECT_TRUE(item.SetSupported);
        // Each item takes at least 40 bytes of property and 40 bytes of data, and serializes to 4
        // bytes.
        EXPECT_EQ(item.MinProperty, 40u);
        EXPECT_EQ(item.MinData, 40u);
        EXPECT_EQ(item.SerializedSize, 4u);
        EXPECT_EQ(item.RelationsCount, 0u);
        EXPECT_EQ(item.SupportHandler, nullptr);
        ASSERT_NE(item.Values, nullptr);
        EXPECT_TRUE(IsEqualGUID(item.Values->PropTypeSet.Set, KSPROPTYPESETID_General));
        EXPECT_EQ(item.Values->PropTypeSet.Id, 3u);
        ASSERT_EQ(item.Values->MembersListCount, 2u);
        const KSPROPERTY_MEMBERSLIST& ranges = item.Values->MembersList[0];
        EXPECT_EQ(ranges.MembersHeader.MembersFlags, ULONG(KSPROPERTY_MEMBER_RANGES));
        // 16 bytes is one KSPROPERTY_STEPPING_LONG: the stepping delta, a reserved field and the
        // two signed bounds.
        EXPECT_EQ(ranges.MembersHeader.MembersSize, 16u);
        EXPECT_EQ(ranges.MembersHeader.MembersCount, 1u);
        EXPECT_EQ(ranges.MembersHeader.Flags, 0u);
        const auto* stepping = static_cast<const KSPROPERTY_STEPPING_LONG*>(ranges.Members);
        EXPECT_EQ(stepping->Bounds.SignedMinimum, expected[i].minimum);
        EXPECT_EQ(stepping->Bounds.SignedMaximum, expected[i].maximum);
        EXPECT_EQ(stepping->SteppingDelta, ULONG(expected[i].step));
        // MembersList[1] holds the single default value, a 4-byte LONG flagged as the default.
        const KSPROPERTY_MEMBERSLIST& values = item.Values->MembersList[1];
        EXPECT_EQ(values.MembersHeader.MembersFlags, ULONG(KSPROPERTY_MEMBER_VALUES));
        EXPECT_EQ(values.MembersHeader.MembersSize, 4u);
        EXPECT_EQ(values.MembersHeader.MembersCount, 1u);
        EXPECT_EQ(values.MembersHeader.Flags, ULONG(KSPROPERTY_MEMBER_FLAG_DEFAULT));
        EXPECT_EQ(*static_cast<const LONG*>(values.Members), expected[i].def);
    }

    // Freeing the tables also clears the set's item pointer and count, so the set no longer refers
    // to the freed items.
    FreeDescriptorTables(context_);
    EXPECT_EQ(sets[0].PropertyItem, nullptr);
    EXPECT_EQ(sets[0].PropertiesCount, 0u);
}

}  // namespace
}  // namespace desc_test
