/*
 * Folds the bytes one by one into a 128-bit hash, relying on unsigned arithmetic to wrap modulo
 * 2^128.
 */
#include "digest.h"

namespace vexa::detail {

uuid digest_of(const std::vector<uint8_t>& bytes) {
    using u128 = unsigned __int128;
    const u128 prime = (u128{0x0000000001000000} << 64) | 0x000000000000013B;
    u128 hash = (u128{0x6c62272e07bb0142} << 64) | 0x62b821756295c58d;
    for (uint8_t b : bytes) {
        hash ^= b;
        hash *= prime;
    }
    std::array<uint8_t, 16> out{};
    // Filled from the end, since each step takes the lowest byte left.
    for (int i = 15; i >= 0; --i) {
        out[static_cast<std::size_t>(i)] = static_cast<uint8_t>(hash);
        hash >>= 8;
    }
    return uuid(out);
}

}  // namespace vexa::detail
