/*
 * Builds runners on a small HSI file and checks what construction keeps, what it refuses and which
 * failure comes first. The fixture holds the file, the option map and an override of the processor
 * flag, and its make functions hand the runner the address of that map, so a test edits the
 * options and builds again. Failures are mostly matched by message text as well as type, so
 * rewording a message in the runner breaks tests here. The static assertions at the end do their
 * checking at compile time.
 */
#include "runner/ostrel_runner.h"

#include <gtest/gtest.h>

#include <any>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "cpu_flag_guard.h"
#include "hsi_fixture.h"
#include "ostrelrt/exceptions.h"
#include "runner/cpu_features.h"

namespace {

using ostrel_test::CpuFlagGuard;
using ostrel_test::HsiFile;
using ostrelrt::OstrelRunner;
using ostrelrt::RoundingMode;

// A runner whose execute operations do nothing: the base alone is under test.
class IdleRunner : public OstrelRunner {
public:
    using OstrelRunner::OstrelRunner;
    void executeBf16(std::vector<ostrelrt::Bf16View>&, std::vector<ostrelrt::Bf16View>&,
                     std::vector<ostrelrt::Bf16View>&) override {}
    void executeMixed(std::vector<ostrelrt::TensorVariant>&, std::vector<ostrelrt::TensorVariant>&) override {}
    void executeBf16Preallocated(std::vector<ostrelrt::Bf16View>&, std::vector<ostrelrt::Bf16View>&) override {}
    void executeInt8(std::vector<ostrelrt::Int8View>&, std::vector<ostrelrt::Int8View>&) override {}
    void executeInt8ToBf16(std::vector<ostrelrt::Int8View>&, std::vector<ostrelrt::Bf16View>&) override {}
};

// Compared in full, so the path, the 368 and the run of spaces all belong to the expected text.
constexpr const char* kAvx512Message =
    "src/runner/ostrel_runner.cpp:368:     AVX512 support enabled but CPU does not support AVX512!";

class RunnerBase : public ::testing::Test {
protected:
    std::unique_ptr<IdleRunner> make(bool defaultPlcOutputMode = false) {
        return std::make_unique<IdleRunner>("partition-0", hsiPath_, true, &options_, defaultPlcOutputMode);
    }
    std::unique_ptr<IdleRunner> makeFrom(const std::string& path) {
        return std::make_unique<IdleRunner>("partition-0", path, false, &options_, false);
    }

    // Must stay above hsiPath_, whose initialiser calls file_.write: members are initialised in
    // declaration order.
    HsiFile file_;
    std::string hsiPath_ = file_.write(ostrel_test::minimalHsi());
    OstrelRunner::OptionMap options_;
    // Every test but the processor ones runs as on a processor with AVX-512 VL and BF16.
    CpuFlagGuard capableProcessor_{ostrelrt::cpuHasAvx512VlBf16, true};
};

TEST_F(RunnerBase, HoldsTheMetadataAndTheConstructionArguments) {
    auto runner = make(true);
    EXPECT_EQ(runner->name(), "partition-0");
    EXPECT_TRUE(runner->profiling());
    // ASSERT, not EXPECT: the next lines dereference the pointer, so the test has to stop if it is
    // null.
    ASSERT_NE(runner->hwClusterParams(), nullptr);
    EXPECT_EQ(runner->hwClusterParams()->numInputs(), 1u);
    EXPECT_EQ(runner->hwClusterParams()->plcOutputMode(), 1);  // the default mode passed through
    EXPECT_EQ(runner->deviceContext(), nullptr);
    EXPECT_TRUE(runner->preprocessOps().empty());
    EXPECT_TRUE(runner->postprocessOps().empty());
}

TEST_F(RunnerBase, RoundingModeOption) {
    EXPECT_EQ(make()->roundingMode(), RoundingMode::Rounding);  // absent
    options_["bfloat16_conversion_mode"] = std::string("rounding");
    EXPECT_EQ(make()->roundingMode(), RoundingMode::Rounding);
    options_["bfloat16_conversion_mode"] = std::string("truncate");
    EXPECT_EQ(make()->roundingMode(), RoundingMode::Truncate);
    // A null option map is accepted and gives the same default as a map without the key.
    EXPECT_EQ(IdleRunner("p", hsiPath_, false, nullptr, false).roundingMode(), RoundingMode::Rounding);
}

TEST_F(RunnerBase, OtherRoundingTextsAreRefused) {
    // The match is exact: another letter case, a trailing space and the empty text are each
    // refused.
    for (const char* text : {"Truncate", "ROUNDING", "", "nearest", "truncate "}) {
        SCOPED_TRACE(text);
        options_["bfloat16_conversion_mode"] = std::string(text);
        try {
            make();
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()),
                      std::string("Invalid rounding mode '") + text + "', choose from 'rounding' or 'truncate'");
        }
    }
}

