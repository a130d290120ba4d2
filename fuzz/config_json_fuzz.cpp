// The configuration JSON of a model instance (option "config_json"). Bad input may only fail
// to parse (OstrelRTException); every key it sets must hold one of the types the option
// readers know.

#include <any>
#include <string>
#include <typeinfo>
#include <vector>

#include "client/config_json.h"
#include "fuzz_support.h"
#include "ostrelrt/exceptions.h"

namespace {

// The comparison is by exact type, without conversions: a const char* or a float in the option
// would be reported.
bool convertedType(const std::any& value) {
    const std::type_info& t = value.type();
    return t == typeid(std::string) || t == typeid(bool) || t == typeid(int) || t == typeid(double) ||
           t == typeid(std::vector<std::string>) || t == typeid(std::vector<int>) || t == typeid(std::vector<double>);
}

}  // namespace

// Writes the input to a file, because the loader is given a path, and loads it over options that
// already hold values. Input refused with OstrelRTException ends the run quietly; after a
// successful load the resulting options are checked.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::filesystem::path path = ostrel_fuzz::freshScratch() / "config.json";
    ostrel_fuzz::writeFile(path, std::string_view(reinterpret_cast<const char*>(data), size));

    const std::vector<std::string> keys = {"num_of_keltort_threads", "bfloat16_conversion_mode", "perf_mem_trade_off",
                                           "zeb_python_runtime_cfg"};
    Options options;
    options.hostProfiling = 1;
    // Stored as a std::string, since std::any would otherwise keep the path type itself.
    options.optionMap["config_json"] = path.string();
    options.optionMap["tesvik_profiling"] = false;
    options.optionMap["num_of_keltort_threads"] = 2;
    if (!ostrel_fuzz::accepting<ostrelrt::OstrelRTException>([&] { ostrelrt::client::loadConfigJson(options, keys); }))
        return 0;

    for (const std::string& key : keys) {
        auto it = options.optionMap.find(key);
        // A key the file did not set may be absent, which is no error.
        if (it != options.optionMap.end() && !convertedType(it->second))
            ostrel_fuzz::broken("option " + key + " holds " + it->second.type().name());
    }
    // Starting from 1, the setting may end as 0 or 1; anything above is reported.
    if (options.hostProfiling > 1) ostrel_fuzz::broken("hostProfiling is " + std::to_string(options.hostProfiling));
    return 0;
}
