#pragma once

// Small ostrelrt-hsi.json fixtures: a complete descriptor to start from, and a file written
// into a scratch directory.

#include <nlohmann/json.hpp>
#include <string>

#include "common/temp_dir.h"

namespace ostrel_test {

// A descriptor with every required key (and shapes that pass the input size check).
inline nlohmann::json tensorDescriptor(const std::string& name) {
    return {{"name", name},        {"scale_factor", 0.5}, {"cpu_format", "NCHW"},      {"cpu_dtype", "fp32"},
            {"hw_format", "NHWC"}, {"hw_dtype", "bf16"},  {"cpu_shape", {1, 3, 4, 4}}, {"hw_shape", {1, 4, 4, 4}}};
}

// A partition with one input and one output.
inline nlohmann::json minimalHsi() {
    return {{"inputs", {tensorDescriptor("in0")}}, {"outputs", {tensorDescriptor("out0")}}};
}

class HsiFile {
public:
    std::string write(const nlohmann::json& content) { return write(content.dump()); }
    std::string write(const std::string& text) { return dir_.write("ostrelrt-hsi.json", text).string(); }
    std::string missingPath() const { return (dir_.path() / "absent" / "ostrelrt-hsi.json").string(); }

private:
    TempDir dir_;
};

}  // namespace ostrel_test
