#pragma once

// The one index of the option-map keys the library reads, each with the type its std::any
// must hold. A value of another type makes its reader fail with std::bad_any_cast, whose
// what() names the key and the type.

#include <any>
#include <map>
#include <optional>
#include <string>
#include <type_traits>

namespace ostrelrt::options {

using OptionMap = std::map<std::string, std::any>;

template <class T>
struct Key {
    const char* name;
};

// Path of the configuration JSON; absent: none.
inline constexpr Key<std::string> configJson{"config_json"};
// Do not bind the model-library entries; default false.
inline constexpr Key<bool> noFailsafe{"no_failsafe"};
// Layer-by-layer profiling requested; also the host-profiling fallback of the configuration JSON.
inline constexpr Key<bool> tesvikProfiling{"tesvik_profiling"};
// "rounding" (default) or "truncate".
inline constexpr Key<std::string> bfloat16ConversionMode{"bfloat16_conversion_mode"};
// Buffer sets per runner, at most 8; default 1.
inline constexpr Key<int> numOfKeltortThreads{"num_of_keltort_threads"};
// "performance" (default), "balanced" or "low mem".
inline constexpr Key<std::string> perfMemTradeOff{"perf_mem_trade_off"};
// "realtime", "high", "normal" (default) or "low".
inline constexpr Key<std::string> priority{"priority"};
// Quality-of-service values; defaults 1, 1, 2000, 2000, 2000, 1.
inline constexpr Key<unsigned int> gops{"gops"};
inline constexpr Key<unsigned int> fps{"fps"};
inline constexpr Key<unsigned int> latency{"latency"};
inline constexpr Key<unsigned int> dmaBandwidth{"dma_bandwidth"};
inline constexpr Key<unsigned int> frameExecutionTime{"frame_execution_time"};
inline constexpr Key<unsigned int> egops{"egops"};
// Directory of the constants files; absent: derived from the partition directory.
inline constexpr Key<std::string> constLocation{"const_location"};
// Any type the configuration JSON gives it; carried to the runners, read by nothing.
inline constexpr Key<std::any> zebPythonRuntimeCfg{"zeb_python_runtime_cfg"};

// The name of a value type of the index, as a host writes it.
template <class T>
constexpr const char* typeName() {
    if constexpr (std::is_same_v<T, std::string>) return "std::string";
    if constexpr (std::is_same_v<T, bool>) return "bool";
    if constexpr (std::is_same_v<T, int>) return "int";
    if constexpr (std::is_same_v<T, unsigned int>) return "unsigned int";
    return "the documented type";
}

// A std::bad_any_cast that says which option holds the wrong type and what it needs, where
// std::bad_any_cast itself only says "bad any_cast".
class WrongOptionType : public std::bad_any_cast {
public:
    WrongOptionType(const char* key, const char* type)
        : message_(std::string("option \"") + key + "\" must hold a value of type " + type) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// The value of `key`, or nothing when absent; WrongOptionType when it holds another type.
template <class T>
std::optional<T> find(const OptionMap& map, Key<T> key) {
    auto it = map.find(key.name);
    if (it == map.end()) return std::nullopt;
    if constexpr (std::is_same_v<T, std::any>) {
        return it->second;
    } else {
        if (const T* value = std::any_cast<T>(&it->second)) return *value;
        throw WrongOptionType(key.name, typeName<T>());
    }
}

template <class T>
T valueOr(const OptionMap& map, Key<T> key, T fallback) {
    std::optional<T> v = find(map, key);
    return v ? *v : fallback;
}

inline bool has(const OptionMap& map, const char* name) { return map.count(name) != 0; }

}  // namespace ostrelrt::options
