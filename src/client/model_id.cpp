/*
 * Derives a model id by hashing the decimal text of a clock reading, so equal ticks give equal
 * ids.
 */
#include "client/model_id.h"

#include <chrono>
#include <ratio>
#include <string>

namespace ostrelrt::client {

uint64_t fnv1a64(std::string_view text) noexcept {
    uint64_t hash = 14695981039346656037ull;
    for (unsigned char byte : text) {
        // The byte is mixed in before the multiplication, which wraps modulo 2^64; empty text
        // returns the starting value.
        hash ^= byte;
        hash *= 1099511628211ull;
    }
    return hash;
}

int64_t systemTimeTicks() {
    using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10000000>>;
    return std::chrono::duration_cast<Ticks>(std::chrono::system_clock::now().time_since_epoch()).count();
}

uint64_t modelIdForTicks(int64_t ticks) { return fnv1a64(std::to_string(ticks)); }

}  // namespace ostrelrt::client
