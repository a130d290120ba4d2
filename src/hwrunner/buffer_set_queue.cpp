/*
 * Hands out buffer-set indices first in, first out, and blocks takers while none is free. One
 * mutex guards the indices, the stop flag and the waiter count, which lets destruction stop the
 * queue and then wait until the last blocked thread has left.
 */
#include "hwrunner/buffer_set_queue.h"

namespace ostrelrt {

BufferSetQueue::~BufferSetQueue() {
    stop();
    std::unique_lock<std::mutex> lock(mutex_);
    waitersGone_.wait(lock, [this] { return waiting_ == 0; });
}

void BufferSetQueue::push(uint32_t index) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!stopped_) indices_.push_back(index);
    }
    indexAvailable_.notify_one();
}

bool BufferSetQueue::pop(uint32_t& index) {
    std::unique_lock<std::mutex> lock(mutex_);
    ++waiting_;
    indexAvailable_.wait(lock, [this] { return stopped_ || !indices_.empty(); });
    --waiting_;
    // Tested before the indices, so those still queued at a stop are not handed out.
    if (stopped_) {
        // Notified under the lock: the destructor cannot finish before this thread unlocks.
        if (waiting_ == 0) waitersGone_.notify_all();
        return false;
    }
    index = indices_.front();
    indices_.pop_front();
    return true;
}

void BufferSetQueue::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
    }
    indexAvailable_.notify_all();
}

std::size_t BufferSetQueue::waiting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return waiting_;
}

}  // namespace ostrelrt
