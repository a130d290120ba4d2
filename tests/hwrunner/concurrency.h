#pragma once

// Helpers that let concurrency tests prove an ordering by waiting for states, never by
// sleeping for a while and hoping the other thread got there.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

namespace ostrel_test {

inline constexpr std::chrono::seconds kPatience{20};

// Counts down once per arrival; wait() returns when the count reaches zero.
class Latch {
public:
    explicit Latch(int count) : count_(count) {}
    void countDown() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (--count_ <= 0) zero_.notify_all();
    }
    // False when the count did not reach zero within `limit`.
    bool wait(std::chrono::milliseconds limit = kPatience) {
        std::unique_lock<std::mutex> lock(mutex_);
        return zero_.wait_for(lock, limit, [this] { return count_ <= 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable zero_;
    int count_;
};

// A thread whose end can be awaited with a time limit. A thread still running when the object
// goes (its test has failed already) aborts the test process rather than hang it.
class TimedThread {
public:
    explicit TimedThread(std::function<void()> body) {
        std::packaged_task<void()> task(std::move(body));
        done_ = task.get_future();
        thread_ = std::thread(std::move(task));
    }
    TimedThread(const TimedThread&) = delete;
    TimedThread& operator=(const TimedThread&) = delete;
    ~TimedThread() {
        if (!thread_.joinable()) return;
        if (done_.wait_for(kPatience) != std::future_status::ready) {
            std::fputs("a test thread did not end; aborting\n", stderr);
            std::abort();
        }
        thread_.join();
    }

    // True when the thread ended within `limit`; it is then joined and its exception rethrown.
    bool joinWithin(std::chrono::milliseconds limit = kPatience) {
        if (done_.wait_for(limit) != std::future_status::ready) return false;
        thread_.join();
        done_.get();
        return true;
    }
    bool finished() const { return done_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

private:
    std::future<void> done_;
    std::thread thread_;
};

// Waits until `condition` holds, up to `limit`; for states that only another thread can reach.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = kPatience) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

}  // namespace ostrel_test
