#include "hwrunner/buffer_set_queue.h"

namespace ostrelrt {

BufferSetQueue::~BufferSetQueue() {
    stop();
    std::unique_lock<std::mutex> lock(mutex_);
    waitersGone_.wait(lock, [this] { return waiting_.load() == 0; });
}

void BufferSetQueue::push(uint32_t index) {
    if (stopped_.load(std::memory_order_acquire)) return;
    {
        Shard& shard = shards_[threadShard(kShards)];
        std::lock_guard<std::mutex> lock(shard.mutex);
        shard.indices.push_back(index);
    }
    if (waiting_.load() == 0) return;
    // Taking the lock orders this push after the waiter's search or before its wait.
    { std::lock_guard<std::mutex> lock(mutex_); }
    indexAvailable_.notify_one();
}

bool BufferSetQueue::take(uint32_t& index) {
    const std::size_t first = threadShard(kShards);
    for (std::size_t k = 0; k < kShards; ++k) {
        Shard& shard = shards_[(first + k) & (kShards - 1)];
        std::lock_guard<std::mutex> lock(shard.mutex);
        if (shard.indices.empty()) continue;
        index = shard.indices.front();
        shard.indices.pop_front();
        return true;
    }
    return false;
}

bool BufferSetQueue::pop(uint32_t& index) {
    if (stopped_.load(std::memory_order_acquire)) return false;
    if (take(index)) return true;
    std::unique_lock<std::mutex> lock(mutex_);
    waiting_.fetch_add(1);
    bool got = false;
    while (!stopped_.load(std::memory_order_acquire) && !(got = take(index))) indexAvailable_.wait(lock);
    waiting_.fetch_sub(1);
    if (got) return true;
    // Notified under the lock: the destructor cannot finish before this thread unlocks.
    if (waiting_.load() == 0) waitersGone_.notify_all();
    return false;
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
