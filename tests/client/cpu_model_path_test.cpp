#include "client/cpu_model_path.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ostrelrt/exceptions.h"

namespace {

using ostrelrt::client::ModelFn;

// A stand-in model entry: records its arguments and answers item b (whose first float is
// b's tag) with `outputFloats` floats of tag * 100 + j, in a buffer it owns.
struct FakeModel {
    std::vector<std::pair<void*, void*>> calls;
    // Reused by each call, so an item's output has to be copied out before the next item runs.
    std::vector<float> result;
    std::size_t outputFloats = 0;
    // Zero-based index of the call that throws; -1 matches none.
    int failOnCall = -1;
    bool returnNull = false;
};
// Global because a model entry is a plain function pointer and has no other way to reach its
// state.
FakeModel model;

void* fakeEntry(void* first, void* second) {
    // Recorded before the failure checks, so calls that throw or return null are counted too.
    model.calls.emplace_back(first, second);
    if (int(model.calls.size()) - 1 == model.failOnCall) throw std::runtime_error("model failed");
    if (model.returnNull) return nullptr;
    const float tag = *static_cast<float*>(first);
    model.result.assign(model.outputFloats, 0.0f);
    for (std::size_t j = 0; j < model.outputFloats; ++j) model.result[j] = tag * 100 + float(j);
    return model.result.data();
}

// The instance side of the batch loop: its interface operations, as the loop reaches them.
struct Instance {
    ModelFn entry = fakeEntry;
    std::vector<std::string> events;
    void startTimer(std::string label) { events.push_back("start " + label); }
    void stopTimer() { events.push_back("stop"); }
    void* callModel(void* input) {
        events.push_back("call");
        return ostrelrt::client::callModel(entry, input);
    }
    void run(void* in, const std::vector<uint64_t>& inShape, void* out, const std::vector<uint64_t>& outShape) {
        ostrelrt::client::runBatched(*this, entry, in, inShape, out, outShape);
    }
};

class CpuModelPath : public ::testing::Test {
protected:
    void SetUp() override { model = FakeModel(); }
};

// Compares the end of the message, so the directory in front of the file name does not matter.
// `line` is part of that text, so the callers' numbers must follow the throw statements in
// cpu_model_path.cpp.
void expectError(const std::function<void()>& f, int line, const std::string& message) {
    try {
        f();
        ADD_FAILURE() << "no exception";
    } catch (const ostrelrt::OstrelRTException& e) {
        const std::string tail = "cpu_model_path.cpp:" + std::to_string(line) + ": " + message;
        const std::string what = e.what();
        // Has to stop the test of this message here: with a shorter text the unsigned subtraction
        // below would wrap and substr would throw.
        ASSERT_GE(what.size(), tail.size()) << what;
        EXPECT_EQ(what.substr(what.size() - tail.size()), tail);
    }
}

TEST_F(CpuModelPath, ForwardsPassTheArgumentsInTheirOrderAndTheResultUnchanged) {
    int p = 0, q = 0;
    model.outputFloats = 1;
    float tagP = 3;
    void* r = ostrelrt::client::callModel(fakeEntry, &tagP);
    EXPECT_EQ(r, model.result.data());
    ostrelrt::client::callModelSwapped(fakeEntry, &p, &q);
    ASSERT_EQ(model.calls.size(), 2u);
    using Call = std::pair<void*, void*>;
    // callModel hands the same pointer to both parameters, while callModelSwapped(entry, p, q)
    // calls entry(q, p).
    EXPECT_EQ(model.calls[0], Call(&tagP, &tagP));
    EXPECT_EQ(model.calls[1], Call(&q, &p));
}

TEST_F(CpuModelPath, RunsEachItemAndCopiesItsOutput) {
    // {3, 2, 4} in, {3, 10} out: items 8 floats (32 bytes) apart in, 10 floats apart out.
    std::vector<float> in(24, 0.0f);
    // Tags the first float of each item: 1, 2 and 3 at indexes 0, 8 and 16.
    for (int b = 0; b < 3; ++b) in[8 * b] = float(b + 1);
    std::vector<float> out(30 + 1, -1.0f);  // one guard float past the end
    model.outputFloats = 10;
    Instance inst;
    inst.run(in.data(), {3, 2, 4}, out.data(), {3, 10});

    ASSERT_EQ(model.calls.size(), 3u);
    for (int b = 0; b < 3; ++b) {
        SCOPED_TRACE(b);
        EXPECT_EQ(model.calls[b].first, in.data() + 8 * b);
        EXPECT_EQ(model.calls[b].second, in.data() + 8 * b);
        // Item 1 has tag 2, so out[10] to out[19] must be 200 to 209.
        for (int j = 0; j < 10; ++j) EXPECT_EQ(out[10 * b + j], float(b + 1) * 100 + float(j));
    }
    EXPECT_EQ(out[30], -1.0f);
    // Five events per item after the two for preprocessing. The copy is timed apart from the model
    // call.
    const std::vector<std::string> item = {"start CPU Inference", "call", "stop", "start CPU Postprocessing", "stop"};
    std::vector<std::string> expected = {"start CPU Preprocessing", "stop"};
    for (int b = 0; b < 3; ++b) expected.insert(expected.end(), item.begin(), item.end());
    EXPECT_EQ(inst.events, expected);
}

TEST_F(CpuModelPath, ShapesOfRankOneAndEmptyBatches) {
    struct Case {
        std::vector<uint64_t> in, out;
        std::size_t calls, copied;
    };
    for (const Case& c :
         std::vector<Case>{{{4}, {4}, 4, 1}, {{2, 3}, {2}, 2, 1}, {{0, 5}, {0, 7}, 0, 0}, {{2, 0}, {2, 0}, 2, 0}}) {
        SCOPED_TRACE(c.in.size());
        model = FakeModel();
        model.outputFloats = c.copied;
        std::vector<float> in(16, 7.0f), out(16, -1.0f);
        Instance inst;
        inst.run(in.data(), c.in, out.data(), c.out);
        EXPECT_EQ(model.calls.size(), c.calls);
        const std::size_t items = c.calls;
        for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(out[i], i < items * c.copied ? 700.0f : -1.0f) << i;
        EXPECT_EQ(inst.events.front(), "start CPU Preprocessing");
        EXPECT_EQ(inst.events.size(), 2 + 5 * items);
    }
}

TEST_F(CpuModelPath, DifferentBatchSizesThrowBeforeAnyCall) {
    std::vector<float> in(10), out(15);
    Instance inst;
    expectError(
        [&] {
            inst.run(in.data(), {2, 5}, out.data(), {3, 5});
        },
        89, "Batch size of input and output must match!");
    EXPECT_TRUE(model.calls.empty());
    EXPECT_EQ(inst.events, std::vector<std::string>{"start CPU Preprocessing"});  // left running
}

TEST_F(CpuModelPath, UnusableShapesThrow) {
    Instance inst;
    float x = 0;
    expectError([&] { inst.run(&x, {}, &x, {}); }, 88, "Shapes of input and output must have a batch dimension!");
    expectError([&] { inst.run(&x, {1}, &x, {}); }, 88, "Shapes of input and output must have a batch dimension!");
    expectError(
        [&] {
            inst.run(&x, {1, 1ull << 40, 1ull << 40}, &x, {1});
        },
        91, "Batch item of the shape is too large!");
    EXPECT_TRUE(model.calls.empty());
}

TEST_F(CpuModelPath, AnUnboundEntryThrowsInsteadOfBeingCalled) {
    const std::string message = "ERROR: the model library's model entry is not bound, cannot continue!";
    int p = 0;
    expectError([&] { ostrelrt::client::callModel(nullptr, &p); }, 60, message);
    expectError([&] { ostrelrt::client::callModelSwapped(nullptr, &p, &p); }, 60, message);
    Instance inst;
    inst.entry = nullptr;
    std::vector<float> in(4), out(4);
    // The entry is checked ahead of the shapes and the timer, unlike the batch size mismatch,
    // which is found with preprocessing already being timed.
    expectError([&] { inst.run(in.data(), {2, 2}, out.data(), {2, 2}); }, 60, message);
    EXPECT_TRUE(inst.events.empty());  // refused before anything is timed
}

TEST_F(CpuModelPath, ModelFailuresPassThroughAfterTheEarlierItems) {
    std::vector<float> in = {1, 2, 3}, out(3, -1.0f);
    model.outputFloats = 1;
    model.failOnCall = 1;
    Instance inst;
    EXPECT_THROW(inst.run(in.data(), {3}, out.data(), {3}), std::runtime_error);
    // The first item's output, 1 * 100, was copied before the second call threw; the later slots
    // are untouched.
    EXPECT_EQ(out, (std::vector<float>{100.0f, -1.0f, -1.0f}));
    EXPECT_EQ(inst.events.back(), "call");  // "CPU Inference" left running

    // Clears failOnCall and the recorded calls, so that the null return is the only failure left.
    model = FakeModel();
    model.returnNull = true;
    Instance nulls;
    expectError([&] { nulls.run(in.data(), {3}, out.data(), {3}); }, 97,
                "ERROR: the model entry returned no output for a batch item!");
}

}  // namespace
