// Bulk reads of the service interface against the bus: chunked at the pipe's transfer limit, a tail
// shorter than a packet read through a bounce buffer, and a read in flight cancelled and waited for.
#include <atomic>

#include "adapter_harness.h"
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

}  // namespace
}  // namespace tova_test
