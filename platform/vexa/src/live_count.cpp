/*
 * Gives out object ids from one atomic counter shared by all kinds, and counts living objects per
 * kind through the constructor and destructor of counted.
 */
#include "live_count.h"

#include <array>

namespace vexa::detail {
namespace {

std::atomic<uint64_t> lastId{0};
std::array<std::atomic<std::size_t>, static_cast<std::size_t>(object_kind::count)> counters{};

}  // namespace

// Increments first, so ids start at 1.
uint64_t next_object_id() { return ++lastId; }

counted::counted(object_kind kind) : kind_(kind), id_(next_object_id()) { ++counters[static_cast<std::size_t>(kind_)]; }

counted::~counted() { --counters[static_cast<std::size_t>(kind_)]; }

std::size_t live_count(object_kind kind) { return counters[static_cast<std::size_t>(kind)]; }

}  // namespace vexa::detail
