#include "context_turn.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace vexa::detail {
namespace {

// Totals for the test header's statistics.
std::atomic<uint64_t> turnCount{0};
std::atomic<uint64_t> turnNanoseconds{0};

// A submission runs for microseconds: a submitter watches its own for about as long as a few
// take before it sleeps, since a sleeper's wake-up costs the thread that runs the queue a system
// call and the sleeper more time than the device spends on its work. A longer wait (a run held
// by a test) sleeps.
constexpr auto kAwakeLimit = std::chrono::microseconds(50);

inline void pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();  // spares the processor's other hardware thread
#endif
}

// Under the queue's mutex: the submitter cannot return, and take its submission away, before.
void signal(submission& item) {
    item.signalled.store(true, std::memory_order_release);
    if (item.sleeping) item.changed.notify_one();
}

void runTimed(submission& item) {
    const auto start = std::chrono::steady_clock::now();
    try {
        item.work(item.argument);
    } catch (...) {
        item.failure = std::current_exception();
    }
    const auto held = std::chrono::steady_clock::now() - start;
    turnCount.fetch_add(1, std::memory_order_relaxed);
    turnNanoseconds.fetch_add(uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(held).count()),
                              std::memory_order_relaxed);
}

// Runs the queue's submissions in order up to and including `own`, then hands the queue to the
// next submitter: a caller whose work has run returns, as a device finishes a command whatever
// is queued after it (a later submission may be held). Called and returns with `lock` held.
void workThrough(submission_queue& queue, std::unique_lock<std::mutex>& lock, const submission& own) {
    queue.working = true;
    while (!own.done && !queue.waiting.empty()) {
        submission& next = *queue.waiting.front();
        queue.waiting.pop_front();
        lock.unlock();
        runTimed(next);
        lock.lock();
        next.done = true;
        if (&next != &own) signal(next);
    }
    queue.working = false;
    // The next submitter in line takes the queue over.
    if (!queue.waiting.empty()) signal(*queue.waiting.front());
}

// Waits, with `lock` held on entry and on return, until `own` is signalled; then clears it.
void awaitSignal(std::unique_lock<std::mutex>& lock, submission& own) {
    lock.unlock();
    const auto deadline = std::chrono::steady_clock::now() + kAwakeLimit;
    bool signalled = false;
    for (unsigned round = 1; !(signalled = own.signalled.load(std::memory_order_acquire)); ++round) {
        pause();
        if (round % 64 != 0) continue;
        if (std::chrono::steady_clock::now() > deadline) break;
        std::this_thread::yield();
    }
    lock.lock();
    if (!signalled) {
        own.sleeping = true;
        own.changed.wait(lock, [&] { return own.signalled.load(std::memory_order_relaxed); });
        own.sleeping = false;
    }
    own.signalled.store(false, std::memory_order_relaxed);
}

}  // namespace

void run_in_turn(hw_context_impl& context, void (*work)(void*), void* argument) {
    submission_queue& queue = context.submissions;
    submission own;
    own.work = work;
    own.argument = argument;
    std::unique_lock<std::mutex> lock(queue.mutex);
    queue.waiting.push_back(&own);
    while (!own.done) {
        if (!queue.working) {
            workThrough(queue, lock, own);
        } else {
            awaitSignal(lock, own);
        }
    }
    lock.unlock();
    if (own.failure) std::rethrow_exception(own.failure);
}

std::size_t submissions_waiting(hw_context_impl& context) {
    submission_queue& queue = context.submissions;
    std::lock_guard<std::mutex> lock(queue.mutex);
    return queue.waiting.size();
}

turn_totals all_turns() {
    return {turnCount.load(std::memory_order_relaxed), turnNanoseconds.load(std::memory_order_relaxed)};
}

}  // namespace vexa::detail
