#include "client/config_json.h"

#include <gtest/gtest.h>

#include <string>
#include <typeinfo>
#include <vector>

#include "common/temp_dir.h"
#include "ostrelrt/exceptions.h"

namespace {

using ostrel_test::TempDir;

// Keys the loader may copy into optionMap. The path, the profiling fallback and
// host_profile_summary are handled apart from this list.
const std::vector<std::string> kConfigKeys = {"num_of_keltort_threads", "bfloat16_conversion_mode",
                                              "perf_mem_trade_off", "zeb_python_runtime_cfg"};

class ConfigJson : public ::testing::Test {
protected:
    // Options naming a configuration file with `content`.
    Options withConfig(const std::string& content) {
        Options o;
        // Stored as a std::string, the type the loader casts to; another type ends in
        // bad_any_cast.
        o.optionMap["config_json"] = dir_.write("config.json", content).string();
        return o;
    }
    void load(Options& o) { ostrelrt::client::loadConfigJson(o, kConfigKeys); }

    TempDir dir_;
};

// The profiling fallback belongs to the load as well: tesvik_profiling is false here, yet
// hostProfiling stays 1 because no configuration is named. With an empty document it would become
// 0.
TEST_F(ConfigJson, WithoutConfigJsonNothingChanges) {
    Options o;
    o.hostProfiling = 1;
    o.optionMap["tesvik_profiling"] = false;
    load(o);
    EXPECT_EQ(o.hostProfiling, 1);
    EXPECT_EQ(o.optionMap.size(), 1u);
}

TEST_F(ConfigJson, ConfigJsonOfAnotherTypeIsABadAnyCast) {
    Options o;
    o.optionMap["config_json"] = 5;
    EXPECT_THROW(load(o), std::bad_any_cast);
}

TEST_F(ConfigJson, MissingFileIsInvalidArgumentWithPath) {
    Options o;
    const std::string path = (dir_.path() / "absent.json").string();
    o.optionMap["config_json"] = path;
    try {
        load(o);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), "Config JSON path " + path + " not valid!");
    }
}

TEST_F(ConfigJson, UnparsableFilesThrowTheParseMessage) {
    // An empty file counts as a parse error too, not as an empty configuration.
    for (const char* content : {"", "{", "not json", "{\"a\":}"}) {
        SCOPED_TRACE(content);
        Options o = withConfig(content);
        const std::string path = std::any_cast<std::string>(o.optionMap["config_json"]);
        try {
            load(o);
            FAIL();
        } catch (const ostrelrt::OstrelRTException& e) {
            // The text contains the place of the throw in config_json.cpp, so it has to follow
            // when that statement moves.
            EXPECT_EQ(std::string(e.what()),
                      "src/client/config_json.cpp:1392: Error: failed to parse JSON file " + path + "\n");
        }
    }
}

TEST_F(ConfigJson, RootSettingsApply) {
    Options o = withConfig(R"({"perf_mem_trade_off": "low mem", "other": 1})");
    load(o);
    EXPECT_EQ(std::any_cast<std::string>(o.optionMap.at("perf_mem_trade_off")), "low mem");
    // "other" is not among kConfigKeys, so it is not copied.
    EXPECT_EQ(o.optionMap.count("other"), 0u);
}

// The first kelto_partition pass that has a kelto_config wins. Here the first entry has another
// name and the second no configuration, so the third supplies "low mem". The fourth comes too
// late, and the root's "balanced" is not used.
TEST_F(ConfigJson, KeltoPartitionPassSelectsSettingsAndRootIsIgnored) {
    Options o = withConfig(R"({
        "perf_mem_trade_off": "balanced",
        "passes": [
            {"name": "other", "kelto_config": {"perf_mem_trade_off": "performance"}},
            {"name": "kelto_partition"},
            {"name": "kelto_partition", "kelto_config": {"perf_mem_trade_off": "low mem"}},
            {"name": "kelto_partition", "kelto_config": {"perf_mem_trade_off": "second"}}
        ]})");
    load(o);
    EXPECT_EQ(std::any_cast<std::string>(o.optionMap.at("perf_mem_trade_off")), "low mem");
}

TEST_F(ConfigJson, OddlyShapedDocumentsAreIgnored) {
    const char* documents[] = {
        R"([{"perf_mem_trade_off": "x"}])",                                 // root is an array
        R"({"passes": {"name": "kelto_partition"}})",                       // passes not an array
        R"({"passes": [1, "s", null, [], {"name": 3}]})",                   // entries not passes
        R"({"passes": [{"name": "kelto_partition", "kelto_config": 1}]})",  // config not an object
        "42",
    };
    for (const char* document : documents) {
        SCOPED_TRACE(document);
        Options o = withConfig(document);
        o.optionMap["perf_mem_trade_off"] = std::string("host");
        load(o);
        EXPECT_EQ(std::any_cast<std::string>(o.optionMap.at("perf_mem_trade_off")), "host");
    }
}

