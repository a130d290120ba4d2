#include "client/thread_timers.h"

#include <unistd.h>

#include <exception>
#include <iostream>
#include <utility>

namespace ostrelrt::client {

uint32_t currentThreadId() { return static_cast<uint32_t>(gettid()); }

std::string summaryFileName(uint32_t threadId) { return "cpu_inference_summary_" + std::to_string(threadId) + ".json"; }

ProfileTimer& ThreadTimers::callingThreadTimer() {
    const uint32_t id = currentThreadId();
    std::lock_guard<std::mutex> lock(mutex_);
    // The lookup inserts an empty pointer for a new thread id, which the next line fills, all
    // under one lock.
    std::unique_ptr<ProfileTimer>& timer = timers_[id];
    if (!timer) timer = std::make_unique<ProfileTimer>();
    return *timer;
}

void ThreadTimers::start(std::string label) { callingThreadTimer().start(std::move(label)); }

void ThreadTimers::stop() {
    ProfileTimer* timer = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = timers_.find(currentThreadId());
        if (it == timers_.end()) return;
        timer = it->second.get();
    }
    // Only this thread uses its timer, so the interval ends outside the lock.
    timer->stop();
}

const ProfileTimer* ThreadTimers::find(uint32_t threadId) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = timers_.find(threadId);
    return it == timers_.end() ? nullptr : it->second.get();
}

void ThreadTimers::writeSummaries() const noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [id, timer] : timers_) {
        // Caught per timer, so one file that fails does not keep the remaining ones from being
        // written.
        try {
            writeJsonFile(timer->records(), summaryFileName(id));
        } catch (const std::exception& e) {
            std::cerr << "ERROR: cannot write cpu_inference_summary_" << id << ".json: " << e.what() << std::endl;
        }
    }
}

}  // namespace ostrelrt::client
