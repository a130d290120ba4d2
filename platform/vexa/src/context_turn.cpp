#include "context_turn.h"

#include <atomic>
#include <mutex>

namespace vexa::detail {
namespace {

// Totals for the test header's statistics; added to once per turn, by the holder only.
std::atomic<uint64_t> turnCount{0};
std::atomic<uint64_t> turnNanoseconds{0};

}  // namespace

context_turn::context_turn(hw_context_impl& context) : context_(context) {
    submission_queue& queue = context_.submissions;
    std::unique_lock<std::mutex> lock(queue.mutex);
    const uint64_t ticket = queue.next++;
    queue.served.wait(lock, [&] { return queue.serving == ticket; });
    start_ = std::chrono::steady_clock::now();
}

context_turn::~context_turn() {
    const auto held = std::chrono::steady_clock::now() - start_;
    turnCount.fetch_add(1, std::memory_order_relaxed);
    turnNanoseconds.fetch_add(uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(held).count()),
                              std::memory_order_relaxed);
    submission_queue& queue = context_.submissions;
    bool waiters = false;
    {
        std::lock_guard<std::mutex> lock(queue.mutex);
        ++queue.serving;
        waiters = queue.next != queue.serving;
    }
    // Every waiter tests its own ticket: the one now served goes, the others wait on.
    if (waiters) queue.served.notify_all();
}

std::size_t submissions_waiting(hw_context_impl& context) {
    submission_queue& queue = context.submissions;
    std::lock_guard<std::mutex> lock(queue.mutex);
    return queue.next == queue.serving ? 0 : std::size_t(queue.next - queue.serving - 1);
}

turn_totals all_turns() {
    return {turnCount.load(std::memory_order_relaxed), turnNanoseconds.load(std::memory_order_relaxed)};
}

}  // namespace vexa::detail
