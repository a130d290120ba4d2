#include "client/device_batches.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "client_test_util.h"
#include "runner/run_path_support.h"

namespace {

using namespace ostrel_test;
using ostrelrt::Tensor;
using ostrelrt::client::DeviceBatches;

Tensor tensor(void* data, std::vector<int64_t> shape, const char* dtype = "int8") { return {data, shape, dtype}; }

char* at(std::vector<char>& buffer, std::size_t offset) { return buffer.data() + offset; }

TEST(DeviceBatches, OneItemPerBatch) {
    std::vector<char> in(4 * 12), out(4 * 5 * 4);
    // The last argument sets the element size, whatever the tensor's dtype says: with 4 bytes per
    // element, output item 2 starts at 2 * 5 * 4 = 40.
    const DeviceBatches b({tensor(in.data(), {4, 3, 2, 2})}, {tensor(out.data(), {4, 5})}, 1, 4);
    ASSERT_EQ(b.count(), 4u);
    EXPECT_EQ(b.inputItemElements(0), 12u);
    EXPECT_EQ(b.outputItemElements(0), 5u);
    for (uint64_t r = 0; r < 4; ++r) {
        SCOPED_TRACE(r);
        EXPECT_EQ(b.inputSlots(r), (std::vector<void*>{at(in, r * 12 * 4)}));
        EXPECT_EQ(b.outputSlots(r), (std::vector<void*>{at(out, r * 5 * 4)}));
    }
}

// The last batch is short: its missing input slots take item 0 again, its missing output slots
// get scratch (null here), so nothing past the host's last item is touched.
TEST(DeviceBatches, ShortLastBatch) {
    std::vector<char> in(6 * 3), out(6 * 2);
    // Six items in batches of 4 make 2 batches. The second starts at item 4, which is byte 4 * 3 =
    // 12 of the input and 4 * 2 = 8 of the output.
    const DeviceBatches b({tensor(in.data(), {6, 3})}, {tensor(out.data(), {6, 2})}, 4, 1);
    ASSERT_EQ(b.count(), 2u);
    EXPECT_EQ(b.inputSlots(0), (std::vector<void*>{at(in, 0), at(in, 3), at(in, 6), at(in, 9)}));
    EXPECT_EQ(b.inputSlots(1), (std::vector<void*>{at(in, 12), at(in, 15), at(in, 0), at(in, 0)}));
    EXPECT_EQ(b.outputSlots(1), (std::vector<void*>{at(out, 8), at(out, 10), nullptr, nullptr}));
}

TEST(DeviceBatches, SlotsGoTensorByTensor) {
    std::vector<char> a(4 * 2), c(4 * 1), out(4);
    const DeviceBatches b({tensor(a.data(), {4, 2}), tensor(c.data(), {4})}, {tensor(out.data(), {4})}, 2, 1);
    ASSERT_EQ(b.count(), 2u);
    EXPECT_EQ(b.inputItemElements(1), 1u);
    // Batch 1 holds items 2 and 3. Both slots of the first tensor (bytes 4 and 6) come before
    // those of the second (bytes 2 and 3), so slots are not interleaved by item.
    EXPECT_EQ(b.inputSlots(1), (std::vector<void*>{at(a, 4), at(a, 6), at(c, 2), at(c, 3)}));
    EXPECT_EQ(b.outputSlots(0), (std::vector<void*>{at(out, 0), at(out, 1)}));
}

// Every slot of a batch views the same item of every tensor: a tensor with another dimension 0
// than input 0 would be read past its end or left partly unwritten.
TEST(DeviceBatches, TensorsWithOtherItemsThanInputZeroAreRefused) {
    std::vector<char> a(3), c(3), out(3);
    const struct {
        std::vector<Tensor> in, out;
        std::string message;
    } cases[] = {
        {{tensor(a.data(), {3}), tensor(c.data(), {0})},
         {tensor(out.data(), {3})},
         "ERROR: runTensors input 1 has 0 items in dimension 0, input 0 has 3"},
        {{tensor(a.data(), {3}), tensor(c.data(), {1})},
         {tensor(out.data(), {3})},
         "ERROR: runTensors input 1 has 1 items in dimension 0, input 0 has 3"},
        {{tensor(a.data(), {3})},
         {tensor(out.data(), {3}), tensor(c.data(), {2})},
         "ERROR: runTensors output 1 has 2 items in dimension 0, input 0 has 3"},
        {{tensor(a.data(), {1, 3})},
         {tensor(out.data(), {3})},
         "ERROR: runTensors output 0 has 3 items in dimension 0, input 0 has 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_TRUE(thrownIn(whatOf<ostrelrt::OstrelRTException>([&] { DeviceBatches(c.in, c.out, 1, 1); }),
                             "device_batches.cpp", c.message));
    }
}

