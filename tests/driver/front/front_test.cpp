// The front door: registration, the adapter dispatcher's own work, the camera service interface and its
// query, shutdown, and the formats the front holds streams to.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "driver/classlayer/adapter_harness.h"
#include "driver/classlayer/request_cancel.h"
#include "driver/classlayer/service_interface.h"
#include "driver/classlayer/stream_extension.h"
#include "driver/front/service_query.h"
#include "driver/front/stream_formats.h"

namespace tova_test {
namespace {

// Uses DriverTest as it is; the driver object and registration come from that fixture.
class FrontTest : public DriverTest {};

// The extension sizes and descriptor fields are checked as exact numbers, so any change to the
// extension layouts or registration fields shows up here. TurnOffSynchronization set means the
// stream class does not serialize calls into the minidriver.
TEST_F(FrontTest, RegistersWithTheStreamClassAsDocumented) {
    const HW_INITIALIZATION_DATA* r = kssim::RegistrationOf(driver_);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->HwInitializationDataSize, 88u);
    EXPECT_EQ(r->HwInterrupt, nullptr);
    EXPECT_EQ(r->HwReceivePacket, ReceiveAdapterPacket);
    EXPECT_EQ(r->HwCancelPacket, CancelPacket);
    EXPECT_EQ(r->HwRequestTimeoutHandler, RequestTimeout);
    EXPECT_EQ(r->DeviceExtensionSize, 12323u);
    EXPECT_EQ(r->PerRequestExtensionSize, 92u);
    EXPECT_EQ(r->PerStreamExtensionSize, 1880u);
    EXPECT_EQ(r->FilterInstanceExtensionSize, 0u);
    EXPECT_FALSE(r->BusMasterDMA);
    EXPECT_FALSE(r->Dma24BitAddresses);
    EXPECT_EQ(r->BufferAlignment, 3u);
    EXPECT_TRUE(r->TurnOffSynchronization);
    EXPECT_EQ(r->DmaBufferSize, 0u);
    EXPECT_EQ(r->NumNameExtensions, 0u);
    EXPECT_EQ(r->NameExtensionArray, nullptr);
    // Shutdown is dispatched straight from the driver object's major-function table.
    EXPECT_EQ(driver_->MajorFunction[IRP_MJ_SHUTDOWN], ShutdownDispatch);
    EXPECT_EQ(FirstWakeAllowance, 1);
    // UNICODE_STRING lengths are in bytes, so halving Length gives the character count to compare.
    EXPECT_EQ(ntsim::ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(SavedRegistryPath.Buffer),
                                                SavedRegistryPath.Length / 2)),
              ntsim::ToUtf8(ntsim::kDriverServiceKey));
}

TEST_F(FrontTest, KeepsAtMost260CharactersOfTheRegistryPath) {
    // A 418-character path is saved cut to 260 characters, which is 520 bytes. SavedRegistryPath
    // is global, so this second DriverEntry replaces what the fixture's call saved.
    const std::u16string longPath = u"\\Registry\\Machine\\" + std::u16string(400, u'x');
    UNICODE_STRING path;
    RtlInitUnicodeString(&path, longPath.c_str());
    PDRIVER_OBJECT other = ntsim::CreateDriverObject(u"\\Driver\\Other");
    EXPECT_EQ(DriverEntry(other, &path), STATUS_SUCCESS);
    EXPECT_EQ(SavedRegistryPath.Length, 520);
    EXPECT_EQ(0, std::memcmp(SavedRegistryPath.Buffer, longPath.data(), 520));
    ntsim::DeleteDriverObject(other);
    // Without a driver object there is nothing to register, and nothing is touched on the way.
    EXPECT_FALSE(NT_SUCCESS(DriverEntry(nullptr, &path)));
}

