// The model library of one sample model (SAMPLE_MODEL_NAME), with the entries a model
// compiler generates: the model's shapes, a shape check of the caller's tensors, and the run
// of its one partition on the accelerator through the runtime's callback
// ostrel_rt_executeRunnerNew.
//
// It links libostrelrt.so, as a generated model library links the runtime it was compiled
// for: the dependency is stated in the file, an entry that the runtime lacks fails at link
// time rather than at the first run, and since the host has loaded the runtime already, the
// loader binds this library to that same copy (one model registry).

#include <cstring>
#include <stdexcept>
#include <vector>

#include "ostrelrt/ostrelrt.h"
#include "sample_models.h"

#define SAMPLE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using ostrel_samples::SampleModel;

// The statuses modelNew returns; the runtime turns every one but Ok into BadArgsException.
enum Status : int {
    Ok = 0,
    IncompatibleInputShape = 1,
    IncompatibleOutputShape = 2,
    WrongInputCount = 3,
    WrongOutputCount = 4
};

const SampleModel& model() {
    static const SampleModel* const found = ostrel_samples::findSampleModel(SAMPLE_MODEL_NAME);
    if (!found) throw std::logic_error("sample model " SAMPLE_MODEL_NAME " is not in the catalogue");
    return *found;
}

// A tensor list as the runtime exchanges it: 64-bit fields, the input count, per input its
// address, rank and dimensions, then the same for the outputs.
std::vector<uint64_t> tensorBlob(const void* input, const void* output) {
    std::vector<uint64_t> blob;
    for (const void* data : {input, output}) {
        blob.push_back(1);
        blob.push_back(reinterpret_cast<uintptr_t>(data));
        blob.push_back(model().shape.size());
        blob.insert(blob.end(), model().shape.begin(), model().shape.end());
    }
    return blob;
}

uint64_t blobBytes() { return tensorBlob(nullptr, nullptr).size() * sizeof(uint64_t); }

// Reads the runtime's blob field by field; the runtime writes whole blobs, as generated code
// assumes.
class BlobReader {
public:
    explicit BlobReader(const void* blob) : bytes_(static_cast<const unsigned char*>(blob)) {}
    uint64_t next() {
        uint64_t value;
        std::memcpy(&value, bytes_ + 8 * fields_++, sizeof value);
        return value;
    }
    // Reads one tensor entry; false when its shape is not `shape`.
    bool tensor(void*& data, const std::vector<uint64_t>& shape) {
        data = reinterpret_cast<void*>(static_cast<uintptr_t>(next()));
        const uint64_t rank = next();
        if (rank != shape.size()) return false;
        for (uint64_t d : shape)
            if (next() != d) return false;
        return true;
    }

private:
    const unsigned char* bytes_;
    std::size_t fields_ = 0;
};

}  // namespace

// Runs the model once on the caller's tensors: checks them, then runs partition 0 on them.
SAMPLE_EXPORT int sampleModelNew(uint64_t modelId, void* blob) __asm__("ostrel_" SAMPLE_MODEL_NAME "_modelNew");
int sampleModelNew(uint64_t modelId, void* blob) {
    BlobReader reader(blob);
    void* input = nullptr;
    void* output = nullptr;
    if (reader.next() != 1) return WrongInputCount;
    if (!reader.tensor(input, model().shape)) return IncompatibleInputShape;
    if (reader.next() != 1) return WrongOutputCount;
    if (!reader.tensor(output, model().shape)) return IncompatibleOutputShape;
    // The partition's tensors are the model's own; a larger model would run its host code
    // between partitions here.
    std::vector<uint64_t> partition = tensorBlob(input, output);
    ostrel_rt_executeRunnerNew(modelId, 0, partition.data());
    return Ok;
}

// The model's shapes, as a tensor list whose addresses are null.
SAMPLE_EXPORT uint64_t sampleGetArgsSize() __asm__("ostrel_" SAMPLE_MODEL_NAME "_getArgsSize");
uint64_t sampleGetArgsSize() { return blobBytes(); }

SAMPLE_EXPORT void sampleGetArgs(void* buffer) __asm__("ostrel_" SAMPLE_MODEL_NAME "_getArgs");
void sampleGetArgs(void* buffer) {
    const std::vector<uint64_t> blob = tensorBlob(nullptr, nullptr);
    std::memcpy(buffer, blob.data(), blob.size() * sizeof(uint64_t));
}

// The byte size of the tensor list that modelNew hands to the callback for partition 0.
SAMPLE_EXPORT uint64_t ostrel_part_0_getArgsSize() { return blobBytes(); }

// The model's host code, one item at a time: the same result computed on the processor. The
// result stays valid until the calling thread's next call.
SAMPLE_EXPORT void* sampleModel(void* input, void* unused) __asm__("ostrel_" SAMPLE_MODEL_NAME "_model");
void* sampleModel(void* input, void*) {
    thread_local std::vector<unsigned char> result;
    result.resize(model().elementCount() * model().hostElementBytes());
    ostrel_samples::referenceItem(model(), input, result.data());
    return result.data();
}

// Its presence tells the runtime to give each model instance its own id.
SAMPLE_EXPORT int sampleModelIdProbe __asm__(SAMPLE_MODEL_NAME "_modelId");
int sampleModelIdProbe = 0;
