#include "hwrunner/buffer_set_queue.h"

#include <stdexcept>
#include <string>
#include <thread>

namespace ostrelrt {
namespace {

constexpr uint64_t kMask = BufferSetQueue::kCapacity - 1;
static_assert((BufferSetQueue::kCapacity & kMask) == 0, "the ring's capacity is a power of two");

}  // namespace

BufferSetQueue::BufferSetQueue() {
    for (std::size_t p = 0; p < kCapacity; ++p) slots_[p].sequence.store(p, std::memory_order_relaxed);
}

BufferSetQueue::~BufferSetQueue() {
    stop();
    std::unique_lock<std::mutex> lock(mutex_);
    waitersGone_.wait(lock, [this] { return waiting_.load() == 0; });
}

bool BufferSetQueue::tryPush(uint32_t index) {
    uint64_t position = tail_.load(std::memory_order_relaxed);
    for (;;) {
        Slot& slot = slots_[position & kMask];
        const uint64_t sequence = slot.sequence.load(std::memory_order_acquire);
        const auto lead = int64_t(sequence - position);
        if (lead == 0) {
            if (tail_.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) {
                slot.index = index;
                slot.sequence.store(position + 1, std::memory_order_release);
                return true;
            }
        } else if (lead < 0) {
            // The slot still holds the index pushed kCapacity positions ago, or its pop has
            // claimed it and is about to free it. `position` may be stale by now, with the head
            // past it: signed, so that such a position reads as "look again", not as a full ring.
            if (int64_t(position - head_.load(std::memory_order_acquire)) >= int64_t(kCapacity)) return false;
            std::this_thread::yield();
            position = tail_.load(std::memory_order_relaxed);
        } else {
            position = tail_.load(std::memory_order_relaxed);
        }
    }
}

bool BufferSetQueue::tryPop(uint32_t& index) {
    uint64_t position = head_.load(std::memory_order_relaxed);
    for (;;) {
        Slot& slot = slots_[position & kMask];
        const uint64_t sequence = slot.sequence.load(std::memory_order_acquire);
        const auto lead = int64_t(sequence - (position + 1));
        if (lead == 0) {
            if (head_.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) {
                index = slot.index;
                slot.sequence.store(position + kCapacity, std::memory_order_release);
                return true;
            }
        } else if (lead < 0) {
            return false;  // empty, or the push of this position has not filled its slot yet
        } else {
            position = head_.load(std::memory_order_relaxed);
        }
    }
}

void BufferSetQueue::push(uint32_t index) {
    if (stopped_.load(std::memory_order_acquire)) return;
    if (!tryPush(index)) {
        throw std::logic_error("BufferSetQueue: " + std::to_string(kCapacity) + " indices are queued already; index " +
                               std::to_string(index) + " was given back without being taken");
    }
    // Orders the index in the ring before the look at waiting_ (the waiter's fence pairs).
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (waiting_.load() == 0) return;
    // Taking the lock orders this push after the waiter's search or before its wait.
    { std::lock_guard<std::mutex> lock(mutex_); }
    indexAvailable_.notify_one();
}

bool BufferSetQueue::takeWhileLocked(uint32_t& index) {
    for (;;) {
        if (tryPop(index)) return true;
        // A tail ahead of the head is a push between claiming its slot and filling it: it is a
        // few instructions from done and needs no lock, so outwait it rather than sleep.
        if (tail_.load(std::memory_order_acquire) == head_.load(std::memory_order_acquire)) return false;
        std::this_thread::yield();
    }
}

bool BufferSetQueue::pop(uint32_t& index) {
    if (stopped_.load(std::memory_order_acquire)) return false;
    if (tryPop(index)) return true;
    std::unique_lock<std::mutex> lock(mutex_);
    waiting_.fetch_add(1);
    // Orders the count before the search (the push's fence pairs).
    std::atomic_thread_fence(std::memory_order_seq_cst);
    bool got = false;
    while (!stopped_.load(std::memory_order_acquire) && !(got = takeWhileLocked(index))) {
        if (waitPause_) waitPause_();
        indexAvailable_.wait(lock);
    }
    waiting_.fetch_sub(1);
    // Notified under the lock: the destructor cannot finish before this thread unlocks.
    if (stopped_.load(std::memory_order_acquire) && waiting_.load() == 0) waitersGone_.notify_all();
    return got;
}

void BufferSetQueue::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_.store(true, std::memory_order_release);
    }
    indexAvailable_.notify_all();
}

std::size_t BufferSetQueue::waiting() const { return waiting_.load(); }

}  // namespace ostrelrt
