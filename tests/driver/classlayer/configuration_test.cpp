// The device start on the USB side: descriptor reads, what the driver makes of the configuration, and
// what it refuses to trust.
#include <gtest/gtest.h>

#include "driver/classlayer/adapter_harness.h"
#include "driver/classlayer/configuration_extent.h"
#include "driver/classlayer/pipe_table.h"

namespace tova_test {
namespace {

class ConfigurationTest : public DriverTest {};

TEST_F(ConfigurationTest, ReadsTheConfigurationAgainOnlyWhenItIsLongerThanTheFirstRead) {
    struct Case {
        size_t padding;  // class-specific bytes that pad the minimal function to the total below
        size_t total;
        size_t reads;
    };
    const Bytes minimal = MinimalVideoConfiguration();
    for (const Case& c : {Case{64 - minimal.size(), 64, 1}, Case{200 - minimal.size(), 200, 2}}) {
        SCOPED_TRACE(c.total);
        Bytes body(minimal.begin() + 9, minimal.end());
        std::vector<Bytes> parts = {body};
        for (size_t left = c.padding; left > 0;) {
            const uint8_t piece = uint8_t(left > 40 ? 40 : left);
            parts.push_back(Padding(piece));
            left -= piece;
        }
        device_.configuration = Configuration(2, parts);
        ASSERT_EQ(device_.configuration.size(), c.total);
        ASSERT_EQ(Initialize(), STATUS_SUCCESS);
        EXPECT_EQ(device_.ConfigurationReads(), c.reads);
        // The copy the driver keeps is the whole configuration, except that the empty first setting of
        // the streaming interface now claims the one endpoint it was given room for.
        Bytes expected = device_.configuration;
        expected[9 + 8 + 9 + 7 + 4] = 1;
        ASSERT_NE(Extension().ConfigurationDescriptor, nullptr);
        EXPECT_EQ(0, std::memcmp(Extension().ConfigurationDescriptor, expected.data(), c.total));
        TakeDown();
        device_.Reset();
    }
}

// Every length the device gives is checked before it is used; a lie ends the start with a clear status,
// Configure never sees the descriptor, and nothing is left allocated.
TEST_F(ConfigurationTest, RefusesConfigurationsWhoseLengthsLie) {
    struct Case {
        const char* name;
        Bytes first;
        std::vector<Bytes> later;
    };
    const Bytes good = MinimalVideoConfiguration();
    Bytes zeroLength =
        Configuration(2, {Interface(0, 0, 1, 0x0E, 1), {0, 0x24, 1, 2}, Endpoint(0x83, 3, 16)});
    Bytes pastEnd = Configuration(2, {Interface(0, 0, 1, 0x0E, 1), Endpoint(0x83, 3, 16), {12, 0x24, 1, 2}});
    Bytes shortInterface = Configuration(2, {Bytes{5, 4, 0, 0, 1}, Endpoint(0x83, 3, 16)});
    Bytes claimsMore = good;
    claimsMore[2] = uint8_t(good.size() + 40);  // wTotalLength beyond what the device sends
    Bytes claimsLess = good;
    claimsLess[2] = 4;
    claimsLess[3] = 0;
    Bytes notConfiguration = good;
    notConfiguration[1] = 1;
    Bytes grows = Configuration(2, {Padding(40), Padding(40), Padding(40)});  // 129 bytes: read again
    Bytes grown = Configuration(2, {Padding(40), Padding(40), Padding(40), Padding(40)});
    const std::vector<Case> cases = {
        {"five bytes returned", Bytes(good.begin(), good.begin() + 5), {}},
        {"wTotalLength below 9", claimsLess, {}},
        {"wTotalLength beyond the reply", claimsMore, {}},
        {"not a configuration descriptor", notConfiguration, {}},
        {"a descriptor with bLength 0", zeroLength, {}},
        {"a descriptor running past the end", pastEnd, {}},
        {"an interface descriptor of 5 bytes", shortInterface, {}},
        {"a configuration that grows between reads", grows, {grown}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        device_.configuration = c.first;
        device_.laterConfigurations = c.later;
        EXPECT_EQ(Initialize(), STATUS_DEVICE_DATA_ERROR);
        EXPECT_EQ(TestCamera::Get().configureCalls, 0);
        EXPECT_EQ(AdapterCount, 0);
        TakeDown();
        EXPECT_EQ(ntsim::OutstandingCount(), 0u);
        device_.Reset();
    }
}

TEST_F(ConfigurationTest, RefusesAShortDeviceDescriptor) {
    device_.device.resize(10);
    EXPECT_EQ(Initialize(), STATUS_DEVICE_DATA_ERROR);
    EXPECT_EQ(device_.ConfigurationReads(), 0u);
}

TEST_F(ConfigurationTest, RecognisesAVideoFunctionByItsFirstInterface) {
    struct Case {
        const char* name;
        std::vector<Bytes> body;
        UCHAR video;
    };
    const Bytes vc = Interface(0, 0, 1, 0x0E, 1);
    const Bytes ep = Endpoint(0x83, 3, 16);
    const std::vector<Case> cases = {
        {"interface association first", {Iad(0, 2, 0x0E), vc, ep}, 1},
        {"video interface first", {vc, ep}, 1},
        {"vendor descriptor before the association", {Padding(6, 0x41), Iad(0, 2, 0x0E), vc, ep}, 0},
        {"audio interface first", {Interface(0, 0, 1, 0x01, 1), ep}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        device_.configuration = Configuration(1, c.body);
        ASSERT_EQ(Initialize(), STATUS_SUCCESS);
        EXPECT_EQ(Extension().IsVideoClassDevice, c.video);
        TakeDown();
        device_.Reset();
    }
}

// The streaming interface whose first setting is empty is described with room for one pipe; its record
// has the true one-pipe size, which the bus insists on.
TEST_F(ConfigurationTest, DescribesTheStreamingInterfaceWithRoomForOnePipe) {
    UseVirtualCamera();
    ASSERT_EQ(Initialize(), STATUS_SUCCESS);
    const DeviceExtension& ext = Extension();
    EXPECT_EQ(ext.HasInterruptPipe, 1);
    EXPECT_EQ(ext.StreamingAltZeroEmpty, 1);
    ASSERT_NE(ext.CurrentInterfaceInfo, nullptr);
    EXPECT_EQ(ext.CurrentInterfaceInfo->InterfaceNumber, 1);
    EXPECT_EQ(ext.CurrentInterfaceInfo->Class, 0x0E);
    EXPECT_EQ(ext.CurrentInterfaceInfo->SubClass, 2);
    EXPECT_EQ(ext.CurrentInterfaceInfo->NumberOfPipes, 1u);
    EXPECT_EQ(ext.CurrentInterfaceInfo->Length, sizeof(USBD_INTERFACE_INFORMATION));
    ASSERT_NE(ext.InterruptInterfaceInfo, nullptr);
    EXPECT_EQ(ext.InterruptInterfaceInfo->InterfaceNumber, 0);
    EXPECT_EQ(ext.InterruptInterfaceInfo->Pipes[0].PipeType, UsbdPipeTypeInterrupt);
    EXPECT_EQ(ext.StreamCount, 2u);
    EXPECT_EQ(ext.IsoPipeIndex, 0);
    EXPECT_EQ(ext.IsoStreamNumber, 0);
    EXPECT_EQ(ext.StillFromCapturePipe, 1);
    EXPECT_EQ(Context().ControlRequestKind, 0x17);
}

// Webcams with a microphone carry audio interfaces whose subclasses (1 control, 2 streaming) look like
// video ones. They take part in the configuration but never count as video.
TEST_F(ConfigurationTest, AudioInterfacesAreNotTakenForVideo) {
    virtualcam::Profile withMicrophone = virtualcam::DefaultProfile();
    withMicrophone.audioInterfaces = true;
    UseVirtualCamera(withMicrophone);
    ASSERT_EQ(Initialize(), STATUS_SUCCESS);
    EXPECT_EQ(Extension().CurrentInterfaceInfo->InterfaceNumber, 1);
    EXPECT_EQ(virtualCamera_->Configuration(), 1);
    TakeDown();

    // A non-empty video streaming interface and an audio one with an empty first setting: the audio
    // interface must not make the driver rewrite its record.
    device_.configuration = Configuration(
        3, {Iad(0, 2, 0x0E), Interface(0, 0, 1, 0x0E, 1), Endpoint(0x83, 3, 16), Interface(1, 0, 1, 0x0E, 2),
            Endpoint(0x81, 5, 1024), Interface(2, 0, 0, 0x01, 2), Interface(2, 1, 1, 0x01, 2),
            Endpoint(0x82, 5, 200), Interface(3, 0, 1, 0x01, 1), Endpoint(0x84, 3, 8)});
    ASSERT_EQ(Initialize(), STATUS_SUCCESS);
    EXPECT_EQ(Extension().StreamingAltZeroEmpty, 0);
    EXPECT_EQ(Extension().HasInterruptPipe, 1);
    EXPECT_EQ(Extension().CurrentInterfaceInfo->InterfaceNumber, 0);
}

TEST_F(ConfigurationTest, FailsWithoutAnInputDataPipe) {
    struct Case {
        const char* name;
        std::vector<USHORT> words;
        Bytes endpoint;
    };
    const std::vector<Case> cases = {
        {"no role", {0x0000}, Endpoint(0x83, 3, 16)},
        {"ignored pipe", {0x0A03}, Endpoint(0x83, 3, 16)},
        {"output pipe", {0x0203}, Endpoint(0x03, 3, 16)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestCamera::Get().Reset();
        TestCamera::Get().pipeConfig = c.words;
        device_.configuration = Configuration(
            2, {Iad(0, 2, 0x0E), Interface(0, 0, 1, 0x0E, 1), c.endpoint, Interface(1, 0, 0, 0x0E, 2)});
        EXPECT_EQ(Initialize(), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(TestCamera::Get().uninitializeCalls, 1);
        EXPECT_EQ(TestCamera::Get().initializeCalls, 0);
        TakeDown();
        device_.Reset();
    }
}

TEST_F(ConfigurationTest, ACameraThatFailsInitializeIsUninitializedOnce) {
    TestCamera::Get().initializeStatus = STATUS_UNSUCCESSFUL;
    EXPECT_EQ(Initialize(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(TestCamera::Get().uninitializeCalls, 1);
    EXPECT_EQ(AdapterCount, 0);
    EXPECT_EQ(Extension().CurrentInterfaceInfo, nullptr);
    EXPECT_EQ(ntsim::ShutdownRegistrationCount(), 0u);
}

// The measure of a reply on its own: the whole interface settings in front of a cut are kept (with the
// association that opens them), a malformed descriptor that starts an interface or an association
// ends the setting before it, and the video function must lie whole in front of the cut.
TEST(ConfigurationExtent, KeepsTheWholeSettingsInFrontOfACut) {
    const Bytes minimal = MinimalVideoConfiguration();
    const size_t end = minimal.size();
    const size_t streaming1 = end - 9 - 7;  // setting 1 of the streaming interface and its endpoint
    auto behind = [&](std::vector<Bytes> more) {
        std::vector<Bytes> body = {Bytes(minimal.begin() + 9, minimal.end())};
        body.insert(body.end(), more.begin(), more.end());
        return Configuration(3, body);
    };
    struct Case {
        const char* name;
        Bytes reply;
        size_t cutBy;  // bytes of the reply that do not come back
        size_t kept;
        bool videoWhole;
        uint8_t interfaces, dropped;
    };
    const Case cases[] = {
        {"nothing cut", minimal, 0, end, true, 2, kNoInterface},
        {"an association cut short behind the video", behind({Iad(2, 1, 1)}), 3, end, true, 2, kNoInterface},
        {"an interface descriptor of 5 bytes behind the video", behind({{5, 4, 2, 0, 0}}), 0, end, true, 2,
         kNoInterface},
        {"a microphone setting cut in its endpoint",
         behind({Iad(2, 1, 1), Interface(2, 0, 1, 1, 1), Endpoint(0x84, 3, 8)}), 1, end, true, 2, 2},
        {"a malformed further setting of the streaming interface", behind({{5, 4, 1, 2, 0}}), 0, end, false,
         2, kNoInterface},
        {"the reply ends where the streaming interface might go on", behind({Padding(6)}), 6, streaming1,
         false, 2, 1},
        {"no video function", Configuration(1, {Interface(0, 0, 1, 1, 1), Endpoint(0x84, 3, 8)}), 1, 9, false,
         0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t returned = c.reply.size() - c.cutBy;
        auto reply = std::make_unique<uint8_t[]>(returned);  // exactly what came back
        std::memcpy(reply.get(), c.reply.data(), returned);
        const ConfigurationExtent extent = MeasureConfiguration(reply.get(), ULONG(returned));
        EXPECT_EQ(extent.Kept, c.kept);
        EXPECT_EQ(extent.Cut(), c.kept != c.reply.size());
        EXPECT_EQ(extent.VideoWhole, c.videoWhole);
        EXPECT_EQ(extent.Interfaces, c.interfaces);
        EXPECT_EQ(extent.DroppedInterface, c.dropped);
    }
}

// The classification on its own, pipe by pipe.
TEST(PipeClassification, FindsDataAndSyncPipesByRole) {
    struct Pipe {
        UCHAR type, input, association, role;
    };
    struct Case {
        const char* name;
        std::vector<Pipe> pipes;
        NTSTATUS status;
        LONG iso, bulk, sync;
        UCHAR isoStream, bulkStream;
        ULONG streams;
    };
    const std::vector<Case> cases = {
        {"shared isochronous", {{1, 1, 3, 2}}, STATUS_SUCCESS, 0, -1, -1, 0, 255, 2},
        {"shared interrupt", {{3, 1, 3, 2}}, STATUS_SUCCESS, 0, -1, -1, 0, 255, 2},
        {"video bulk", {{2, 1, 1, 1}}, STATUS_SUCCESS, -1, 0, -1, 255, 0, 1},
        {"still-only isochronous", {{1, 1, 2, 1}}, STATUS_SUCCESS, 0, -1, -1, 1, 255, 1},
        {"data with sync", {{1, 1, 1, 1}, {1, 1, 0, 4}}, STATUS_SUCCESS, 0, -1, 1, 0, 255, 1},
        {"data pipe for both streams", {{1, 1, 3, 1}}, STATUS_INVALID_PARAMETER, -1, -1, -1, 255, 255, 1},
        {"output only", {{1, 0, 3, 2}}, STATUS_INVALID_PARAMETER, -1, -1, -1, 255, 255, 1},
        {"ignore bit", {{1, 1, 3, 0x0A}}, STATUS_INVALID_PARAMETER, -1, -1, -1, 255, 255, 1},
        {"three data streams", {{1, 1, 3, 2}, {2, 1, 1, 1}}, STATUS_INVALID_PARAMETER, 0, 1, -1, 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto ext = std::make_unique<DeviceExtension>();
        std::memset(ext.get(), 0, sizeof(DeviceExtension));
        ext->StreamCount = 1;
        std::vector<PipeEntry> table(c.pipes.size());
        for (size_t i = 0; i < c.pipes.size(); ++i) {
            table[i] = {c.pipes[i].type, c.pipes[i].input, 64,     c.pipes[i].association,
                        c.pipes[i].role, nullptr,          nullptr};
        }
        ext->PipeTable = table.data();
        ext->PipeCount = ULONG(table.size());
        EXPECT_EQ(ClassifyPipes(ext.get()), c.status);
        EXPECT_EQ(ext->IsoPipeIndex, c.iso);
        EXPECT_EQ(ext->BulkPipeIndex, c.bulk);
        EXPECT_EQ(ext->SyncPipeIndex, c.sync);
        EXPECT_EQ(ext->IsoStreamNumber, c.isoStream);
        EXPECT_EQ(ext->BulkStreamNumber, c.bulkStream);
        EXPECT_EQ(ext->StreamCount, c.streams);
    }
}

}  // namespace
}  // namespace tova_test
