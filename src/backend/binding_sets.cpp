/*
 * Checks the sizes given to a whole-model binding before it starts, and throws at the first one
 * that does not fit.
 */
#include "backend/binding_sets.h"

#include <stdexcept>
#include <string>

namespace ostrelrt {

void check_binding_sets(std::size_t sets, int32_t backendSets,
                        std::initializer_list<std::pair<const char*, std::size_t>> perSet) {
    // The sign is tested first, because -1 cast to size_t would be a huge limit that lets any
    // count through.
    if (backendSets < 0 || sets > std::size_t(backendSets))
        throw std::invalid_argument("bind_model_args: " + std::to_string(sets) +
                                    " buffer sets given, the back end has " + std::to_string(backendSets));
    for (const auto& [name, size] : perSet) {
        // Longer vectors are accepted; only missing sets are an error.
        if (size < sets)
            throw std::invalid_argument(std::string("bind_model_args: ") + name + " covers " + std::to_string(size) +
                                        " of " + std::to_string(sets) + " buffer sets");
    }
}

}  // namespace ostrelrt
