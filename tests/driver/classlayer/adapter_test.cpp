// The adapter's lifetime in the class layer: initialization under pool shortage, uninitialization with
// a stream still open, surprise removal, the requests that change nothing, power states, and the cancel
// and time-out handlers.
#include <gtest/gtest.h>

#include <chrono>

#include "driver/classlayer/adapter_harness.h"
#include "driver/classlayer/request_cancel.h"
#include "driver/classlayer/stream_extension.h"

namespace tova_test {
namespace {

using namespace std::chrono_literals;

class AdapterTest : public DriverTest {};

// Every allocation of the start may fail, one at a time: the start then fails, a camera that was
// configured is uninitialized exactly once, the adapter is not counted and nothing stays allocated.
TEST_F(AdapterTest, InitializationSurvivesEveryMissingAllocation) {
    UseVirtualCamera();
    for (uint64_t n = 1;; ++n) {
        SCOPED_TRACE(n);
        TestCamera::Get().Reset();
        Plug();
        const uint64_t failedBefore = ntsim::FailedAllocationCount();
        ntsim::FailNthAllocation(n);
        const NTSTATUS status = Initialize();
        const bool hit = ntsim::FailedAllocationCount() != failedBefore;
        ntsim::ClearAllocationFailures();
        if (!hit) {
            ASSERT_EQ(status, STATUS_SUCCESS);
            EXPECT_EQ(AdapterCount, 1);
            break;
        }
        EXPECT_FALSE(NT_SUCCESS(status));
        EXPECT_EQ(AdapterCount, 0);
        EXPECT_LE(TestCamera::Get().uninitializeCalls, 1);
        if (TestCamera::Get().configureCalls > 0) {
            EXPECT_EQ(TestCamera::Get().uninitializeCalls, 1);
        }
        EXPECT_EQ(ntsim::ShutdownRegistrationCount(), 0u);
        TakeDown();
        EXPECT_EQ(ntsim::OutstandingCount(), 0u);
        ASSERT_LT(n, 200u);
        UseVirtualCamera();
    }
    EXPECT_EQ(Uninitialize(), STATUS_SUCCESS);
    EXPECT_EQ(TestCamera::Get().uninitializeCalls, 1);
    EXPECT_EQ(AdapterCount, 0);
}

// The teardown waits for the later of uninitialization and the last stream close, and runs once.
TEST_F(AdapterTest, TheFinalTeardownRunsOnceAtTheLaterOfUninitializeAndLastClose) {
    for (const bool closeFirst : {false, true}) {
        SCOPED_TRACE(closeFirst ? "stream closed first" : "uninitialized first");
        TestCamera::Get().Reset();
        UseVirtualCamera();
        ASSERT_EQ(Initialize(), STATUS_SUCCESS);
        ASSERT_EQ(OpenStream(0), STATUS_SUCCESS);
        ASSERT_EQ(OpenStream(1), STATUS_SUCCESS);
        EXPECT_EQ(streams_[1]->Close(), STATUS_SUCCESS);
        if (closeFirst) {
            EXPECT_EQ(streams_[0]->Close(), STATUS_SUCCESS);
            EXPECT_EQ(TestCamera::Get().uninitializeCalls, 0);
        }
        EXPECT_EQ(Uninitialize(), STATUS_SUCCESS);
        EXPECT_EQ(Extension().DeviceState, kDeviceStateStopped);
        if (!closeFirst) {
            EXPECT_EQ(TestCamera::Get().uninitializeCalls, 0);
            EXPECT_EQ(AdapterCount, 1);
            EXPECT_EQ(streams_[0]->Close(), STATUS_SUCCESS);
        }
        EXPECT_EQ(TestCamera::Get().uninitializeCalls, 1);
        EXPECT_EQ(AdapterCount, 0);
        EXPECT_EQ(Extension().DeviceDescriptor, nullptr);
        // Only the capture stream has its own capture to stop; the still stream rides on its pipe.
        EXPECT_EQ(TestCamera::Get().stopCalls, 1);
        EXPECT_EQ(TestCamera::Get().freeCalls, 1);
        TakeDown();
        EXPECT_EQ(ntsim::OutstandingCount(), 0u);
    }
}

TEST_F(AdapterTest, StreamOpenChecksAndFailures) {
    ASSERT_EQ(Initialize(), STATUS_SUCCESS);
    EXPECT_EQ(OpenStream(1), STATUS_INVALID_PARAMETER);  // the still stream needs the capture stream
    TestCamera::Get().startStatus = STATUS_UNSUCCESSFUL;
    EXPECT_EQ(OpenStream(0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(TestCamera::Get().freeCalls, 1);  // the bandwidth it got is given back
    TestCamera::Get().startStatus = STATUS_SUCCESS;
    ntsim::FailAllocationsWithTag(kTagFormat);
    EXPECT_EQ(OpenStream(0), STATUS_INSUFFICIENT_RESOURCES);
    ntsim::ClearAllocationFailures();
    ASSERT_EQ(OpenStream(0), STATUS_SUCCESS);
    EXPECT_EQ(OpenStream(0), STATUS_TOO_MANY_NODES);
    EXPECT_EQ(Extension().StreamOpenCount[0], 1u);
    EXPECT_EQ(OpenStream(2), STATUS_INVALID_PARAMETER);
}

// An open that fails for want of pool leaves the camera with no bandwidth taken and nothing allocated.
TEST_F(AdapterTest, StreamOpenSurvivesEveryMissingAllocation) {
    ASSERT_EQ(Initialize(), STATUS_SUCCESS);
    const size_t outstanding = ntsim::OutstandingCount();
    for (uint64_t n = 1;; ++n) {
        SCOPED_TRACE(n);
        const uint64_t failedBefore = ntsim::FailedAllocationCount();
        ntsim::FailNthAllocation(n);
        const NTSTATUS status = OpenStream(0);
        const bool hit = ntsim::FailedAllocationCount() != failedBefore;
        ntsim::ClearAllocationFailures();
        if (!hit) {
            EXPECT_EQ(status, STATUS_SUCCESS);
            break;
        }
        EXPECT_FALSE(NT_SUCCESS(status));
        EXPECT_EQ(TestCamera::Get().allocateCalls, TestCamera::Get().freeCalls);
        EXPECT_EQ(Extension().Streams[0], nullptr);
        streams_.clear();
        EXPECT_EQ(ntsim::OutstandingCount(), outstanding);
        ASSERT_LT(n, 50u);
    }
}

TEST_F(AdapterTest, SurpriseRemovalStopsTheAdapterAndUninitializeStillTearsDown) {
    ASSERT_EQ(Initialize(), STATUS_SUCCESS);
    EXPECT_EQ(adapter_->SurpriseRemoval(), STATUS_SUCCESS);
    EXPECT_EQ(Extension().SurpriseRemoved, 1);
    EXPECT_EQ(Extension().DeviceState, kDeviceStateStopping);
    EXPECT_EQ(Context().DeviceRemoved, 1u);
    EXPECT_EQ(TestCamera::Get().uninitializeCalls, 0);
    EXPECT_EQ(Uninitialize(), STATUS_SUCCESS);
    EXPECT_EQ(TestCamera::Get().uninitializeCalls, 1);
}

TEST_F(AdapterTest, RequestsThatChangeNothing) {
    ASSERT_EQ(Initialize(), STATUS_SUCCESS);
    const Bytes before(reinterpret_cast<const uint8_t*>(&Extension()),
                       reinterpret_cast<const uint8_t*>(&Extension()) + sizeof(DeviceExtension));
    EXPECT_EQ(adapter_->PagingOut(), STATUS_SUCCESS);
    // A device command that is not PnP, one without an IRP, and a command the driver does not know.
    PIRP irp = IoAllocateIrp(2, FALSE);
    ASSERT_NE(irp, nullptr);
    IoSetNextIrpStackLocation(irp);
    IoGetCurrentIrpStackLocation(irp)->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    auto request = adapter_->NewRequest(SRB_UNKNOWN_DEVICE_COMMAND);
    request->Srb()->Irp = irp;
    EXPECT_EQ(adapter_->Call(*request), STATUS_NOT_IMPLEMENTED);
    IoFreeIrp(irp);
    auto withoutIrp = adapter_->NewRequest(SRB_UNKNOWN_DEVICE_COMMAND);
    EXPECT_EQ(adapter_->Call(*withoutIrp), STATUS_NOT_IMPLEMENTED);
    auto unknown = adapter_->NewRequest(SRB_OPEN_DEVICE_INSTANCE);
    EXPECT_EQ(adapter_->Call(*unknown), STATUS_NOT_IMPLEMENTED);
    const Bytes after(reinterpret_cast<const uint8_t*>(&Extension()),
                      reinterpret_cast<const uint8_t*>(&Extension()) + sizeof(DeviceExtension));
    EXPECT_EQ(before, after);
}

TEST_F(AdapterTest, PowerStatesTellTheCameraToSaveAndRestore) {
    ASSERT_EQ(Initialize(), STATUS_SUCCESS);
    struct Step {
        DEVICE_POWER_STATE state;
        NTSTATUS status;
        ULONG current;
        int saves, restores;
    };
    const Step steps[] = {
        {PowerDeviceD0, STATUS_SUCCESS, PowerDeviceD0, 0, 0},
        {PowerDeviceD3, STATUS_SUCCESS, PowerDeviceD3, 1, 0},
        {PowerDeviceD3, STATUS_SUCCESS, PowerDeviceD3, 1, 0},
        {PowerDeviceD0, STATUS_SUCCESS, PowerDeviceD0, 1, 1},
        {PowerDeviceD2, STATUS_SUCCESS, PowerDeviceD2, 1, 1},
        {PowerDeviceD3, STATUS_SUCCESS, PowerDeviceD3, 1, 1},  // not from D0: only recorded
        {PowerDeviceUnspecified, STATUS_INVALID_PARAMETER, PowerDeviceD3, 1, 1},
        {PowerDeviceMaximum, STATUS_INVALID_PARAMETER, PowerDeviceD3, 1, 1},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.state);
        EXPECT_EQ(adapter_->ChangePowerState(step.state), step.status);
        EXPECT_EQ(Extension().CurrentPowerState, step.current);
        EXPECT_EQ(TestCamera::Get().saveCalls, step.saves);
        EXPECT_EQ(TestCamera::Get().restoreCalls, step.restores);
    }
}

// Reads are queued by the stream request handling; here a stand-in for it takes each read: into the
// pending list, or as the read whose frame is being collected.
enum class Placement { kPending, kCurrent };
Placement placement = Placement::kPending;

VOID TakeRead(CameraContext*, PHW_STREAM_REQUEST_BLOCK srb, PBOOLEAN claimed) {
    *claimed = TRUE;
    auto* stream = static_cast<StreamExtension*>(srb->StreamObject->HwStreamExtension);
    auto* read = static_cast<RequestExtension*>(srb->SRBExtension);
    read->Signature = kRequestExtensionSignature;
    read->Srb = srb;
    read->RawBufferLength = stream->RawFrameLength;
    read->RawBuffer =
        static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, stream->RawFrameLength, kTagRawFrame));
    srb->TimeoutCounter = srb->TimeoutOriginal = 2;
    if (placement == Placement::kCurrent) {
        KIRQL irql;
        KeAcquireSpinLock(&stream->FrameLock, &irql);
        stream->CurrentRead = read;
        KeReleaseSpinLock(&stream->FrameLock, irql);
    } else {
        ExInterlockedInsertTailList(&stream->PendingReads, &read->ListEntry, &stream->PendingReadsLock);
    }
}

class ReadTest : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        ASSERT_EQ(Initialize(), STATUS_SUCCESS);
        ASSERT_EQ(OpenStream(0), STATUS_SUCCESS);
        Stream().CameraDataRoutine = TakeRead;
        placement = Placement::kPending;
    }
    StreamExtension& Stream() { return *static_cast<StreamExtension*>(streams_[0]->Extension()); }
    std::unique_ptr<kssim::Request> SendRead() {
        auto read = streams_[0]->NewRead(kTestImageSize);
        read->Header()->DataUsed = 77;
        streams_[0]->Send(*read, kssim::Delivery::kCallerThread);
        return read;
    }
};

