/*
 * Guards direct calls of the model entry and works out the item sizes by which a batch is stepped
 * through. The checks come before the entry is called or a pointer is advanced, so bad shapes fail
 * without touching data.
 */
#include "client/cpu_model_path.h"

#include <limits>

#include "common/throw.h"

namespace ostrelrt::client {
namespace {

// Floats of one item: the product of dimensions 1 and up, small enough to address in bytes.
std::size_t itemFloats(const std::vector<uint64_t>& shape) {
    uint64_t product = 1;
    constexpr uint64_t limit = std::numeric_limits<std::ptrdiff_t>::max() / sizeof(float);
    for (std::size_t d = 1; d < shape.size(); ++d) {
        // Dividing the limit avoids overflow in the test itself, and a zero dimension is excluded
        // from the division. Shape {8, 3, 4} gives 3 * 4 = 12 floats; {8} gives 1.
        if (shape[d] != 0 && product > limit / shape[d]) OSTREL_THROW(91, "Batch item of the shape is too large!");
        product *= shape[d];
    }
    return static_cast<std::size_t>(product);
}

}  // namespace

void requireModelEntry(ModelFn entry) {
    if (!entry) OSTREL_THROW(60, "ERROR: the model library's model entry is not bound, cannot continue!");
}

void* callModel(ModelFn entry, void* input) {
    requireModelEntry(entry);
    return entry(input, input);
}

void* callModelSwapped(ModelFn entry, void* a, void* b) {
    requireModelEntry(entry);
    return entry(b, a);
}

BatchGeometry batchGeometry(const std::vector<uint64_t>& inputShape, const std::vector<uint64_t>& outputShape) {
    if (inputShape.empty() || outputShape.empty())
        OSTREL_THROW(88, "Shapes of input and output must have a batch dimension!");
    if (inputShape[0] != outputShape[0]) OSTREL_THROW(89, "Batch size of input and output must match!");
    BatchGeometry g;
    g.inputItem = itemFloats(inputShape);
    g.outputItem = itemFloats(outputShape);
    g.items = static_cast<std::size_t>(inputShape[0]);
    return g;
}

void requireItemResult(const void* result, std::size_t item) {
    // A null result is accepted when the item size passed in is 0, since nothing is copied then.
    if (!result && item != 0) OSTREL_THROW(97, "ERROR: the model entry returned no output for a batch item!");
}

}  // namespace ostrelrt::client
