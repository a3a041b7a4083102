// The verifier's reports: each names the fault and the call that made it; pool guard bytes, freed blocks
// held back and filled, spin lock order, routines checked as they return, and what must be gone at the
// end of a test.
#include <string>

#include "platform/nt/standin_gtest.h"

namespace {

using ntsim::Check;
using ntsim::ExpectViolation;
using ntsim::MakeTag;

constexpr ULONG kTag = MakeTag("VfTs");

class Verifier : public ntsim::StandinTest {
protected:
    // The last report of `check`, which the test provoked under an ExpectViolation.
    static std::string LastMessage(Check check) {
        for (auto v = ntsim::Violations(); !v.empty(); v.pop_back()) {
            if (v.back().check == check) {
                return v.back().message;
            }
        }
        return "";
    }
    static bool Has(const std::string& message, const char* part) {
        return message.find(part) != std::string::npos;
    }
};

TEST_F(Verifier, EveryReportCarriesTheCallersLocation) {
    KSPIN_LOCK lock = 0;
    ExpectViolation notHeld(Check::kSpinLockNotHeld);
    KeReleaseSpinLock(&lock, PASSIVE_LEVEL);
    const std::string message = LastMessage(Check::kSpinLockNotHeld);
    EXPECT_TRUE(Has(message, "\n    at TestBody")) << message;
    EXPECT_TRUE(Has(message, "verifier_test.cpp")) << message;
}

TEST_F(Verifier, WritesPastABlockAreCaughtAtFreeAndAtTheLeakCheck) {
    auto* freed = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPoolNx, 24, kTag));
    auto* kept = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPoolNx, 8, kTag));
    ExpectViolation corrupted(Check::kPoolCorruption);
    freed[24] = 0;
    ExFreePoolWithTag(freed, kTag);
    ASSERT_EQ(corrupted.Count(), 1u);
    const std::string message = LastMessage(Check::kPoolCorruption);
    EXPECT_TRUE(Has(message, "'VfTs' block of 24 bytes (allocation #1) was written past its end")) << message;
    EXPECT_TRUE(Has(message, "allocated at")) << message;

    kept[9] = 0;
    {
        ExpectViolation leak(Check::kPoolLeak);
        EXPECT_FALSE(ntsim::CheckNoLeaks());
    }
    EXPECT_EQ(corrupted.Count(), 2u);
    ExFreePoolWithTag(kept, kTag);
}

TEST_F(Verifier, FreedBlocksAreFilledHeldBackAndWatched) {
    auto* block = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPoolNx, 32, kTag));
    ExFreePoolWithTag(block, kTag);
    EXPECT_EQ(block[0], 0xDF);
    // Not handed out again while held back.
    void* next = ExAllocatePoolWithTag(NonPagedPoolNx, 32, kTag);
    EXPECT_NE(next, block);
    ExFreePoolWithTag(next, kTag);

    ExpectViolation corrupted(Check::kPoolCorruption);
    block[5] = 1;  // a stale pointer writes
    EXPECT_FALSE(ntsim::CheckNoLeaks());
    ASSERT_EQ(corrupted.Count(), 1u);
    const std::string message = LastMessage(Check::kPoolCorruption);
    EXPECT_TRUE(Has(message, "allocation #1) was written after it was freed (byte 5 changed); freed at"))
        << message;
    block[5] = 0xDF;
}

// Outside the sanitizer, memory that left the hold-back is kept for the next block of its size, and its
// fill is checked when it is handed out again.
TEST_F(Verifier, AStaleWriteAfterTheHoldBackIsCaughtWhenTheMemoryIsReused) {
    if (ntsim::kAddressSanitizer) {
        GTEST_SKIP() << "under the sanitizer released memory goes back to it";
    }
    auto* block = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPoolNx, 4000, kTag));
    ExFreePoolWithTag(block, kTag);
    ExFreePoolWithTag(ExAllocatePoolWithTag(NonPagedPoolNx, ntsim::kFreedBytesHeld, kTag), kTag);
    ExpectViolation corrupted(Check::kPoolCorruption);
    block[7] = 1;  // a stale pointer writes
    auto* again = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPoolNx, 4000, kTag));
    ASSERT_EQ(again, block);
    ASSERT_EQ(corrupted.Count(), 1u);
    const std::string message = LastMessage(Check::kPoolCorruption);
    EXPECT_TRUE(Has(message, "allocation #1) was written after it was freed (byte 7 changed)")) << message;
    EXPECT_EQ(again[7], 0xC5);
    EXPECT_EQ(again[3999], 0xC5);
    ExFreePoolWithTag(again, kTag);
}

TEST_F(Verifier, ADoubleFreeNamesTheTagTheAllocationAndTheFirstFree) {
    ExFreePoolWithTag(ExAllocatePoolWithTag(NonPagedPoolNx, 8, MakeTag("Othr")), MakeTag("Othr"));
    void* block = ExAllocatePoolWithTag(NonPagedPoolNx, 16, kTag);
    ExFreePoolWithTag(block, kTag);
    ExpectViolation twice(Check::kPoolDoubleFree);
    ExFreePoolWithTag(block, kTag);
    ASSERT_EQ(twice.Count(), 1u);
    const std::string message = LastMessage(Check::kPoolDoubleFree);
    EXPECT_TRUE(Has(message, "'VfTs' block of 16 bytes (allocation #2) was already freed at")) << message;
    EXPECT_TRUE(Has(message, "verifier_test.cpp")) << message;
}