// Each tensor steps by its own element size.
TEST(DeviceBatches, ItemsStepByEachTensorsOwnElementSize) {
    std::vector<char> a(2 * 3 * 4), b(2 * 3 * 2), c(2 * 3), out(2 * 5);
    const DeviceBatches batches({tensor(a.data(), {2, 3}), tensor(b.data(), {2, 3}), tensor(c.data(), {2, 3})},
                                {tensor(out.data(), {2, 5})}, 1, DeviceBatches::ElementSizes{{4, 2, 1}, {1}});
    EXPECT_EQ(batches.inputSlots(1), (std::vector<void*>{at(a, 12), at(b, 6), at(c, 3)}));
    EXPECT_EQ(batches.outputSlots(1), (std::vector<void*>{at(out, 5)}));
}

TEST(DeviceBatches, EmptyBatchRunsNothing) {
    std::vector<char> buffer(1);
    EXPECT_EQ(DeviceBatches({tensor(buffer.data(), {0, 3})}, {tensor(buffer.data(), {0})}, 2, 1).count(), 0u);
}

TEST(DeviceBatches, RefusesWhatCannotBeBatched) {
    char d[16] = {};
    const std::vector<Tensor> one = {tensor(d, {1})};
    struct Case {
        std::vector<Tensor> in, out;
        uint32_t deviceBatch;
        std::string message;
    };
    const Case cases[] = {
        {{}, one, 1, "ERROR: runTensors needs at least one input and one output"},
        {one, {}, 1, "ERROR: runTensors needs at least one input and one output"},
        {one, one, 0,
         "ERROR: runTensors cannot split into device batches of 0 items (\"device_batch_size\" must be 1 to "
         "2147483647)"},
        {one, one, 2147483648u,
         "ERROR: runTensors cannot split into device batches of 2147483648 items (\"device_batch_size\" must be 1 "
         "to 2147483647)"},
        {{tensor(d, {1}), tensor(d, {})}, one, 1, "ERROR: runTensors input 1 has no batch dimension"},
        {one, {tensor(nullptr, {1, 2})}, 1, "ERROR: runTensors output 0 has no data"},
        {{tensor(d, {int64_t{1} << 40, int64_t{1} << 30})},
         one,
         1,
         "ERROR: runTensors input 0 is too large to address"},
        {{tensor(d, {-1})}, one, 1, "ERROR: runTensors input 0 is too large to address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_TRUE(thrownIn(whatOf<ostrelrt::OstrelRTException>([&] { DeviceBatches(c.in, c.out, c.deviceBatch, 4); }),
                             "device_batches.cpp", c.message));
    }
    // A tensor without elements needs no data.
    EXPECT_EQ(DeviceBatches({tensor(nullptr, {0, 4})}, {tensor(nullptr, {0})}, 1, 1).count(), 0u);
}

// --- runs on a recording runner

using ostrelrt::client::runDeviceBatches;

class DeviceBatchRuns : public RunPathTest {};

// fp32 in, int8 out, two items: each output item is the run's bytes at its own place, and
// nothing lands past the exact-size buffer.
TEST_F(DeviceBatchRuns, OutputsOfOtherTypesAreWrittenItemByItem) {
    auto runner =
        makeRunner(partition({{"HW", {1, 64}, "HW", {1, 64}}}, {{"HW", {1, 64}, "HW", {1, 64}, "int8", "int8"}}));
    std::vector<float> in(2 * 64, 1.0f);
    auto out = std::make_unique<int8_t[]>(2 * 64);
    std::fill_n(out.get(), 2 * 64, int8_t{0x55});
    runDeviceBatches(*runner, {tensor(in.data(), {2, 4, 4, 4}, "fp32")}, {tensor(out.get(), {2, 4, 4, 4}, "int8")}, 1,
                     nullptr);
    ASSERT_EQ(runner->calls.size(), 2u);
    for (std::size_t b = 0; b < 2; ++b) {
        for (std::size_t k = 0; k < 64; ++k)
            ASSERT_EQ(static_cast<uint8_t>(out[b * 64 + k]), RecordingRunner::patternByte(k)) << b << " " << k;
    }
}

