// Bulk reads of the service interface against the bus: chunked at the pipe's transfer limit, a tail
// shorter than a packet read through a bounce buffer, a read in flight cancelled and waited for, one
// read at a time per pipe whatever the IRQL, and every pool block of a read allowed to be missing.
#include <atomic>

#include "adapter_harness.h"
#include "driver/classlayer/bulk_stream.h"
#include "driver/classlayer/service_interface.h"

namespace tova_test {
namespace {

struct Outcome {
    std::atomic<int> calls{0};
    std::atomic<NTSTATUS> status{0};
    std::atomic<ULONG> bytes{0};
};

void Record(CameraContext*, PVOID context, NTSTATUS status, ULONG extra) {
    auto* outcome = static_cast<Outcome*>(context);
    outcome->status = status;
    outcome->bytes = extra;
    ++outcome->calls;
}

// Transfer buffers live in non-paged pool, as the bus requires.
struct PoolBuffer {
    explicit PoolBuffer(ULONG bytes)
        : data(static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, bytes, kTestTableTag))), size(bytes) {
        std::memset(data, 0, bytes);
    }
    ~PoolBuffer() { ExFreePoolWithTag(data, kTestTableTag); }
    PUCHAR data;
    ULONG size;
};

class BulkTransferTest : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        // A vendor-class camera whose one interface has a bulk input pipe.
        device_.configuration = Configuration(1, {Interface(0, 0, 1, 0xFF, 0), Endpoint(0x82, 2, 512)});
        ASSERT_EQ(Initialize(), STATUS_SUCCESS);
        ASSERT_EQ(Extension().PipeTable[0].PipeType, UsbdPipeTypeBulk);
        Extension().CurrentInterfaceInfo->Pipes[0].MaximumTransferSize = 4096;
    }

    bool WaitFor(const Outcome& outcome) {
        for (int i = 0; i < 2000 && outcome.calls == 0; ++i) {
            ntsim::DrainAll();
        }
        return outcome.calls == 1;
    }
};

TEST_F(BulkTransferTest, ChunksAtTheTransferLimitAndBouncesTheShortTail) {
    Bytes data(10000);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = uint8_t(i * 7 + 1);
    }
    device_.SetBulkData(data);
    PoolBuffer buffer(10000);
    Outcome outcome;
    ASSERT_EQ(TransferBulkData(&Context(), 0, buffer.data, buffer.size, Record, &outcome), STATUS_SUCCESS);
    ASSERT_TRUE(WaitFor(outcome));
    EXPECT_EQ(outcome.status, STATUS_MORE_PROCESSING_REQUIRED);
    EXPECT_EQ(outcome.bytes, 10000u);
    EXPECT_EQ(device_.BulkAsks(), (std::vector<size_t>{4096, 4096, 1536, 512}));
    EXPECT_EQ(Bytes(buffer.data, buffer.data + buffer.size), data);
    EXPECT_EQ(Extension().PipeTable[0].ActiveTransfer, nullptr);
}