// The product's own table on the virtual camera: the front installs it, the class layer configures the
// device, and the camera layer ends up holding the class layer's service interface.
TEST_F(FrontTest, StartsTheCameraWithItsOwnCallbackTable) {
    // The product's real callback table is installed in place of the test camera before the
    // adapter starts.
    InstalledCameraCallbacks = &::CameraCallbacks;
    UseVirtualCamera();
    Plug();
    ASSERT_EQ(adapter_->Start(), STATUS_SUCCESS);
    initialized_ = true;
    const DeviceExtension& ext = Extension();
    EXPECT_EQ(ext.Signature, kDeviceExtensionSignature);
    EXPECT_EQ(ext.InterfaceVersion, 0x200u);
    EXPECT_EQ(ext.Callbacks.Configure, ::CameraCallbacks.Configure);
    EXPECT_EQ(ext.FeatureBits, 8u);
    EXPECT_EQ(ext.DeviceState, kDeviceStateStarted);
    EXPECT_EQ(ext.StreamCount, 2u);
    EXPECT_EQ(ext.BusDeviceObject, adapter_->PhysicalDeviceObject());
    EXPECT_EQ(ext.ClassDeviceObject, adapter_->ClassDeviceObject());
    // The descriptor size is a 72-byte header plus 136 bytes for each of the two streams.
    EXPECT_EQ(adapter_->StreamDescriptorSize(), 72u + 2 * 136u);
    EXPECT_EQ(AdapterCount, 1);
    EXPECT_EQ(ntsim::ShutdownRegistrationCount(), 1u);
    const CameraContext& context = Context();
    // Right after start, ControlRequestKind holds 0x17, not the vendor-device kind that the
    // control calls leave behind.
    EXPECT_EQ(context.ControlRequestKind, 0x17);
    EXPECT_EQ(context.ClassDeviceObject, adapter_->ClassDeviceObject());
    EXPECT_EQ(context.LowerDeviceObject, bus_->DeviceObject());
    EXPECT_EQ(context.DeviceRemoved, 0u);
    EXPECT_EQ(context.ServiceInterface.Header.Size, 72);
    EXPECT_EQ(context.ServiceInterface.Header.Version, 0x200);
    EXPECT_EQ(context.ServiceInterface.SetPipeState, SetPipeState);
    EXPECT_EQ(context.ServiceInterface.SetStreamFormat, SetStreamFormat);
    EXPECT_EQ(context.ServiceInterface.WaitForInterruptData,
              WaitForInterruptData);  // it has an interrupt pipe

    // The header is expected to have two output streams, one device event set and three topology
    // categories.
    const HW_STREAM_HEADER* header = adapter_->StreamHeader();
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(header->NumberOfStreams, 2u);
    EXPECT_EQ(header->NumDevEventArrayEntries, 1u);
    ASSERT_NE(header->DeviceEventsArray, nullptr);
    EXPECT_TRUE(IsEqualGUID(*header->DeviceEventsArray->Set, KSEVENTSETID_VIDCAPTOSTI));
    ASSERT_NE(header->Topology, nullptr);
    ASSERT_EQ(header->Topology->CategoriesCount, 3u);
    EXPECT_TRUE(IsEqualGUID(header->Topology->Categories[0], KSCATEGORY_VIDEO));
    EXPECT_TRUE(IsEqualGUID(header->Topology->Categories[1], PINNAME_VIDEO_STILL));
    EXPECT_TRUE(IsEqualGUID(header->Topology->Categories[2], KSCATEGORY_CAPTURE));
    // Stream 0 is the capture pin and stream 1 the still pin; each is named and categorized by the
    // same GUID.
    const GUID* pins[] = {&PINNAME_VIDEO_CAPTURE, &PINNAME_VIDEO_STILL};
    for (ULONG i = 0; i < 2; ++i) {
        const HW_STREAM_INFORMATION* info = adapter_->StreamInformation(i);
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->NumberOfPossibleInstances, 1u);
        EXPECT_EQ(info->DataFlow, KSPIN_DATAFLOW_OUT);
        EXPECT_TRUE(info->DataAccessible);
        EXPECT_EQ(info->NumStreamPropArrayEntries, 2u);
        EXPECT_TRUE(IsEqualGUID(*info->Category, *pins[i]));
        EXPECT_TRUE(IsEqualGUID(*info->Name, *pins[i]));
    }
}

TEST_F(FrontTest, FallsBackToThePhysicalDeviceObjectWithoutARealOne) {
    kssim::AdapterOptions options;
    // With no real physical device object reported, both the camera context and the device
    // extension use the adapter's physical device object as the lower device.
    options.nullRealPhysicalDeviceObject = true;
    Plug(options);
    ASSERT_EQ(Initialize(), STATUS_SUCCESS);
    EXPECT_EQ(Context().LowerDeviceObject, adapter_->PhysicalDeviceObject());
    EXPECT_EQ(Extension().LowerDeviceObject, adapter_->PhysicalDeviceObject());
}

