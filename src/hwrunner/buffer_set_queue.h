#pragma once

// The free buffer-set indices of one hardware runner. An execute call takes an index before it
// touches a buffer set and gives it back when it is done; calls wait while every set is taken.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

namespace ostrelrt {

class BufferSetQueue {
public:
    BufferSetQueue() = default;
    // Stops the queue and returns once every thread waiting in pop has left it.
    ~BufferSetQueue();
    BufferSetQueue(const BufferSetQueue&) = delete;
    BufferSetQueue& operator=(const BufferSetQueue&) = delete;

    // Queues `index` at the back (dropped once the queue is stopped) and wakes one waiter.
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

private:
    mutable std::mutex mutex_;
    std::deque<uint32_t> indices_;
    std::condition_variable indexAvailable_;
    bool stopped_ = false;
    // Lets the destructor outwait the threads that stop() woke, which still need the mutex and
    // the condition variable to leave pop.
    std::size_t waiting_ = 0;
    std::condition_variable waitersGone_;
};

}  // namespace ostrelrt
