#pragma once

// Run latches of tests (vexa/emu.h): hold one run in progress until the test lets it go.

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace vexa::detail {

struct latch_state {
    uint64_t run_id = 0;
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    bool released = false;
};

// Called when a run starts: blocks while a latch armed for it holds it (once per latch).
void hold_if_latched(uint64_t run_id);

}  // namespace vexa::detail
