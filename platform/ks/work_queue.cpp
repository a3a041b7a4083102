/*
 * Runs posted jobs one at a time, in posting order, on a single SystemThread. Post appends under
 * the mutex and then signals a synchronization event; Run drains the deque each time it wakes. The
 * destructor sets stop_ and signals, and the thread exits only once the deque is empty.
 */
#include "platform/ks/work_queue.h"

#include <utility>

namespace kssim::detail {

WorkQueue::WorkQueue(std::string name) {
    KeInitializeEvent(&wake_, SynchronizationEvent, FALSE);
    thread_ = std::make_unique<ntsim::SystemThread>(std::move(name), [this] { Run(); });
}

WorkQueue::~WorkQueue() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    KeSetEvent(&wake_, IO_NO_INCREMENT, FALSE);
    thread_->Join();
}

void WorkQueue::Post(std::function<void()> job) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    KeSetEvent(&wake_, IO_NO_INCREMENT, FALSE);
}

void WorkQueue::Run() {
    for (;;) {
        KeWaitForSingleObject(&wake_, Executive, KernelMode, FALSE, nullptr);
        // One wake can stand for several Posts, so this loop keeps taking jobs until the deque is
        // empty.
        for (;;) {
            std::function<void()> job;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (jobs_.empty()) {
                    // stop_ counts only once the deque is empty, so jobs posted before destruction
                    // still run.
                    if (stop_) {
                        return;
                    }
                    break;
                }
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            // The job runs with the mutex released, so it can Post without deadlocking.
            job();
        }
    }
}

}  // namespace kssim::detail
