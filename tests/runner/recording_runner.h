#pragma once

// A runner whose execute operations stand in for the device: each call records the staged
// views it was given (element type, shape, address and a copy of the elements) and fills every
// output view with values the test chose, or with a known pattern.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "runner/ostrel_runner.h"

namespace ostrel_test {

// One staged tensor as an execute operation saw it.
struct StagedTensor {
    int type = -1;  // the TensorVariant alternative: 0 fp32, 1 int8, 2 bf16
    std::vector<std::size_t> shape;
    const void* data = nullptr;
    std::vector<uint8_t> bytes;

    template <class T>
    std::vector<T> values() const {
        std::vector<T> v(bytes.size() / sizeof(T));
        if (!v.empty()) std::memcpy(v.data(), bytes.data(), v.size() * sizeof(T));
        return v;
    }
};

struct ExecuteCall {
    std::string operation;
    std::vector<StagedTensor> inputs;
    std::vector<StagedTensor> outputs;
    std::size_t extra = 0;  // executeBf16's third vector
};

class RecordingRunner : public ostrelrt::OstrelRunner {
public:
    using ostrelrt::OstrelRunner::OstrelRunner;

    std::vector<ExecuteCall> calls;
    // The bytes written into output o; without an entry, element k of output o receives the
    // pattern value of k (patternByte / patternBf16). A fill of the wrong size fails the call.
    std::map<std::size_t, std::vector<uint8_t>> outputFills;

    static uint8_t patternByte(std::size_t k) { return static_cast<uint8_t>(k * 37 + 11); }
    // bf16 patterns of small distinct floats (k + 1) / 8, negated for odd k.
    static uint16_t patternBf16(std::size_t k) {
        float f = static_cast<float>(k + 1) / 8.0f;
        if (k % 2) f = -f;
        uint32_t bits;
        std::memcpy(&bits, &f, sizeof bits);
        return static_cast<uint16_t>(bits >> 16);
    }

    void executeBf16(std::vector<ostrelrt::Bf16View>& inputs, std::vector<ostrelrt::Bf16View>& outputs,
                     std::vector<ostrelrt::Bf16View>& extra) override {
        ExecuteCall call{"executeBf16", {}, {}, extra.size()};
        for (auto& v : inputs) call.inputs.push_back(record(v, 2));
        for (std::size_t o = 0; o < outputs.size(); ++o) call.outputs.push_back(fill(outputs[o], 2, o));
        calls.push_back(std::move(call));
    }

    void executeMixed(std::vector<ostrelrt::TensorVariant>& inputs,
                      std::vector<ostrelrt::TensorVariant>& outputs) override {
        ExecuteCall call{"executeMixed", {}, {}, 0};
        for (auto& v : inputs)
            call.inputs.push_back(std::visit([&](auto& view) { return record(view, v.index()); }, v));
        for (std::size_t o = 0; o < outputs.size(); ++o) {
            auto& v = outputs[o];
            call.outputs.push_back(std::visit([&](auto& view) { return fill(view, v.index(), o); }, v));
        }
        calls.push_back(std::move(call));
    }

    void executeInt8(std::vector<ostrelrt::Int8View>& inputs, std::vector<ostrelrt::Int8View>& outputs) override {
        ExecuteCall call{"executeInt8", {}, {}, 0};
        for (auto& v : inputs) call.inputs.push_back(record(v, 1));
        for (std::size_t o = 0; o < outputs.size(); ++o) call.outputs.push_back(fill(outputs[o], 1, o));
        calls.push_back(std::move(call));
    }

    void executeBf16Preallocated(std::vector<ostrelrt::Bf16View>&, std::vector<ostrelrt::Bf16View>&) override {
        throw std::logic_error("executeBf16Preallocated is not called by the run paths");
    }
    void executeInt8ToBf16(std::vector<ostrelrt::Int8View>&, std::vector<ostrelrt::Bf16View>&) override {
        throw std::logic_error("executeInt8ToBf16 is not called by the run paths");
    }

private:
    template <class View>
    static StagedTensor record(const View& view, std::size_t type) {
        StagedTensor t;
        t.type = static_cast<int>(type);
        t.shape.assign(view.shape().begin(), view.shape().end());
        t.data = view.data();
        const std::size_t bytes = view.size() * sizeof(*view.data());
        t.bytes.resize(bytes);
        if (bytes) std::memcpy(t.bytes.data(), view.data(), bytes);
        return t;
    }

    template <class View>
    StagedTensor fill(View& view, std::size_t type, std::size_t o) {
        using T = std::remove_reference_t<decltype(*view.data())>;
        const std::size_t bytes = view.size() * sizeof(T);
        auto it = outputFills.find(o);
        if (it != outputFills.end()) {
            if (it->second.size() != bytes) throw std::logic_error("output fill of the wrong size");
            if (bytes) std::memcpy(view.data(), it->second.data(), bytes);
        } else {
            for (std::size_t k = 0; k < view.size(); ++k) {
                if constexpr (sizeof(T) == 2) {
                    view.data()[k] = patternBf16(k);
                } else {
                    view.data()[k] = static_cast<T>(patternByte(k));
                }
            }
        }
        return record(view, type);
    }
};

}  // namespace ostrel_test