TEST_F(BulkTransferTest, RefusesWhatItCannotRead) {
    PoolBuffer buffer(64);
    EXPECT_EQ(TransferBulkData(&Context(), 1, buffer.data, 64, nullptr, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(CancelBulkTransfer(&Context(), 1), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(CancelBulkTransfer(&Context(), 0), STATUS_SUCCESS);  // nothing in flight
    Extension().SurpriseRemoved = 1;
    EXPECT_EQ(TransferBulkData(&Context(), 0, buffer.data, 64, nullptr, nullptr), STATUS_FILE_CLOSED);
    Extension().SurpriseRemoved = 0;
}

TEST_F(BulkTransferTest, ACancelledReadCompletesOnceAndASecondReadWaitsItsTurn) {
    PoolBuffer buffer(1024);
    Outcome outcome;
    ASSERT_EQ(TransferBulkData(&Context(), 0, buffer.data, 1024, Record, &outcome), STATUS_SUCCESS);
    EXPECT_EQ(TransferBulkData(&Context(), 0, buffer.data, 1024, Record, &outcome), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(CancelBulkTransfer(&Context(), 0), STATUS_SUCCESS);
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.status, STATUS_CANCELLED);
    EXPECT_EQ(Extension().PipeTable[0].ActiveTransfer, nullptr);
}

// At DISPATCH_LEVEL the read starts from a worker thread; the pipe is claimed before that, so a second
// read started meanwhile is refused, and a cancel that comes before the worker ran still ends it once.
TEST_F(BulkTransferTest, AtDispatchLevelThePipeIsClaimedBeforeTheReadStarts) {
    device_.SetBulkData(Bytes(512, 0x5A));
    PoolBuffer first(512), second(512);
    Outcome one, two;
    {
        ntsim::IrqlScope dispatch(DISPATCH_LEVEL);
        EXPECT_EQ(TransferBulkData(&Context(), 0, first.data, 512, Record, &one), STATUS_PENDING);
        EXPECT_EQ(TransferBulkData(&Context(), 0, second.data, 512, Record, &two), STATUS_INVALID_PARAMETER);
    }
    ASSERT_TRUE(WaitFor(one));
    EXPECT_EQ(one.status, STATUS_MORE_PROCESSING_REQUIRED);
    EXPECT_EQ(two.calls, 0);
    EXPECT_EQ(first.data[511], 0x5A);

    // Nothing for the device to send: the read waits at the bus until the cancel.
    Outcome waiting;
    {
        ntsim::IrqlScope dispatch(DISPATCH_LEVEL);
        EXPECT_EQ(TransferBulkData(&Context(), 0, first.data, 512, Record, &waiting), STATUS_PENDING);
        EXPECT_NE(Extension().PipeTable[0].ActiveTransfer, nullptr);
    }
    EXPECT_EQ(CancelBulkTransfer(&Context(), 0), STATUS_SUCCESS);
    ntsim::DrainAll();
    EXPECT_EQ(waiting.calls, 1);
    EXPECT_EQ(waiting.status, STATUS_CANCELLED);
    EXPECT_EQ(Extension().PipeTable[0].ActiveTransfer, nullptr);
}

// Each pool block or IRP a new read needs may be missing, at either IRQL: the read is refused at once,
// nothing is sent, the pipe stays free and nothing stays allocated.
TEST_F(BulkTransferTest, AReadWithoutPoolIsRefusedAndLeavesThePipeFree) {
    for (KIRQL irql : {PASSIVE_LEVEL, DISPATCH_LEVEL}) {
        for (uint64_t n = 1;; ++n) {
            SCOPED_TRACE(testing::Message() << "IRQL " << int(irql) << ", allocation " << n);
            PoolBuffer buffer(512);
            Outcome outcome;
            const size_t outstanding = ntsim::OutstandingCount();
            const uint64_t failedBefore = ntsim::FailedAllocationCount();
            ntsim::FailNthAllocation(n);
            NTSTATUS status;
            {
                ntsim::IrqlScope raised(irql);
                status = TransferBulkData(&Context(), 0, buffer.data, 512, Record, &outcome);
            }
            const bool hit = ntsim::FailedAllocationCount() != failedBefore;
            ntsim::ClearAllocationFailures();
            if (!hit) {
                EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_PENDING);
                EXPECT_EQ(CancelBulkTransfer(&Context(), 0), STATUS_SUCCESS);
                ntsim::DrainAll();
                break;
            }
            EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
            EXPECT_EQ(Extension().PipeTable[0].ActiveTransfer, nullptr);
            ntsim::DrainAll();
            EXPECT_EQ(outcome.calls, 0);
            EXPECT_EQ(ntsim::OutstandingCount(), outstanding);
            ASSERT_LT(n, 20u);
        }
    }
}

// A camera with a bulk OUT pipe beside its bulk IN pipe, with its still stream open.
class BulkWriteTest : public BulkTransferTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        device_.configuration =
            Configuration(1, {Interface(0, 0, 2, 0xFF, 0), Endpoint(0x82, 2, 512), Endpoint(0x02, 2, 512)});
        ASSERT_EQ(Initialize(), STATUS_SUCCESS);
        ASSERT_EQ(OpenStream(0), STATUS_SUCCESS);
        ASSERT_EQ(OpenStream(1), STATUS_SUCCESS);
    }

    // Sends `bytes` as a frame on the stream and waits for the write to complete.
    std::unique_ptr<kssim::Request> Write(kssim::Stream& stream, const Bytes& bytes, ULONG dataUsed) {
        auto write = stream.NewRead(ULONG(bytes.size()));
        write->Srb()->Command = SRB_WRITE_DATA;
        std::copy(bytes.begin(), bytes.end(), write->Data());
        write->Header()->DataUsed = dataUsed;
        stream.Send(*write);
        EXPECT_TRUE(write->Wait());
        return write;
    }
};

