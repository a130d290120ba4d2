#pragma once

// The host profiling timers of one model instance, one per calling thread, keyed by the
// operating system's thread id. The map is locked, so the first timed calls of several
// threads may overlap; each timer itself is touched only by its own thread.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "client/profile_timer.h"

namespace ostrelrt::client {

// The calling thread's numeric id as the operating system knows it.
uint32_t currentThreadId();

// "cpu_inference_summary_<thread id>.json"
std::string summaryFileName(uint32_t threadId);

class ThreadTimers {
public:
    ThreadTimers() = default;
    ThreadTimers(const ThreadTimers&) = delete;
    ThreadTimers& operator=(const ThreadTimers&) = delete;

    // The calling thread's timer (created when it has none) starts `label`.
    void start(std::string label);
    // The calling thread's timer stops; nothing, and no timer made, when it has none.
    void stop();

    // The timer of `threadId`, or null. For inspection; the timer belongs to this object.
    const ProfileTimer* find(uint32_t threadId) const;

    // Writes each timer's records to summaryFileName(id) in the working directory, in the
    // map's order; timers without records write nothing. Runs in a destructor, so it reports
    // a failure on std::cerr instead of throwing. Must not overlap start or stop.
    void writeSummaries() const noexcept;

private:
    ProfileTimer& callingThreadTimer();

    mutable std::mutex mutex_;
    std::unordered_map<uint32_t, std::unique_ptr<ProfileTimer>> timers_;
};

}  // namespace ostrelrt::client
