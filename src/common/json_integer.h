#pragma once

// Integers read from nlohmann JSON values. The reader holds a number with a fraction or an
// exponent, or one beyond 64 bits, as a double, which get<T>() converts (undefined when it is
// out of T's range), and it wraps a negative number into an unsigned T. Here a fraction, a
// negative number for an unsigned T and a number out of T's range are the reader's type error,
// naming the key. A whole double ("4096.0", "1e3") stays the integer it was written as, as long
// as a double holds every integer of its size exactly (up to 2^53): beyond that the text may
// have named another integer than the double holds.

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>

namespace ostrelrt {

inline bool wholeAndExact(double d) {
    constexpr double kExact = 9007199254740992.0;  // 2^53
    return d >= -kExact && d <= kExact && std::trunc(d) == d;
}

template <class T, class Json>
T jsonInteger(const Json& value, const std::string& key) {
    static_assert(std::is_integral_v<T>, "an integer type");
    constexpr uint64_t largest = uint64_t(std::numeric_limits<T>::max());
    if (value.is_number_unsigned()) {
        const uint64_t v = value.template get<uint64_t>();
        if (v <= largest) return T(v);
    } else if (value.is_number_integer()) {
        const int64_t v = value.template get<int64_t>();
        const bool fits = std::is_signed_v<T> ? v >= int64_t(std::numeric_limits<T>::min()) &&
                                                    v <= int64_t(std::numeric_limits<T>::max())
                                              : v >= 0 && uint64_t(v) <= largest;
        if (fits) return T(v);
    } else if (!value.is_number()) {
        return value.template get<T>();  // not a number at all: the reader's own type error
    } else if (const double d = value.template get<double>(); wholeAndExact(d)) {
        const bool fits =
            d >= 0 ? d <= double(largest) : std::is_signed_v<T> && d >= double(std::numeric_limits<T>::min());
        if (fits) return T(int64_t(d));
    }
    const char* type = std::is_signed_v<T> ? "a signed" : "an unsigned";
    throw Json::type_error::create(302,
                                   "\"" + key + "\" must be " + type + " " + std::to_string(8 * sizeof(T)) +
                                       "-bit integer, but is " + value.dump(),
                                   &value);
}

}  // namespace ostrelrt
