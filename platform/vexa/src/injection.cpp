/*
 * Holds the failures that tests queue up and hands them to the runtime operations that ask for
 * them. The inject functions add entries to one shared table; check_injected and the take
 * functions look for a match and use it up. All of them lock the same mutex, so two threads cannot
 * take the same entry.
 */
#include "injection.h"

#include <list>
#include <map>
#include <mutex>
#include <stdexcept>

namespace vexa::detail {
namespace {

struct injected_exception {
    std::string op;
    std::string message;
    // Matching calls still to let through before the exception is thrown.
    unsigned skip;
};

struct injections {
    std::mutex mutex;
    std::list<injected_exception> exceptions;
    std::map<uint64_t, injected_state> states;  // by run id
    unsigned anyWaitTimeouts = 0;
    std::map<uint64_t, unsigned> waitTimeouts;  // by runlist id
};

injections& theInjections() {
    static injections* all = new injections;
    return *all;
}

}  // namespace

void check_injected(const char* op) {
    injections& all = theInjections();
    std::string message;
    {
        std::lock_guard<std::mutex> lock(all.mutex);
        // The oldest entry for the operation decides alone; a later one for the same name does not
        // count down until this one is gone. With skip 2, the first two calls pass and the third
        // throws.
        auto it = all.exceptions.begin();
        while (it != all.exceptions.end() && it->op != op) ++it;
        if (it == all.exceptions.end()) return;
        if (it->skip > 0) {
            --it->skip;
            return;
        }
        // Copied out first, because erasing the entry destroys its message.
        message = it->message;
        all.exceptions.erase(it);
    }
    throw std::runtime_error(message);
}

std::optional<injected_state> take_injected_state(uint64_t run_id) {
    injections& all = theInjections();
    std::lock_guard<std::mutex> lock(all.mutex);
    auto it = all.states.find(run_id);
    if (it == all.states.end()) return std::nullopt;
    injected_state state = it->second;
    all.states.erase(it);
    return state;
}

bool take_wait_timeout(uint64_t runlist_id) {
    injections& all = theInjections();
    std::lock_guard<std::mutex> lock(all.mutex);
    auto it = all.waitTimeouts.find(runlist_id);
    if (it != all.waitTimeouts.end()) {
        // Erasing at zero keeps every stored count at 1 or more, so the decrement cannot wrap.
        // Time-outs meant for this runlist are used before the general ones.
        if (--it->second == 0) all.waitTimeouts.erase(it);
        return true;
    }
    if (all.anyWaitTimeouts == 0) return false;
    --all.anyWaitTimeouts;
    return true;
}

void inject_exception(const std::string& op, const std::string& message, unsigned skip) {
    injections& all = theInjections();
    std::lock_guard<std::mutex> lock(all.mutex);
    all.exceptions.push_back({op, message, skip});
}

void inject_state(uint64_t run_id, injected_state state) {
    injections& all = theInjections();
    std::lock_guard<std::mutex> lock(all.mutex);
    // A second state for the same run replaces the first.
    all.states[run_id] = std::move(state);
}

void inject_wait_timeout(uint64_t runlist_id) {
    injections& all = theInjections();
    std::lock_guard<std::mutex> lock(all.mutex);
    if (runlist_id == 0) {
        ++all.anyWaitTimeouts;
    } else {
        ++all.waitTimeouts[runlist_id];
    }
}

void clear_injections() {
    injections& all = theInjections();
    std::lock_guard<std::mutex> lock(all.mutex);
    all.exceptions.clear();
    all.states.clear();
    all.anyWaitTimeouts = 0;
    all.waitTimeouts.clear();
}

}  // namespace vexa::detail
