#pragma once

// Support for the run-path tests: partitions written as ostrelrt-hsi.json, a recording runner
// over them, exact error checks, and a reference of what a layout means, element by element.
//
// The reference reads a format name as the hardware does: each upper-case letter names the
// dimension at its position; in a blocked format (a trailing block size b) the split letter's
// first position holds the block index (coordinate step b) and the last dimension the position
// inside the block. A staged input element is the CPU element at the same letter coordinates, or
// zero when the CPU tensor has none there; an output element of the caller is the hardware
// element at its letter coordinates.

#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cpu_flag_guard.h"
#include "hsi_fixture.h"
#include "ostrelrt/exceptions.h"
#include "recording_runner.h"
#include "runner/cpu_features.h"

namespace ostrel_test {

using Shape = std::vector<uint32_t>;

struct TensorSpec {
    TensorSpec() = default;
    TensorSpec(std::string cf, Shape cs, std::string hf, Shape hs, std::string hwType = "bf16",
               std::string cpuType = "fp32", double s = 1.0, int z = 0)
        : cpuFormat(std::move(cf)),
          cpuShape(std::move(cs)),
          hwFormat(std::move(hf)),
          hwShape(std::move(hs)),
          hwDtype(std::move(hwType)),
          cpuDtype(std::move(cpuType)),
          scale(s),
          zeroPoint(z) {}

    std::string cpuFormat;
    Shape cpuShape;
    std::string hwFormat;
    Shape hwShape;
    std::string hwDtype = "bf16";
    std::string cpuDtype = "fp32";
    double scale = 1.0;
    int zeroPoint = 0;
    std::string opName;  // "op_name", absent when empty
};

inline nlohmann::json descriptorOf(const TensorSpec& t, const std::string& name) {
    nlohmann::json d = {{"name", name},
                        {"scale_factor", t.scale},
                        {"cpu_format", t.cpuFormat},
                        {"cpu_dtype", t.cpuDtype},
                        {"hw_format", t.hwFormat},
                        {"hw_dtype", t.hwDtype},
                        {"cpu_shape", t.cpuShape},
                        {"hw_shape", t.hwShape}};
    if (t.zeroPoint != 0) d["zero_point"] = t.zeroPoint;
    if (!t.opName.empty()) d["op_name"] = t.opName;
    return d;
}

inline nlohmann::json partition(const std::vector<TensorSpec>& inputs, const std::vector<TensorSpec>& outputs) {
    nlohmann::json in = nlohmann::json::array(), out = nlohmann::json::array();
    for (std::size_t i = 0; i < inputs.size(); ++i) in.push_back(descriptorOf(inputs[i], "in" + std::to_string(i)));
    for (std::size_t j = 0; j < outputs.size(); ++j) out.push_back(descriptorOf(outputs[j], "out" + std::to_string(j)));
    return {{"inputs", in}, {"outputs", out}};
}

// A recording runner over a partition written for the test; runs as on a processor with AVX-512
// VL and BF16.
class RunPathTest : public ::testing::Test {
protected:
    std::unique_ptr<RecordingRunner> makeRunner(const nlohmann::json& hsi, const char* rounding = nullptr) {
        options_.erase("bfloat16_conversion_mode");
        if (rounding) options_["bfloat16_conversion_mode"] = std::string(rounding);
        return std::make_unique<RecordingRunner>("partition-0", file_.write(hsi), false, &options_, false);
    }

    HsiFile file_;
    ostrelrt::OstrelRunner::OptionMap options_;
    CpuFlagGuard capableProcessor_{ostrelrt::cpuHasAvx512VlBf16, true};
};

// `run` throws OstrelRTException with what() "<file>:<line>: <message>".
inline void expectRtError(const std::function<void()>& run, const std::string& file, int line,
                          const std::string& message) {
    try {
        run();
        ADD_FAILURE() << "no exception; expected " << message;
    } catch (const ostrelrt::OstrelRTException& e) {
        EXPECT_EQ(std::string(e.what()), file + ":" + std::to_string(line) + ": " + message);
    }
}

// The same for a throw site without a fixed line: the file and the message are matched.
inline void expectRtErrorAnyLine(const std::function<void()>& run, const std::string& file,
                                 const std::string& message) {
    try {
        run();
        ADD_FAILURE() << "no exception; expected " << message;
    } catch (const ostrelrt::OstrelRTException& e) {
        const std::string what = e.what();
        EXPECT_EQ(what.rfind(file + ":", 0), 0u) << what;
        const std::string tail = ": " + message;
        EXPECT_TRUE(what.size() >= tail.size() && what.compare(what.size() - tail.size(), tail.size(), tail) == 0)
            << what;
    }
}

// --- the reference -------------------------------------------------------------------------

inline uint64_t countOf(const Shape& s) {
    uint64_t n = 1;
    for (uint32_t d : s) n *= d;
    return n;
}

struct LetterLayout {
    std::string format;
    Shape shape;

