// The sample model directories as the generator writes them, and the catalogue's bf16
// rounding that the host reference relies on.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "common/temp_dir.h"
#include "model_dir_writer.h"
#include "sample_model_libraries.h"

namespace ostrel_samples {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string, which Json::parse then rejects by throwing.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Reads the words in the host's byte order. Up to three bytes left over at the end are dropped, so
// callers compare the byte size separately.
std::vector<uint32_t> words(const std::string& bytes) {
    std::vector<uint32_t> out(bytes.size() / 4);
    std::memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
}

// Null when no library is listed for the model; EverySampleHasAModelLibrary checks that this
// happens for no sample.
const char* libraryOf(const std::string& model) {
    for (const auto& entry : kSampleModelLibraries)
        if (model == entry.model) return entry.library;
    return nullptr;
}

class SampleModelDirTest : public ::testing::Test {
protected:
    // The directory is named after the model, so a second write of the same model in one test
    // meets the first one's files.
    fs::path write(const SampleModel& model) {
        const fs::path dir = tmp_.path() / model.name;
        writeModelDirectory(model, dir, libraryOf(model.name));
        return dir;
    }
    ostrel_test::TempDir tmp_;
};

TEST_F(SampleModelDirTest, EverySampleHasAModelLibrary) {
    // With an empty catalogue the loop below would pass without checking anything.
    ASSERT_FALSE(sampleModels().empty());
    for (const SampleModel& model : sampleModels()) EXPECT_NE(libraryOf(model.name), nullptr) << model.name;
}

TEST_F(SampleModelDirTest, DirectoryHoldsWhatTheRuntimeReads) {
    // The opcode is expected in the transaction, and deviceBytes is the size of one element on the
    // device: 2 for the bf16 add, 1 for the int8 saturate.
    const struct {
        const char* model;
        uint32_t opcode;
        uint64_t deviceBytes;
    } cases[] = {{"add", 2, 2}, {"saturate", 4, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        const SampleModel& model = *findSampleModel(c.model);
        const fs::path dir = write(model);
        const uint64_t n = model.elementCount();

        const Json info = Json::parse(readFile(dir / "partition-info.json"));
        // The whole object is compared, so an additional key fails the test just as a missing one
        // does.
        EXPECT_EQ(info, (Json{{"modelname", c.model},
                              {"num_qxe_partitions", 1},
                              {"tesvik_profiling_enabled", false},
                              {"runner_type", "hw"}}));
        EXPECT_EQ(readFile(dir / "libostrel_usermodel.dll"), readFile(libraryOf(c.model)));

        const Json hsi = Json::parse(readFile(dir / "0" / "ostrelrt-hsi.json"));
        ASSERT_EQ(hsi["inputs"].size(), 1u);
        ASSERT_EQ(hsi["outputs"].size(), 1u);
        EXPECT_EQ(hsi["inputs"][0]["name"], model.inputName);
        EXPECT_EQ(hsi["outputs"][0]["name"], model.outputName);
        // Input and output share shape and types in these samples, so one set of checks serves
        // both. Equal cpu and hw shapes mean that the device tensor has no padding.
        for (const Json& t : {hsi["inputs"][0], hsi["outputs"][0]}) {
            EXPECT_EQ(t["cpu_dtype"], model.hostType);
            EXPECT_EQ(t["hw_dtype"], model.deviceType);
            EXPECT_EQ(t["cpu_shape"], Json(model.shape));
            EXPECT_EQ(t["hw_shape"], Json(model.shape));
            EXPECT_EQ(t["cpu_format"], "NHWC");
            EXPECT_EQ(t["hw_format"], "NHWC");
            EXPECT_EQ(t["scale_factor"], 1.0);
        }

        // Weights at argument 3, input at 4, output at 5, each the whole tensor.
        const Json buffers = Json::parse(readFile(dir / "0" / "external_buffer_id.json"))["external_buffers"];
        // These ids count from 0 while the argument positions count from 3: the input has id 1
        // here and argument 4 in the transaction below.
        EXPECT_EQ(buffers["weights"]["vexa_id"], 0);
        EXPECT_EQ(buffers["input"]["vexa_id"], 1);
        EXPECT_EQ(buffers["output"]["vexa_id"], 2);
        EXPECT_NE(buffers["weights"]["name"].get<std::string>().find("wts_ddr"), std::string::npos);
        EXPECT_NE(buffers["input"]["name"].get<std::string>().find(model.inputName + "_ifm_ddr"), std::string::npos);
        EXPECT_NE(buffers["output"]["name"].get<std::string>().find(model.outputName + "_ofm_ddr"), std::string::npos);
        for (const char* key : {"weights", "input", "output"})
            EXPECT_EQ(buffers[key]["size_in_bytes"], n * c.deviceBytes);

        const std::string txn = readFile(dir / "0" / "ml_txn_0.bin");
        const std::vector<uint32_t> w = words(txn);
        // Four header words and ten more make 14 words, and w[3] must give the length in bytes,
        // 56. The assertion is fatal because the checks below index into w.
        ASSERT_EQ(w.size(), 4u + 2 + 8);
        EXPECT_EQ(w[3], txn.size());
        // After the opcode come the arguments of input, weights and output (4, 3, 5), each
        // followed by 0. The last word counts elements, not bytes, so it does not depend on
        // deviceBytes.
        EXPECT_EQ(std::vector<uint32_t>(w.begin() + 4, w.end()),
                  (std::vector<uint32_t>{0x31455851, 1, c.opcode, 4, 0, 3, 0, 5, 0, uint32_t(n)}));

        const std::vector<uint8_t> weights = deviceWeights(model);
        EXPECT_EQ(weights.size(), n * c.deviceBytes);
        EXPECT_EQ(readFile(dir / "0" / "wts32.bin"), std::string(weights.begin(), weights.end()));
        EXPECT_FALSE(readFile(dir / "0" / "ctrl_pkts.vexbin").empty());
    }
}

TEST_F(SampleModelDirTest, WritingAgainReplacesTheModelDirectoryOnly) {
    const SampleModel& model = *findSampleModel("add");
    const fs::path dir = write(model);
    // This file is not one the writer produces, so its absence after the second write shows that
    // the old directory was removed and not just written over.
    std::ofstream(dir / "0" / "stale.bin") << "left over";
    write(model);
    EXPECT_FALSE(fs::exists(dir / "0" / "stale.bin"));
    EXPECT_TRUE(fs::exists(dir / "0" / "ml_txn_0.bin"));

    // This directory exists but holds nothing of a model, so the writer has to throw and leave its
    // content alone.
    const fs::path other = tmp_.path() / "other";
    fs::create_directories(other);
    std::ofstream(other / "notes.txt") << "mine";
    try {
        writeModelDirectory(model, other, libraryOf("add"));
        // Reached only when nothing was thrown. An exception of another type passes the handler
        // and fails the test as well.
        ADD_FAILURE() << "replaced a foreign directory";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), other.string() + " exists and is not a model directory; not replacing it");
    }
    EXPECT_EQ(readFile(other / "notes.txt"), "mine");
}