TEST_F(RunnerBase, ARoundingOptionOfAnotherTypeIsABadAnyCast) {
    // The value must hold a std::string itself, because std::any_cast compares the stored type and
    // converts nothing.
    options_["bfloat16_conversion_mode"] = 1;
    EXPECT_THROW(make(), std::bad_any_cast);
    options_["bfloat16_conversion_mode"] = "truncate";  // a const char*, not a std::string
    EXPECT_THROW(make(), std::bad_any_cast);
}

TEST_F(RunnerBase, AProcessorWithoutAvx512VlAndBf16IsRefused) {
    CpuFlagGuard older(ostrelrt::cpuHasAvx512VlBf16, false);
    try {
        make();
        ADD_FAILURE() << "no exception";
    } catch (const ostrelrt::OstrelRTException& e) {
        EXPECT_STREQ(e.what(), kAvx512Message);
    }
}

// A file error comes before a bad option, and a bad option before the processor check.
TEST_F(RunnerBase, FailuresComeInConstructionOrder) {
    CpuFlagGuard older(ostrelrt::cpuHasAvx512VlBf16, false);
    options_["bfloat16_conversion_mode"] = std::string("nearest");
    EXPECT_THROW(makeFrom(file_.missingPath()), std::invalid_argument);
    // A bad rounding option also throws std::invalid_argument, so the type alone does not show
    // which check failed first; the path text in the message does.
    try {
        makeFrom(file_.missingPath());
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("OstrelRT HSI JSON path "), std::string::npos);
    }
    nlohmann::json bad = ostrel_test::minimalHsi();
    bad["inputs"][0].erase("hw_format");
    // Capturing has to start before the construction that prints the error; GetCapturedStderr ends
    // it and returns the text.
    testing::internal::CaptureStderr();
    HsiFile badFile;
    EXPECT_THROW(makeFrom(badFile.write(bad)), std::runtime_error);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("ERROR: hw_format entry missing in "), std::string::npos);
    // The fixture's own file is well formed, which leaves two faults, the option and the processor
    // flag. Getting the rounding message shows that the option is checked first.
    try {
        make();
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), "Invalid rounding mode 'nearest', choose from 'rounding' or 'truncate'");
    }
}

TEST_F(RunnerBase, TheModelInstanceFillsTheOperationMaps) {
    auto runner = make();
    ostrelrt::OpFn entry = [](std::vector<ostrelrt::Tensor>&, std::vector<ostrelrt::Tensor>&) {};
    runner->preprocessOps()["resize"] = entry;
    runner->postprocessOps()["crop"] = entry;
    // Reads through the const accessors, where operator[] is not available and so cannot insert a
    // missing key.
    const OstrelRunner& read = *runner;
    EXPECT_EQ(read.preprocessOps().at("resize"), entry);
    EXPECT_EQ(read.postprocessOps().count("resize"), 0u);
}

// The alternatives' order is part of the interface between the run paths and the executors.
static_assert(std::is_same_v<std::variant_alternative_t<0, ostrelrt::TensorVariant>, ostrelrt::FloatView>);
// RecordingRunner labels its staged tensors with these indices, so a reordering has to stop the
// build here.
static_assert(std::is_same_v<std::variant_alternative_t<1, ostrelrt::TensorVariant>, ostrelrt::Int8View>);
static_assert(std::is_same_v<std::variant_alternative_t<2, ostrelrt::TensorVariant>, ostrelrt::Bf16View>);

}  // namespace
