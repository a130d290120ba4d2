#pragma once

// Spreads the threads of a shared pool over shards of their own, so that calls on different
// threads take different locks and touch different cache lines. The shard follows from the
// thread's id alone: a thread keeps its shard for its whole life without any per-thread state.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>

namespace ostrelrt {

// Apart by more than a cache line (two lines: the adjacent-line prefetcher pairs them).
constexpr std::size_t kShardAlignment = 128;

// The calling thread's shard among `count` (a power of two).
inline std::size_t threadShard(std::size_t count) noexcept {
    // Thread ids are often addresses a stack size apart: mix every bit into the high ones.
    uint64_t h = std::hash<std::thread::id>{}(std::this_thread::get_id());
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return static_cast<std::size_t>(h) & (count - 1);
}

}  // namespace ostrelrt