TEST_F(DeviceBatchRuns, RecordsTheFloatPathCannotServeAreRefused) {
    const TensorSpec fp32{"HW", {1, 4}, "HW", {1, 4}};
    const TensorSpec int8{"HW", {1, 4}, "HW", {1, 4}, "int8", "int8"};
    const TensorSpec bf16{"HW", {1, 4}, "HW", {1, 4}, "bf16", "bf16"};
    const TensorSpec int8Widened{"HW", {1, 4}, "HW", {1, 4}, "bf16", "int8"};
    std::vector<float> a(8), b(8);
    const struct {
        TensorSpec in, out;
        const char *inType, *outType;
        std::string message;
    } cases[] = {
        {fp32, fp32, "fp32", "int8", "ERROR: runTensors output 0 of type int8 does not match its cpu_dtype fp32"},
        {fp32, int8, "fp32", "fp32", "ERROR: runTensors output 0 of type fp32 does not match its cpu_dtype int8"},
        {bf16, fp32, "bf16", "fp32",
         "ERROR: runTensors input 0 of type bf16 cannot take the float path with hw_dtype bf16"},
        {fp32, int8Widened, "fp32", "int8",
         "ERROR: runTensors output 0 of type int8 cannot take the float path with hw_dtype bf16"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto runner = makeRunner(partition({c.in}, {c.out}));
        EXPECT_TRUE(thrownIn(whatOf<ostrelrt::OstrelRTException>([&] {
                                 runDeviceBatches(*runner, {tensor(a.data(), {2, 4}, c.inType)},
                                                  {tensor(b.data(), {2, 4}, c.outType)}, 1, nullptr);
                             }),
                             "device_batches.cpp", c.message));
        EXPECT_TRUE(runner->calls.empty());
    }
    // An "int8" input beside fp32 ones is served where the hardware takes it as bytes.
    auto runner = makeRunner(partition({fp32, int8}, {fp32}));
    std::vector<int8_t> bytes(8, 3);
    runDeviceBatches(*runner, {tensor(a.data(), {2, 4}, "fp32"), tensor(bytes.data(), {2, 4}, "int8")},
                     {tensor(b.data(), {2, 4}, "fp32")}, 1, nullptr);
    ASSERT_EQ(runner->calls.size(), 2u);
    EXPECT_EQ(runner->calls[1].inputs.at(1).data, bytes.data() + 4);
}

// A batch that fails stops the call: earlier batches have written their items, later ones are
// untouched.
TEST_F(DeviceBatchRuns, AFailingLaterBatchLeavesTheLaterItemsUntouched) {
    class FailingSecondRun : public RecordingRunner {
    public:
        using RecordingRunner::RecordingRunner;
        void executeInt8(std::vector<ostrelrt::Int8View>& in, std::vector<ostrelrt::Int8View>& out) override {
            if (calls.size() == 1) throw std::runtime_error("device lost");
            RecordingRunner::executeInt8(in, out);
        }
    };
    const TensorSpec t{"HW", {1, 4}, "HW", {1, 4}, "int8", "int8"};
    FailingSecondRun runner("partition-0", file_.write(partition({t}, {t})), false, &options_, false);
    std::vector<int8_t> in(3 * 4, 1), out(3 * 4, 0x55);
    try {
        runDeviceBatches(runner, {tensor(in.data(), {3, 4})}, {tensor(out.data(), {3, 4})}, 1, nullptr);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "device lost");
    }
    EXPECT_EQ(runner.calls.size(), 1u);
    for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(static_cast<uint8_t>(out[k]), RecordingRunner::patternByte(k));
    EXPECT_EQ(std::vector<int8_t>(out.begin() + 4, out.end()), std::vector<int8_t>(8, 0x55));
}

}  // namespace