    uint32_t block() const {
        std::size_t i = format.size();
        while (i > 0 && std::isdigit(static_cast<unsigned char>(format[i - 1]))) --i;
        return i == format.size() ? 1 : static_cast<uint32_t>(std::stoul(format.substr(i)));
    }
    char split() const {
        std::size_t i = format.size();
        while (i > 0 && std::isdigit(static_cast<unsigned char>(format[i - 1]))) --i;
        return i > 0 ? format[i - 1] : '\0';
    }
    // How position p counts: the letter it adds to and the step it adds with.
    std::pair<char, uint64_t> role(std::size_t p) const {
        const uint32_t b = block();
        if (b > 1 && p + 1 == shape.size()) return {split(), 1};
        const char letter = p < format.size() ? format[p] : '?';
        if (b > 1 && letter == split()) return {letter, b};
        return {letter, 1};
    }

    std::map<char, uint64_t> coordsOf(uint64_t flat) const {
        std::map<char, uint64_t> coords;
        for (std::size_t p = shape.size(); p-- > 0;) {
            const auto [letter, step] = role(p);
            coords[letter] += (flat % shape[p]) * step;
            flat /= shape[p];
        }
        return coords;
    }

    // The element at the letter coordinates, if the layout has one there.
    bool indexOf(const std::map<char, uint64_t>& coords, uint64_t& flat) const {
        std::map<char, uint64_t> used;
        flat = 0;
        for (std::size_t p = 0; p < shape.size(); ++p) {
            const auto [letter, step] = role(p);
            const auto it = coords.find(letter);
            const uint64_t c = it == coords.end() ? 0 : it->second;
            uint64_t idx = c;
            if (block() > 1 && letter == split()) idx = step == 1 ? c % block() : c / block();
            if (idx >= shape[p]) return false;
            flat = flat * shape[p] + idx;
            used[letter] = c;
        }
        for (const auto& [letter, c] : coords) {
            if (c != 0 && !used.count(letter)) return false;
        }
        return true;
    }
};

// The staged input: the CPU elements at their hardware places, zero elsewhere.
template <class T>
std::vector<T> referenceStaged(const std::vector<T>& cpuElements, const LetterLayout& cpu, const LetterLayout& hw) {
    std::vector<T> staged(countOf(hw.shape), T(0));
    for (uint64_t k = 0; k < staged.size(); ++k) {
        uint64_t at;
        if (cpu.indexOf(hw.coordsOf(k), at)) staged[k] = cpuElements[at];
    }
    return staged;
}

// What the caller receives of a hardware output, before any value conversion.
template <class T>
std::vector<T> referenceGathered(const std::vector<T>& hwElements, const LetterLayout& cpu, const LetterLayout& hw) {
    std::vector<T> out(countOf(cpu.shape));
    for (uint64_t k = 0; k < out.size(); ++k) {
        uint64_t at = 0;
        EXPECT_TRUE(hw.indexOf(cpu.coordsOf(k), at)) << "element " << k;
        out[k] = hwElements[at];
    }
    return out;
}

inline uint32_t bitsOf(float f) {
    uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}
inline float floatOf(uint32_t b) {
    float f;
    std::memcpy(&f, &b, sizeof f);
    return f;
}

// The integer narrowing rules.
inline uint16_t narrowRounding(float f) {
    const uint32_t x = bitsOf(f);
    const uint32_t r = (x + 0x7FFFu + ((x >> 16) & 1u)) >> 16;
    return static_cast<uint16_t>(std::min(r, 0xFF7Fu));
}
inline uint16_t narrowTruncating(float f) { return static_cast<uint16_t>(std::min(bitsOf(f) >> 16, 0xFF00u)); }
inline float widen(uint16_t b) { return floatOf(uint32_t{b} << 16); }

}  // namespace ostrel_test
