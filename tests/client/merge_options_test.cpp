/*
 * Fixes the defaults of an options struct and how a host's options are merged into an instance's.
 * Plain fields are copied over, the map is merged key by key with the host winning, and the
 * version numbers stay the instance's own.
 */
#include "client/merge_options.h"

#include <gtest/gtest.h>

#include <string>

#include "ostrelrt/options.h"

namespace {

TEST(Options, Defaults) {
    Options o;
    EXPECT_EQ(o.modelDir, "");
    EXPECT_EQ(o.deviceName, "");
    EXPECT_EQ(o.label, "");
    EXPECT_EQ(o.runnerFlag, 0);
    EXPECT_EQ(o.hostProfiling, 0);
    EXPECT_EQ(o.reserved, 1u);
    EXPECT_EQ(o.apiVersionMajor, 3);
    EXPECT_EQ(o.apiVersionMinor, 0);
    EXPECT_TRUE(o.optionMap.empty());
}

TEST(MergeOptions, CopiesFieldsAndMapButNotTheVersion) {
    Options host;
    host.modelDir = "/models/m";
    host.deviceName = "Marlune";
    host.label = "net";
    host.runnerFlag = 1;
    host.hostProfiling = 1;
    host.reserved = 9;
    host.apiVersionMajor = 2;
    host.apiVersionMinor = 7;
    host.optionMap["num_of_keltort_threads"] = 4;
    host.optionMap["priority"] = std::string("high");

    Options instance;
    // The two maps share only this key: low gives way to the host's high, gops survives because
    // the host has no such key, and num_of_keltort_threads is added.
    instance.optionMap["priority"] = std::string("low");
    instance.optionMap["gops"] = 5u;
    ostrelrt::client::mergeOptions(instance, host);

    EXPECT_EQ(instance.modelDir, "/models/m");
    EXPECT_EQ(instance.deviceName, "Marlune");
    EXPECT_EQ(instance.label, "net");
    EXPECT_EQ(instance.runnerFlag, 1);
    EXPECT_EQ(instance.hostProfiling, 1);
    EXPECT_EQ(instance.reserved, 9u);
    EXPECT_EQ(instance.apiVersionMajor, 3);
    EXPECT_EQ(instance.apiVersionMinor, 0);
    // std::any_cast needs the exact stored type, so these lines also check that 4 stays an int and
    // 5u an unsigned.
    EXPECT_EQ(std::any_cast<int>(instance.optionMap.at("num_of_keltort_threads")), 4);
    EXPECT_EQ(std::any_cast<std::string>(instance.optionMap.at("priority")), "high");
    EXPECT_EQ(std::any_cast<unsigned>(instance.optionMap.at("gops")), 5u);
    // The host's struct is untouched.
    EXPECT_EQ(std::any_cast<std::string>(host.optionMap.at("priority")), "high");
    EXPECT_EQ(host.optionMap.size(), 2u);
}

TEST(MergeOptions, IntoItselfChangesNothing) {
    Options o;
    o.modelDir = "d";
    o.label = "l";
    o.optionMap["a"] = std::string("x");
    // Source and target are one object, so the merge must not clear a field or the map before
    // reading it.
    ostrelrt::client::mergeOptions(o, o);
    EXPECT_EQ(o.modelDir, "d");
    EXPECT_EQ(o.label, "l");
    EXPECT_EQ(std::any_cast<std::string>(o.optionMap.at("a")), "x");
}

}  // namespace
