#pragma once

// The ordered log of everything the runtime did, for tests (vexa/emu.h describes the events).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vexa/emu.h"

namespace vexa::detail {

constexpr std::size_t default_log_capacity = 100000;

emu::event make_event(const char* op, uint64_t object, uint64_t target = 0);
// Stamps the sequence number and the calling thread, then appends.
void log_event(emu::event e);
std::vector<emu::event> logged_events();
void clear_logged_events();
void set_log_capacity(std::size_t count);

}  // namespace vexa::detail