TEST_F(ConfigJson, ValueConversionTable) {
    struct Case {
        const char* json;
        const std::type_info* type;  // null: the host's value stays
    };
    // Integers must fit an int: 2147483648 is one above the maximum and is dropped, while
    // -2147483648 is the minimum and is kept. 2 to the power 64 fits no 64-bit integer, so it is
    // parsed as a double and accepted. In arrays, integers mixed with doubles give doubles; other
    // mixtures, nested arrays and arrays of booleans are dropped.
    const Case cases[] = {
        {R"("truncate")", &typeid(std::string)},
        {"true", &typeid(bool)},
        {"4", &typeid(int)},
        {"-2147483648", &typeid(int)},
        {"4.0", &typeid(double)},
        {"1e3", &typeid(double)},
        {"18446744073709551616", &typeid(double)},
        {"2147483648", nullptr},
        {"-2147483649", nullptr},
        {"null", nullptr},
        {"{}", nullptr},
        {"[]", nullptr},
        {R"(["truncate", "x"])", &typeid(std::vector<std::string>)},
        {"[1, 2]", &typeid(std::vector<int>)},
        {"[1.5, 2]", &typeid(std::vector<double>)},
        {"[true]", nullptr},
        {"[[1]]", nullptr},
        {R"([1, "x"])", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        Options o = withConfig(std::string(R"({"zeb_python_runtime_cfg": )") + c.json + "}");
        // No JSON value converts to a char, so finding one afterwards proves that the host's value
        // was left in place.
        o.optionMap["zeb_python_runtime_cfg"] = 'h';
        load(o);
        const std::any& value = o.optionMap.at("zeb_python_runtime_cfg");
        EXPECT_EQ(value.type(), c.type ? *c.type : typeid(char));
    }
}

TEST_F(ConfigJson, ConvertedValues) {
    Options o = withConfig(R"({"num_of_keltort_threads": 4, "bfloat16_conversion_mode": ["truncate", "rounding"],
                                "perf_mem_trade_off": 2.5, "zeb_python_runtime_cfg": [3, -1]})");
    // The host's 2 must be replaced: a usable value in the file takes precedence over the host's.
    o.optionMap["num_of_keltort_threads"] = 2;
    load(o);
    EXPECT_EQ(std::any_cast<int>(o.optionMap.at("num_of_keltort_threads")), 4);
    EXPECT_EQ(std::any_cast<std::vector<std::string>>(o.optionMap.at("bfloat16_conversion_mode")),
              (std::vector<std::string>{"truncate", "rounding"}));
    EXPECT_EQ(std::any_cast<double>(o.optionMap.at("perf_mem_trade_off")), 2.5);
    EXPECT_EQ(std::any_cast<std::vector<int>>(o.optionMap.at("zeb_python_runtime_cfg")), (std::vector<int>{3, -1}));
}

TEST_F(ConfigJson, OnlyTheConfigKeysAreRead) {
    Options o = withConfig(R"({"priority": "high", "no_failsafe": true})");
    load(o);
    EXPECT_TRUE(o.optionMap.count("priority") == 0 && o.optionMap.count("no_failsafe") == 0);
}

TEST_F(ConfigJson, HostProfilingRule) {
    struct Case {
        const char* json;
        bool hasTesvik;
        bool tesvik;
        uint8_t hostBefore;
        uint8_t expected;
    };
    const Case cases[] = {
        {R"({"host_profile_summary": true})", false, false, 0, 1},
        {R"({"host_profile_summary": false})", true, true, 1, 0},
        {R"({})", true, true, 0, 1},
        {R"({})", true, false, 1, 0},
        {R"({})", false, false, 1, 1},
        {R"({"host_profile_summary": 1})", true, true, 0, 1},  // not a bool: the fallback applies
        {R"({"passes": [{"name": "kelto_partition", "kelto_config": {"host_profile_summary": true}}]})", false, false,
         0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        Options o = withConfig(c.json);
        o.hostProfiling = c.hostBefore;
        if (c.hasTesvik) o.optionMap["tesvik_profiling"] = c.tesvik;
        load(o);
        EXPECT_EQ(o.hostProfiling, c.expected);
    }
}

// The document has no host_profile_summary, so the loader has to read the fallback, and a string
// there is an error rather than being ignored.
TEST_F(ConfigJson, TesvikFallbackOfAnotherTypeIsABadAnyCast) {
    Options o = withConfig("{}");
    o.optionMap["tesvik_profiling"] = std::string("yes");
    EXPECT_THROW(load(o), std::bad_any_cast);
}

}  // namespace
