// The control requests of the descriptor parsing, seen by a virtual camera on the bus: the white-balance
// default the walk sends, the range reads of the request-based fallback, and the parameter file that
// both paths let move the white-balance gains.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "descriptors_harness.h"
#include "driver/classlayer/adapter_harness.h"

namespace desc_test {
namespace {

namespace fs = std::filesystem;

// Runs the driver against a virtual camera and installs a full-size stream table in place of the
// one Initialize left. The parse then writes into arrays the fixture owns, and the requests it
// sends can be read back from the camera's log.
class DescriptorRequestTest : public tova_test::DriverTest {
protected:
    void Start(virtualcam::Profile profile = virtualcam::DefaultProfile()) {
        UseVirtualCamera(std::move(profile));
        // Initialize must succeed before Context() holds the table that is saved and replaced
        // below.
        ASSERT_EQ(Initialize(), STATUS_SUCCESS);
        // The test camera's Configure built a one-range table; the parse gets full-size arrays.
        table_ = AllocateStreamTable();
        ASSERT_NE(table_, nullptr);
        savedTable_ = Context().StreamTable;
        Context().StreamTable = table_;
        // Initialization has already talked to the camera. Clearing the log here leaves only the
        // requests the test itself triggers, which the request counts below depend on.
        virtualCamera_->ClearRequests();
    }
    // The descriptor tables are freed while the fixture's table is still installed. The saved
    // table then goes back before the fixture's table returns to the pool. Nothing is freed when
    // Start never allocated.
    void TearDown() override {
        if (table_ != nullptr) {
            FreeDescriptorTables(&Context());
            Context().StreamTable = savedTable_;
            ExFreePoolWithTag(table_, kHarnessTag);
        }
        // The temporary folder exists only for tests that wrote a parameter file.
        if (!fileRoot_.empty()) {
            fs::remove_all(fileRoot_);
        }
        DriverTest::TearDown();
    }

    NTSTATUS ParseCamera() { return ParseVideoDescriptors(Extension().ConfigurationDescriptor, &Context()); }

    // Keeps only class requests. Bits 6..5 of bmRequestType give the request type, and 01 there
    // (mask 0x60 giving 0x20) marks a class request, so standard requests such as descriptor reads
    // drop out.
    std::vector<virtualcam::RequestRecord> ClassRequests() {
        std::vector<virtualcam::RequestRecord> out;
        for (const auto& r : virtualCamera_->Requests()) {
            if ((r.setup.bmRequestType & 0x60) == 0x20) {
                out.push_back(r);
            }
        }
        return out;
    }

    // A parameter file in the driver's system folder.
    void WriteParamFile(const std::string& text) {
        // The process id in the folder name keeps concurrent test processes apart, and fileRoot_
        // remembers the folder so TearDown can remove it.
        fileRoot_ = fs::temp_directory_path() / ("tova_descriptors_" + std::to_string(::getpid()));
        fs::create_directories(fileRoot_ / "C" / "Windows");
        std::ofstream(fileRoot_ / "C" / "Windows" / "QXDRVER.CFG") << text;
        // Points the simulated file system at the folder, so the driver finds the file under its
        // C/Windows subtree.
        ntsim::SetFileRoot(fileRoot_);
    }

    DescriptorTables& Tables() { return Context().Descriptors; }

