// Pool tracking, the checks on freeing, and fault injection.
#include "platform/nt/standin_gtest.h"

namespace {

using ntsim::Check;
using ntsim::ExpectViolation;
using ntsim::MakeTag;

// MakeTag is usable at compile time, and TagName turns the tag back into the same four characters.
constexpr ULONG kTagA = MakeTag("Tova");
constexpr ULONG kTagB = MakeTag("Fram");

class Pool : public ntsim::StandinTest {};

TEST_F(Pool, TracksOutstandingBlocksByTagAndReportsLeaks) {
    void* a = ExAllocatePoolWithTag(NonPagedPoolNx, 100, kTagA);
    void* b = ExAllocatePoolWithTag(NonPagedPool, 7, kTagB);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // Returned blocks are expected to be 16-byte aligned.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 16, 0u);
    EXPECT_EQ(ntsim::OutstandingCount(kTagA), 1u);
    // OutstandingBytes sums the requested sizes of the live blocks: 100 + 7 = 107.
    EXPECT_EQ(ntsim::OutstandingBytes(), 107u);
    EXPECT_EQ(ntsim::TagName(kTagA), "Tova");
    ExFreePoolWithTag(a, kTagA);
    {
        ExpectViolation leak(Check::kPoolLeak);
        // With `b` still live, the check returns false and raises one kPoolLeak. Its message names
        // the tag and the byte count.
        EXPECT_FALSE(ntsim::CheckNoLeaks());
        ASSERT_EQ(leak.Count(), 1u);
        EXPECT_NE(ntsim::Violations().back().message.find("'Fram' 7 bytes"), std::string::npos);
    }
    // A block allocated with a tag can also be freed through the untagged ExFreePool.
    ExFreePool(b);
    EXPECT_TRUE(ntsim::CheckNoLeaks());
}

TEST_F(Pool, BadFreesAreReported) {
    void* a = ExAllocatePoolWithTag(NonPagedPoolNx, 16, kTagA);
    {
        ExpectViolation wrong(Check::kPoolWrongTag);
        // The wrong-tag free is reported. The test then expects the correct-tag free of the same
        // block to count as a double free.
        ExFreePoolWithTag(a, kTagB);
        EXPECT_EQ(wrong.Count(), 1u);
    }
    ExpectViolation twice(Check::kPoolDoubleFree);
    ExFreePoolWithTag(a, kTagA);
    int local = 0;
    // A stack address that never came from the pool is counted under the same double-free check,
    // which makes two in all.
    ExFreePool(&local);
    EXPECT_EQ(twice.Count(), 2u);
}

TEST_F(Pool, IrqlRulesForPool) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    // A non-paged allocation at DISPATCH_LEVEL is allowed. The paged one below is reported but
    // still returns a block that has to be freed.
    void* nonPaged = ExAllocatePoolWithTag(NonPagedPoolNx, 8, kTagA);
    {
        ExpectViolation paged(Check::kPagedCodeAtRaisedIrql);
        void* p = ExAllocatePoolWithTag(PagedPool, 8, kTagA);
        EXPECT_EQ(paged.Count(), 1u);
        ExFreePoolWithTag(p, kTagA);
    }
    ExFreePoolWithTag(nonPaged, kTagA);
    KeLowerIrql(old);
}

TEST_F(Pool, FaultInjection) {
    // The n-th allocation from now fails, once.
    ntsim::FailNthAllocation(2);
    void* first = ExAllocatePoolWithTag(NonPagedPoolNx, 8, kTagA);
    void* second = ExAllocatePoolWithTag(NonPagedPoolNx, 8, kTagA);
    void* third = ExAllocatePoolWithTag(NonPagedPoolNx, 8, kTagA);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_NE(third, nullptr);
    ExFreePoolWithTag(first, kTagA);
    ExFreePoolWithTag(third, kTagA);

    // By tag, including the blocks the stand-in takes for the driver.
    ntsim::FailAllocationsWithTag(kTagB);
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPoolNx, 8, kTagB), nullptr);
    void* other = ExAllocatePoolWithTag(NonPagedPoolNx, 8, kTagA);
    EXPECT_NE(other, nullptr);
    ExFreePoolWithTag(other, kTagA);
    ntsim::FailAllocationsWithTag(ntsim::kIrpTag);
    EXPECT_EQ(IoAllocateIrp(2, FALSE), nullptr);
    ntsim::FailAllocationsWithTag(ntsim::kIoWorkItemTag);
    EXPECT_EQ(IoAllocateWorkItem(nullptr), nullptr);

    ntsim::ClearAllocationFailures();
    ntsim::FailAllAllocations();
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPoolNx, 8, kTagA), nullptr);
    ntsim::FailAllAllocations(false);
    // Five failures in all: the second counted allocation, the kTagB one, the IRP, the work item,
    // and the one under FailAllAllocations.
    EXPECT_EQ(ntsim::FailedAllocationCount(), 5u);
    EXPECT_TRUE(ntsim::CheckNoLeaks());
}

}  // namespace
