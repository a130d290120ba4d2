/*
 * Overlays one options object on another, field by field, leaving the version fields out. When
 * both arguments are the same object, the strings and map entries are skipped, since each would
 * only be assigned to itself.
 */
#include "client/merge_options.h"

namespace ostrelrt::client {

void mergeOptions(Options& target, const Options& source) {
    const bool distinct = &target != &source;
    if (distinct) {
        target.modelDir = source.modelDir;
        target.deviceName = source.deviceName;
    }
    target.runnerFlag = source.runnerFlag;
    target.reserved = source.reserved;
    target.hostProfiling = source.hostProfiling;
    if (distinct) {
        target.label = source.label;
        for (const auto& [key, value] : source.optionMap) target.optionMap[key] = value;
    }
}

}  // namespace ostrelrt::client