// Two locks taken in both orders are reported the first time, even though no deadlock happened, with
// both locks; the same pair is not reported again.
TEST_F(Verifier, LockOrderInversionIsReportedOnceWithBothLocks) {
    auto* record =
        static_cast<KSPIN_LOCK*>(ExAllocatePoolWithTag(NonPagedPoolNx, 4 * sizeof(KSPIN_LOCK), kTag));
    KSPIN_LOCK* frame = &record[1];
    KSPIN_LOCK* reads = &record[3];
    KeInitializeSpinLock(frame);
    KeInitializeSpinLock(reads);
    auto nest = [](KSPIN_LOCK* outer, KSPIN_LOCK* inner) {
        KIRQL old;
        KeAcquireSpinLock(outer, &old);
        KeAcquireSpinLockAtDpcLevel(inner);
        KeReleaseSpinLockFromDpcLevel(inner);
        KeReleaseSpinLock(outer, old);
    };
    ExpectViolation inversion(Check::kLockOrderInversion);
    nest(frame, reads);
    nest(frame, reads);
    EXPECT_EQ(inversion.Count(), 0u);
    nest(reads, frame);
    nest(reads, frame);
    ASSERT_EQ(inversion.Count(), 1u);
    const std::string message = LastMessage(Check::kLockOrderInversion);
    EXPECT_TRUE(Has(message,
                    "spin lock in 'VfTs' block (allocation #1) + 0x8 taken while holding spin lock in "
                    "'VfTs' block (allocation #1) + 0x18"))
        << message;
    EXPECT_TRUE(Has(message, "the opposite order was taken at")) << message;
    // Freed locks are forgotten: new locks at the same place start a fresh history.
    ExFreePoolWithTag(record, kTag);
}

void KeepLockDpc(PKDPC, PVOID context, PVOID, PVOID) {
    KeAcquireSpinLockAtDpcLevel(static_cast<PKSPIN_LOCK>(context));
}

void LowerIrqlWorkItem(PVOID) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
}

NTSTATUS RaisedCompletion(PDEVICE_OBJECT, PIRP, PVOID) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Each kind of routine the system calls is checked as it returns, and the report names it.
TEST_F(Verifier, RoutinesAreNamedWhenTheyReturnInTheWrongState) {
    ExpectViolation returned(Check::kIrqlOnReturn);
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KDPC dpc;
    KeInitializeDpc(&dpc, KeepLockDpc, &lock);
    KeInsertQueueDpc(&dpc, nullptr, nullptr);
    ASSERT_TRUE(ntsim::DrainAll());
    ASSERT_EQ(returned.Count(), 1u);
    std::string message = LastMessage(Check::kIrqlOnReturn);
    EXPECT_TRUE(Has(message, "DPC routine KeepLockDpc")) << message;
    EXPECT_TRUE(Has(message, "holding 1 spin lock(s)")) << message;
    EXPECT_TRUE(KeTestSpinLock(&lock));

    WORK_QUEUE_ITEM item;
    ExInitializeWorkItem(&item, LowerIrqlWorkItem, nullptr);
    ExQueueWorkItem(&item, DelayedWorkQueue);
    ASSERT_TRUE(ntsim::DrainAll());
    ASSERT_EQ(returned.Count(), 2u);
    message = LastMessage(Check::kIrqlOnReturn);
    EXPECT_TRUE(Has(message, "work item routine LowerIrqlWorkItem")) << message;
    EXPECT_TRUE(Has(message, "returned at IRQL 2 (called at 0)")) << message;

    // As a lower driver completes it: the routine sits in the location below the caller's.
    PIRP irp = IoAllocateIrp(1, FALSE);
    IoSetCompletionRoutine(irp, RaisedCompletion, nullptr, TRUE, TRUE, TRUE);
    IoSetNextIrpStackLocation(irp);
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    ASSERT_EQ(returned.Count(), 3u);
    message = LastMessage(Check::kIrqlOnReturn);
    EXPECT_TRUE(Has(message, "completion routine RaisedCompletion")) << message;
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    IoFreeIrp(irp);
}

// The end of a test expects nothing left: pool, handles and IRPs are each reported with where they came
// from.
TEST_F(Verifier, HandlesAndIrpsLeftAreReportedWithWhereTheyCameFrom) {
    EXPECT_TRUE(ntsim::CheckNothingLeft());
    ntsim::RegCreateKey(u"\\Registry\\Machine\\Software\\Left");
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Registry\\Machine\\Software\\Left");
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                               nullptr);
    HANDLE key = nullptr;
    ASSERT_EQ(ZwOpenKey(&key, KEY_READ, &attributes), STATUS_SUCCESS);
    PIRP irp = IoAllocateIrp(1, FALSE);
    {
        ExpectViolation handles(Check::kHandleLeak);
        ExpectViolation irps(Check::kIrpLeak);
        ExpectViolation pool(Check::kPoolLeak);
        EXPECT_FALSE(ntsim::CheckNothingLeft());
        EXPECT_EQ(handles.Count(), 1u);
        EXPECT_EQ(irps.Count(), 1u);
        EXPECT_EQ(pool.Count(), 1u);
        const std::string handle = LastMessage(Check::kHandleLeak);
        EXPECT_TRUE(Has(handle, "1 handle(s) still open:\n    opened at")) << handle;
        EXPECT_TRUE(Has(handle, "verifier_test.cpp")) << handle;
        const std::string live = LastMessage(Check::kIrpLeak);
        EXPECT_TRUE(Has(live, "allocated at TestBody")) << live;
    }
    ZwClose(key);
    IoFreeIrp(irp);
    EXPECT_TRUE(ntsim::CheckNothingLeft());
}

}  // namespace