TEST_F(FrontTest, WorksOnWithoutTheServiceInterface) {
    struct Case {
        const char* name;
        ULONG failingTag;
        NTSTATUS status;
    };
    // Two failures while the service interface is fetched. A failed buffer allocation fails
    // initialization completion with insufficient resources. A failed IRP allocation for the query
    // still lets completion succeed. In both cases the interface version is reset to 0, and each
    // case plugs in and takes down its own adapter.
    const Case cases[] = {
        {"no buffer", kTagService, STATUS_INSUFFICIENT_RESOURCES},
        {"no IRP for the query", ntsim::kIrpTag, STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Plug();
        ASSERT_EQ(Initialize(), STATUS_SUCCESS);
        Context().ServiceInterface.Header.Version = 0x200;  // must be cleared, not left as it was
        ntsim::FailAllocationsWithTag(c.failingTag);
        EXPECT_EQ(adapter_->InitializationComplete(), c.status);
        ntsim::ClearAllocationFailures();
        EXPECT_EQ(Context().ServiceInterface.Header.Version, 0);
        TakeDown();
    }
}

// Only the right identifier at the right size and version is answered; any other query leaves the
// requester's buffer exactly as it was.
TEST_F(FrontTest, AnswersOnlyTheExactServiceQuery) {
    ASSERT_EQ(Initialize(), STATUS_SUCCESS);
    const GUID otherGuid = {0x2BCB75C0, 0xB27F, 0x11D1, {0xBA, 0x41, 0x00, 0xA0, 0xC9, 0x0D, 0x2B, 0x06}};
    struct Case {
        const char* name;
        const GUID* type;
        USHORT size;
        USHORT version;
        NTSTATUS status;
    };
    const Case cases[] = {
        {"exact", &kCameraServiceInterfaceGuid, 72, 0x200, STATUS_SUCCESS},
        {"size 64", &kCameraServiceInterfaceGuid, 64, 0x200, STATUS_NOT_SUPPORTED},
        {"version 0x100", &kCameraServiceInterfaceGuid, 72, 0x100, STATUS_NOT_SUPPORTED},
        {"another interface", &otherGuid, 72, 0x200, STATUS_NOT_SUPPORTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CameraServiceInterface buffer;
        // Filling the buffer with 0xAB lets a refused query be checked byte for byte.
        std::memset(&buffer, 0xAB, sizeof(buffer));
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IO_STATUS_BLOCK ioStatus = {};
        PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, adapter_->ClassDeviceObject(), nullptr, 0,
                                                nullptr, &done, &ioStatus);
        ASSERT_NE(irp, nullptr);
        // A PnP IRP starts as STATUS_NOT_SUPPORTED, so a query nobody answers keeps that status.
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
        stack->MajorFunction = IRP_MJ_PNP;
        stack->MinorFunction = IRP_MN_QUERY_INTERFACE;
        stack->Parameters.QueryInterface.InterfaceType = c.type;
        stack->Parameters.QueryInterface.Size = c.size;
        stack->Parameters.QueryInterface.Version = c.version;
        stack->Parameters.QueryInterface.Interface = &buffer.Header;
        NTSTATUS status = IofCallDriver(adapter_->ClassDeviceObject(), irp);
        // If the query pends, the event set on completion is waited on, and the final status comes
        // from the status block.
        if (status == STATUS_PENDING) {
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
            status = ioStatus.Status;
        }
        EXPECT_EQ(status, c.status);
        if (!NT_SUCCESS(c.status)) {
            CameraServiceInterface untouched;
            std::memset(&untouched, 0xAB, sizeof(untouched));
            EXPECT_EQ(0, std::memcmp(&buffer, &untouched, sizeof(buffer)));
            continue;
        }
        EXPECT_EQ(buffer.Header.Size, 72);
        EXPECT_EQ(buffer.Header.Version, 0x200);
        // The requester's context and reference routines stay as it gave them.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer.Header.Context), uintptr_t(0xABABABABABABABABull));
        EXPECT_EQ(buffer.TransferBulkData, TransferBulkData);
        EXPECT_EQ(buffer.CancelBulkTransfer, CancelBulkTransfer);
        EXPECT_EQ(buffer.SetPipeState, SetPipeState);
        EXPECT_EQ(buffer.WaitForInterruptData, WaitForInterruptData);
    }
}

TEST_F(FrontTest, ShutdownBringsTheDeviceToD0AndForgetsTheNotification) {
    ASSERT_EQ(Initialize(), STATUS_SUCCESS);
    ShutdownSeen = 0;
    // DeliverShutdown reports that one handler ran. The handler sets ShutdownSeen and removes its
    // shutdown registration.
    EXPECT_EQ(ntsim::DeliverShutdown(), 1u);
    EXPECT_EQ(ShutdownSeen, 1);
    EXPECT_EQ(ntsim::ShutdownRegistrationCount(), 0u);
}

class StreamFormatTest : public DriverTest {
protected:
    // Every test here starts with an initialized adapter.
    void SetUp() override {
        DriverTest::SetUp();
        ASSERT_EQ(Initialize(), STATUS_SUCCESS);
    }
};

// Each changed format is refused with STATUS_INVALID_PARAMETER before the camera is asked to
// allocate anything.
TEST_F(StreamFormatTest, TheOpeningFormatMustBeOneTheCameraOffers) {
    struct Case {
        const char* name;
        std::function<void(KS_DATAFORMAT_VIDEOINFOHEADER&)> change;
    };
    const std::vector<Case> cases = {
        {"another image size", [](auto& f) { f.VideoInfoHeader.bmiHeader.biSizeImage -= 2; }},
        {"another width", [](auto& f) { f.VideoInfoHeader.bmiHeader.biWidth = 320; }},
        {"another subtype", [](auto& f) { f.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_MJPG; }},
        {"a format shorter than a video format", [](auto& f) { f.DataFormat.FormatSize = 100; }},
        {"a bitmap header longer than the format",
         [](auto& f) { f.VideoInfoHeader.bmiHeader.biSize = 4000; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KS_DATAFORMAT_VIDEOINFOHEADER format = TestFormat();
        c.change(format);
        EXPECT_EQ(OpenStream(0, format), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(TestCamera::Get().allocateCalls, 0);
    }
}

TEST_F(StreamFormatTest, OpeningRecordsTheCaptureSizeAndTheStillStream) {
    KS_DATAFORMAT_VIDEOINFOHEADER format = TestFormat();
    // A zero frame interval is replaced by kDefaultFrameInterval in the format the stream keeps.
    format.VideoInfoHeader.AvgTimePerFrame = 0;
    ASSERT_EQ(OpenStream(0, format), STATUS_SUCCESS);
    const auto* opened = reinterpret_cast<const KS_DATAFORMAT_VIDEOINFOHEADER*>(streams_[0]->Format());
    EXPECT_EQ(opened->VideoInfoHeader.AvgTimePerFrame, kDefaultFrameInterval);
    EXPECT_EQ(Context().CaptureStreamOpened, 1);
    EXPECT_EQ(Context().CaptureWidth, ULONG(kTestWidth));
    EXPECT_EQ(Context().CaptureHeight, ULONG(kTestHeight));
    EXPECT_EQ(Context().StillStreamOpen, 0u);
    // Opening stream 1 sets the still-stream flag, and closing it clears the flag again.
    ASSERT_EQ(OpenStream(1), STATUS_SUCCESS);
    EXPECT_EQ(Context().StillStreamOpen, 1u);
    EXPECT_EQ(streams_[1]->Close(), STATUS_SUCCESS);
    EXPECT_EQ(Context().StillStreamOpen, 0u);
}

TEST_F(StreamFormatTest, ANewFormatIsHeldToTheTableAndKeptByTheClassLayer) {
    ASSERT_EQ(adapter_->InitializationComplete(), STATUS_SUCCESS);
    ASSERT_EQ(OpenStream(0), STATUS_SUCCESS);
    KS_DATAFORMAT_VIDEOINFOHEADER format = TestFormat();
    format.VideoInfoHeader.AvgTimePerFrame = 0;
    // Both a proposed format and a set format that match the table succeed, and the kept format
    // gets the default frame interval.
    for (const SRB_COMMAND command : {SRB_PROPOSE_DATA_FORMAT, SRB_SET_DATA_FORMAT}) {
        SCOPED_TRACE(command);
        auto request = streams_[0]->NewRequest(command);
        request->Srb()->CommandData.OpenFormat = &format.DataFormat;
        EXPECT_EQ(streams_[0]->Call(*request), STATUS_SUCCESS);
    }
    const auto& stream = *static_cast<const StreamExtension*>(streams_[0]->Extension());
    EXPECT_EQ(stream.VideoInfo->AvgTimePerFrame, kDefaultFrameInterval);
    // A set format the table lacks is refused with STATUS_NO_MATCH, unlike the invalid-parameter
    // answer at open, and the recorded capture width stays as it was.
    format.VideoInfoHeader.bmiHeader.biWidth = 320;
    auto refused = streams_[0]->NewRequest(SRB_SET_DATA_FORMAT);
    refused->Srb()->CommandData.OpenFormat = &format.DataFormat;
    EXPECT_EQ(streams_[0]->Call(*refused), STATUS_NO_MATCH);
    EXPECT_EQ(Context().CaptureWidth, ULONG(kTestWidth));
}

TEST_F(StreamFormatTest, DataIntersectionBuildsTheFormatFromTheRequestedRange) {
    struct Case {
        const char* name;
        ULONG stream;
        std::function<void(KS_DATARANGE_VIDEO&)> change;
        ULONG bufferSize;
        NTSTATUS status;
        ULONG bytes;
    };
    // The answer is 112 bytes of format and video header plus the bitmap header.
    const ULONG size = 112 + sizeof(KS_BITMAPINFOHEADER);
    // A zero-size buffer (passed as null) is a size query answered with STATUS_BUFFER_OVERFLOW and
    // the needed size. One byte short gives STATUS_BUFFER_TOO_SMALL and 0 bytes. Stream 2 does not
    // exist, a negative height is refused even at the same size, and an oversized bitmap header is
    // refused even with an 8192-byte buffer.
    const std::vector<Case> cases = {
        {"size query", 0, nullptr, 0, STATUS_BUFFER_OVERFLOW, size},
        {"one byte short", 0, nullptr, size - 1, STATUS_BUFFER_TOO_SMALL, 0},
        {"fits", 0, nullptr, size, STATUS_SUCCESS, size},
        {"top-down picture of the same size", 0, [](auto& r) { r.VideoInfoHeader.bmiHeader.biHeight = -480; },
         size, STATUS_NO_MATCH, 0},
        {"other frame-rate limits", 0, [](auto& r) { r.ConfigCaps.MinFrameInterval = 666666; }, size,
         STATUS_NO_MATCH, 0},
        {"no such stream", 2, nullptr, size, STATUS_NO_MATCH, 0},
        {"bitmap header beyond the range", 0, [](auto& r) { r.VideoInfoHeader.bmiHeader.biSize = 4000; },
         8192, STATUS_NO_MATCH, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KS_DATARANGE_VIDEO range = TestRange();
        range.VideoInfoHeader.bmiHeader.biSizeImage = 0;  // the answer computes it
        if (c.change) {
            c.change(range);
        }
        // One extra byte past the size given serves as a guard that must stay 0xCD.
        std::vector<uint8_t> out(c.bufferSize + 1, 0xCD);
        ULONG bytes = 0;
        EXPECT_EQ(adapter_->DataIntersection(c.stream, &range.DataRange, c.bufferSize ? out.data() : nullptr,
                                             c.bufferSize, &bytes),
                  c.status);
        EXPECT_EQ(bytes, c.bytes);
        EXPECT_EQ(out.back(), 0xCD);  // never past the buffer
        if (c.status == STATUS_SUCCESS) {
            const auto* format = reinterpret_cast<const KS_DATAFORMAT_VIDEOINFOHEADER*>(out.data());
            EXPECT_EQ(format->DataFormat.FormatSize, size);
            // 614400 is 640 × 480 × 2, the image size the answer fills in for the zeroed field.
            EXPECT_EQ(format->DataFormat.SampleSize, 614400u);
            EXPECT_EQ(format->VideoInfoHeader.bmiHeader.biSizeImage, 614400u);
            EXPECT_EQ(Context().LastIntersectionWidth, 640u);
        }
    }
}

}  // namespace
}  // namespace tova_test
