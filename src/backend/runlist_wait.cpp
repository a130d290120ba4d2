#include "backend/runlist_wait.h"

#include <stdexcept>

namespace ostrelrt {
namespace {

// True when the execution has ended. Without a limit a time-out report only means "not yet".
bool waitOnce(vexa::runlist& list, std::chrono::milliseconds limit) {
    if (limit.count() != 0) return list.wait(limit) == std::cv_status::no_timeout;
    while (list.wait(limit) == std::cv_status::timeout) {
    }
    return true;
}

// A command error reports the end of a failed execution. Any other failure of the wait says
// nothing about the execution, which may still be under way: it stays pending.
bool finished(vexa::runlist& list, uint8_t& pending, std::chrono::milliseconds limit) {
    try {
        return waitOnce(list, limit);
    } catch (const vexa::runlist::command_error&) {
        throw;
    } catch (...) {
        pending = 1;
        throw;
    }
}

[[noreturn]] void throwTimedOut(std::chrono::milliseconds limit, int set, int partition) {
    throw std::runtime_error(runlist_description(set, partition) + " did not finish within " +
                             std::to_string(limit.count()) + " ms");
}

}  // namespace

std::chrono::milliseconds runlist_wait_limit(bool noTimeout) {
    return noTimeout ? std::chrono::milliseconds(0) : kRunlistWaitLimit;
}

std::string runlist_description(int set, int partition) {
    std::string text = partition >= 0 ? "Runlist partition " + std::to_string(partition) + " of buffer set "
                                      : std::string("Runlist of buffer set ");
    return text + std::to_string(set);
}

void execute_and_wait(vexa::runlist& list, uint8_t& pending, std::chrono::milliseconds limit, int set, int partition) {
    if (pending) {
        // An earlier call gave up on this execution; it must end before the list runs again.
        pending = 0;
        if (!finished(list, pending, limit)) {
            pending = 1;
            throwTimedOut(limit, set, partition);
        }
    }
    list.execute();
    if (!finished(list, pending, limit)) {
        pending = 1;
        throwTimedOut(limit, set, partition);
    }
}

}  // namespace ostrelrt
