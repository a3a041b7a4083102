// The kernel handle table shared by registry keys and files, and Reset of the whole stand-in.
#include "platform/nt/internal.h"

namespace ntsim {
namespace detail {
namespace {

// opened is the stack captured at insertion; CheckNoOpenHandles lists it for each leaked handle.
struct OpenHandle {
    std::shared_ptr<HandleObject> object;
    Stack opened;
};

struct HandleTable {
    std::mutex mu;
    std::map<uintptr_t, OpenHandle> open;
    // Values start at 4 and step by 4, so none is 0. A value is not handed out again until
    // ResetHandles sets next back to 4.
    uintptr_t next = 4;
};

HandleTable& H() {
    static HandleTable* table = new HandleTable;
    return *table;
}

// Kernel handles have the top bit set, as on the real system.
constexpr uintptr_t kKernelHandleBit = 0xFFFFFFFF80000000ull;

}  // namespace

HANDLE InsertHandle(std::shared_ptr<HandleObject> object) {
    // The stack is captured before the table lock is taken, so the capture does not run under the
    // lock.
    Stack opened = CaptureStack();
    std::lock_guard<std::mutex> lock(H().mu);
    uintptr_t value = H().next;
    H().next += 4;
    H().open[value] = OpenHandle{std::move(object), std::move(opened)};
    // Example: the first handle after a reset is kKernelHandleBit|4.
    return reinterpret_cast<HANDLE>(kKernelHandleBit | value);
}

std::shared_ptr<HandleObject> LookupHandle(HANDLE handle) {
    std::lock_guard<std::mutex> lock(H().mu);
    // Masking off the kernel bits lets a handle value find its entry whether or not those bits are
    // set.
    auto it = H().open.find(reinterpret_cast<uintptr_t>(handle) & ~kKernelHandleBit);
    return it == H().open.end() ? nullptr : it->second.object;
}

bool CloseHandle(HANDLE handle) {
    std::shared_ptr<HandleObject> object;
    {
        std::lock_guard<std::mutex> lock(H().mu);
        auto it = H().open.find(reinterpret_cast<uintptr_t>(handle) & ~kKernelHandleBit);
        if (it == H().open.end()) {
            return false;
        }
        // Moving the object out means its destructor, such as a file's close, runs after the lock
        // is released.
        object = std::move(it->second.object);
        H().open.erase(it);
    }
    return true;  // the object closes when the last reference goes, outside the table lock
}

void ResetHandles() {
    // Swapping the map out lets every object be destroyed after the lock is released.
    std::map<uintptr_t, OpenHandle> open;
    {
        std::lock_guard<std::mutex> lock(H().mu);
        open.swap(H().open);
        H().next = 4;
    }
}

}  // namespace detail

size_t OpenHandleCount() {
    std::lock_guard<std::mutex> lock(detail::H().mu);
    return detail::H().open.size();
}

bool CheckNoOpenHandles() {
    std::vector<detail::Stack> open;
    {
        std::lock_guard<std::mutex> lock(detail::H().mu);
        for (const auto& [value, handle] : detail::H().open) {
            open.push_back(handle.opened);
        }
    }
    if (open.empty()) {
        return true;
    }
    std::string message = detail::Printf("%zu handle(s) still open:", open.size());
    // The count covers every open handle, but at most 10 opening stacks are listed.
    for (size_t i = 0; i < open.size() && i < 10; ++i) {
        message += "\n    opened " + detail::DescribeStack(open[i], 2);
    }
    detail::Report(Check::kHandleLeak, std::move(message));
    return false;
}

// Runs StopThreads first, then clears each part in turn, and ends by putting the calling thread at
// PASSIVE_LEVEL.
void Reset(const Options& options) {
    StopThreads();
    detail::ResetScheduler(options);
    detail::ResetIrps();
    detail::ResetPool();
    detail::ResetLockOrder();
    detail::ResetHandles();
    detail::ResetFiles();
    detail::ResetRegistry();
    detail::ResetDevices(options);
    detail::ResetCallbacks();
    detail::ResetDebug(options);
    detail::ResetVerifier();
    detail::ResetExtendedState();
    detail::ForceThreadState(PASSIVE_LEVEL);
}

}  // namespace ntsim

NTSTATUS ZwClose(HANDLE Handle) {
    ntsim::detail::CheckPassive("ZwClose");
    // Closing an unknown handle, including the second close of the same handle, is reported as a
    // bad parameter and returns STATUS_INVALID_HANDLE.
    if (!ntsim::detail::CloseHandle(Handle)) {
        ntsim::detail::Report(ntsim::Check::kBadParameter,
                              ntsim::detail::Printf("ZwClose of %p, which is not an open handle", Handle));
        return STATUS_INVALID_HANDLE;
    }
    return STATUS_SUCCESS;
}
