#include "latch.h"

#include <atomic>
#include <map>
#include <memory>

#include "failure.h"
#include "objects.h"

namespace vexa {
namespace detail {
namespace {

// `count` mirrors the map's size so that every run need not take the lock to find none.
struct armed_latches {
    std::atomic<std::size_t> count{0};
    std::mutex mutex;
    std::map<uint64_t, std::shared_ptr<latch_state>> byRun;
};

armed_latches& theLatches() {
    static armed_latches* all = new armed_latches;
    return *all;
}

void disarm(const std::shared_ptr<latch_state>& state) {
    armed_latches& all = theLatches();
    std::lock_guard<std::mutex> lock(all.mutex);
    auto it = all.byRun.find(state->run_id);
    if (it != all.byRun.end() && it->second == state) all.byRun.erase(it);
    all.count.store(all.byRun.size(), std::memory_order_release);
}

}  // namespace

void hold_if_latched(uint64_t run_id) {
    std::shared_ptr<latch_state> state;
    {
        armed_latches& all = theLatches();
        if (all.count.load(std::memory_order_acquire) == 0) return;
        std::lock_guard<std::mutex> lock(all.mutex);
        auto it = all.byRun.find(run_id);
        if (it == all.byRun.end()) return;
        state = it->second;
        all.byRun.erase(it);
        all.count.store(all.byRun.size(), std::memory_order_release);
    }
    std::unique_lock<std::mutex> lock(state->mutex);
    state->held = true;
    state->changed.notify_all();
    state->changed.wait(lock, [&] { return state->released; });
}

}  // namespace detail

namespace emu {

run_latch::run_latch(const run& r) : state_(std::make_shared<detail::latch_state>()) {
    const auto& target = detail::access::impl(r);
    if (!target) detail::fail("emu::run_latch", "empty handle");
    state_->run_id = target->tag.id();
    detail::armed_latches& all = detail::theLatches();
    std::lock_guard<std::mutex> lock(all.mutex);
    if (!all.byRun.emplace(state_->run_id, state_).second) {
        detail::fail("emu::run_latch", "run " + std::to_string(state_->run_id) + " already has a latch");
    }
    all.count.store(all.byRun.size(), std::memory_order_release);
}

// Destroying the latch also frees the run, which would otherwise wait forever.
run_latch::~run_latch() { release(); }

bool run_latch::wait_until_held(std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lock(state_->mutex);
    return state_->changed.wait_for(lock, limit, [&] { return state_->held; });
}

void run_latch::release() {
    detail::disarm(state_);
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->released = true;
    state_->changed.notify_all();
}

}  // namespace emu
}  // namespace vexa
