#pragma once

// The free buffer-set indices of one hardware runner. An execute call takes an index before it
// touches a buffer set and gives it back when it is done; calls wait while every set is taken.
// Free indices sit in shards by thread, so that calls on different threads neither share a lock
// nor a cache line while sets are free; only a call that finds none takes the queue's own lock.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

#include "common/thread_shard.h"

namespace ostrelrt {

class BufferSetQueue {
public:
    BufferSetQueue() = default;
    // Stops the queue and returns once every thread waiting in pop has left it.
    ~BufferSetQueue();
    BufferSetQueue(const BufferSetQueue&) = delete;
    BufferSetQueue& operator=(const BufferSetQueue&) = delete;

    // Queues `index` at the back of the calling thread's shard (dropped once the queue is
    // stopped) and wakes one waiter, if a thread waits.
    void push(uint32_t index);

    // Takes the index queued longest ago in the calling thread's shard, else in the first other
    // shard that holds one, into `index`, waiting while none is queued. (A thread alone thus
    // takes indices in the order it queued them.) Returns false, leaving `index` as it was, once
    // the queue is stopped: the caller then holds no buffer set and must not touch one.
    [[nodiscard]] bool pop(uint32_t& index);

    // Stops the queue for good: waiters return from pop without an index, later pushes are
    // dropped and later pops return at once. The destructor stops the queue itself.
    void stop();

    // Threads currently waiting in pop.
    std::size_t waiting() const;

private:
    static constexpr std::size_t kShards = 32;
    struct alignas(kShardAlignment) Shard {
        std::mutex mutex;
        std::deque<uint32_t> indices;
    };

    // Takes an index from any shard, the caller's first.
    bool take(uint32_t& index);

    std::array<Shard, kShards> shards_;
    std::atomic<bool> stopped_{false};
    // Guards the waits: a pop that found no index waits under it, a push that sees a waiter
    // takes it before it notifies, so that no wake-up falls between a waiter's search and its
    // wait.
    mutable std::mutex mutex_;
    std::condition_variable indexAvailable_;
    // Changed under mutex_; read by push without it. A waiter counts itself before it
    // searches the shards, and a push reads it after its index is in a shard: one of them sees
    // the other.
    std::atomic<std::size_t> waiting_{0};
    // Lets the destructor outwait the threads that stop() woke, which still need the mutex and
    // the condition variable to leave pop.
    std::condition_variable waitersGone_;
};

}  // namespace ostrelrt
