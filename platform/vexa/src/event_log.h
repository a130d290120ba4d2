#pragma once

// The ordered log of everything the runtime did, for tests (vexa/emu.h describes the events).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vexa/emu.h"

namespace vexa::detail {

constexpr std::size_t default_log_capacity = 100000;

// Whether the log records: off until a test turns it on, so that ordinary use of the runtime
// neither takes the log's lock nor builds events. Callers on hot paths test it before they
// build an event.
bool log_enabled() noexcept;
void set_log_enabled(bool enabled) noexcept;

emu::event make_event(const char* op, uint64_t object, uint64_t target = 0);
// Stamps the sequence number and the calling thread, then appends; nothing while the log is off.
void log_event(emu::event e);
std::vector<emu::event> logged_events();
void clear_logged_events();
void set_log_capacity(std::size_t count);

}  // namespace vexa::detail
