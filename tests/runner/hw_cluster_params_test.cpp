/*
 * Feeds small JSON descriptions of a partition to the HWClusterParams constructor and checks what
 * it stores, prints and throws. Most tests start from the minimal fixture, damage or extend one
 * part, and pass it through the HsiReader helpers, which write the file and hand the path to
 * load(). load() turns a construction into an Outcome, so a test can compare stdout, stderr, the
 * exception text and the object together. The helpers remember the path of the last file because
 * the missing-key report contains it, so a file has to be written before that report is checked.
 */
#include "runner/hw_cluster_params.h"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "hsi_fixture.h"
#include "runner/tensor_descriptor.h"

namespace {

using nlohmann::json;
using ostrel_test::HsiFile;
using ostrel_test::minimalHsi;
using ostrel_test::tensorDescriptor;
using ostrelrt::HWClusterParams;

// The shape keys are not in this list because a descriptor without them still loads, as the "no
// shapes" case of InputSizeCheck shows. scale_factor is the one key here that holds a number; the
// rest hold strings.
const char* const kRequiredKeys[] = {"name", "scale_factor", "cpu_format", "cpu_dtype", "hw_format", "hw_dtype"};

// What a construction printed and threw.
struct Outcome {
    std::string out;
    std::string err;
    std::string error;  // what() of the std::exception, empty when none
    // Null when the constructor threw, so tests check it before they dereference it.
    std::unique_ptr<HWClusterParams> params;
};

// Only std::runtime_error becomes part of the outcome. std::invalid_argument derives from
// std::logic_error and passes through, so the missing-file test constructs the object itself.
Outcome load(const std::string& path, uint8_t defaultMode = 0) {
    Outcome o;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    try {
        o.params = std::make_unique<HWClusterParams>(path, defaultMode);
    } catch (const std::runtime_error& e) {
        o.error = e.what();
    }
    // Fetching the text also ends the capture. GoogleTest allows one capture per stream at a time,
    // so both must be fetched before the next load() in a loop.
    o.out = testing::internal::GetCapturedStdout();
    o.err = testing::internal::GetCapturedStderr();
    return o;
}

class HsiReader : public ::testing::Test {
protected:
    // Sets path_ as a side effect. In expectMissingKey(loadJson(hsi), key) the argument is
    // evaluated before the body runs, so the body compares against the path of this very file.
    Outcome loadJson(const json& content, uint8_t defaultMode = 0) {
        path_ = file_.write(content);
        return load(path_, defaultMode);
    }
    Outcome loadText(const std::string& text) {
        path_ = file_.write(text);
        return load(path_);
    }
    // The report and exception of a missing (or wrongly typed) key.
    void expectMissingKey(const Outcome& o, const std::string& key) {
        // The whole text is compared, so a second reported key would fail the test as well as a
        // wrong one.
        EXPECT_EQ(o.err, "ERROR: " + key + " entry missing in " + path_ + "\n");
        EXPECT_EQ(o.error, "Invalid runtime json");
        EXPECT_EQ(o.out, "");
        EXPECT_FALSE(o.params);
    }
    void expectLoaded(const Outcome& o) {
        EXPECT_EQ(o.error, "");
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(o.out, "");
        // The fatal check comes last so that any unexpected error text is reported before it ends
        // the helper.
        ASSERT_TRUE(o.params);
    }

    HsiFile file_;
    std::string path_;
};

TEST_F(HsiReader, AMissingFileIsAnInvalidArgument) {
    const std::string path = file_.missingPath();
    try {
        HWClusterParams params(path, 0);
        // Without this line a constructor that returned normally would let the test pass with
        // nothing checked.
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), "OstrelRT HSI JSON path " + path + " not valid!");
    }
}

