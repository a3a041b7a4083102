// Pool: every block is tracked with its tag and size, so leaks, double frees and wrong tags are caught;
// fault injection fails chosen allocations so the driver's failure paths run.
#include <cstdlib>
#include <set>

#include "platform/nt/internal.h"

namespace ntsim {
namespace {

struct PoolState {
    std::mutex mu;
    std::map<void*, PoolBlock> blocks;
    uint64_t attempts = 0;
    uint64_t failed = 0;
    uint64_t failCountdown = 0;  // 0: off
    bool failAll = false;
    std::set<ULONG> failTags;
};

PoolState& P() {
    static PoolState* state = new PoolState;
    return *state;
}

constexpr UCHAR kFreshFill = 0xC5;  // pool is not zeroed; a driver that assumes it is sees this

bool IsPaged(POOL_TYPE type) {
    return type == PagedPool || type == PagedPoolCacheAligned;
}

bool ShouldFailLocked(ULONG tag) {
    PoolState& p = P();
    bool fail = p.failAll || p.failTags.count(tag) != 0;
    if (p.failCountdown != 0 && --p.failCountdown == 0) {
        fail = true;
    }
    return fail;
}

void FreeBlock(void* block, bool checkTag, ULONG tag, const char* routine) {
    using namespace detail;
    if (Self().irql > DISPATCH_LEVEL) {
        Report(Check::kPoolIrql, Printf("%s at IRQL %d", routine, Self().irql));
    }
    if (block == nullptr) {
        Report(Check::kBadParameter, Printf("%s of a null pointer", routine));
        return;
    }
    PoolBlock info;
    {
        std::lock_guard<std::mutex> lock(P().mu);
        auto it = P().blocks.find(block);
        if (it == P().blocks.end()) {
            info.address = nullptr;
        } else {
            info = it->second;
        }
    }
    if (info.address == nullptr) {
        Report(Check::kPoolDoubleFree, Printf("%s of %p, which is not an allocated block", routine, block));
        return;
    }
    if (checkTag && tag != info.tag) {
        Report(Check::kPoolWrongTag, Printf("%s of %p with tag '%s'; it was allocated with '%s'", routine,
                                            block, TagName(tag).c_str(), TagName(info.tag).c_str()));
    }
    {
        std::lock_guard<std::mutex> lock(S().mu);
        CheckFreedRangeLocked(block, info.size);
    }
    {
        std::lock_guard<std::mutex> lock(P().mu);
        if (P().blocks.erase(block) == 0) {
            return;  // another thread freed it meanwhile; that thread reported nothing, this one did
        }
    }
    std::free(block);
}

}  // namespace

std::string TagName(ULONG tag) {
    std::string name;
    for (int i = 0; i < 4; i++) {
        char c = (char)((tag >> (8 * i)) & 0xFF);
        name += (c >= 0x20 && c < 0x7F) ? c : '.';
    }
    return name;
}

std::vector<PoolBlock> OutstandingAllocations() {
    std::lock_guard<std::mutex> lock(P().mu);
    std::vector<PoolBlock> all;
    for (auto& [address, block] : P().blocks) {
        all.push_back(block);
    }
    std::sort(all.begin(), all.end(),
              [](const PoolBlock& a, const PoolBlock& b) { return a.serial < b.serial; });
    return all;
}

size_t OutstandingCount() {
    std::lock_guard<std::mutex> lock(P().mu);
    return P().blocks.size();
}

size_t OutstandingCount(ULONG tag) {
    std::lock_guard<std::mutex> lock(P().mu);
    size_t n = 0;
    for (auto& [address, block] : P().blocks) {
        n += block.tag == tag;
    }
    return n;
}

size_t OutstandingBytes() {
    std::lock_guard<std::mutex> lock(P().mu);
    size_t n = 0;
    for (auto& [address, block] : P().blocks) {
        n += block.size;
    }
    return n;
}

bool CheckNoLeaks() {
    std::vector<PoolBlock> left = OutstandingAllocations();
    if (left.empty()) {
        return true;
    }
    std::string message = detail::Printf("%zu block(s) still allocated:", left.size());
    for (size_t i = 0; i < left.size() && i < 20; i++) {
        message += detail::Printf(" '%s' %zu bytes (allocation #%llu);", TagName(left[i].tag).c_str(),
                                  left[i].size, (unsigned long long)left[i].serial);
    }
    detail::Report(Check::kPoolLeak, message);
    return false;
}

void FailNthAllocation(uint64_t n) {
    std::lock_guard<std::mutex> lock(P().mu);
    P().failCountdown = n;
}

void FailAllocationsWithTag(ULONG tag, bool fail) {
    std::lock_guard<std::mutex> lock(P().mu);
    if (fail) {
        P().failTags.insert(tag);
    } else {
        P().failTags.erase(tag);
    }
}

void FailAllAllocations(bool fail) {
    std::lock_guard<std::mutex> lock(P().mu);
    P().failAll = fail;
}

void ClearAllocationFailures() {
    std::lock_guard<std::mutex> lock(P().mu);
    P().failAll = false;
    P().failTags.clear();
    P().failCountdown = 0;
}

uint64_t AllocationCount() {
    std::lock_guard<std::mutex> lock(P().mu);
    return P().attempts;
}

uint64_t FailedAllocationCount() {
    std::lock_guard<std::mutex> lock(P().mu);
    return P().failed;
}

namespace detail {

void ResetPool() {
    std::lock_guard<std::mutex> lock(P().mu);
    for (auto& [address, block] : P().blocks) {
        std::free(address);
    }
    P().blocks.clear();
    P().attempts = 0;
    P().failed = 0;
    P().failCountdown = 0;
    P().failAll = false;
    P().failTags.clear();
}

}  // namespace detail
}  // namespace ntsim

using namespace ntsim::detail;
using ntsim::Check;

PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag) {
    KIRQL irql = Self().irql;
    if (irql > DISPATCH_LEVEL) {
        Report(Check::kPoolIrql, Printf("ExAllocatePoolWithTag at IRQL %d", irql));
    } else if (irql == DISPATCH_LEVEL && ntsim::IsPaged(PoolType)) {
        Report(Check::kPagedCodeAtRaisedIrql, "paged pool allocated at DISPATCH_LEVEL");
    }
    uint64_t serial;
    {
        std::lock_guard<std::mutex> lock(ntsim::P().mu);
        serial = ++ntsim::P().attempts;
        if (ntsim::ShouldFailLocked(Tag)) {
            ntsim::P().failed++;
            return nullptr;
        }
    }
    void* block = nullptr;
    if (posix_memalign(&block, 16, NumberOfBytes == 0 ? 1 : NumberOfBytes) != 0) {
        return nullptr;
    }
    std::memset(block, ntsim::kFreshFill, NumberOfBytes);
    std::lock_guard<std::mutex> lock(ntsim::P().mu);
    ntsim::P().blocks[block] = ntsim::PoolBlock{block, NumberOfBytes, Tag, PoolType, serial};
    return block;
}

PVOID ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes) {
    return ExAllocatePoolWithTag(PoolType, NumberOfBytes, ntsim::MakeTag("None"));
}

void ExFreePoolWithTag(PVOID P, ULONG Tag) {
    ntsim::FreeBlock(P, true, Tag, "ExFreePoolWithTag");
}

void ExFreePool(PVOID P) {
    ntsim::FreeBlock(P, false, 0, "ExFreePool");
}
