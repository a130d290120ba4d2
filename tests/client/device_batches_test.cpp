/*
 * Checks how host tensors are cut into device batches. A DeviceBatches takes the inputs, the
 * outputs, the items per batch and the bytes per element, and returns for each batch a vector of
 * pointers into the host buffers, which the tests compare with addresses worked out by hand. Input
 * 0's first dimension, divided by the batch size and rounded up, gives the number of batches.
 */
#include "client/device_batches.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "client_test_util.h"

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

// Each tensor is bounded by its own first dimension, whatever input 0's says.
TEST(DeviceBatches, TensorsWithFewerItemsThanInputZero) {
    std::vector<char> a(3), c(1), out(2);
    const DeviceBatches b({tensor(a.data(), {3}), tensor(c.data(), {1})}, {tensor(out.data(), {2})}, 1, 1);
    ASSERT_EQ(b.count(), 3u);
    // Batch 2 asks for item 2. The second input has one item, so its item 0 is used; the output
    // has two, so its slot is null.
    EXPECT_EQ(b.inputSlots(2), (std::vector<void*>{at(a, 2), at(c, 0)}));
    EXPECT_EQ(b.outputSlots(2), (std::vector<void*>{nullptr}));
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
    // The limits are tested from both sides: 0 and 2147483648, one above the largest size allowed.
    // The sizes 2^40 and 2^30 multiply to 2^70 elements, more than 64 bits can hold, and a
    // negative dimension gets the same message.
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
    EXPECT_EQ(DeviceBatches({tensor(nullptr, {0, 4})}, one, 1, 1).count(), 0u);
}

}  // namespace
