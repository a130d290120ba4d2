/*
 * Holds failures armed in advance and hands each to the operation, run or wait it matches. The
 * inject functions add entries under one mutex and raise an atomic count; the check and take
 * functions read that count first and lock only when it is not zero. A change to the tables must
 * keep the count in step with the entries pending, or a waiting failure would be overlooked.
 */
#include "injection.h"

#include <atomic>
#include <list>
#include <map>
#include <mutex>
#include <stdexcept>

namespace vexa::detail {
namespace {

struct injected_exception {
    std::string op;
    std::string message;
    unsigned skip;
};

// Every operation asks whether a failure is waiting for it: `armed` counts the injections
// still to be taken, so that the usual answer needs neither the lock nor a search.
struct injections {
    std::atomic<std::size_t> armed{0};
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
    if (all.armed.load(std::memory_order_acquire) == 0) return;
    std::string message;
    {
        std::lock_guard<std::mutex> lock(all.mutex);
        auto it = all.exceptions.begin();
        while (it != all.exceptions.end() && it->op != op) ++it;
        if (it == all.exceptions.end()) return;
        // Only the first entry for this op is consulted. With a skip of 2, two calls pass and the
        // third throws; a later entry for the same op starts its own count once this one is gone.
        if (it->skip > 0) {
            --it->skip;
            return;
        }
        message = it->message;
        all.exceptions.erase(it);
        all.armed.fetch_sub(1, std::memory_order_relaxed);
    }
    // The message was copied because its entry is erased, and the throw happens after the lock is
    // released.
    throw std::runtime_error(message);
}

std::optional<injected_state> take_injected_state(uint64_t run_id) {
    injections& all = theInjections();
    if (all.armed.load(std::memory_order_acquire) == 0) return std::nullopt;
    std::lock_guard<std::mutex> lock(all.mutex);
    auto it = all.states.find(run_id);
    if (it == all.states.end()) return std::nullopt;
    injected_state state = it->second;
    all.states.erase(it);
    all.armed.fetch_sub(1, std::memory_order_relaxed);
    return state;
}

bool take_wait_timeout(uint64_t runlist_id) {
    injections& all = theInjections();
    if (all.armed.load(std::memory_order_acquire) == 0) return false;
    std::lock_guard<std::mutex> lock(all.mutex);
    // A time-out meant for this runlist is used up before one meant for any.
    auto it = all.waitTimeouts.find(runlist_id);
    if (it != all.waitTimeouts.end()) {
        // An entry goes when it reaches zero; if it stayed, the next wait would find it and the
        // unsigned count would wrap.
        if (--it->second == 0) all.waitTimeouts.erase(it);
        all.armed.fetch_sub(1, std::memory_order_relaxed);
        return true;
    }
    if (all.anyWaitTimeouts == 0) return false;
    --all.anyWaitTimeouts;
    all.armed.fetch_sub(1, std::memory_order_relaxed);
    return true;
}

void inject_exception(const std::string& op, const std::string& message, unsigned skip) {
    injections& all = theInjections();
    std::lock_guard<std::mutex> lock(all.mutex);
    all.exceptions.push_back({op, message, skip});
    all.armed.fetch_add(1, std::memory_order_release);
}

void inject_state(uint64_t run_id, injected_state state) {
    injections& all = theInjections();
    std::lock_guard<std::mutex> lock(all.mutex);
    // Replacing the state of a run adds no entry, so the count rises only when `second` reports a
    // new key.
    if (all.states.insert_or_assign(run_id, std::move(state)).second) all.armed.fetch_add(1, std::memory_order_release);
}

void inject_wait_timeout(uint64_t runlist_id) {
    injections& all = theInjections();
    std::lock_guard<std::mutex> lock(all.mutex);
    if (runlist_id == 0) {
        ++all.anyWaitTimeouts;
    } else {
        ++all.waitTimeouts[runlist_id];
    }
    all.armed.fetch_add(1, std::memory_order_release);
}

void clear_injections() {
    injections& all = theInjections();
    std::lock_guard<std::mutex> lock(all.mutex);
    all.exceptions.clear();
    all.states.clear();
    all.anyWaitTimeouts = 0;
    all.waitTimeouts.clear();
    // All tables are empty at this point and the lock is still held, so zero is the exact count.
    all.armed.store(0, std::memory_order_release);
}

}  // namespace vexa::detail