    PHW_STREAM_INFORMATION table_ = nullptr;
    PHW_STREAM_INFORMATION savedTable_ = nullptr;
    fs::path fileRoot_;
};

// The white-balance default goes out whatever the processing unit announces.
class WhiteBalanceDefaultTest : public DescriptorRequestTest,
                                public ::testing::WithParamInterface<uint32_t> {};

TEST_P(WhiteBalanceDefaultTest, WalkSendsOnlyTheWhiteBalanceDefault) {
    virtualcam::Profile profile = virtualcam::DefaultProfile();
    profile.processingUnit.bmControls = GetParam();
    Start(profile);
    ASSERT_EQ(ParseCamera(), STATUS_SUCCESS);
    const auto requests = ClassRequests();
    // Exactly one class request goes out: the walk reads no ranges from the camera, it only writes
    // the default.
    ASSERT_EQ(requests.size(), 1u);
    const usbsim::SetupPacket& setup = requests[0].setup;
    // 0x21 is a class request to an interface, host to device. wValue carries control 0x0A in its
    // high byte and wIndex carries unit 2 in its high byte, matching ControlValue(2, 0x0A) below.
    EXPECT_EQ(setup.bmRequestType, 0x21);
    EXPECT_EQ(setup.bRequest, 0x01);
    EXPECT_EQ(setup.wValue, 0x0A00);
    EXPECT_EQ(setup.wIndex, 0x0200);
    EXPECT_EQ(setup.wLength, 2);
    // The two bytes are little-endian: 0x11F8 is 4600.
    EXPECT_EQ(requests[0].dataOut, (Bytes{0xF8, 0x11}));  // 4600 K
    // Bit 6 of the processing unit's bmControls decides whether the virtual camera keeps the
    // value. The driver's stored default is 4600 either way.
    if ((GetParam() & (1u << 6)) != 0) {
        EXPECT_EQ(virtualCamera_->ControlValue(2, 0x0A), 4600);  // a camera without it refuses the request
    }
    EXPECT_EQ(Context().Controls.WhiteBalance, 4600);
}

// Covers the default unit and one with only bits 0 and 9, so the request is checked both with and
// without bit 6.
INSTANTIATE_TEST_SUITE_P(ProcessingUnits, WhiteBalanceDefaultTest,
                         ::testing::Values(virtualcam::DefaultProfile().processingUnit.bmControls,
                                           (1u << 0) | (1u << 9)));

// One fallback scenario. fault damages the virtual camera after Start, status is what the probe
// must return, items are the expected proc-amp property ids in order, and the last two are the
// expected auto-white-balance and gain-range flags.
struct FallbackCase {
    const char* name;
    void (*fault)(virtualcam::VirtualCamera&);
    NTSTATUS status;
    std::vector<ULONG> items;
    UCHAR whiteBalanceAuto, gain;
};

// A stalled white-balance range read (unit 2, control 0x0A) loses item 7 and auto white balance
// but keeps the other items and the gain. A silent unit 2 leaves no items and no gain. Both report
// STATUS_UNSUCCESSFUL.
const FallbackCase kFallbackCases[] = {
    {"answering", [](virtualcam::VirtualCamera&) {}, STATUS_SUCCESS, {0, 1, 2, 3, 4, 5, 7}, 1, 1},
    {"no_white_balance_range",
     [](virtualcam::VirtualCamera& camera) { camera.StallRequests(virtualcam::ControlRequest(2, 0x0A)); },
     STATUS_UNSUCCESSFUL,
     {0, 1, 2, 3, 4, 5},
     0,
     1},
    {"silent_processing_unit",
     [](virtualcam::VirtualCamera& camera) { camera.SilenceUnit(2); },
     STATUS_UNSUCCESSFUL,
     {},
     0,
     0},
};

class FallbackTest : public DescriptorRequestTest, public ::testing::WithParamInterface<FallbackCase> {};

TEST_P(FallbackTest, OffersWhatTheCameraReports) {
    const FallbackCase& c = GetParam();
    Start();
    c.fault(*virtualCamera_);
    EXPECT_EQ(ProbeControlsByRequest(&Context()), c.status);
    std::vector<ULONG> ids;
    for (ULONG i = 0; i < Tables().ProcAmpItemCount; ++i) {
        ids.push_back(Tables().ProcAmpItems->Items[i].PropertyId);
    }
    EXPECT_EQ(ids, c.items);
    EXPECT_EQ(Tables().AutoWhiteBalanceCapable, c.whiteBalanceAuto);
    // Three ids stand before saturation (id 3) in the list, so more than three items means
    // saturation was offered.
    EXPECT_EQ(Tables().SaturationPresent, c.items.size() > 3 ? 1 : 0);
    EXPECT_EQ(Tables().GainRangePresent, c.gain);
    // Extension unit control 9 is set in every case, even with unit 2 silent.
    EXPECT_EQ(Tables().ExtensionUnitControl9, 1);
    if (c.gain) {
        EXPECT_EQ(Tables().Gain.Maximum, 255);
        EXPECT_EQ(Tables().Gain.Default, 64);
    }
    if (!c.items.empty()) {
        // The item's range is the camera's.
        const auto* stepping = static_cast<const KSPROPERTY_STEPPING_LONG*>(
            Tables().ProcAmpItems->Items[0].Values->MembersList[0].Members);
        // Item 0's maximum of 100 and the focus maximum of 255 come from the camera's answers to
        // the range requests.
        EXPECT_EQ(stepping->Bounds.SignedMaximum, 100);
        EXPECT_EQ(Tables().FocusRangePresent, 1);
        EXPECT_EQ(Tables().Focus.Maximum, 255);
    }
}

INSTANTIATE_TEST_SUITE_P(Cameras, FallbackTest, ::testing::ValuesIn(kFallbackCases),
                         [](const auto& info) { return std::string(info.param.name); });

class ParameterFileTest : public DescriptorRequestTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ParameterFileTest, MovesTheWhiteBalanceGains) {
    const bool fallback = GetParam();
    // The file moves the first gain's register to 0xA360 and gives the second gain a maximum of
    // 200 and a default of 100.
    WriteParamFile("[RegAddr]\r\nWB_RGain=A360\r\n[WB_G_Setting]\r\nMax=200\r\nDefault=100\r\n");
    Start();
    ASSERT_EQ(fallback ? ProbeControlsByRequest(&Context()) : ParseCamera(), STATUS_SUCCESS);
    const WhiteBalanceGainSetting* gains = Tables().WhiteBalanceGains;
    // Only the named entries change: the second gain keeps its built-in register 0xA34F, and the
    // third gain keeps its maximum of 255.
    EXPECT_EQ(gains[0].Variable, 0xA360);
    EXPECT_EQ(gains[1].Variable, 0xA34F);
    EXPECT_EQ(gains[1].Maximum, 200);
    EXPECT_EQ(gains[1].Default, 100);
    EXPECT_EQ(gains[2].Maximum, 255);
}

// false runs the descriptor walk and true the request-based fallback, and the names say which.
INSTANTIATE_TEST_SUITE_P(BothPaths, ParameterFileTest, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "fallback" : "walk"); });

}  // namespace
}  // namespace desc_test
