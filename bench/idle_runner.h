#pragma once

// A runner whose device work does nothing, so that a benchmark times the host path alone.

#include <vector>

#include "runner/ostrel_runner.h"

namespace ostrel_bench {

class IdleRunner : public ostrelrt::OstrelRunner {
public:
    using OstrelRunner::OstrelRunner;
    void executeBf16(std::vector<ostrelrt::Bf16View>&, std::vector<ostrelrt::Bf16View>&,
                     std::vector<ostrelrt::Bf16View>&) override {}
    void executeMixed(std::vector<ostrelrt::TensorVariant>&, std::vector<ostrelrt::TensorVariant>&) override {}
    void executeBf16Preallocated(std::vector<ostrelrt::Bf16View>&, std::vector<ostrelrt::Bf16View>&) override {}
    void executeInt8(std::vector<ostrelrt::Int8View>&, std::vector<ostrelrt::Int8View>&) override {}
    void executeInt8ToBf16(std::vector<ostrelrt::Int8View>&, std::vector<ostrelrt::Bf16View>&) override {}
};

}  // namespace ostrel_bench
