#pragma once

// The per-set vectors a whole-model binding is given must cover every set it binds, and it may
// bind only sets the back end has.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <utility>

namespace ostrelrt {

// Throws std::invalid_argument when `sets` exceeds `backendSets`, or when one of the named
// vector sizes in `perSet` is below `sets`.
void check_binding_sets(std::size_t sets, int32_t backendSets,
                        std::initializer_list<std::pair<const char*, std::size_t>> perSet);

}  // namespace ostrelrt
