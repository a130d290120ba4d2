/*
 * Exercises runWithOps from both ends: what the device and the custom operators are given, and
 * which hardware values reach the caller. Inputs arrive as fp32 or bf16 tensors and are staged as
 * bf16; outputs come back widened to fp32. An operator is found by the name in the tensor's
 * descriptor, and a name with no registered entry takes the plain path. The test operators reverse
 * their data, so that their effect cannot be mistaken for a plain copy, and append to a log shared
 * by the tests, which SetUp clears. Refusals must happen before the device is called.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ostrelrt/client.h"
#include "run_path_support.h"

namespace {

using namespace ostrel_test;
using ostrelrt::Tensor;
using ostrelrt::client::TensorArg;

constexpr const char* kFile = "src/runner/run_with_ops.cpp";
constexpr const char* kChecks = "src/runner/run_checks.cpp";

// The custom-operator entries are plain functions: they record what they were given in this
// file's log.
struct EntryCall {
    std::string entry;
    Tensor from, to;
    // Copied during the call, because the two tensors hold pointers and the buffers behind them
    // may change afterwards.
    std::vector<uint16_t> fromValues;
};
// Entries stand in call order, so a run with both operators logs preprocess first and postprocess
// second.
std::vector<EntryCall> entryLog;

// Expects extents of zero or more; a negative one would wrap in the cast. An empty shape counts as
// one element.
uint64_t elementsOf(const Tensor& t) {
    uint64_t n = 1;
    for (int64_t d : t.shape) n *= static_cast<uint64_t>(d);
    return n;
}

// Must stay a void function, because GoogleTest's ASSERT macros return without a value.
void record(const char* entry, std::vector<Tensor>& from, std::vector<Tensor>& to) {
    ASSERT_EQ(from.size(), 1u);
    ASSERT_EQ(to.size(), 1u);
    // The data is read as 16-bit values whatever the tensor's dtype says: the preprocess entry is
    // given bf16 data labelled "fp32".
    const auto* v = static_cast<const uint16_t*>(from[0].data);
    entryLog.push_back({entry, from[0], to[0], std::vector<uint16_t>(v, v + elementsOf(from[0]))});
}

// Writes its tensor with the input's values in reverse order, zeros after them.
void reversingPreprocess(std::vector<Tensor>& from, std::vector<Tensor>& to) {
    record("preprocess", from, to);
    const auto* in = static_cast<const uint16_t*>(from[0].data);
    auto* out = static_cast<uint16_t*>(to[0].data);
    const uint64_t n = elementsOf(from[0]);
    // With 12 input values and 16 places, out[0] is in[11], out[11] is in[0] and places 12 to 15
    // become zero. The test on k also keeps n - 1 - k from wrapping below zero.
    for (uint64_t k = 0; k < elementsOf(to[0]); ++k) out[k] = k < n ? in[n - 1 - k] : 0;
}

// Writes the host tensor with the last hardware values, last first.
void reversingPostprocess(std::vector<Tensor>& from, std::vector<Tensor>& to) {
    record("postprocess", from, to);
    const auto* in = static_cast<const uint16_t*>(from[0].data);
    auto* out = static_cast<uint16_t*>(to[0].data);
    const uint64_t n = elementsOf(from[0]);
    // Needs at least as many hardware values as host places. With 16 and 12, out[0] is in[15] and
    // out[11] is in[4]; the first four hardware values are not used.
    for (uint64_t k = 0; k < elementsOf(to[0]); ++k) out[k] = in[n - 1 - k];
}

// Holds the data of one side of a call, inputs or outputs, with tensors that point into it. Do not
// copy a filled one: the copy's tensors would still point into the original's buffers.
struct Caller {
    std::vector<std::vector<float>> floats;
    std::vector<std::vector<uint16_t>> bf16s;
    std::vector<Tensor> tensors;
    // The dtype is a label and the storage is float regardless, which lets a refusal test announce
    // "int8" without int8 data. An empty shape still yields one float, so such a tensor has a
    // buffer.
    void addFloat(std::vector<int64_t> shape, uint32_t seed, const std::string& dtype = "fp32") {
        uint64_t n = 1;
        for (int64_t d : shape) n *= static_cast<uint64_t>(d);
        std::vector<float> v(n);
        // Since 37 and 101 share no factor, the first 101 values are all different and a misplaced
        // element shows. Seed 5 gives 42 / 7 - 5 = 1 for k = 1. Values run from -5 to about 9.3.
        for (uint64_t k = 0; k < n; ++k) v[k] = static_cast<float>((k * 37 + seed) % 101) / 7.0f - 5.0f;
        floats.push_back(std::move(v));
        // The pointer is taken after the vector has moved into its final owner.
        tensors.push_back({floats.back().data(), std::move(shape), dtype});
    }
    void addBf16(std::vector<int64_t> shape) {
        uint64_t n = 1;
        for (int64_t d : shape) n *= static_cast<uint64_t>(d);
        std::vector<uint16_t> v(n);
        // Consecutive bit patterns starting at 0.5, distinct from one another, so the staged copy
        // can be compared bit for bit.
        for (uint64_t k = 0; k < n; ++k) v[k] = static_cast<uint16_t>(0x3F00 + k);
        bf16s.push_back(std::move(v));
        tensors.push_back({bf16s.back().data(), std::move(shape), "bf16"});
    }
    Caller() {
        // Room for eight tensors of each kind without the outer vectors reallocating.
        floats.reserve(8);
        bf16s.reserve(8);
    }
};

class RunWithOps : public RunPathTest {
protected:
    void SetUp() override { entryLog.clear(); }

    // The CPU shape stays empty because the caller's tensor brings its own. The four-letter
    // formats are kept even for shapes of two or three extents: plain data on this path is
    // expected in its own order, not re-laid by letter.
    static TensorSpec hwTensor(Shape hwShape, std::string hwDtype = "bf16", std::string op = "") {
        TensorSpec t;
        t.cpuFormat = "NCHW";
        t.hwFormat = "NHWC";
        t.hwShape = std::move(hwShape);
        t.hwDtype = std::move(hwDtype);
        t.opName = std::move(op);
        return t;
    }
    // Fits the partitions here that list no weights; the count has to match.
    std::vector<TensorArg> noWeights_;
};

TEST_F(RunWithOps, PlainTensorsGoToTheDeviceAsTheyAre) {
    struct Case {
        std::string name;
        const char* rounding;
        std::string dtype;
        std::string hwDtype;
    };
    // The caller's {1, 3, 4} and the hardware's {1, 2, 3, 2} both hold 12 elements. A plain input
    // needs equal counts, not equal shapes. The last two cases show that bf16 data is accepted for
    // either hardware type.
    const std::vector<Case> cases = {
        {"fp32 rounded", nullptr, "fp32", "bf16"},
        {"fp32 truncated", "truncate", "fp32", "bf16"},
        {"bf16 data for an int8 hardware tensor", nullptr, "bf16", "int8"},
        {"bf16 data for a bf16 hardware tensor", nullptr, "bf16", "bf16"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Operators exist, but none of these tensors names one ("op_name" absent reads "UNKNOWN").
        auto runner = makeRunner(partition({hwTensor({1, 2, 3, 2}, c.hwDtype)}, {hwTensor({2, 4})}), c.rounding);
        runner->preprocessOps()["conv"] = reversingPreprocess;
        runner->postprocessOps()["conv"] = reversingPostprocess;
        Caller in, out;
        if (c.dtype == "bf16") {
            in.addBf16({1, 3, 4});
        } else {
            in.addFloat({1, 3, 4}, 5);
        }
        out.addFloat({2, 3}, 0);
        runner->runWithOps(in.tensors, out.tensors, noWeights_);

        EXPECT_TRUE(entryLog.empty());
        ASSERT_EQ(runner->calls.size(), 1u);
        const ExecuteCall& call = runner->calls[0];
        EXPECT_EQ(call.operation, "executeBf16");
        EXPECT_EQ(call.extra, 0u);
        const StagedTensor& staged = call.inputs.at(0);
        EXPECT_EQ(staged.shape, (std::vector<std::size_t>{1, 3, 4}));  // the caller's shape
        // Staging must start on a 64-byte boundary, for bf16 data too, where the caller's own
        // vector promises no such alignment.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(staged.data) % 64, 0u);
        std::vector<uint16_t> want;
        if (c.dtype == "bf16") {
            want = in.bf16s[0];
        } else {
            // The two modes differ when the dropped half is large. Element 3 is 15 / 7 - 5, about
            // -2.857, with upper bits 0xC036 and a lower half above 0x8000: rounding gives 0xC037,
            // truncation 0xC036.
            for (float f : in.floats[0]) want.push_back(c.rounding ? narrowTruncating(f) : narrowRounding(f));
        }
        EXPECT_EQ(staged.values<uint16_t>(), want);

        // The caller's 2 x 3 region of the 2 x 4 hardware values, widened; the padding dropped.
        const StagedTensor& hwOut = call.outputs.at(0);
        EXPECT_EQ(hwOut.shape, (std::vector<std::size_t>{2, 4}));
        // Caller element 4 is row 1, column 1, which is hardware element 1 * 4 + 1 = 5. Hardware
        // elements 3 and 7 are the padding column.
        for (std::size_t k = 0; k < 6; ++k)
            EXPECT_EQ(out.floats[0][k], widen(hwOut.values<uint16_t>()[k / 3 * 4 + k % 3])) << k;
    }
}

TEST_F(RunWithOps, OperatorsGetTheStagedTensorsAndTheirResultsAreUsed) {
    // "conv" gets entries on both sides, while "other" and "NAN" get none, so one run mixes
    // operators with plain tensors.
    auto runner = makeRunner(partition({hwTensor({1, 2, 2, 4}, "bf16", "conv"), hwTensor({1, 5}, "bf16", "other")},
                                       {hwTensor({1, 2, 2, 4}, "bf16", "conv"), hwTensor({1, 6}, "bf16", "NAN")}));
    runner->preprocessOps()["conv"] = reversingPreprocess;
    runner->postprocessOps()["conv"] = reversingPostprocess;
    Caller in, out;
    // 12 elements for a hardware tensor of 16. The plain path would refuse this; here the operator
    // is responsible for filling the larger tensor.
    in.addFloat({1, 3, 2, 2}, 1);
    in.addFloat({1, 5}, 2);
    out.addFloat({1, 3, 2, 2}, 0);
    out.addFloat({2, 3}, 0);
    runner->runWithOps(in.tensors, out.tensors, noWeights_);

    // One preprocess and one postprocess call: the tensors whose names have no entry add nothing.
    ASSERT_EQ(entryLog.size(), 2u);
    ASSERT_EQ(runner->calls.size(), 1u);
    const ExecuteCall& call = runner->calls[0];

    // preprocess: the caller's tensor in bf16 with the caller's shape and type, and a tensor of the
    // hardware shape, which is what reaches the device.
    const EntryCall& pre = entryLog[0];
    EXPECT_EQ(pre.entry, "preprocess");
    EXPECT_EQ(pre.from.shape, (std::vector<int64_t>{1, 3, 2, 2}));
    EXPECT_EQ(pre.from.dtype, "fp32");
    std::vector<uint16_t> narrowed;
    for (float f : in.floats[0]) narrowed.push_back(narrowRounding(f));
    EXPECT_EQ(pre.fromValues, narrowed);
    EXPECT_EQ(pre.to.shape, (std::vector<int64_t>{1, 2, 2, 4}));
    EXPECT_EQ(pre.to.dtype, "fp32");
    // The same pointer, not just equal values: the device reads the very buffer the operator
    // wrote.
    EXPECT_EQ(call.inputs[0].data, pre.to.data);
    EXPECT_EQ(call.inputs[0].shape, (std::vector<std::size_t>{1, 2, 2, 4}));
    std::vector<uint16_t> reversed(narrowed.rbegin(), narrowed.rend());
    // The 12 reversed values are followed by four zeros, as the operator wrote them.
    reversed.resize(16, 0);
    EXPECT_EQ(call.inputs[0].values<uint16_t>(), reversed);
    // An operator name without an entry: the plain path.
    EXPECT_EQ(call.inputs[1].shape, (std::vector<std::size_t>{1, 5}));

    // postprocess: the hardware output with its shape, untyped, and the caller's shape.
    const EntryCall& post = entryLog[1];
    EXPECT_EQ(post.entry, "postprocess");
    // Likewise the operator reads the device's output buffer directly.
    EXPECT_EQ(post.from.data, call.outputs[0].data);
    EXPECT_EQ(post.from.shape, (std::vector<int64_t>{1, 2, 2, 4}));
    EXPECT_EQ(post.from.dtype, "");
    EXPECT_EQ(post.fromValues, call.outputs[0].values<uint16_t>());
    EXPECT_EQ(post.to.shape, (std::vector<int64_t>{1, 3, 2, 2}));
    EXPECT_EQ(post.to.dtype, "");
    const auto hw0 = call.outputs[0].values<uint16_t>();
    // Caller element 0 is hardware value 15 and element 11 is hardware value 4, widened after the
    // operator has run.
    for (std::size_t k = 0; k < 12; ++k) EXPECT_EQ(out.floats[0][k], widen(hw0[15 - k])) << k;
    // "NAN" without an entry: the first values.
    const auto hw1 = call.outputs[1].values<uint16_t>();
    // The caller's {2, 3} and the hardware's {1, 6} hold the same number of elements, so the
    // values are taken in order.
    for (std::size_t k = 0; k < 6; ++k) EXPECT_EQ(out.floats[1][k], widen(hw1[k])) << k;
}

// Without a "postprocess" entry the device's tensor reaches the caller in its own order: the
// caller's shape is its start, a region of it, or all of it in another shape.
TEST_F(RunWithOps, PlainOutputsAreCroppedToTheCallersShape) {
    struct Case {
        std::string name;
        Shape hw;
        std::vector<int64_t> caller;
        std::function<std::size_t(std::size_t)> source;  // hardware element of caller element k
    };
    // In the case padded in every dimension, caller element 5 is row 1, column 2, so its source is
    // 5 / 3 * 4 + 5 % 3 = 6; the second hardware item is not read at all. The reshape is allowed
    // because both shapes hold 8 elements.
    const std::vector<Case> cases = {
        {"the same shape", {2, 3, 4}, {2, 3, 4}, [](std::size_t k) { return k; }},
        {"fewer items", {3, 2, 4}, {2, 2, 4}, [](std::size_t k) { return k; }},
        {"padded rows", {1, 2, 3}, {1, 2, 2}, [](std::size_t k) { return k / 2 * 3 + k % 2; }},
        {"padded channels", {1, 2, 2, 4}, {1, 2, 2, 3}, [](std::size_t k) { return k / 3 * 4 + k % 3; }},
        {"padded in every dimension", {2, 3, 4}, {1, 2, 3}, [](std::size_t k) { return k / 3 * 4 + k % 3; }},
        {"a reshape of all elements", {1, 8}, {2, 4}, [](std::size_t k) { return k; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto runner = makeRunner(partition({hwTensor({1, 4})}, {hwTensor(c.hw)}));
        Caller in, out;
        in.addFloat({1, 4}, 1);
        out.addFloat(c.caller, 0);
        runner->runWithOps(in.tensors, out.tensors, noWeights_);
        ASSERT_EQ(runner->calls.size(), 1u);
        const auto hw = runner->calls[0].outputs.at(0).values<uint16_t>();
        for (std::size_t k = 0; k < out.floats[0].size(); ++k)
            ASSERT_EQ(out.floats[0][k], widen(hw[c.source(k)])) << "element " << k;
    }
    // Fewer elements in a shape that is no region of the hardware's: nothing runs.
    auto runner = makeRunner(partition({hwTensor({1, 4})}, {hwTensor({1, 8})}));
    Caller in, out;
    in.addFloat({1, 4}, 1);
    // Six elements would fit into eight, but two rows do not fit into the hardware's single row,
    // so there is no region to copy from.
    out.addFloat({2, 3}, 0);
    expectRtErrorAnyLine([&] { runner->runWithOps(in.tensors, out.tensors, noWeights_); }, kFile,
                         "Output 0: shape [2, 3] is not a region of the hardware shape [1, 8]");
    EXPECT_TRUE(runner->calls.empty());
}

// Tensors without elements need no buffer; a tensor with elements does.
TEST_F(RunWithOps, ZeroElementTensorsAndMissingBuffers) {
    TensorSpec none = hwTensor({0, 4});
    // The descriptor's CPU shape is made empty of elements too, matching the tensors passed below.
    none.cpuShape = {0, 4};
    auto runner = makeRunner(partition({none, none, hwTensor({1, 4})}, {none, hwTensor({1, 4})}));
    std::vector<float> a = {1, 2, 3, 4}, b(4);
    // One empty tensor per dtype, so the null pointer meets both the narrowing of fp32 and the
    // handling of bf16 data.
    std::vector<Tensor> ins = {{nullptr, {0, 4}, "fp32"}, {nullptr, {0, 4}, "bf16"}, {a.data(), {1, 4}, "fp32"}};
    std::vector<Tensor> outs = {{nullptr, {0, 4}, "fp32"}, {b.data(), {1, 4}, "fp32"}};
    runner->runWithOps(ins, outs, noWeights_);
    ASSERT_EQ(runner->calls.size(), 1u);
    // The last value of the second output shows that the empty tensor before it did not shift or
    // stop the rest.
    EXPECT_EQ(b[3], widen(runner->calls[0].outputs.at(1).values<uint16_t>()[3]));

    ins[2].data = nullptr;
    expectRtErrorAnyLine([&] { runner->runWithOps(ins, outs, noWeights_); }, kChecks, "Input 2 has no data");
    // Restored before the output pointer is cleared, so that each refusal has a single cause.
    ins[2].data = a.data();
    outs[1].data = nullptr;
    expectRtErrorAnyLine([&] { runner->runWithOps(ins, outs, noWeights_); }, kChecks, "Output 1 has no data");
    // Still the one call from the complete run; neither refusal reached the device.
    EXPECT_EQ(runner->calls.size(), 1u);
}

TEST_F(RunWithOps, NegativeOrOversizedShapesAreRefused) {
    auto runner = makeRunner(partition({hwTensor({1, 4})}, {hwTensor({1, 4})}));
    std::vector<float> a(4), b(4);
    // 2^32 squared is 2^64, which wraps to zero in 64 bits and would pass for a tensor without
    // elements. Likewise {-1, -4} multiplies to 4, exactly the hardware's count, so the sign of
    // each extent has to be checked and not just the product.
    const int64_t huge = int64_t{1} << 32;
    const struct {
        std::vector<int64_t> in, out;
        std::string message;
    } cases[] = {
        {{1, -4}, {1, 4}, "Input 0 has a negative or oversized shape"},
        {{huge, huge}, {1, 4}, "Input 0 has a negative or oversized shape"},
        {{1, 4}, {-1, -4}, "Output 0 has a negative or oversized shape"},
        {{1, 4}, {huge, huge, 4}, "Output 0 has a negative or oversized shape"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<Tensor> ins = {{a.data(), c.in, "fp32"}}, outs = {{b.data(), c.out, "fp32"}};
        expectRtErrorAnyLine([&] { runner->runWithOps(ins, outs, noWeights_); }, kFile, c.message);
    }
    EXPECT_TRUE(runner->calls.empty());
}

TEST_F(RunWithOps, WeightRecordsAreOnlyCounted) {
    nlohmann::json hsi = partition({hwTensor({1, 4})}, {hwTensor({1, 4})});
    // Two weight records, so the call has to bring two weights. Their contents play no part, as
    // the default-constructed arguments below show.
    hsi["weights"] = {descriptorOf(hwTensor({4}), "w0"), descriptorOf(hwTensor({4}), "w1")};
    auto runner = makeRunner(hsi);
    Caller in, out;
    in.addFloat({1, 4}, 0);
    out.addFloat({1, 4}, 0);
    const std::vector<TensorArg> weights(2);  // no data at all
    runner->runWithOps(in.tensors, out.tensors, weights);
    EXPECT_EQ(runner->calls.size(), 1u);
}

TEST_F(RunWithOps, Refusals) {
    auto three = makeRunner(partition({hwTensor({1, 4}), hwTensor({1, 4}), hwTensor({1, 4})}, {hwTensor({1, 4})}));
    auto one = makeRunner(partition({hwTensor({1, 4})}, {hwTensor({1, 4})}));
    auto int8In = makeRunner(partition({hwTensor({1, 4}, "int8")}, {hwTensor({1, 4})}));
    auto int8Out = makeRunner(partition({hwTensor({1, 4})}, {hwTensor({1, 4}, "int8")}));
    auto nullEntry = makeRunner(partition({hwTensor({1, 4}, "bf16", "conv")}, {hwTensor({1, 4})}));
    // The name is registered but its function is empty. That is an error, unlike a name missing
    // from the map, which takes the plain path.
    nullEntry->preprocessOps()["conv"] = nullptr;

    struct Case {
        std::string name;
        ostrel_test::RecordingRunner* runner;
        std::vector<std::vector<int64_t>> ins, outs;
        // May be shorter than the inputs; those without an entry here are passed as "fp32".
        std::vector<std::string> inTypes;
        std::size_t weights;
        std::string file;
        int line;  // 0: a throw site of its own
        std::string message;
    };
    // Most cases change one thing in an otherwise valid call, so the message identifies the check.
    // For plain tensors the sizes are treated differently: an input must match the hardware count
    // exactly, whereas an output may be smaller, hence "at most 4".
    const std::vector<Case> cases = {
        {"two inputs of three",
         three.get(),
         {{1, 4}, {1, 4}},
         {{1, 4}},
         {},
         0,
         kFile,
         1663,
         "Received 2 inputs, expected 3"},
        {"two outputs of one",
         one.get(),
         {{1, 4}},
         {{1, 4}, {1, 4}},
         {},
         0,
         kFile,
         1668,
         "Received 2 outputs, expected 1"},
        {"a weight record without weights",
         one.get(),
         {{1, 4}},
         {{1, 4}},
         {},
         1,
         kFile,
         1673,
         "Received 1 weights, expected 0"},
        {"an empty input shape",
         one.get(),
         {{}},
         {{1, 4}},
         {},
         0,
         kFile,
         1696,
         "    Invalid input tensor shape. Input tensor shape is empty "},
        {"fp32 for an int8 hardware tensor",
         int8In.get(),
         {{1, 4}},
         {{1, 4}},
         {"fp32"},
         0,
         kFile,
         1706,
         "    Currently only support bfloat16 datatype "},
        {"int8 data for a bf16 hardware tensor",
         one.get(),
         {{1, 4}},
         {{1, 4}},
         {"int8"},
         0,
         kFile,
         1706,
         "    Currently only support bfloat16 datatype "},
        {"an empty output shape, before the run",
         one.get(),
         {{1, 4}},
         {{}},
         {},
         0,
         kFile,
         1802,
         "    Invalid output tensor shape. Output tensor shape is empty "},
        {"a plain input of another size than the hardware",
         one.get(),
         {{1, 3}},
         {{1, 4}},
         {},
         0,
         kChecks,
         1160,
         "Input 0 number of elements mismatch: received 3 expected 4"},
        {"a plain output larger than the hardware",
         one.get(),
         {{1, 4}},
         {{1, 5}},
         {},
         0,
         kChecks,
         1160,
         "Output 0 number of elements mismatch: received 5 expected at most 4"},
        {"an int8 hardware output",
         int8Out.get(),
         {{1, 4}},
         {{1, 4}},
         {},
         0,
         kFile,
         0,
         "Output 0: hw_dtype int8 is not supported, only bf16"},
        {"an operator without its entry",
         nullEntry.get(),
         {{1, 4}},
         {{1, 4}},
         {},
         0,
         kFile,
         0,
         "Custom operator conv has no preprocess entry"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Caller in, out;
        for (std::size_t i = 0; i < c.ins.size(); ++i)
            in.addFloat(c.ins[i], 1, i < c.inTypes.size() ? c.inTypes[i] : "fp32");
        for (const auto& s : c.outs) out.addFloat(s, 0);
        // A copy of the first output as the caller filled it, for the comparison after the
        // refusal.
        const std::vector<float> before = out.floats.empty() ? std::vector<float>{} : out.floats[0];
        const std::vector<TensorArg> weights(c.weights);
        const auto run = [&] { c.runner->runWithOps(in.tensors, out.tensors, weights); };
        // Zero selects the looser comparison of file and message; other values are matched
        // exactly.
        if (c.line) {
            expectRtError(run, c.file, c.line, c.message);
        } else {
            expectRtErrorAnyLine(run, c.file, c.message);
        }
        // Several cases share a runner, so an empty log also shows that no earlier case on it
        // reached the device.
        EXPECT_TRUE(c.runner->calls.empty());
        if (!out.floats.empty()) {
            EXPECT_EQ(out.floats[0], before);
        }
    }
}

}  // namespace
