#pragma once

// Submitting a runlist and waiting for it with a time limit. A wait that reaches its limit
// while the runlist is still running is a failure: the caller's outputs are not ready.

#include <vexa/vexa.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace ostrelrt {

inline constexpr std::chrono::milliseconds kRunlistWaitLimit{20000};

// 20000 ms, or 0 ms (no limit) when the back end was told not to time out.
std::chrono::milliseconds runlist_wait_limit(bool noTimeout);

// "Runlist of buffer set <set>", or "Runlist partition <partition> of buffer set <set>" for a
// partition >= 0.
std::string runlist_description(int set, int partition);

// Executes `list` and waits for it; a limit of 0 waits for as long as the runlist runs. When
// the limit passes first, `pending` is set and std::runtime_error
// "<description> did not finish within <limit> ms" is thrown; the execution is then still
// under way, and the next call with the same `pending` waits for it to end before it executes
// the list again. command_error and the runtime's other failures pass through: a failed run
// has ended, so `pending` is clear after a command_error; any other failure of a wait leaves
// `pending` set, as the execution may still be under way.
void execute_and_wait(vexa::runlist& list, uint8_t& pending, std::chrono::milliseconds limit, int set, int partition);

}  // namespace ostrelrt