// The still stream's frames go out whole on the bulk OUT pipe; one that ends on a packet boundary is
// closed with a zero-length packet, so the camera sees where it ends.
TEST_F(BulkWriteTest, TheStillStreamsFramesGoToTheCamera) {
    struct Case {
        size_t bytes;
        std::vector<size_t> transfers;
    };
    const Case cases[] = {{1000, {1000}}, {1024, {1024, 0}}};
    Bytes sent;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        Bytes frame(c.bytes);
        for (size_t i = 0; i < frame.size(); ++i) {
            frame[i] = uint8_t(i * 13 + c.bytes);
        }
        const size_t before = device_.BulkWrites().size();
        auto write = Write(*streams_[1], frame, ULONG(frame.size()));
        EXPECT_EQ(write->Status(), STATUS_SUCCESS);
        sent.insert(sent.end(), frame.begin(), frame.end());
        EXPECT_EQ(device_.BulkWritten(), sent);
        const std::vector<size_t> writes = device_.BulkWrites();
        EXPECT_EQ(std::vector<size_t>(writes.begin() + std::ptrdiff_t(before), writes.end()), c.transfers);
    }
    EXPECT_EQ(Extension().PipeTable[1].ActiveTransfer, nullptr);
}

TEST_F(BulkWriteTest, WritesThatCannotGoAreRefused) {
    const Bytes frame(64, 0x11);
    EXPECT_EQ(Write(*streams_[1], frame, 0)->Status(), STATUS_INVALID_PARAMETER);   // nothing to send
    EXPECT_EQ(Write(*streams_[1], frame, 65)->Status(), STATUS_INVALID_PARAMETER);  // beyond the buffer
    EXPECT_EQ(Write(*streams_[0], frame, 64)->Status(), STATUS_NOT_IMPLEMENTED);    // the capture stream
    ntsim::FailAllocationsWithTag(kTagRawFrame);
    EXPECT_EQ(Write(*streams_[1], frame, 64)->Status(), STATUS_INSUFFICIENT_RESOURCES);
    ntsim::ClearAllocationFailures();
    EXPECT_TRUE(device_.BulkWritten().empty());
}

// A frame the camera never takes is called back when the still stream closes: the write completes
// once, cancelled, and nothing stays in flight.
TEST_F(BulkWriteTest, ClosingTheStreamCallsBackAWriteInFlight) {
    device_.holdWrites = true;
    auto write = streams_[1]->NewRead(64);
    write->Srb()->Command = SRB_WRITE_DATA;
    write->Header()->DataUsed = 64;
    streams_[1]->Send(*write);
    ASSERT_TRUE(ntsim::DrainAll());
    EXPECT_FALSE(write->Completed());
    EXPECT_NE(Extension().PipeTable[1].ActiveTransfer, nullptr);
    EXPECT_EQ(streams_[1]->Close(), STATUS_SUCCESS);
    ASSERT_TRUE(write->Wait());
    EXPECT_EQ(write->Status(), STATUS_CANCELLED);
    EXPECT_EQ(Extension().PipeTable[1].ActiveTransfer, nullptr);
    EXPECT_TRUE(device_.BulkWritten().empty());
}

// Without a bulk OUT pipe no stream takes writes.
TEST_F(BulkTransferTest, WithoutAnOutputPipeWritesAreNotImplemented) {
    ASSERT_EQ(OpenStream(0), STATUS_SUCCESS);
    ASSERT_EQ(OpenStream(1), STATUS_SUCCESS);
    auto write = streams_[1]->NewRead(64);
    write->Srb()->Command = SRB_WRITE_DATA;
    write->Header()->DataUsed = 64;
    streams_[1]->Send(*write);
    ASSERT_TRUE(write->Wait());
    EXPECT_EQ(write->Status(), STATUS_NOT_IMPLEMENTED);
}

}  // namespace
}  // namespace tova_test

namespace tova_test {
namespace {

// Every header length and every bmHeaderInfo against frames of 0 to 20 bytes: a header is taken only
// when it is as long as its fields need at least, ends before the frame does, says it ends and carries
// no error; its end-of-frame bit is reported.
TEST(BulkPayloadHeader, IsTakenOnlyWhenItsLengthAndBitsHold) {
    UCHAR frame[20] = {};
    for (ULONG length = 0; length < 256; ++length) {
        for (ULONG info = 0; info < 256; ++info) {
            frame[0] = (UCHAR)length;
            frame[1] = (UCHAR)info;
            const ULONG fields = 2 + ((info & 0x04) ? 4 : 0) + ((info & 0x08) ? 6 : 0);
            for (ULONG received = 0; received <= sizeof(frame); ++received) {
                bool ends = true;
                const ULONG got = BulkPayloadHeaderLength(frame, received, &ends);
                const bool sound = received >= 2 && length >= fields && length < received &&
                                   (info & 0x80) != 0 && (info & 0x40) == 0;
                ASSERT_EQ(got, sound ? length : 0u) << length << " " << info << " " << received;
                ASSERT_EQ(ends, sound && (info & 0x02) != 0);
            }
        }
    }
    bool ends = true;
    EXPECT_EQ(BulkPayloadHeaderLength(nullptr, 100, &ends), 0u);
    EXPECT_FALSE(ends);
}

}  // namespace
}  // namespace tova_test
