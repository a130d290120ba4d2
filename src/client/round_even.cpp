#include "client/round_even.h"

#include <cstdint>
#include <cstring>

namespace ostrelrt {
namespace {
constexpr uint32_t kSignBit = 0x80000000u;
constexpr int kMantissaBits = 23;
constexpr int kExponentBias = 127;
constexpr uint32_t kOneBits = 0x3f800000u;  // 1.0f

float fromBits(uint32_t bits) {
    float x;
    std::memcpy(&x, &bits, sizeof x);
    return x;
}
}  // namespace

float roundEvenFloat(float x) noexcept {
    uint32_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    const uint32_t sign = bits & kSignBit;
    const int exponent = static_cast<int>((bits >> kMantissaBits) & 0xffu) - kExponentBias;

    // 2^23 and above (infinities and NaNs too) have no fraction bits left.
    if (exponent >= kMantissaBits) return x;
    // Below 0.5 in magnitude: a zero of the same sign.
    if (exponent < -1) return fromBits(sign);
    // [0.5, 1): exactly one half goes to the even zero, anything more to one.
    if (exponent == -1) return fromBits((bits & ~kSignBit) == 0x3f000000u ? sign : sign | kOneBits);

    const int fractionBits = kMantissaBits - exponent;  // 1..23
    const uint32_t fractionMask = (1u << fractionBits) - 1u;
    const uint32_t half = 1u << (fractionBits - 1);
    const uint32_t fraction = bits & fractionMask;
    uint32_t integral = bits & ~fractionMask;
    const bool odd = (integral >> fractionBits) & 1u;
    // A carry out of the mantissa steps the exponent, which is the right next value.
    if (fraction > half || (fraction == half && odd)) integral += 1u << fractionBits;
    return fromBits(integral);
}

}  // namespace ostrelrt
