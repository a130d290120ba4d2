#include "backend/environment_int.h"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace ostrelrt {

std::optional<int> environment_int(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    // The library's own texts ("stoi") say less than the ones callers are known to match.
    try {
        return std::stoi(value);
    } catch (const std::invalid_argument&) {
        throw std::invalid_argument("invalid stoi argument");
    } catch (const std::out_of_range&) {
        throw std::out_of_range("stoi argument out of range");
    }
}

}  // namespace ostrelrt
