// Pool: every block is tracked with its tag, size and the place that allocated it, so leaks, double
// frees and wrong tags are caught and named; guard bytes after each block reveal writes past its end;
// freed blocks are filled and held back for a while, so a write through a stale pointer shows when the
// block leaves and a second free still finds the block it meant. Fault injection fails chosen
// allocations so the driver's failure paths run.
#include <algorithm>
#include <cstdlib>
#include <optional>
#include <set>

#include "platform/nt/internal.h"

namespace ntsim {
namespace {

using detail::Stack;

struct LiveBlock {
    PoolBlock block;
    Stack allocated;
};

struct FreedBlock {
    PoolBlock block;
    Stack allocated;
    Stack freed;
};

struct PoolState {
    std::mutex mu;
    std::map<void*, LiveBlock> blocks;
    std::deque<FreedBlock> held;              // freed, filled, not yet returned; oldest first
    std::map<const void*, size_t> heldIndex;  // address -> size of each held block
    size_t heldBytes = 0;
    std::multimap<size_t, FreedBlock> spare;  // released from `held`, kept for reuse by size
    size_t spareBytes = 0;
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
constexpr UCHAR kGuardFill = 0xFD;
constexpr UCHAR kFreedFill = 0xDF;
constexpr size_t kGuardBytes = 32;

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

std::string Describe(const PoolBlock& block) {
    return detail::Printf("'%s' block of %zu bytes (allocation #%llu)", TagName(block.tag).c_str(),
                          block.size, (unsigned long long)block.serial);
}

// Offset of the first byte in [from, to) of the block that is not `fill`, or -1; with `refill` the range
// is filled with it afterwards, in the same pass. Raw frames of megabytes go through here for every
// read, so a chunk of words is compared at once, without an early exit the compiler cannot vectorise,
// and only a chunk that differs is searched byte by byte.
long FirstChanged(const PoolBlock& block, size_t from, size_t to, UCHAR fill,
                  std::optional<UCHAR> refill = std::nullopt) {
    constexpr size_t kChunk = 512;
    const uint64_t pattern = 0x0101010101010101ull * fill;
    UCHAR* bytes = static_cast<UCHAR*>(block.address);
    long first = -1;
    for (size_t chunk = from; chunk < to; chunk += kChunk) {
        const size_t end = std::min(to, chunk + kChunk);
        uint64_t differs = 0;
        size_t i = chunk;
        for (; i + 8 <= end; i += 8) {
            uint64_t word;
            std::memcpy(&word, bytes + i, 8);
            differs |= word ^ pattern;
        }
        for (; i < end; ++i) {
            differs |= static_cast<UCHAR>(bytes[i] ^ fill);
        }
        for (i = chunk; differs != 0 && first < 0 && i < end; ++i) {
            if (bytes[i] != fill) {
                first = (long)i;
            }
        }
        if (refill) {
            std::memset(bytes + chunk, *refill, end - chunk);
        } else if (first >= 0) {
            break;
        }
    }
    return first;
}

bool CheckGuard(const PoolBlock& block, const Stack& allocated) {
    const long at = FirstChanged(block, block.size, block.size + kGuardBytes, kGuardFill);
    if (at < 0) {
        return true;
    }
    detail::Report(Check::kPoolCorruption,
                   Describe(block) +
                       detail::Printf(" was written past its end (byte %ld changed); allocated ", at) +
                       detail::DescribeStack(allocated));
    return false;
}

// Checks that nothing wrote to the block since it was freed; with `refill` it is then filled with that.
bool CheckFreedFill(const FreedBlock& freed, std::optional<UCHAR> refill = std::nullopt) {
    const long at = FirstChanged(freed.block, 0, freed.block.size, kFreedFill, refill);
    if (at < 0) {
        return true;
    }
    detail::Report(Check::kPoolCorruption,
                   Describe(freed.block) +
                       detail::Printf(" was written after it was freed (byte %ld changed); freed ", at) +
                       detail::DescribeStack(freed.freed) + "; allocated " +
                       detail::DescribeStack(freed.allocated));
    return false;
}

// Outside AddressSanitizer the oldest held blocks are kept as spares for the next allocation of their
// size: the driver allocates a raw frame buffer of megabytes for every read, and fresh memory from the
// system costs a page fault a page. A spare's fill is checked when it is taken, in the pass that fills
// it anew, so a stale write is caught even later than before. Under the sanitizer freed memory goes back
// to the allocator at once, so that its quarantine keeps watching it.
constexpr size_t kSpareBytes = kAddressSanitizer ? 0 : 32u << 20;

// Moves the oldest held blocks beyond the limits to the spares, or checks their fill and returns them
// to the system.
void ReleaseHeld(std::vector<FreedBlock> leaving) {
    for (FreedBlock& freed : leaving) {
        {
            std::lock_guard<std::mutex> lock(P().mu);
            if (P().spareBytes + freed.block.size <= kSpareBytes) {
                P().spareBytes += freed.block.size;
                P().spare.emplace(freed.block.size, std::move(freed));
                continue;
            }
        }
        CheckFreedFill(freed);
        std::free(freed.block.address);
    }
}

// A spare block of exactly `size` bytes, checked and filled with `fill`, or null.
void* TakeSpare(size_t size, UCHAR fill) {
    std::optional<FreedBlock> spare;
    {
        std::lock_guard<std::mutex> lock(P().mu);
        auto it = P().spare.find(size);
        if (it == P().spare.end()) {
            return nullptr;
        }
        spare = std::move(it->second);
        P().spare.erase(it);
        P().spareBytes -= size;
    }
    CheckFreedFill(*spare, fill);
    return spare->block.address;
}

std::vector<FreedBlock> HoldLocked(FreedBlock freed) {
    PoolState& p = P();
    p.heldBytes += freed.block.size;
    p.heldIndex[freed.block.address] = freed.block.size;
    p.held.push_back(std::move(freed));
    std::vector<FreedBlock> leaving;
    while (p.held.size() > kFreedBlocksHeld || p.heldBytes > kFreedBytesHeld) {
        p.heldBytes -= p.held.front().block.size;
        p.heldIndex.erase(p.held.front().block.address);
        leaving.push_back(std::move(p.held.front()));
        p.held.pop_front();
    }
    return leaving;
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
    LiveBlock live;
    std::optional<FreedBlock> earlier;
    {
        std::lock_guard<std::mutex> lock(P().mu);
        auto it = P().blocks.find(block);
        if (it != P().blocks.end()) {
            live = it->second;
        } else {
            for (const FreedBlock& f : P().held) {
                if (f.block.address == block) {
                    earlier = f;
                }
            }
        }
    }
    if (earlier) {
        Report(Check::kPoolDoubleFree, Printf("%s of %p: ", routine, block) + Describe(earlier->block) +
                                           " was already freed " + DescribeStack(earlier->freed) +
                                           "; allocated " + DescribeStack(earlier->allocated));
        return;
    }
    if (live.block.address == nullptr) {
        Report(Check::kPoolDoubleFree, Printf("%s of %p, which is not an allocated block", routine, block));
        return;
    }
    const PoolBlock& info = live.block;
    if (checkTag && tag != info.tag) {
        Report(Check::kPoolWrongTag, Printf("%s of %p with tag '%s'; it was allocated with '%s'", routine,
                                            block, TagName(tag).c_str(), TagName(info.tag).c_str()));
    }
    CheckGuard(info, live.allocated);
    {
        std::lock_guard<std::mutex> lock(S().mu);
        CheckFreedRangeLocked(block, info.size);
    }
    ForgetLocksIn(block, info.size);
    if (info.tag != kIrpTag) {
        ForgetIrpsIn(block, info.size);
    }
    Stack freedAt = CaptureStack();
    std::vector<FreedBlock> leaving;
    {
        std::lock_guard<std::mutex> lock(P().mu);
        if (P().blocks.erase(block) == 0) {
            return;  // another thread freed it meanwhile; that thread reported nothing, this one did
        }
        std::memset(block, kFreedFill, info.size);
        leaving = HoldLocked(FreedBlock{info, std::move(live.allocated), std::move(freedAt)});
    }
    ReleaseHeld(std::move(leaving));
}

std::optional<PoolBlock> ContainingLocked(const void* address) {
    auto& blocks = P().blocks;
    auto it = blocks.upper_bound(const_cast<void*>(address));
    if (it == blocks.begin()) {
        return std::nullopt;
    }
    --it;
    const char* start = static_cast<const char*>(it->first);
    if (static_cast<const char*>(address) >= start + it->second.block.size) {
        return std::nullopt;
    }
    return it->second.block;
}

}  // namespace

std::optional<PoolBlock> PoolBlockContaining(const void* address) {
    std::lock_guard<std::mutex> lock(P().mu);
    return ContainingLocked(address);
}

namespace detail {

std::string DescribePoolAddress(const void* address) {
    const std::optional<PoolBlock> block = PoolBlockContaining(address);
    if (!block) {
        return "";
    }
    return Printf("'%s' block (allocation #%llu) + 0x%zx", TagName(block->tag).c_str(),
                  (unsigned long long)block->serial,
                  (size_t)(static_cast<const char*>(address) - static_cast<const char*>(block->address)));
}

void CheckNotFreed(const void* object, const char* routine) {
    std::optional<FreedBlock> freed;
    {
        std::lock_guard<std::mutex> lock(P().mu);
        auto& index = P().heldIndex;
        auto it = index.upper_bound(object);
        if (it == index.begin()) {
            return;
        }
        --it;
        if (static_cast<const char*>(object) >= static_cast<const char*>(it->first) + it->second) {
            return;
        }
        for (const FreedBlock& f : P().held) {
            if (f.block.address == it->first) {
                freed = f;
            }
        }
    }
    if (freed) {
        Report(Check::kPoolCorruption, Printf("%s on an object at offset 0x%zx of ", routine,
                                              (size_t)(static_cast<const char*>(object) -
                                                       static_cast<const char*>(freed->block.address))) +
                                           Describe(freed->block) + ", which was freed " +
                                           DescribeStack(freed->freed));
    }
}

}  // namespace detail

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
    for (auto& [address, live] : P().blocks) {
        all.push_back(live.block);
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
    for (auto& [address, live] : P().blocks) {
        n += live.block.tag == tag;
    }
    return n;
}

size_t OutstandingBytes() {
    std::lock_guard<std::mutex> lock(P().mu);
    size_t n = 0;
    for (auto& [address, live] : P().blocks) {
        n += live.block.size;
    }
    return n;
}

bool CheckNoLeaks() {
    std::vector<LiveBlock> left;
    std::vector<FreedBlock> held;
    {
        std::lock_guard<std::mutex> lock(P().mu);
        for (auto& [address, live] : P().blocks) {
            left.push_back(live);
        }
        held.assign(P().held.begin(), P().held.end());
        for (const auto& [size, freed] : P().spare) {
            held.push_back(freed);
        }
    }
    bool intact = true;
    for (const LiveBlock& live : left) {
        intact &= CheckGuard(live.block, live.allocated);
    }
    for (const FreedBlock& freed : held) {
        intact &= CheckFreedFill(freed);
    }
    if (left.empty()) {
        return intact;
    }
    std::sort(left.begin(), left.end(),
              [](const LiveBlock& a, const LiveBlock& b) { return a.block.serial < b.block.serial; });
    std::string message = detail::Printf("%zu block(s) still allocated:", left.size());
    for (size_t i = 0; i < left.size() && i < 20; i++) {
        message += detail::Printf("\n    '%s' %zu bytes (allocation #%llu) allocated ",
                                  TagName(left[i].block.tag).c_str(), left[i].block.size,
                                  (unsigned long long)left[i].block.serial) +
                   detail::DescribeStack(left[i].allocated, 2);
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
    for (auto& [address, live] : P().blocks) {
        std::free(address);
    }
    P().blocks.clear();
    for (FreedBlock& freed : P().held) {
        std::free(freed.block.address);
    }
    P().held.clear();
    P().heldIndex.clear();
    for (auto& [size, freed] : P().spare) {
        std::free(freed.block.address);
    }
    P().spare.clear();
    P().spareBytes = 0;
    P().heldBytes = 0;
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
    void* block = ntsim::TakeSpare(NumberOfBytes, ntsim::kFreshFill);
    if (block == nullptr) {
        if (posix_memalign(&block, 16, NumberOfBytes + ntsim::kGuardBytes) != 0) {
            return nullptr;
        }
        std::memset(block, ntsim::kFreshFill, NumberOfBytes);
    }
    std::memset(static_cast<char*>(block) + NumberOfBytes, ntsim::kGuardFill, ntsim::kGuardBytes);
    ntsim::detail::Stack allocated = ntsim::detail::CaptureStack();
    std::lock_guard<std::mutex> lock(ntsim::P().mu);
    ntsim::P().blocks[block] =
        ntsim::LiveBlock{ntsim::PoolBlock{block, NumberOfBytes, Tag, PoolType, serial}, std::move(allocated)};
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
