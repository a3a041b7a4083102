// Spin lock order. Two locks taken in both orders deadlock the day two processors take them at the same
// time; the verifier reports it the first time the second order is seen, on any thread, with both
// locks and the place where each order was taken.
#include "platform/nt/internal.h"

namespace ntsim::detail {
namespace {

struct Pair {
    const void* before;
    const void* after;
    bool operator<(const Pair& o) const { return before != o.before ? before < o.before : after < o.after; }
};

struct LockOrderState {
    std::mutex mu;
    std::map<Pair, Stack> seen;  // "before was held when after was taken", and where
    std::set<Pair> reported;
};

LockOrderState& L() {
    static LockOrderState* state = new LockOrderState;
    return *state;
}

}  // namespace

std::string DescribeLock(const void* lock) {
    const std::string inPool = DescribePoolAddress(lock);
    return "spin lock " + (inPool.empty() ? DescribeAddress(lock) : "in " + inPool);
}

void NoteLockOrder(const void* lock, const std::vector<const void*>& held) {
    if (held.empty()) {
        return;
    }
    std::string message;
    {
        std::lock_guard<std::mutex> guard(L().mu);
        for (const void* before : held) {
            if (before == lock) {
                continue;
            }
            const Pair pair{before, lock};
            if (L().seen.count(pair) != 0) {
                continue;
            }
            Stack here = CaptureStack();
            auto reverse = L().seen.find(Pair{lock, before});
            if (reverse != L().seen.end() && L().reported.insert(pair).second && message.empty()) {
                message = DescribeLock(lock) + " taken while holding " + DescribeLock(before) +
                          "; the opposite order was taken " + DescribeStack(reverse->second);
            }
            L().seen.emplace(pair, std::move(here));
        }
    }
    if (!message.empty()) {
        Report(Check::kLockOrderInversion, std::move(message));
    }
}

void ForgetLocksIn(const void* start, size_t size) {
    const char* begin = static_cast<const char*>(start);
    auto inside = [&](const void* p) {
        const char* c = static_cast<const char*>(p);
        return c >= begin && c < begin + size;
    };
    std::lock_guard<std::mutex> guard(L().mu);
    std::erase_if(L().seen,
                  [&](const auto& entry) { return inside(entry.first.before) || inside(entry.first.after); });
    std::erase_if(L().reported, [&](const Pair& p) { return inside(p.before) || inside(p.after); });
}

void ResetLockOrder() {
    std::lock_guard<std::mutex> guard(L().mu);
    L().seen.clear();
    L().reported.clear();
}

}  // namespace ntsim::detail
