/*
 * Builds model instances through createModel and checks how the host's options reach them: which
 * fields are copied, which version is kept, how a configuration file changes them and what a
 * differing struct size leads to. The fixture fills a model directory first, since the tests hand
 * dir_.options() straight to createModel. Size handling is tested twice, by calling coveredOptions
 * with a table of sizes and by running a whole construction. Each capture of standard output is
 * ended before the next one starts, as googletest allows one at a time.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <any>
#include <cstdlib>
#include <new>
#include <string>

#include "client/options_size.h"
#include "client_test_util.h"
#include "common/temp_dir.h"
#include "fixtures/model_dir.h"

namespace {

using namespace ostrel_test;

class ModelInstance : public ::testing::Test {
protected:
    ModelInstance() : dir_(temp_.path()) {
        dir_.writePartitionInfo();
        dir_.copyModelLibrary();
    }
    static std::string programPath() {
        char buffer[4096] = {};
        // readlink adds no terminating zero; the zeroed buffer and the byte held back by the -1
        // make sure that one follows the path.
        EXPECT_GT(readlink("/proc/self/exe", buffer, sizeof buffer - 1), 0);
        return buffer;
    }

    // Declared before dir_, whose constructor argument is this directory's path. Members are built
    // in declaration order, so swapping the two would read an unconstructed TempDir.
    TempDir temp_;
    ModelDirBuilder dir_;
};

TEST_F(ModelInstance, CopiesTheHostOptionsButKeepsItsOwnVersion) {
    Options host = dir_.options();
    host.deviceName = "kvl";
    host.label = "net";
    host.runnerFlag = 1;
    host.hostProfiling = 1;
    host.reserved = 9;
    // The host claims version 7.5, but the instance must still report 3.0, so these two fields are
    // the exception to the copying.
    host.apiVersionMajor = 7;
    host.apiVersionMinor = 5;
    host.optionMap["priority"] = std::string("high");
    Impl impl = createModel(host);
    const Options& o = privateOf(impl).options();
    EXPECT_EQ(o.modelDir, host.modelDir);
    EXPECT_EQ(o.deviceName, "kvl");
    EXPECT_EQ(o.label, "net");
    EXPECT_EQ(o.runnerFlag, 1);
    EXPECT_EQ(o.hostProfiling, 1);
    EXPECT_EQ(o.reserved, 9u);
    EXPECT_EQ(o.apiVersionMajor, 3);
    EXPECT_EQ(o.apiVersionMinor, 0);
    EXPECT_EQ(std::any_cast<std::string>(o.optionMap.at("priority")), "high");
}

TEST_F(ModelInstance, AppliesTheConfigurationJson) {
    Options host = dir_.options();
    host.optionMap["perf_mem_trade_off"] = std::string("performance");
    // Both sources set the same key with different values, so the result shows which wins: the
    // file's "low mem" replaces the host's "performance".
    host.optionMap["config_json"] = temp_.write("config.json", R"({"perf_mem_trade_off": "low mem"})").string();
    Impl impl = createModel(host);
    EXPECT_EQ(std::any_cast<std::string>(privateOf(impl).options().optionMap.at("perf_mem_trade_off")), "low mem");
}

TEST_F(ModelInstance, MatchingOptionsSizeIsQuiet) {
    testing::internal::CaptureStdout();
    Impl impl = createModel(dir_.options());
    EXPECT_EQ(testing::internal::GetCapturedStdout().find("WARNING"), std::string::npos);
}

TEST_F(ModelInstance, OtherOptionsSizesWarnAndConstructionGoesOn) {
    // Two sizes below the struct's 160 bytes and one above it, 168, so both directions of mismatch
    // are covered.
    for (std::size_t size : {std::size_t{120}, std::size_t{128}, sizeof(Options) + 8}) {
        SCOPED_TRACE(size);
        testing::internal::CaptureStdout();
        Impl impl = createModel(dir_.options(), size);
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string warning = "WARNING: Mismatch in size of Options struct.  User size: " + std::to_string(size) +
                                    ", expected size: 160.\n"
                                    "Please ensure the version of library used matches\n"
                                    " this OstrelRT library at \n" +
                                    programPath() + "\nOstrelRT API Version = 3.0\n";
        // Only the start of the output is compared, so whatever construction prints after the
        // warning doesn't matter.
        EXPECT_EQ(out.substr(0, warning.size()), warning);
        EXPECT_NE(impl, nullptr);
    }
}

// Pins the number that the warning text and the size table below rely on. A new or resized field
// in Options fails here first.
TEST(OptionsSize, ExpectedSizeIsThisBuildsStruct) { EXPECT_EQ(sizeof(Options), 160u); }

// A field counts as covered when its last byte lies within the size. modelDir takes bytes 0 to 31,
// so size 31 copies nothing and size 32 copies it; deviceName then needs 64. The two flags are
// single bytes, which is why 65 and 66 each add one field, while reserved is complete at 72 and
// not at 71. At 159 the map still lacks a byte and must stay empty.
TEST(OptionsSize, OnlyFieldsWhollyInsideTheGivenSizeAreCopied) {
    Options host;
    host.modelDir = "m";
    host.deviceName = "d";
    host.runnerFlag = 1;
    host.hostProfiling = 1;
    host.reserved = 7;
    host.label = "l";
    host.optionMap["k"] = 1;
    struct Row {
        std::size_t size;
        bool modelDir, deviceName, runnerFlag, hostProfiling, reserved, label, optionMap;
    };
    const Row rows[] = {
        {0, false, false, false, false, false, false, false}, {31, false, false, false, false, false, false, false},
        {32, true, false, false, false, false, false, false}, {64, true, true, false, false, false, false, false},
        {65, true, true, true, false, false, false, false},   {66, true, true, true, true, false, false, false},
        {71, true, true, true, true, false, false, false},    {72, true, true, true, true, true, false, false},
        {120, true, true, true, true, true, true, false},     {128, true, true, true, true, true, true, false},
        {159, true, true, true, true, true, true, false},     {160, true, true, true, true, true, true, true},
        {400, true, true, true, true, true, true, true},
    };
    // Uncovered fields are compared with a default-constructed struct, and the host values above
    // must differ from these defaults for a row to prove anything.
    const Options defaults;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.size);
        const Options o = ostrelrt::client::coveredOptions(host, row.size);
        EXPECT_EQ(o.modelDir, row.modelDir ? host.modelDir : defaults.modelDir);
        EXPECT_EQ(o.deviceName, row.deviceName ? host.deviceName : defaults.deviceName);
        EXPECT_EQ(o.runnerFlag, row.runnerFlag ? host.runnerFlag : defaults.runnerFlag);
        EXPECT_EQ(o.hostProfiling, row.hostProfiling ? host.hostProfiling : defaults.hostProfiling);
        EXPECT_EQ(o.reserved, row.reserved ? host.reserved : defaults.reserved);
        EXPECT_EQ(o.label, row.label ? host.label : defaults.label);
        EXPECT_EQ(o.optionMap.size(), row.optionMap ? 1u : 0u);
    }
}

// A host whose struct ends after deviceName: the library must not touch the bytes after it
// (the address sanitizer reports any read past the allocation).
TEST_F(ModelInstance, ShortOptionsAreNotReadPastTheirSize) {
    // Exactly two 32-byte strings, modelDir and deviceName, with nothing allocated behind them.
    const std::size_t size = 64;
    void* block = std::malloc(size);
    ASSERT_NE(block, nullptr);
    auto* modelDir = new (block) std::string(dir_.dir().string());
    auto* deviceName = new (static_cast<char*>(block) + 32) std::string("kvl");
    testing::internal::CaptureStdout();
    Impl impl = createModel(*static_cast<const Options*>(block), size);
    // Ends the capture and drops the size warning that 64 instead of 160 brings.
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(privateOf(impl).options().modelDir, dir_.dir().string());
    EXPECT_EQ(privateOf(impl).options().deviceName, "kvl");
    // label lies beyond byte 64, so it must hold its default, the empty string.
    EXPECT_EQ(privateOf(impl).options().label, "");
    using std::string;
    // Strings made by placement new are not destroyed by free, so their destructors have to run
    // before the block is released.
    modelDir->~string();
    deviceName->~string();
    std::free(block);
}

TEST(ModelInstanceOptions, NullOptionsAreRefused) {
    testing::internal::CaptureStdout();
    // The size passed is the right one, so the refusal can only come from the null pointer.
    const std::string text =
        whatOf<ostrelrt::OstrelRTException>([] { ostrel_client_Model_createImpl(nullptr, sizeof(Options)); });
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(thrownIn(text, "private_impl.cpp", "ERROR: no Options given"));
}

}  // namespace
