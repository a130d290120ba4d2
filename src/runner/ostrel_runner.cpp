/*
 * Builds the state that a runner's run paths later read, in a fixed order: the metadata comes
 * first because the run plans are derived from it, and an exception at any step leaves no runner
 * behind.
 */
#include "runner/ostrel_runner.h"

#include <optional>
#include <stdexcept>

#include "common/option_keys.h"
#include "common/throw.h"
#include "runner/cpu_features.h"
#include "runner/run_plans.h"
#include "runner/staging_arena.h"

namespace ostrelrt {
namespace {

// Null options and an absent key both give rounding; the match is exact, so "Truncate" with a
// capital throws.
int readRoundingMode(const OstrelRunner::OptionMap* options) {
    if (!options) return RoundingMode::Rounding;
    const std::optional<std::string> text = options::find(*options, options::bfloat16ConversionMode);
    if (!text) return RoundingMode::Rounding;
    if (*text == "rounding") return RoundingMode::Rounding;
    if (*text == "truncate") return RoundingMode::Truncate;
    throw std::invalid_argument("Invalid rounding mode '" + *text + "', choose from 'rounding' or 'truncate'");
}

}  // namespace

OstrelRunner::OstrelRunner(const std::string& name, const std::string& hsiPath, bool profiling, OptionMap* options,
                           bool defaultPlcOutputMode)
    : name_(name), options_(options), profiling_(profiling) {
    hwClusterParams_ = std::make_shared<HWClusterParams>(hsiPath, static_cast<uint8_t>(defaultPlcOutputMode));
    roundingMode_ = readRoundingMode(options_);
    // The run paths convert with AVX-512; this is the gate before any of it can run.
    if (!cpuHasAvx512VlBf16) OSTREL_THROW(368, "    AVX512 support enabled but CPU does not support AVX512!");
    runPlans_ = std::make_unique<const RunPlans>(planRuns(*hwClusterParams_));
    staging_ = std::make_unique<StagingPool>();
}

// Defaulted here rather than in the header, which only forward-declares RunPlans and StagingPool:
// unique_ptr needs the complete types to delete them.
OstrelRunner::~OstrelRunner() = default;

DeviceContext* OstrelRunner::deviceContext() { return nullptr; }

BufferSetLoan OstrelRunner::lendBufferSet() { return {}; }

}  // namespace ostrelrt
