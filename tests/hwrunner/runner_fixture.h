#pragma once

// Shared pieces of the hardware-runner tests: a probe that opens the implementation's members,
// a fixture that writes a partition directory and builds an implementation over it, standard
// partitions whose emulator programs copy or add, and bf16 helpers.

#include <gtest/gtest.h>
#include <vexa/emu.h>

#include <any>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/temp_dir.h"
#include "fixtures/partition_dir.h"
#include "fixtures/qxe_program.h"
#include "hwrunner/execute_call_state.h"
#include "hwrunner/ostrel_hw_runner_impl.h"
#include "runner/hw_cluster_params.h"

namespace ostrel_test {

using ostrelrt::Bf16View;
using ostrelrt::Int8View;
using ostrelrt::TensorVariant;
using OptionMap = std::map<std::string, std::any>;
using Initialisers = std::map<std::string, ostrelrt::OpFn>;

// The using-declarations give the base class's members public access here, so tests can read and
// change them without the implementation granting anything. Base constructors are inherited, so
// build passes the same arguments as for a plain runner.
struct ImplProbe : ostrelrt::OstrelHWRunnerImpl {
    using OstrelHWRunnerImpl::activationsPreallocated_;
    using OstrelHWRunnerImpl::addressMaps_;
    using OstrelHWRunnerImpl::backend_;
    using OstrelHWRunnerImpl::boMaps_;
    using OstrelHWRunnerImpl::bufferSetQueue_;
    using OstrelHWRunnerImpl::clusterId_;
    using OstrelHWRunnerImpl::coalescedOffsets_;
    using OstrelHWRunnerImpl::customGraph_;
    using OstrelHWRunnerImpl::customOpFlow_;
    using OstrelHWRunnerImpl::deviceContext_;
    using OstrelHWRunnerImpl::elfFlow_;
    using OstrelHWRunnerImpl::externalBuffers_;
    using OstrelHWRunnerImpl::inputBO_;
    using OstrelHWRunnerImpl::inputOffsets_;
    using OstrelHWRunnerImpl::inputSubBO_;
    using OstrelHWRunnerImpl::numBufferSets_;
    using OstrelHWRunnerImpl::numPartitions_;
    using OstrelHWRunnerImpl::OstrelHWRunnerImpl;
    using OstrelHWRunnerImpl::outputBO_;
    using OstrelHWRunnerImpl::outputSubBO_;
    using OstrelHWRunnerImpl::partitionMutexes_;
    using OstrelHWRunnerImpl::partitionSizes_;
    using OstrelHWRunnerImpl::spillBO_;
    using OstrelHWRunnerImpl::transactionPaths_;
    using OstrelHWRunnerImpl::useTorkBackend_;
    using OstrelHWRunnerImpl::useVardoBackend_;
    using OstrelHWRunnerImpl::weightPrefix_;
    using OstrelHWRunnerImpl::weightsBO_;
    using OstrelHWRunnerImpl::weightsPreallocated_;
    using OstrelHWRunnerImpl::weightsSubBO_;
};

// bf16 patterns of values that bf16 holds exactly (small integers and halves).
inline uint16_t bf16(float value) {
    // Keeps the sign, the exponent and the top seven fraction bits by dropping the low 16 bits, so
    // it cuts instead of rounding. 1.5f is 0x3FC00000 and gives 0x3FC0, while 257.0f is 0x43808000
    // and gives 0x4380, which is 256.
    uint32_t bits;
    std::memcpy(&bits, &value, 4);
    return uint16_t(bits >> 16);
}
inline float fromBf16(uint16_t pattern) {
    // The dropped half comes back as zeros, so every pattern converts without loss: 0x3FC0 becomes
    // 0x3FC00000, 1.5.
    const uint32_t bits = uint32_t(pattern) << 16;
    float value;
    std::memcpy(&value, &bits, 4);
    return value;
}
inline std::vector<uint16_t> bf16Ramp(std::size_t count, float start = 1.0f, float step = 1.0f) {
    std::vector<uint16_t> values(count);
    // The ramp starts again after 64 elements. With the defaults it runs from 1 to 64, well inside
    // the integers up to 256 that bf16 holds exactly.
    for (std::size_t i = 0; i < count; ++i) values[i] = bf16(start + step * float(i % 64));
    return values;
}

inline std::vector<uint8_t> bytesOfString(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

template <class T>
ostrelrt::TensorView<T> viewOf(std::vector<T>& data) {
    // The view gets the vector's own pointer, so the vector must outlive it and must not be
    // resized meanwhile. Taking a non-const reference keeps temporaries out.
    return ostrelrt::makeView(data.data(), std::vector<std::size_t>{data.size()});
}

// Hardware shape [1, 4, 4, 4]: 64 elements.
constexpr uint32_t kElements = 64;
// The product of the dimensions must stay equal to kElements, because the programs and the output
// vectors are sized by kElements.
inline const std::vector<uint32_t> kShape{1, 4, 4, 4};

// One bf16 input and one bf16 output; the program copies the input to the output.
inline PartitionSpec copyPartition(const std::string& hwDtype = "bf16") {
    PartitionSpec spec;
    spec.hsi = hsiJson({hsiTensor("in0", kShape, hwDtype)}, {hsiTensor("out0", kShape, hwDtype)});
    spec.externalBuffers =
        externalBuffersJson({externalBuffer(1, "part_ifm_ddr_0"), externalBuffer(2, "part_ofm_ddr_0")});
    // The copy length is in bytes: 128 for bf16, and 64 for any other type name, which is counted
    // as one byte per element.
    const uint32_t bytes = hwDtype == "bf16" ? 2 * kElements : kElements;
    // Argument 4 is the input and argument 5 the output.
    spec.transactions = {QxeProgram().copy(4, 0, 5, 0, bytes).transactionBinary()};
    return spec;
}

// out0 = in0 + the weights image (64 bf16 values at argument 3).
inline PartitionSpec addWeightsPartition(const std::vector<uint16_t>& weights) {
    PartitionSpec spec = copyPartition();
    // Replaces the two-entry list of the copy partition with one that also names the weights.
    // Buffer ids 0, 1 and 2 line up with program arguments 3, 4 and 5.
    spec.externalBuffers = externalBuffersJson(
        {externalBuffer(0, "part_wts_ddr"), externalBuffer(1, "part_ifm_ddr_0"), externalBuffer(2, "part_ofm_ddr_0")});
    spec.transactions = {QxeProgram().addBf16(4, 0, 3, 0, 5, 0, kElements).transactionBinary()};
    // Packs two bf16 values into each 32-bit word, the earlier one in the low half: 0x3F80
    // followed by 0x4000 gives 0x40003F80. The program reads 64 values, so the caller should pass
    // 64, which makes 32 words.
    std::vector<uint32_t> words(weights.size() / 2);
    for (std::size_t w = 0; w < words.size(); ++w)
        words[w] = uint32_t(weights[2 * w]) | uint32_t(weights[2 * w + 1]) << 16;
    spec.weightsImage = weightsImage(words);
    return spec;
}

// Weight constants of these element counts (bf16), each with its "weights" descriptor.
inline PartitionSpec constantsPartition(const std::vector<uint32_t>& counts) {
    PartitionSpec spec = copyPartition();
    spec.hsi["weights"] = Json::array();
    spec.hsi["weightsExtend"] = Json::array();
    for (std::size_t k = 0; k < counts.size(); ++k) {
        // Index k ties the pair together: counts {4, 4} give c0 with w0 and c1 with w1, four
        // elements each. The "c" names must match those that constantsOf writes.
        spec.hsi["weights"].push_back(hsiTensor("c" + std::to_string(k), {1, 1, 1, counts[k]}));
        spec.hsi["weightsExtend"].push_back(hsiTensor("w" + std::to_string(k), {1, 1, 1, counts[k]}));
    }
    return spec;
}

inline std::vector<ConstantSpec> constantsOf(const std::vector<uint32_t>& counts) {
    std::vector<ConstantSpec> constants;
    for (std::size_t k = 0; k < counts.size(); ++k) {
        ConstantSpec c;
        c.name = "c" + std::to_string(k);
        c.shape = {int64_t(counts[k])};
        // Each constant has its own range, so a mix-up shows in the data: constant 0 cycles
        // through 0 to 49, constant 2 through 200 to 249. Up to constant 2 the values stay below
        // 256 and are exact in bf16.
        for (uint32_t i = 0; i < counts[k]; ++i) c.values.push_back(float(k * 100 + i % 50));
        constants.push_back(c);
    }
    return constants;
}

inline std::vector<uint8_t> bf16Of(const ConstantSpec& c) {
    std::vector<uint16_t> patterns;
    for (float v : c.values) patterns.push_back(bf16(v));
    return bytesOfString(bf16Bytes(patterns));
}

// What a graph of HwRunnerTest::makeGraph may change: the "weights" names of the two
// operators' connectivity entries, and a weights image (wts32.bin of the model directory).
struct GraphSpec {
    std::vector<std::string> weights{"wts_ext_ddr_0", "wts_ext_ddr_1"};
    std::optional<std::string> weightsImage;
};

class HwRunnerTest : public ::testing::Test {
protected:
    void SetUp() override {
        vexa::emu::reset();
        vexa::emu::set_event_log(true);  // the execute tests read the device operations from it
    }

    std::filesystem::path modelDir() const { return dir_.path() / "model"; }
    std::filesystem::path partitionDir() const { return modelDir() / "0"; }

    // Writes `spec` into the partition directory and builds an implementation over it.
    std::unique_ptr<ImplProbe> make(const PartitionSpec& spec, const OptionMap& options = {},
                                    const std::string& device = "mrl", const std::string& label = "label",
                                    const Initialisers& initialisers = {}) {
        const std::filesystem::path hsi = writePartitionDir(partitionDir(), spec);
        return build(hsi, partitionDir(), options, device, label, initialisers);
    }

    // An implementation over existing files.
    std::unique_ptr<ImplProbe> build(const std::filesystem::path& hsi, const std::filesystem::path& partitionDir,
                                     const OptionMap& options = {}, const std::string& device = "mrl",
                                     const std::string& label = "label", const Initialisers& initialisers = {}) {
        // Held through unique_ptr so that growth of the vector does not move the object a runner
        // already points to.
        params_.push_back(std::make_unique<ostrelrt::HWClusterParams>(hsi.string(), 0));
        // Passed by address and gone when build returns, so the pointer is good only during
        // construction.
        const int index = 0;
        return std::make_unique<ImplProbe>(params_.back().get(), partitionDir.string(), label, &index,
                                           (partitionDir / "wts32.bin").string(), device, false, &options,
                                           &initialisers);
    }

    // Runs executeBf16 on one input and returns the output.
    static std::vector<uint16_t> runBf16(ostrelrt::OstrelHWRunnerImpl& impl, std::vector<uint16_t> input) {
        // The filler makes elements the device did not write stand out from an expected result.
        std::vector<uint16_t> output(kElements, 0xDEAD);
        std::vector<Bf16View> in{viewOf(input)}, out{viewOf(output)}, extra;
        impl.executeBf16(in, out, extra);
        return output;
    }

    // A low-memory custom graph of two operators, out0 = in0 + w0 and out1 = in0 + w1, split into
    // two runlist partitions; the label (the model directory) keeps the weights cache there.
    // Options may choose another "perf_mem_trade_off".
    std::unique_ptr<ImplProbe> makeGraph(const OptionMap& options, const Initialisers& initialisers = {},
                                         const GraphSpec& graph = GraphSpec()) {
        Json metadata = hsiJson({hsiTensor("in0", kShape)}, {hsiTensor("out0", kShape), hsiTensor("out1", kShape)});
        metadata["weights"] = {hsiTensor("c0", kShape), hsiTensor("c1", kShape)};
        metadata["weightsExtend"] = {hsiTensor("w0", kShape), hsiTensor("w1", kShape)};
        metadata["weightsExtend"][1]["op_name"] = "opB";
        const Json buffers = externalBuffersJson(
            {externalBuffer(0, "x_wts_ddr"), externalBuffer(1, "x_ifm_ddr"), externalBuffer(2, "x_ofm_ddr")});
        const std::string add = QxeProgram().addBf16(4, 0, 3, 0, 5, 0, kElements).transactionBinary();
        std::vector<GraphOperatorSpec> ops{
            {"opA", add, buffers,
             Json{{"inputs", "ifm_ddr_0"}, {"weights", graph.weights.at(0)}, {"outputs", "ofm_ddr_0"}}},
            {"opB", add, buffers,
             Json{{"inputs", "ifm_ddr_0"}, {"weights", graph.weights.at(1)}, {"outputs", "ofm_ddr_1"}}}};
        const auto path = writeCustomGraphDir(modelDir(), metadata, ops);
        if (graph.weightsImage) std::ofstream(modelDir() / "wts32.bin", std::ios::binary) << *graph.weightsImage;
        constants_ = constantsOf({kElements, kElements});
        for (std::size_t k = 0; k < 2; ++k)
            for (uint32_t i = 0; i < kElements; ++i) constants_[k].values[i] = float(10 * (k + 1) + i % 7);
        constants_[0].shape = constants_[1].shape = {1, 4, 4, 4};
        writeConstants(dir_.path(), modelDir().string(), constants_);
        OptionMap all = options;
        all.emplace("perf_mem_trade_off", std::string("low mem"));
        return build(path, modelDir(), all, "mrl", modelDir().string(), initialisers);
    }

    // Weight constant k as bf16.
    std::vector<uint16_t> weight(std::size_t k) const {
        // Needs an earlier makeGraph in the same test, since that is what fills constants_.
        std::vector<uint16_t> w;
        for (float v : constants_[k].values) w.push_back(bf16(v));
        return w;
    }

    // One executeBf16 call on the graph; returns both outputs.
    static std::vector<std::vector<uint16_t>> runGraph(ImplProbe& impl, std::vector<uint16_t> input) {
        std::vector<uint16_t> out0(kElements, 0xDEAD), out1(kElements, 0xDEAD);
        std::vector<Bf16View> in{viewOf(input)}, out{viewOf(out0), viewOf(out1)}, extra;
        impl.executeBf16(in, out, extra);
        return {out0, out1};
    }

    TempDir dir_;
    // Entries are added and never removed during a test. A runner held in a test body is destroyed
    // before the fixture, so its parameters outlive it.
    std::vector<std::unique_ptr<ostrelrt::HWClusterParams>> params_;
    std::vector<ConstantSpec> constants_;
};

// Element-wise a + b as the emulated accelerator computes it (no NaNs among the test values).
inline std::vector<uint16_t> addBf16(const std::vector<uint16_t>& a, const std::vector<uint16_t>& b) {
    std::vector<uint16_t> sum(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        // A float has 24 significant bits against 8 in bf16, so the sum is exact unless the
        // magnitudes lie far apart.
        const float exact = fromBf16(a[i]) + fromBf16(b[i]);
        uint32_t bits;
        std::memcpy(&bits, &exact, 4);
        // Adding 0x7FFF plus the lowest kept bit carries into the upper half above a tie, and on a
        // tie only if that bit is odd. 0x3F808000 stays at 0x3F80, while 0x3F818000 goes up to
        // 0x3F82.
        sum[i] = uint16_t((bits + 0x7FFF + ((bits >> 16) & 1)) >> 16);  // to nearest, ties to even
    }
    return sum;
}

// The text of an exception's what(), for EXPECT_THAT.
template <class F>
std::string failureOf(F&& f) {
    // Only exceptions derived from std::exception are turned into text; others pass through to the
    // test. Returning a string copies the message before the exception object goes.
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no exception";
}

}  // namespace ostrel_test