TEST_F(HsiReader, ACompleteFileLoads) {
    json hsi = minimalHsi();
    hsi["inputs"].push_back(tensorDescriptor("in1"));
    // A JSON integer is accepted where the other descriptors hold a fraction; it has to read back
    // as 1.0 below.
    hsi["inputs"][1]["scale_factor"] = 1;
    hsi["inputs"][1]["zero_point"] = -3;
    hsi["inputs"][1]["op_name"] = "resize";
    hsi["inputs"][1]["wts_name"] = {"first", "second"};
    // Three objects in braces become a JSON array. nlohmann builds an object from braces only when
    // each element is itself a pair that starts with a string.
    hsi["weights"] = {tensorDescriptor("w0"), tensorDescriptor("w1"), tensorDescriptor("w2")};
    // json::array: a braced single json is a copy of it under clang, an array under gcc.
    hsi["weightsExtend"] = json::array({tensorDescriptor("x0")});
    hsi["spills"] = {
        {"layers", {{{"name", "s0"}, {"offset", 0}, {"size", 4096}}, {{"name", "s1"}, {"offset", 64}, {"size", 128}}}}};
    hsi["gdr_runtime_control"] = {{"plc_output_mode", 1}};
    const Outcome o = loadJson(hsi);
    expectLoaded(o);
    const HWClusterParams& p = *o.params;
    EXPECT_EQ(p.numInputs(), 2u);
    EXPECT_EQ(p.numOutputs(), 1u);
    EXPECT_EQ(p.numWeights(), 3u);
    EXPECT_EQ(p.numWeightsExtend(), 1u);
    // The weights section has two forms. An array of descriptors, as here, fills numWeights() and
    // leaves the layer names empty; an object with "layers" does the reverse, see WeightLayers.
    EXPECT_TRUE(p.weightLayerNames().empty());
    EXPECT_EQ(p.numSpills(), 2u);
    EXPECT_EQ(p.spillNames(), (std::vector<std::string>{"s0", "s1"}));
    EXPECT_EQ(p.spillOffsets(), (std::vector<uint64_t>{0, 64}));
    EXPECT_EQ(p.spillSize(0), 4096u);
    EXPECT_EQ(p.spillSize(1), 128u);
    EXPECT_EQ(p.plcOutputMode(), 1);

    EXPECT_EQ(ostrelrt::cpuFormat(p.input(0)), "NCHW");
    EXPECT_EQ(ostrelrt::hwDtype(p.output(0)), "bf16");
    EXPECT_EQ(ostrelrt::cpuDtype(p.weight(2)), "fp32");
    EXPECT_EQ(ostrelrt::hwFormat(p.weightsExtendEntry(0)), "NHWC");
    EXPECT_EQ(ostrelrt::hwLayout(p.input(0)).shape(), (std::vector<uint32_t>{1, 4, 4, 4}));
    EXPECT_EQ(ostrelrt::cpuLayout(p.input(0)).channels(), 3u);
    // Optional keys have defaults: input 0 gives no op_name, zero_point or wts_name and reads as
    // "UNKNOWN", 0 and an empty name.
    EXPECT_EQ(ostrelrt::opName(p.input(0)), "UNKNOWN");
    EXPECT_EQ(ostrelrt::opName(p.input(1)), "resize");
    EXPECT_EQ(ostrelrt::scaleFactor(p.input(0)), 0.5);
    EXPECT_EQ(ostrelrt::scaleFactor(p.input(1)), 1.0);
    EXPECT_EQ(ostrelrt::zeroPoint(p.input(0)), 0);
    EXPECT_EQ(ostrelrt::zeroPoint(p.input(1)), -3);
    EXPECT_EQ(ostrelrt::wtsName(p.input(1), 1), "second");
    // Input 1 has two names, so index 2 is one past the end and gives an empty string instead of
    // throwing.
    EXPECT_EQ(ostrelrt::wtsName(p.input(1), 2), "");
    EXPECT_EQ(ostrelrt::wtsName(p.input(0), 0), "");
}

