#pragma once

#include <optional>

namespace ostrelrt {

// The decimal value of environment variable `name`, or nothing when it is unset. A value that
// is not a number throws std::invalid_argument "invalid stoi argument"; one beyond int throws
// std::out_of_range "stoi argument out of range". Leading blanks and trailing text are
// accepted as std::stoi accepts them.
std::optional<int> environment_int(const char* name);

}  // namespace ostrelrt
