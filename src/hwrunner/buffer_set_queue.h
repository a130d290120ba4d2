#pragma once

// The free buffer-set indices of one hardware runner. An execute call takes an index before it
// touches a buffer set and gives it back when it is done; calls wait while every set is taken.
// First in, first out whichever thread asks: the index given back longest ago is taken first,
// so calls made one after another cycle through the sets.
//
// A bounded ring of slots with a sequence number each, and atomic head and tail: while sets are
// free, calls on different threads take and give back indices without a lock. Only a call that
// finds the ring empty, and a give-back that sees such a waiter, take the queue's mutex.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

namespace ostrelrt {

class BufferSetQueue {
public:
    // More than a runner's buffer sets (at most 8) ever need: every index is in the ring at
    // most once.
    static constexpr std::size_t kCapacity = 64;

    BufferSetQueue();
    // Stops the queue and returns once every thread waiting in pop has left it.
    ~BufferSetQueue();
    BufferSetQueue(const BufferSetQueue&) = delete;
    BufferSetQueue& operator=(const BufferSetQueue&) = delete;

    // Queues `index` at the back (dropped once the queue is stopped) and wakes one waiter, if a
    // thread waits. Throws std::logic_error when kCapacity indices are queued already: a caller
    // gave back an index it did not take (the runner gives back from noexcept code, so there
    // such a fault ends the process).
    void push(uint32_t index);

    // Takes the index queued longest ago into `index`, waiting while none is queued. Returns
    // false, leaving `index` as it was, once the queue is stopped: the caller then holds no
    // buffer set and must not touch one.
    [[nodiscard]] bool pop(uint32_t& index);

    // Stops the queue for good: waiters return from pop without an index, later pushes are
    // dropped and later pops return at once. The destructor stops the queue itself.
    void stop();

    // Threads currently waiting in pop.
    std::size_t waiting() const;

    // For tests: `pause` runs in every pop that found no index, between that search and its
    // wait, while it holds the mutex that a give-back takes before it wakes a waiter. Set it
    // before the queue is shared.
    void setWaitPause(std::function<void()> pause) { waitPause_ = std::move(pause); }

private:
    // A slot holds an index when its sequence is its push position + 1, and is free for the
    // push at position p when its sequence is p.
    struct alignas(64) Slot {
        std::atomic<uint64_t> sequence{0};
        uint32_t index = 0;
    };

    bool tryPush(uint32_t index);
    bool tryPop(uint32_t& index);
    // Under mutex_: takes an index, riding out a push that has claimed its slot but not yet
    // filled it; false when the ring is empty.
    bool takeWhileLocked(uint32_t& index);

    std::array<Slot, kCapacity> slots_;
    alignas(64) std::atomic<uint64_t> tail_{0};  // position of the next push
    alignas(64) std::atomic<uint64_t> head_{0};  // position of the next pop
    alignas(64) std::atomic<bool> stopped_{false};
    // Guards the waits: a pop that found no index waits under it, and a push that sees a waiter
    // takes it before it notifies, so that no wake-up falls between a waiter's search and its
    // wait.
    mutable std::mutex mutex_;
    std::condition_variable indexAvailable_;
    // Changed under mutex_, read by push without it. A waiter counts itself before it searches
    // the ring again, and a push reads it after its index is in the ring; a fence on each side
    // makes sure that one of them sees the other.
    std::atomic<std::size_t> waiting_{0};
    // Lets the destructor outwait the threads that stop() woke, which still need the mutex and
    // the condition variable to leave pop.
    std::condition_variable waitersGone_;
    std::function<void()> waitPause_;
};

}  // namespace ostrelrt