// bf16 is the upper half of a 32-bit float, so the lower 16 bits decide the rounding and 0x8000 is
// the tie. 0x3F818000 keeps 0x3F81, which is odd, and goes up to 0x3F82; 0x3F808000 keeps the even
// 0x3F80.
TEST(SampleModelReference, Bf16RoundsToNearestEven) {
    const struct {
        uint32_t bits;
        uint16_t bf16;
    } cases[] = {
        {0x3F800000, 0x3F80},  // exact
        {0x3F808000, 0x3F80},  // tie, even stays
        {0x3F818000, 0x3F82},  // tie, odd rounds up
        {0x3F808001, 0x3F81},  // above the tie
        {0xBF817FFF, 0xBF81},  // below the tie, negative
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bits);
        float value;
        std::memcpy(&value, &c.bits, 4);
        EXPECT_EQ(bf16FromFloat(value), c.bf16);
        // Widening appends 16 zero bits, 0x3F82 becoming 0x3F820000, so it is exact. The bits are
        // compared, not the float values.
        const uint32_t widened = uint32_t{c.bf16} << 16;
        const float back = floatFromBf16(c.bf16);
        EXPECT_EQ(std::memcmp(&back, &widened, 4), 0);
    }
}

TEST(SampleModelReference, Int8AddSaturates) {
    const SampleModel& model = *findSampleModel("saturate");
    const std::vector<uint8_t> weights = deviceWeights(model);
    std::vector<int8_t> input(model.elementCount()), output(model.elementCount());
    // Negative weights get -128 and the others 127. With weight 5 the sum 132 has to clamp to 127,
    // where wrapping would give -124; with weight -3 the sum -131 has to clamp to -128.
    for (std::size_t k = 0; k < input.size(); ++k) input[k] = static_cast<int8_t>(int8_t(weights[k]) < 0 ? -128 : 127);
    referenceItem(model, input.data(), output.data());
    // Each input sits at the end of the range that its weight pushes it past.
    for (std::size_t k = 0; k < input.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(output[k], input[k]);
    }
}

}  // namespace
}  // namespace ostrel_samples
