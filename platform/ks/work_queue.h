// One stand-in thread that delivers requests to the minidriver in the order they were posted, at
// PASSIVE_LEVEL unless a job raises itself. It is a kernel stand-in SystemThread that sleeps only in a
// kernel wait, so DrainAll and virtual-clock settling see it idle while it has nothing to deliver.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/nt/standin.h"

namespace kssim::detail {

class WorkQueue {
public:
    explicit WorkQueue(std::string name);
    // Delivers what is still queued, then stops and joins the thread.
    ~WorkQueue();
    WorkQueue(const WorkQueue&) = delete;
    WorkQueue& operator=(const WorkQueue&) = delete;

    void Post(std::function<void()> job);

private:
    void Run();

    std::mutex mutex_;  // Protects jobs_ and stop_.
    std::deque<std::function<void()>> jobs_;
    bool stop_ = false;
    KEVENT wake_;
    std::unique_ptr<ntsim::SystemThread> thread_;
};

}  // namespace kssim::detail