// The minimal file has one input, one output and no weights of either kind, so the first invalid
// indexes are 1, 1, 0 and 0.
TEST_F(HsiReader, DescriptorIndexesPastTheCountThrow) {
    const Outcome o = loadJson(minimalHsi());
    ASSERT_TRUE(o.params);
    EXPECT_THROW(o.params->input(1), std::out_of_range);
    EXPECT_THROW(o.params->output(1), std::out_of_range);
    EXPECT_THROW(o.params->weight(0), std::out_of_range);
    EXPECT_THROW(o.params->weightsExtendEntry(0), std::out_of_range);
}

// Each required key missing from a descriptor of each checked section, and the same key
// holding a value of the wrong type, which reads as missing.
TEST_F(HsiReader, EachMissingOrWronglyTypedKeyIsReportedByName) {
    // Inputs and weightsExtend are damaged in their second entry, which shows that checking goes
    // on past the first descriptor of a section.
    const struct {
        const char* section;
        std::size_t index;
    } places[] = {{"inputs", 1}, {"outputs", 0}, {"weights", 0}, {"weightsExtend", 1}};
    for (const auto& place : places) {
        for (const char* key : kRequiredKeys) {
            for (bool wrongType : {false, true}) {
                SCOPED_TRACE(std::string(place.section) + " " + key + (wrongType ? " wrong type" : " missing"));
                json hsi = minimalHsi();
                hsi["inputs"].push_back(tensorDescriptor("in1"));
                hsi["weights"] = json::array({tensorDescriptor("w0")});
                hsi["weightsExtend"] = {tensorDescriptor("x0"), tensorDescriptor("x1")};
                // Taken after the sections are filled, since push_back or an assignment could move
                // or replace the descriptor this reference points to.
                json& descriptor = hsi[place.section][place.index];
                if (wrongType) {
                    // The wrong type depends on the key: the numeric scale_factor gets the string
                    // "0.5", which must not be converted, and the string keys get the number 7.
                    descriptor[key] = std::string(key) == "scale_factor" ? json("0.5") : json(7);
                } else {
                    descriptor.erase(key);
                }
                expectMissingKey(loadJson(hsi), key);
            }
        }
    }
}

TEST_F(HsiReader, TheFirstMissingKeyInOrderIsReported) {
    json hsi = minimalHsi();
    hsi["inputs"][0].erase("name");
    // Two keys are gone but the report may name only one, the earlier in checking order.
    hsi["inputs"][0].erase("hw_dtype");
    expectMissingKey(loadJson(hsi), "name");
}

// The input lacks a later key than the output does, so reporting cpu_dtype shows that section
// order comes before key order.
TEST_F(HsiReader, InputsAreCheckedBeforeOutputs) {
    json hsi = minimalHsi();
    hsi["inputs"][0].erase("cpu_dtype");
    hsi["outputs"][0].erase("name");
    expectMissingKey(loadJson(hsi), "cpu_dtype");
}

TEST_F(HsiReader, ADescriptorThatIsNotAnObjectLacksItsName) {
    json hsi = minimalHsi();
    // The array's only entry is the number 5. It has no keys at all, so the first required one is
    // reported.
    hsi["outputs"] = {5};
    expectMissingKey(loadJson(hsi), "name");
}

