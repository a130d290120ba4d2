// The sample model libraries as the runtime sees them: the model's shapes, the statuses of
// modelNew for tensors that do not fit, the partition callback it makes, and its host entry.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "ostrelrt/ostrelrt.h"
#include "sample_model_libraries.h"
#include "sample_models.h"

// Test names and failure messages show the model.
inline void PrintTo(const SampleModelLibrary& library, std::ostream* os) { *os << library.model; }

namespace ostrel_samples {
namespace {

using ModelNewFn = int (*)(uint64_t, void*);
using SizeFn = uint64_t (*)();
using GetArgsFn = void (*)(void*);
using ModelFn = void* (*)(void*, void*);

// Runs each test once per model library. SetUp fills both fields, and the tests then reach the
// library only through entry() and dlsym on handle_.
class SampleModelLibraryTest : public ::testing::TestWithParam<SampleModelLibrary> {
protected:
    void SetUp() override {
        // RTLD_NOW makes an unresolved function symbol fail here and not in the middle of a test.
        // RTLD_LOCAL keeps the library's symbols out of the global scope, which matters because
        // unprefixed names such as ostrel_part_0_getArgsSize are looked up in every library.
        handle_ = dlopen(GetParam().library, RTLD_NOW | RTLD_LOCAL);
        // A fatal failure in SetUp keeps the test body from running, so the bodies use handle_ and
        // model_ without checking them.
        ASSERT_NE(handle_, nullptr) << dlerror();
        model_ = findSampleModel(GetParam().model);
        ASSERT_NE(model_, nullptr);
    }
    template <class F>
    F entry(const std::string& name) {
        // dlsym gives an untyped address, so F has to match the exported function's real
        // signature; nothing checks it.
        void* symbol = dlsym(handle_, name.c_str());
        EXPECT_NE(symbol, nullptr) << name;
        return reinterpret_cast<F>(symbol);
    }
    std::string prefix() const { return "ostrel_" + model_->name + "_"; }

    // A tensor list: count, then per tensor address, rank and dimensions.
    static void appendTensors(std::vector<uint64_t>& blob, const std::vector<std::vector<uint64_t>>& shapes,
                              uint64_t address) {
        // A shape {1, 8} at 0x1000 appends 1, 0x1000, 2, 1, 8. An empty list is the single word 0,
        // and all tensors of one list get the same address.
        blob.push_back(shapes.size());
        for (const auto& shape : shapes) {
            blob.push_back(address);
            blob.push_back(shape.size());
            blob.insert(blob.end(), shape.begin(), shape.end());
        }
    }

    void* handle_ = nullptr;
    const SampleModel* model_ = nullptr;
};

TEST_P(SampleModelLibraryTest, ShapesAreTheModels) {
    std::vector<uint64_t> expected;
    // Inputs come first, then outputs, with address 0 in both. For a rank 4 model that is 2 x (1 +
    // 2 + 4) = 14 words, or 112 bytes.
    appendTensors(expected, {model_->shape}, 0);
    appendTensors(expected, {model_->shape}, 0);
    ASSERT_EQ(entry<SizeFn>(prefix() + "getArgsSize")(), expected.size() * 8);
    EXPECT_EQ(entry<SizeFn>("ostrel_part_0_getArgsSize")(), expected.size() * 8);
    // The filler makes a word that getArgs leaves unwritten differ from the expected one, the zero
    // addresses included.
    std::vector<uint64_t> blob(expected.size(), 0xEEEE);
    entry<GetArgsFn>(prefix() + "getArgs")(blob.data());
    EXPECT_EQ(blob, expected);
    EXPECT_NE(dlsym(handle_, (model_->name + "_modelId").c_str()), nullptr);
}

TEST_P(SampleModelLibraryTest, TensorsThatDoNotFitAreRefusedBeforeAnyCallback) {
    // One variant changes only the first dimension and the other drops the last, so the tensor
    // count stays right and the shape alone is at fault.
    std::vector<uint64_t> wrongBatch = model_->shape;
    wrongBatch[0] = 2;
    std::vector<uint64_t> wrongRank(model_->shape.begin(), model_->shape.end() - 1);
    const std::vector<uint64_t> right = model_->shape;
    const struct {
        const char* what;
        std::vector<std::vector<uint64_t>> inputs, outputs;
        int status;
    } cases[] = {
        {"two inputs", {right, right}, {right}, 3},
        {"no input", {}, {right}, 3},
        {"input batch", {wrongBatch}, {right}, 1},
        {"input rank", {wrongRank}, {right}, 1},
        {"no output", {right}, {}, 4},
        {"output batch", {right}, {wrongBatch}, 2},
    };
    // No instance has this id: a callback would throw.
    const uint64_t unknownId = 0x5A5A;
    // The next test passes the same id with fitting tensors and gets an exception, so a plain
    // status here shows that the call ended before the callback.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint64_t> blob;
        appendTensors(blob, c.inputs, 0x1000);
        appendTensors(blob, c.outputs, 0x2000);
        EXPECT_EQ(entry<ModelNewFn>(prefix() + "modelNew")(unknownId, blob.data()), c.status);
    }
}

TEST_P(SampleModelLibraryTest, FittingTensorsGoToThePartitionCallback) {
    std::vector<unsigned char> input(model_->elementCount() * model_->hostElementBytes());
    std::vector<unsigned char> output(input.size());
    std::vector<uint64_t> blob;
    appendTensors(blob, {model_->shape}, reinterpret_cast<uintptr_t>(input.data()));
    appendTensors(blob, {model_->shape}, reinterpret_cast<uintptr_t>(output.data()));
    // The runtime knows no instance of this id; its exception passes through the library.
    EXPECT_THROW(entry<ModelNewFn>(prefix() + "modelNew")(0x5A5A, blob.data()), ostrelrt::OstrelRTException);
}

TEST_P(SampleModelLibraryTest, HostEntryComputesTheReference) {
    std::vector<unsigned char> input(model_->elementCount() * model_->hostElementBytes());
    // 7 is odd, so the pattern 1, 8, 15 and so on passes through all 256 byte values before it
    // repeats.
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<unsigned char>(i * 7 + 1);
    // Byte 3 of each little-endian float holds the sign and the upper exponent bits. With 0x3F
    // there the exponent is 126 or 127, so the values lie from 0.5 to just under 2 and no infinity
    // or NaN can occur.
    if (model_->hostType == "fp32")  // finite values only
        for (std::size_t i = 3; i < input.size(); i += 4) input[i] = 0x3F;
    std::vector<unsigned char> expected(input.size());
    referenceItem(*model_, input.data(), expected.data());
    auto* result = static_cast<unsigned char*>(entry<ModelFn>(prefix() + "model")(input.data(), input.data()));
    EXPECT_EQ(std::vector<unsigned char>(result, result + expected.size()), expected);
}

// The model name becomes the end of the test name, so GoogleTest needs it to be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(EverySample, SampleModelLibraryTest, ::testing::ValuesIn(kSampleModelLibraries),
                         [](const auto& info) { return std::string(info.param.model); });

}  // namespace
}  // namespace ostrel_samples
