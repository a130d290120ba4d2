/*
 * Turns the option map into a flat name-to-number map. The priority text goes through a lookup
 * table, while the six numeric options are read directly, each with its own fallback, so their
 * keys are in every returned map.
 */
#include "hwrunner/quality_of_service.h"

#include <optional>

namespace ostrelrt {
namespace {

std::optional<uint32_t> priorityValue(const options::OptionMap& options) {
    const std::optional<std::string> text = options::find(options, options::priority);
    if (!text) return 512;
    static const std::map<std::string, uint32_t> levels = {
        {"realtime", 256}, {"high", 384}, {"normal", 512}, {"low", 640}};
    auto it = levels.find(*text);
    // Unknown text yields no value instead of 512, so qualityOfService leaves "priority" out. The
    // match is exact: "High" finds nothing.
    if (it == levels.end()) return std::nullopt;
    return it->second;
}

}  // namespace

std::map<std::string, uint32_t> qualityOfService(const options::OptionMap& options) {
    std::map<std::string, uint32_t> qos;
    if (std::optional<uint32_t> priority = priorityValue(options)) qos["priority"] = *priority;
    qos["gops"] = options::valueOr(options, options::gops, 1u);
    qos["fps"] = options::valueOr(options, options::fps, 1u);
    qos["latency"] = options::valueOr(options, options::latency, 2000u);
    qos["dma_bandwidth"] = options::valueOr(options, options::dmaBandwidth, 2000u);
    qos["frame_execution_time"] = options::valueOr(options, options::frameExecutionTime, 2000u);
    qos["egops"] = options::valueOr(options, options::egops, 1u);
    return qos;
}

}  // namespace ostrelrt