// A size is the product of the dimensions, and an absent shape counts as 1. With padded channels,
// 1*3*224*224 = 150528 fits in 1*224*224*4 = 200704; with two hardware channels only 100352 remain
// and the file is refused. Equal sizes pass. A CPU shape of {2} without a hardware shape compares
// 2 with 1 and fails.
TEST_F(HsiReader, InputSizeCheck) {
    const struct {
        const char* label;
        json cpuShape;  // null: key absent
        json hwShape;
        const char* out;  // empty: loads
    } cases[] = {
        {"padded channels", {1, 3, 224, 224}, {1, 224, 224, 4}, ""},
        {"no shapes", nullptr, nullptr, ""},
        {"equal", {2, 5}, {5, 2}, ""},
        {"smaller hardware tensor",
         {1, 3, 224, 224},
         {1, 224, 224, 2},
         "ERROR: Hardware tensor size cannot be smaller than CPU tensor size for input 0\n"
         "    CPU tensor size=150528 Hardware tensor size=100352\n"},
        {"cpu shape but no hardware shape",
         {2},
         nullptr,
         "ERROR: Hardware tensor size cannot be smaller than CPU tensor size for input 0\n"
         "    CPU tensor size=2 Hardware tensor size=1\n"},
        {"shape of another type reads as absent", "1x3", {1}, ""},
        // 2^33 elements, which wrap to 0 in 32 bits: refused instead of passing the check.
        {"cpu size past 32 bits", {65536, 65536, 2}, {4}, "ERROR: Tensor size does not fit 32 bits for input 0\n"},
        {"hardware size past 32 bits", {4}, {65536, 65536}, "ERROR: Tensor size does not fit 32 bits for input 0\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        json hsi = minimalHsi();
        json& input = hsi["inputs"][0];
        // The fixture's own shapes must go first, otherwise a null case would test them instead of
        // absent keys.
        input.erase("cpu_shape");
        input.erase("hw_shape");
        if (!c.cpuShape.is_null()) input["cpu_shape"] = c.cpuShape;
        if (!c.hwShape.is_null()) input["hw_shape"] = c.hwShape;
        const Outcome o = loadJson(hsi);
        // Size errors are printed to stdout, whereas missing keys are reported on stderr, so the
        // other stream has to stay empty.
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(o.err, "");
        if (std::string(c.out).empty()) {
            EXPECT_TRUE(o.params);
        } else {
            EXPECT_EQ(o.error, "Invalid input tensor shapes specified in ostrelrt-hsi.json for the model");
        }
    }
}

// Input 0 holds 48 elements in 64 and passes. Input 1 keeps its CPU size of 1*3*4*4 = 48 against a
// hardware size of 1, so the message must carry index 1. The output would fail the same comparison
// with 262144 against 64, but it is not checked.
TEST_F(HsiReader, TheSizeCheckNamesTheInputAndSkipsOutputs) {
    json hsi = minimalHsi();
    hsi["outputs"][0]["cpu_shape"] = {1, 64, 64, 64};  // larger than its hardware shape: fine
    hsi["inputs"].push_back(tensorDescriptor("in1"));
    hsi["inputs"][1]["hw_shape"] = {1};
    const Outcome o = loadJson(hsi);
    EXPECT_EQ(o.out,
              "ERROR: Hardware tensor size cannot be smaller than CPU tensor size for input 1\n"
              "    CPU tensor size=48 Hardware tensor size=1\n");
    EXPECT_EQ(o.error, "Invalid input tensor shapes specified in ostrelrt-hsi.json for the model");
}

TEST_F(HsiReader, WeightLayers) {
    json hsi = minimalHsi();
    // Weights given as an object with "layers" fill the layer names and offsets, which run in
    // parallel, and leave the descriptor count at 0.
    hsi["weights"] = {{"layers", {{{"name", "conv1"}, {"offset", 16}}, {{"name", "conv2"}, {"offset", -1}}}}};
    const Outcome o = loadJson(hsi);
    expectLoaded(o);
    EXPECT_EQ(o.params->numWeights(), 0u);
    EXPECT_EQ(o.params->weightLayerNames(), (std::vector<std::string>{"conv1", "conv2"}));
    // Read as a signed 32-bit value, then widened.
    EXPECT_EQ(o.params->weightLayerOffsets(), (std::vector<uint64_t>{16, 0xFFFFFFFFFFFFFFFFull}));
}

// Name is checked before offset: the spill with only a size lacks both and is reported for its
// name. A value of the wrong type counts as missing, and an entry that is no object, such as 7,
// lacks its name.
TEST_F(HsiReader, LayersWithoutNameOrOffset) {
    const struct {
        const char* section;
        json layer;
        const char* key;
    } cases[] = {
        {"weights", {{"offset", 0}}, "name"},
        {"weights", {{"name", "w"}}, "offset"},
        {"weights", {{"name", 3}, {"offset", 0}}, "name"},
        {"weights", {{"name", "w"}, {"offset", "0"}}, "offset"},
        {"spills", {{"size", 4}}, "name"},
        {"spills", {{"name", "s"}, {"size", 4}}, "offset"},
        {"spills", 7, "name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.section) + " " + c.layer.dump());
        json hsi = minimalHsi();
        // A valid layer goes first, so the failure has to come from the second entry.
        hsi[c.section] = {{"layers", {{{"name", "first"}, {"offset", 0}}, c.layer}}};
        expectMissingKey(loadJson(hsi), c.key);
    }
}

// An offset or size outside 32 bits is refused, never read as another value or as missing.
TEST_F(HsiReader, LayerIntegersOutside32BitsAreRefused) {
    // The limits are -2147483648 and 2147483647, so 3000000000 is refused although it would fit an
    // unsigned 32-bit value. 4294967296 is 2^32, which would become 0 if it were cut to 32 bits.
    const struct {
        const char* section;
        json layer;
        std::string message;
    } cases[] = {
        {"weights", {{"name", "w"}, {"offset", 3000000000u}}, "Layer w: offset 3000000000 is out of range"},
        {"weights", {{"name", "w"}, {"offset", -3000000000ll}}, "Layer w: offset -3000000000 is out of range"},
        {"spills", {{"name", "s"}, {"offset", 4294967296ull}}, "Layer s: offset 4294967296 is out of range"},
        {"spills", {{"name", "s"}, {"offset", 0}, {"size", 3000000000u}}, "Layer s: size 3000000000 is out of range"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        json hsi = minimalHsi();
        hsi[c.section] = {{"layers", {{{"name", "first"}, {"offset", 0}}, c.layer}}};
        const Outcome o = loadJson(hsi);
        EXPECT_FALSE(o.params);
        // Unlike a missing key, the exception text itself names the layer, the field and the
        // value.
        EXPECT_EQ(o.error, c.message + " (a signed 32-bit value)");
    }
}

// A layer without "size" reads as 0 and leaves the other layers' sizes where they are.
TEST_F(HsiReader, SpillSizes) {
    const struct {
        const char* label;
        std::vector<json> sizes;  // null: no "size"
        std::vector<uint64_t> expected;
    } cases[] = {
        {"all sized", {10, 20, 30}, {10, 20, 30}},
        {"none sized", {nullptr, nullptr}, {0, 0}},
        {"middle unsized", {10, nullptr, 30}, {10, 0, 30}},
        {"size of another type", {10, "20", 30}, {10, 0, 30}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        json layers = json::array();
        for (std::size_t i = 0; i < c.sizes.size(); ++i) {
            json layer = {{"name", "s" + std::to_string(i)}, {"offset", static_cast<int>(i) * 8}};
            // A null in the table means the key is left out, not that a JSON null is written.
            if (!c.sizes[i].is_null()) layer["size"] = c.sizes[i];
            layers.push_back(layer);
        }
        json hsi = minimalHsi();
        hsi["spills"] = {{"layers", layers}};
        const Outcome o = loadJson(hsi);
        expectLoaded(o);
        EXPECT_EQ(o.params->numSpills(), c.sizes.size());
        // Sizes stay parallel to the names: {10, none, 30} must give {10, 0, 30}. If the unsized
        // layer were dropped, spillSize(1) would return 30, the size of another layer.
        EXPECT_EQ(o.params->spillSizes(), c.expected);
        for (std::size_t i = 0; i < c.expected.size(); ++i) EXPECT_EQ(o.params->spillSize(i), c.expected[i]) << i;
        // An index past the last spill reads as 0, unlike the descriptor accessors, which throw.
        EXPECT_EQ(o.params->spillSize(c.expected.size()), 0u);
        EXPECT_EQ(o.params->spillSize(1000), 0u);
    }
}

// The constructor's default applies when the section or the key is absent or has another type. A
// given value wins even when it is 0 against a default of 1, and it is not limited to 0 and 1.
TEST_F(HsiReader, PlcOutputMode) {
    const struct {
        const char* label;
        json control;  // null: no section
        uint8_t defaultMode;
        int32_t expected;
    } cases[] = {
        {"no section, default 0", nullptr, 0, 0},
        {"no section, default 1", nullptr, 1, 1},
        {"section without the key", json::object(), 1, 1},
        {"given", {{"plc_output_mode", 0}}, 1, 0},
        {"given 2", {{"plc_output_mode", 2}}, 0, 2},
        {"key of another type", {{"plc_output_mode", "1"}}, 0, 0},
        {"section of another type", json::array({1}), 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        json hsi = minimalHsi();
        if (!c.control.is_null()) hsi["gdr_runtime_control"] = c.control;
        const Outcome o = loadJson(hsi, c.defaultMode);
        expectLoaded(o);
        EXPECT_EQ(o.params->plcOutputMode(), c.expected);
    }
}

// Sections of another type are treated as absent: nothing is stored, nothing is reported.
TEST_F(HsiReader, SectionsOfAnotherTypeAreAbsent) {
    const struct {
        const char* label;
        json hsi;
    } cases[] = {
        {"inputs and outputs objects", {{"inputs", json::object()}, {"outputs", "none"}}},
        {"weights a string", {{"weights", "w"}}},
        {"weights object without layers", {{"weights", {{"count", 2}}}}},
        {"weight layers an object", {{"weights", {{"layers", {{"name", "w"}}}}}}},
        {"weightsExtend an object", {{"weightsExtend", tensorDescriptor("x")}}},
        {"spills an array", {{"spills", json::array({1, 2})}}},
        {"spills without layers", {{"spills", json::object()}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The cases are loaded without the minimal fixture, so most also lack inputs and outputs,
        // and every count has to be 0.
        const Outcome o = loadJson(c.hsi);
        expectLoaded(o);
        EXPECT_EQ(o.params->numInputs(), 0u);
        EXPECT_EQ(o.params->numOutputs(), 0u);
        EXPECT_EQ(o.params->numWeights(), 0u);
        EXPECT_EQ(o.params->numWeightsExtend(), 0u);
        EXPECT_TRUE(o.params->weightLayerNames().empty());
        EXPECT_EQ(o.params->numSpills(), 0u);
    }
}

// The model instance refuses such files before it builds a runner; read on their own they
// describe a partition without tensors.
TEST_F(HsiReader, FilesThatDoNotParseOrHaveNoObjectRootDescribeNoTensors) {
    // 100000 nested arrays, deep enough that a parser recursing once per level could exhaust the
    // stack.
    std::string deep;
    for (int i = 0; i < 100000; ++i) deep += "[";
    for (int i = 0; i < 100000; ++i) deep += "]";
    // The last text puts the deep nesting under an object root, so the root's type alone cannot
    // account for the empty result.
    const std::string texts[] = {"",           "{",  "{\"inputs\": [", "not json", "[1, 2]",
                                 "\"inputs\"", "42", "null",           deep,       "{\"inputs\": " + deep + "}"};
    for (const std::string& text : texts) {
        // Cut short because the deep texts run to 200000 characters or more.
        SCOPED_TRACE(text.substr(0, 20));
        // Written as raw text, since a json value cannot represent input that does not parse.
        const Outcome o = loadText(text);
        expectLoaded(o);
        EXPECT_EQ(o.params->numInputs(), 0u);
        EXPECT_EQ(o.params->numOutputs(), 0u);
    }
}

}  // namespace
