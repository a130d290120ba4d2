#pragma once

// The model id that the model library's callbacks carry back to their instance: a hash of
// the construction time, or 0 when the model library lacks its probe symbol.

#include <cstdint>
#include <string_view>

namespace ostrelrt::client {

// 64-bit FNV-1a over the bytes of `text`.
uint64_t fnv1a64(std::string_view text) noexcept;

// The current system time in 100-nanosecond units since 1970-01-01 00:00 UTC.
int64_t systemTimeTicks();

// The hash of `ticks` written in decimal (with a minus sign when negative).
uint64_t modelIdForTicks(int64_t ticks);

}  // namespace ostrelrt::client