TEST_F(ReadTest, CancelCompletesAReadWhereverItWaits) {
    struct Case {
        const char* name;
        Placement placement;
        UCHAR transferType;
        int rawFrameCalls;  // the camera hears of a frame that will not come only off the isochronous path
    };
    const Case cases[] = {
        {"pending", Placement::kPending, kTransferIsochronous, 0},
        {"being filled, isochronous", Placement::kCurrent, kTransferIsochronous, 0},
        {"being filled, no pipe of its own", Placement::kCurrent, kTransferNone, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestCamera::Get().rawFrameCalls = 0;
        placement = c.placement;
        Stream().TransferType = c.transferType;
        auto read = SendRead();
        EXPECT_FALSE(read->Completed());
        EXPECT_TRUE(read->Cancel());
        ASSERT_TRUE(read->Completed());
        EXPECT_EQ(read->Status(), STATUS_CANCELLED);
        EXPECT_EQ(read->Header()->DataUsed, 0u);
        EXPECT_EQ(Stream().CurrentRead, nullptr);
        EXPECT_TRUE(IsListEmpty(&Stream().PendingReads));
        EXPECT_EQ(TestCamera::Get().rawFrameCalls, c.rawFrameCalls);
        EXPECT_EQ(ntsim::OutstandingCount(kTagRawFrame), 0u);
    }
}

TEST_F(ReadTest, CancelOfAReadTheDriverDoesNotHoldCompletesNothing) {
    auto queued = SendRead();  // another read waits in the list meanwhile
    auto stranger = streams_[0]->NewRead(kTestImageSize);
    stranger->Srb()->Flags = SRB_HW_FLAGS_DATA_TRANSFER;
    CancelPacket(stranger->Srb());
    EXPECT_FALSE(stranger->Completed());
    EXPECT_FALSE(queued->Completed());
    // A device request is no stream request at all.
    auto device = adapter_->NewRequest(SRB_PAGING_OUT_DRIVER);
    CancelPacket(device->Srb());
    EXPECT_FALSE(device->Completed());
    EXPECT_TRUE(queued->Cancel());
}

// The stream class times reads out every second; the driver never lets it complete one that way.
TEST_F(ReadTest, ATimedOutReadIsNotCompletedAndItsCounterIsReloaded) {
    Stream().StreamState = KSSTATE_RUN;  // a running isochronous stream also asks for a reset
    auto read = SendRead();
    ASSERT_EQ(read->Srb()->TimeoutOriginal, 2u);
    ntsim::AdvanceTime(5s);
    EXPECT_FALSE(read->Completed());
    EXPECT_GT(read->Srb()->TimeoutCounter, 0u);
    Stream().StreamState = KSSTATE_STOP;
    // Closing the stream gives back every read still waiting, empty and cancelled.
    EXPECT_EQ(streams_[0]->Close(), STATUS_SUCCESS);
    ASSERT_TRUE(read->Completed());
    EXPECT_EQ(read->Status(), STATUS_CANCELLED);
    EXPECT_EQ(read->Header()->DataUsed, 0u);
}

}  // namespace
}  // namespace tova_test
