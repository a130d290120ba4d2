/*
 * Keeps a bounded, ordered record of events in one process-wide log that can be switched on, read
 * and emptied. Callers build an event and pass it to log_event, which stamps it and drops the
 * oldest entries beyond the capacity. The switch is atomic and read without the mutex, which
 * guards everything else.
 */
#include "event_log.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

namespace vexa::detail {
namespace {

struct event_log {
    std::atomic<bool> enabled{false};
    std::mutex mutex;
    std::deque<emu::event> events;
    // Clearing the log does not reset this, so numbers never repeat between clears.
    uint64_t nextSequence = 0;
    std::size_t capacity = default_log_capacity;
};

// Never destroyed: objects released during process exit still log.
event_log& theLog() {
    static event_log* log = new event_log;
    return *log;
}

}  // namespace

bool log_enabled() noexcept { return theLog().enabled.load(std::memory_order_relaxed); }

void set_log_enabled(bool enabled) noexcept { theLog().enabled.store(enabled, std::memory_order_relaxed); }

emu::event make_event(const char* op, uint64_t object, uint64_t target) {
    emu::event e;
    e.op = op;
    e.object = object;
    e.target = target;
    return e;
}

void log_event(emu::event e) {
    event_log& log = theLog();
    if (!log.enabled.load(std::memory_order_relaxed)) return;
    e.thread = std::this_thread::get_id();
    std::lock_guard<std::mutex> lock(log.mutex);
    // Numbering and appending under one lock keeps the deque in sequence order.
    e.sequence = log.nextSequence++;
    log.events.push_back(std::move(e));
    while (log.events.size() > log.capacity) log.events.pop_front();
}

std::vector<emu::event> logged_events() {
    event_log& log = theLog();
    std::lock_guard<std::mutex> lock(log.mutex);
    return {log.events.begin(), log.events.end()};
}

void clear_logged_events() {
    event_log& log = theLog();
    std::lock_guard<std::mutex> lock(log.mutex);
    log.events.clear();
}

void set_log_capacity(std::size_t count) {
    event_log& log = theLog();
    std::lock_guard<std::mutex> lock(log.mutex);
    // A lower limit drops the oldest events at once; 0 keeps none.
    log.capacity = count;
    while (log.events.size() > log.capacity) log.events.pop_front();
}

}  // namespace vexa::detail
