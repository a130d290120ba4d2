#include "client/config_json.h"

#include <any>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "common/json.h"
#include "common/option_keys.h"
#include "common/regular_file.h"
#include "common/throw.h"

namespace ostrelrt::client {
namespace {

// The settings apply from the first "kelto_partition" pass that has a "kelto_config" object,
// else from the root.
const json::Value& selectSettings(const json::Value& root) {
    const json::Value* passes = json::arrayMember(root, "passes");
    if (!passes) return root;
    for (const json::Value& pass : passes->GetArray()) {
        // A pass without a string "name" compares unequal and is skipped. A matching pass without
        // the config object does not end the search either.
        if (json::stringMember(pass, "name") != std::optional<std::string>("kelto_partition")) continue;
        if (const json::Value* config = json::objectMember(pass, "kelto_config")) return *config;
    }
    return root;
}

template <class T, class Test, class Get>
std::optional<std::any> uniformArray(const json::Value& array, Test test, Get get) {
    std::vector<T> items;
    for (const json::Value& item : array.GetArray()) {
        // Mixed arrays are not a setting any reader accepts: leave the option alone.
        if (!test(item)) return std::nullopt;
        items.push_back(get(item));
    }
    return std::any(std::move(items));
}

// The option value a JSON value converts to, or nothing for an unsupported type.
std::optional<std::any> convert(const json::Value& v) {
    if (v.IsString()) return std::any(json::asString(v));
    if (v.IsBool()) return std::any(v.GetBool());
    if (v.IsInt()) return std::any(v.GetInt());
    if (v.IsDouble()) return std::any(v.GetDouble());
    if (!v.IsArray() || v.Empty()) return std::nullopt;
    const json::Value& first = v[0];
    if (first.IsString())
        return uniformArray<std::string>(
            v, [](const json::Value& e) { return e.IsString(); }, json::asString);
    if (first.IsInt())
        return uniformArray<int>(
            v, [](const json::Value& e) { return e.IsInt(); }, [](const json::Value& e) { return e.GetInt(); });
    if (first.IsDouble())
        return uniformArray<double>(
            v, [](const json::Value& e) { return e.IsNumber(); }, [](const json::Value& e) { return e.GetDouble(); });
    return std::nullopt;
}

}  // namespace

void loadConfigJson(Options& options, const std::vector<std::string>& configKeys) {
    std::optional<std::string> configPath = options::find(options.optionMap, options::configJson);
    if (!configPath) return;
    const std::filesystem::path path(*configPath);
    std::ifstream stream = openRegularFile(path);
    if (!stream) throw std::invalid_argument("Config JSON path " + path.string() + " not valid!");

    json::Document document;
    if (json::parseStream(document, stream).IsError()) {
        std::ostringstream text;
        text << "Error: failed to parse JSON file " << path.string() << std::endl;
        OSTREL_THROW(1392, text.str());
    }

    const json::Value& settings = selectSettings(document);
    for (const std::string& key : configKeys) {
        const json::Value* value = json::member(settings, key.c_str());
        if (!value) continue;
        if (std::optional<std::any> converted = convert(*value)) options.optionMap[key] = std::move(*converted);
    }

    if (std::optional<bool> summary = json::boolMember(settings, "host_profile_summary")) {
        options.hostProfiling = *summary ? 1 : 0;
    } else if (std::optional<bool> tesvik = options::find(options.optionMap, options::tesvikProfiling)) {
        options.hostProfiling = *tesvik ? 1 : 0;
    }
}

}  // namespace ostrelrt::client
