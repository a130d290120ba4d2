#include "backend/environment_int.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <stdexcept>

namespace ostrelrt {

// std::stoi's rules over strtol, with the texts callers are known to match. (std::stoi itself
// would also leave a default-visibility template instance in the shared library.)
std::optional<int> environment_int(const char* name) {
    const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): nothing here sets the environment
    if (!value) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const long number = std::strtol(value, &end, 10);
    if (end == value) throw std::invalid_argument("invalid stoi argument");
    if (errno == ERANGE || number < INT_MIN || number > INT_MAX) throw std::out_of_range("stoi argument out of range");
    return int(number);
}

}  // namespace ostrelrt
