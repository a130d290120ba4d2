// The weights and constants loader: constants from wts.bin converted to bf16, the
// "initialize_weights" entries, the wts_preproc.bin cache, and every refusal of bad input.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>

#include "common/resident_memory.h"
#include "runner_fixture.h"

namespace ostrel_test {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;

// Reads the bytes unchanged. A file that cannot be opened gives an empty string and no error, so a
// missing cache shows up as a failed comparison.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Initialisers: which entry point runs, and what it is given.
std::vector<std::string> initialiserCalls;
// Runs in step with initialiserCalls: one inner vector per call, with the first bf16 bit pattern
// of each input in the order given. As the constants start with different values, this tells which
// were passed and in what order.
std::vector<std::vector<uint16_t>> initialiserFirstElements;
// The shared body of the recording initialisers. The whole output is set to `fill`, so the device
// bytes also tell which entry point ran.
void record(const char* name, std::vector<ostrelrt::Tensor>& inputs, std::vector<ostrelrt::Tensor>& outputs,
            uint16_t fill) {
    initialiserCalls.push_back(name);
    std::vector<uint16_t> firsts;
    // Element 0 is read without a look at the shape, so each input must hold at least one element.
    for (const ostrelrt::Tensor& t : inputs) firsts.push_back(*static_cast<const uint16_t*>(t.data));
    initialiserFirstElements.push_back(firsts);
    const ostrelrt::Tensor& out = outputs.at(0);
    // The number of elements is the product of the dimensions, with 1 as the start so that an
    // empty shape counts as a single element.
    std::size_t count = 1;
    for (int64_t d : out.shape) count *= std::size_t(d);
    std::fill_n(static_cast<uint16_t*>(out.data), count, fill);
}
// Entry points take just the two tensor lists, so each wrapper binds its own name and fill value:
// 1 here, 2 for convReluInit.
void convInit(std::vector<ostrelrt::Tensor>& in, std::vector<ostrelrt::Tensor>& out) { record("conv", in, out, 1); }
void convReluInit(std::vector<ostrelrt::Tensor>& in, std::vector<ostrelrt::Tensor>& out) {
    record("conv_relu", in, out, 2);
}

// Copies its first input, as many elements as the input's shape claims, to its output.
void copyWholeInput(std::vector<ostrelrt::Tensor>& inputs, std::vector<ostrelrt::Tensor>& outputs) {
    // The count comes from the shape and not from the constant's real length, so an input that was
    // not padded up to its shape would be read past its end.
    std::size_t count = 1;
    for (int64_t d : inputs.at(0).shape) count *= std::size_t(d);
    const auto* from = static_cast<const uint16_t*>(inputs[0].data);
    std::copy(from, from + count, static_cast<uint16_t*>(outputs.at(0).data));
}

// Fixture for loads of constants during construction. wts.bin and custom_op_constinfo.json lie in
// dir_.path(), while the cache lies in the directory the label names. The helpers write the
// constants files and then build a runner, whose buffers and cache file the tests compare with
// bf16Of().
class WeightsLoaderTest : public HwRunnerTest {
protected:
    // The records are globals that outlive a test, so calls from an earlier test have to be
    // cleared before this one counts its own.
    void SetUp() override {
        HwRunnerTest::SetUp();
        initialiserCalls.clear();
        initialiserFirstElements.clear();
    }
    // The label does two jobs: it picks the list of constants in "subgraph_const_map", and it
    // names the directory that holds the cache.
    std::string label() const { return modelDir().string(); }
    fs::path cachePath() const { return modelDir() / "wts_preproc.bin"; }

    // A performance-mode runner over constants of these counts, loaded from `constants`.
    std::unique_ptr<ImplProbe> load(const std::vector<uint32_t>& counts, const std::vector<ConstantSpec>& constants,
                                    const OptionMap& options = {}, const Initialisers& initialisers = {}) {
        // The files are written on every call, but a cache already in place may still be
        // considered, so tests that call this in a loop remove cachePath() first.
        writeConstants(dir_.path(), label(), constants);
        return make(constantsPartition(counts), options, "mrl", label(), initialisers);
    }
    // The same with custom_op_constinfo.json replaced by `info`.
    std::unique_ptr<ImplProbe> loadWithInfo(const std::vector<uint32_t>& counts, const Json& info) {
        // This writes wts.bin together with a valid JSON file, which the next statement
        // overwrites. The temporary stream closes at the end of that statement, so the new text is
        // on disk before make() reads it.
        writeConstants(dir_.path(), label(), constantsOf(counts));
        std::ofstream(dir_.path() / "custom_op_constinfo.json") << info.dump();
        return make(constantsPartition(counts), {}, "mrl", label());
    }
    // writeConstants is called for the JSON it returns; the files it puts in `scratch` are not
    // used. Tests edit that JSON and pass it to loadWithInfo().
    static Json infoOf(const std::vector<ConstantSpec>& constants, const std::string& label) {
        TempDir scratch;
        return writeConstants(scratch.path(), label, constants);
    }
};

// The cache is the converted constants one after the other with nothing in between: 6 and 10
// elements give 12 + 20 = 32 bytes, the same bytes as the weights buffer.
TEST_F(WeightsLoaderTest, TheFirstLoadWritesTheCacheAndLaterLoadsReadOnlyIt) {
    const std::vector<uint32_t> counts{6, 10};
    const std::vector<ConstantSpec> constants = constantsOf(counts);
    auto first = load(counts, constants);
    std::vector<uint8_t> expected = bf16Of(constants[0]);
    const std::vector<uint8_t> second = bf16Of(constants[1]);
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(bytesOfString(readFile(cachePath())), expected);
    // The cache is written under a scratch name first; after a successful load that name must be
    // gone.
    EXPECT_FALSE(fs::exists(cachePath().string() + ".partial"));
    EXPECT_EQ(vexa::emu::device_bytes(first->weightsBO_), expected);

    // Without the constants files the cache alone serves the next runner of the label.
    fs::remove(dir_.path() / "wts.bin");
    // With both sources removed, a second load can succeed only by reading the cache.
    fs::remove(dir_.path() / "custom_op_constinfo.json");
    first.reset();
    auto again = make(constantsPartition(counts), {}, "mrl", label());
    EXPECT_EQ(vexa::emu::device_bytes(again->weightsBO_), expected);
    EXPECT_EQ(vexa::emu::device_bytes(again->weightsSubBO_[1]), second);
}

// A model rebuilt in place: a constants file newer than the cache, or a cache of another
// length, rebuilds the cache; a fresh cache of the right length is taken as it stands.
TEST_F(WeightsLoaderTest, AStaleCacheIsRebuilt) {
    // Ten bf16 elements make a cache of 20 bytes. The garbage below has exactly that length, and
    // twice the garbage, 40 bytes, does not.
    const std::vector<uint32_t> counts{4, 6};
    const fs::path wts = dir_.path() / "wts.bin", info = dir_.path() / "custom_op_constinfo.json";
    // The shifted values give other bf16 bytes than the first build, so the content shows whether
    // the cache was rebuilt.
    std::vector<ConstantSpec> rebuilt = constantsOf(counts);
    for (ConstantSpec& c : rebuilt)
        for (float& v : c.values) v += 0.5f;
    const auto bytesOf = [](const std::vector<ConstantSpec>& constants) {
        std::vector<uint8_t> bytes;
        for (const ConstantSpec& c : constants) {
            const std::vector<uint8_t> b = bf16Of(c);
            bytes.insert(bytes.end(), b.begin(), b.end());
        }
        return bytes;
    };
    const std::string garbage(20, '\x7f');
    // File times are set relative to each other instead of by waiting. Two seconds keep the order
    // clear even where a file system stores times coarsely.
    const auto later = [](const fs::path& path, const fs::path& than) {
        fs::last_write_time(path, fs::last_write_time(than) + std::chrono::seconds(2));
    };
    const auto earlier = [](const fs::path& path, const fs::path& than) {
        fs::last_write_time(path, fs::last_write_time(than) - std::chrono::seconds(2));
    };
    // `change` runs on a good cache that is newer than both constants files, so what it alters is
    // the sole reason for the outcome in `expected`.
    struct Case {
        const char* name;
        std::function<void()> change;
        std::vector<uint8_t> expected;
    } cases[] = {
        {"wts.bin rewritten",
         [&] {
             // writeConstants renews both files, so both times are set again: one file older than
             // the cache and one newer. A single newer file must be enough to rebuild, and the
             // next case swaps the two.
             writeConstants(dir_.path(), label(), rebuilt);
             earlier(info, cachePath());
             later(wts, cachePath());
         },
         bytesOf(rebuilt)},
        {"custom_op_constinfo.json rewritten",
         [&] {
             writeConstants(dir_.path(), label(), rebuilt);
             earlier(wts, cachePath());
             later(info, cachePath());
         },
         bytesOf(rebuilt)},
        {"a cache of another length",
         [&] {
             // The cache is newer than both files here, so its length alone has to give it away.
             std::ofstream(cachePath(), std::ios::binary) << garbage + garbage;
             later(cachePath(), wts);
         },
         bytesOf(constantsOf(counts))},
        {"a fresh cache",
         [&] {
             // Right age and right length are enough: the garbage is loaded as weights, which
             // shows that the content is not compared with the constants.
             std::ofstream(cachePath(), std::ios::binary) << garbage;
             later(cachePath(), wts);
         },
         bytesOfString(garbage)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous case left, so that the load below builds a cache from the
        // original constants.
        fs::remove(cachePath());
        load(counts, constantsOf(counts)).reset();
        earlier(wts, cachePath());
        earlier(info, cachePath());
        c.change();
        auto impl = make(constantsPartition(counts), {}, "mrl", label());
        EXPECT_EQ(vexa::emu::device_bytes(impl->weightsBO_), c.expected);
        // The file is compared as well as the device buffer: a rebuild has to replace the cache on
        // disk, not just bypass it.
        EXPECT_EQ(bytesOfString(readFile(cachePath())), c.expected);
    }
}

// No constants are written to dir_.path(), so the load can find them only through
// "const_location". The cache still goes to the label's directory.
TEST_F(WeightsLoaderTest, ConstLocationMovesTheConstantsButNotTheCache) {
    const std::vector<uint32_t> counts{4};
    const std::vector<ConstantSpec> constants = constantsOf(counts);
    const fs::path elsewhere = dir_.path() / "constants";
    writeConstants(elsewhere, label(), constants);
    auto impl = make(constantsPartition(counts), {{"const_location", elsewhere.string()}}, "mrl", label());
    EXPECT_EQ(vexa::emu::device_bytes(impl->weightsSubBO_[0]), bf16Of(constants[0]));
    EXPECT_TRUE(fs::exists(cachePath()));
    EXPECT_FALSE(fs::exists(elsewhere / "wts_preproc.bin"));
}

TEST_F(WeightsLoaderTest, FloatsAreRoundedOrTruncatedByTheOption) {
    // Patterns around the bf16 steps: ties to even, above and below halfway, a NaN.
    const std::vector<uint32_t> patterns{0x3F808000, 0x3F818000, 0x3F80C000, 0x3F807FFF, 0x7FC12345, 0xBF80FFFF};
    ConstantSpec c;
    c.name = "c0";
    c.shape = {2, 3};
    for (uint32_t p : patterns) {
        float f;
        // Copies the bits. A conversion from the integer would give a float of that numeric value,
        // and the NaN pattern could not be made that way.
        std::memcpy(&f, &p, 4);
        c.values.push_back(f);
    }
    // An absent mode leaves the option out, and the result must then be that of "rounding".
    struct Case {
        std::optional<std::string> mode;
        bool truncate;
    } cases[] = {{std::nullopt, false}, {"rounding", false}, {"truncate", true}};
    for (const Case& m : cases) {
        SCOPED_TRACE(m.mode.value_or("(none)"));
        // The cache holds values that are already converted, so one made in another mode must not
        // be there to be read.
        fs::remove(cachePath());
        OptionMap options;
        if (m.mode) options["bfloat16_conversion_mode"] = *m.mode;
        auto impl = load({6}, {c}, options);
        std::vector<uint16_t> expected;
        for (uint32_t p : patterns) {
            // Rounding adds just under half a step, plus one if the upper half is odd. 0x3F808000
            // is a tie on an even half and stays 3F80, 0x3F818000 is a tie on an odd half and goes
            // up to 3F82, and 0xBF80FFFF gives BF81 but is cut to BF80 when truncating. None of
            // the patterns reaches the caps.
            uint32_t r = m.truncate ? std::min<uint32_t>(p >> 16, 0xFF00)
                                    : std::min<uint32_t>((p + 0x7FFF + ((p >> 16) & 1)) >> 16, 0xFF7F);
            expected.push_back(uint16_t(r));
        }
        EXPECT_EQ(vexa::emu::device_bytes(impl->weightsSubBO_[0]), bytesOfString(bf16Bytes(expected)));
    }
    fs::remove(cachePath());
    // The mode name is matched with its case: "Truncate" with a capital letter is refused, and the
    // message lists the valid names.
    EXPECT_THAT(failureOf([&] {
                    load({6}, {c}, {{"bfloat16_conversion_mode", std::string("Truncate")}});
                }),
                "Invalid rounding mode 'Truncate', choose from 'rounding' or 'truncate'");
}

TEST_F(WeightsLoaderTest, AStoredBf16ConstantIsTakenAsItStands) {
    PartitionSpec spec = constantsPartition({4});
    // With an fp32 constant this type is refused, as OnlyBf16IsSupported shows. A constant stored
    // as bf16 is copied without conversion and loads all the same.
    spec.hsi["weights"][0]["hw_dtype"] = "int8";
    ConstantSpec c;
    c.name = "c0";
    c.type = "bf16";
    c.shape = {4};
    c.values = {0.0f, 0.0f};  // 8 bytes, replaced by four bf16 values below
    // The record gives the constant 8 bytes. The data file is replaced afterwards by one of the
    // same length, so this call has to come first.
    writeConstants(dir_.path(), label(), {c});
    // wts.bin: four bf16 values in eight bytes.
    std::ofstream(dir_.path() / "wts.bin", std::ios::binary) << bf16Bytes({1, 2, 3, 4});
    auto impl = make(spec, {}, "mrl", label());
    EXPECT_EQ(vexa::emu::device_bytes(impl->weightsSubBO_[0]), bytesOfString(bf16Bytes({1, 2, 3, 4})));
}

// A label that is not listed is no error: the buffer is still made from the descriptors, 4
// elements or 8 bytes, and stays zero. No cache is written, so constants added later are not
// hidden by one.
TEST_F(WeightsLoaderTest, ALabelWithoutConstantsLoadsNothingAndLeavesNoCache) {
    writeConstants(dir_.path(), "another label", constantsOf({4}));
    auto impl = make(constantsPartition({4}), {}, "mrl", label());
    EXPECT_EQ(vexa::emu::device_bytes(impl->weightsSubBO_[0]), std::vector<uint8_t>(8, 0));
    EXPECT_FALSE(fs::exists(cachePath()));
    EXPECT_FALSE(fs::exists(cachePath().string() + ".partial"));
}

// The constant is 4 fp32 values, 16 bytes. Each case breaks one thing, and the message shows which
// check stops it: a size of 17 is one byte too many to read, and a shape of {5} passes the read
// but needs 20 bytes.
TEST_F(WeightsLoaderTest, BadConstantsAreRefusedInOrder) {
    const std::vector<uint32_t> counts{4};
    // `change` edits a valid JSON in place; `suffix` is the end of the message the load must fail
    // with.
    struct Case {
        const char* what;
        std::function<void(Json&)> change;
        std::string suffix;
    } cases[] = {
        {"offset past wts.bin", [](Json& j) { j["constinfo"]["c0"]["offset"] = 1000; },
         "Failed to seek to the specified position in the wts file."},
        {"size past wts.bin", [](Json& j) { j["constinfo"]["c0"]["size"] = 17; },
         "weights_loader.cpp:1325: Failed to read the specified amount of data."},
        {"huge size", [](Json& j) { j["constinfo"]["c0"]["size"] = uint64_t(1) << 62; },
         "weights_loader.cpp:1325: Failed to read the specified amount of data."},
        {"empty shape", [](Json& j) { j["constinfo"]["c0"]["shape"] = Json::array(); },
         "weights_loader.cpp:1337:     Invalid weight tensor shape. Weight tensor shape is empty "},
        {"shape beyond the bytes", [](Json& j) { j["constinfo"]["c0"]["shape"] = {5}; },
         "weights_loader.cpp:1355: Constant c0 holds 16 bytes, too few for 5 fp32 values!"},
        {"negative dimension", [](Json& j) { j["constinfo"]["c0"]["shape"] = {-1}; },
         "weights_loader.cpp:1355: Constant c0 holds 16 bytes, too few for 18446744073709551615 fp32 values!"},
        {"more constants than descriptors",
         [](Json& j) {
             // The second constant shares the first one's valid record, so reading it succeeds and
             // the count is the one thing wrong.
             j["constinfo"]["c1"] = j["constinfo"]["c0"];
             j["subgraph_const_map"].begin()->push_back("c1");
         },
         "weights_loader.cpp:1384:     Number of constants from External Runtime (2) and numWeights (1) are not same"},
        {"fewer constants than descriptors", [](Json& j) { *j["subgraph_const_map"].begin() = Json::array(); },
         "weights_loader.cpp:1384:     Number of constants from External Runtime (0) and numWeights (1) are not same"},
        {"constant without record", [](Json& j) { j["constinfo"].erase("c0"); }, "key 'c0' not found"},
        {"record without type", [](Json& j) { j["constinfo"]["c0"].erase("type"); }, "key 'type' not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(cachePath());
        // Built anew for each case, because the edits erase keys that the next case needs.
        Json info = infoOf(constantsOf(counts), label());
        c.change(info);
        EXPECT_THAT(failureOf([&] { loadWithInfo(counts, info); }), EndsWith(c.suffix));
        // A failed load leaves no cache that a later load would take as whole.
        EXPECT_FALSE(fs::exists(cachePath()));
        // The scratch file has to go as well, even when the failure comes after some constants
        // were handled.
        EXPECT_FALSE(fs::exists(cachePath().string() + ".partial"));
    }
}

TEST_F(WeightsLoaderTest, ConstantsFilesThemselvesAreChecked) {
    const std::vector<uint32_t> counts{4};
    // The missing record key is a std::runtime_error; the other JSON faults are the reader's own.
    Json noType = infoOf(constantsOf(counts), label());
    noType["constinfo"]["c0"].erase("type");
    EXPECT_THROW(loadWithInfo(counts, noType), std::runtime_error);

    // Here the exception's type is the point: a missing root key comes from the JSON library as
    // out_of_range, and a string where a number belongs as type_error.
    Json noRoot = infoOf(constantsOf(counts), label());
    noRoot.erase("constinfo");
    EXPECT_THROW(loadWithInfo(counts, noRoot), nlohmann::json::out_of_range);

    Json wrongType = infoOf(constantsOf(counts), label());
    wrongType["constinfo"]["c0"]["size"] = "16";
    EXPECT_THROW(loadWithInfo(counts, wrongType), nlohmann::json::type_error);

    // The last loadWithInfo left a faulty JSON file behind, so valid files are written again
    // before the text is spoiled.
    writeConstants(dir_.path(), label(), constantsOf(counts));
    std::ofstream(dir_.path() / "custom_op_constinfo.json") << "{ not json";
    EXPECT_THAT(failureOf([&] { make(constantsPartition(counts), {}, "mrl", label()); }), HasSubstr("parse error"));

    fs::remove(dir_.path() / "custom_op_constinfo.json");
    EXPECT_EQ(failureOf([&] { make(constantsPartition(counts), {}, "mrl", label()); }),
              "Unable to open file: " + (dir_.path() / "custom_op_constinfo.json").string());

    // Both files are now missing and the message names wts.bin, while above, with just the JSON
    // file gone, it named that one. So wts.bin is opened first.
    fs::remove(dir_.path() / "wts.bin");
    EXPECT_EQ(failureOf([&] { make(constantsPartition(counts), {}, "mrl", label()); }),
              "Failed to open the file " + (dir_.path() / "wts.bin").string() + " for reading.");

    // Both files are back, but the label names a directory that does not exist. The loader does
    // not create it, and the message gives the cache's final name and not the scratch name.
    writeConstants(dir_.path(), "nowhere/label", constantsOf(counts));
    EXPECT_EQ(failureOf([&] { make(constantsPartition(counts), {}, "mrl", "nowhere/label"); }),
              "Failed to open the file " + (dir_.path() / "nowhere/label/wts_preproc.bin").string() + " for writing.");
}

// The constant is stored as fp32 and would need converting, and bf16 is the one target the loader
// converts to.
TEST_F(WeightsLoaderTest, OnlyBf16IsSupported) {
    PartitionSpec spec = constantsPartition({4});
    spec.hsi["weights"][0]["hw_dtype"] = "int8";
    writeConstants(dir_.path(), label(), constantsOf({4}));
    EXPECT_THAT(failureOf([&] { make(spec, {}, "mrl", label()); }),
                EndsWith("weights_loader.cpp:1366:     Currently only support bfloat16 datatype "));
}

TEST_F(WeightsLoaderTest, AShortConstantIsZeroPaddedToItsHardwareShape) {
    PartitionSpec spec = constantsPartition({4});
    // Just the entry's shape grows to 8 elements. The constant still has 4, so 8 bytes of data are
    // followed by 8 zero bytes, in the buffer and in the cache alike.
    spec.hsi["weightsExtend"][0]["hw_shape"] = {1, 1, 1, 8};
    const std::vector<ConstantSpec> constants = constantsOf({4});
    writeConstants(dir_.path(), label(), constants);
    auto impl = make(spec, {}, "mrl", label());
    std::vector<uint8_t> expected = bf16Of(constants[0]);
    expected.resize(16, 0);
    EXPECT_EQ(vexa::emu::device_bytes(impl->weightsSubBO_[0]), expected);
    EXPECT_EQ(bytesOfString(readFile(cachePath())), expected);
}

// An initialiser reads a constant tensor as far as its hardware shape claims: the constant is
// zero-padded to that size.
TEST_F(WeightsLoaderTest, ConstantsHandedToInitialisersAreZeroPaddedToTheirTensorShape) {
    PartitionSpec spec = constantsPartition({4});
    // Both shapes claim 8 x 64 = 512 elements, 1024 bytes, for a constant of 4. copyWholeInput
    // reads all 512, so the zeros must already be in the tensor it is given.
    spec.hsi["weights"][0]["hw_shape"] = {1, 1, 8, 64};
    spec.hsi["weightsExtend"][0]["hw_shape"] = {1, 1, 8, 64};
    spec.hsi["weightsExtend"][0]["op_name"] = "copy";
    const std::vector<ConstantSpec> constants = constantsOf({4});
    writeConstants(dir_.path(), label(), constants);
    auto impl = make(spec, {}, "mrl", label(), {{"copy", &copyWholeInput}});
    std::vector<uint8_t> expected = bf16Of(constants[0]);
    expected.resize(2 * 8 * 64, 0);
    EXPECT_EQ(vexa::emu::device_bytes(impl->weightsSubBO_[0]), expected);
}

TEST_F(WeightsLoaderTest, ConstantsThatDoNotMatchTheEntriesAreRefused) {
    PartitionSpec longer = constantsPartition({4});
    // A constant may be shorter than its hardware shape but not longer: 4 elements do not go into
    // 2, and they are not cut down to fit.
    longer.hsi["weightsExtend"][0]["hw_shape"] = {1, 1, 1, 2};
    writeConstants(dir_.path(), label(), constantsOf({4}));
    EXPECT_THAT(failureOf([&] { make(longer, {}, "mrl", label()); }),
                EndsWith("weights_loader.cpp:1414: Weight constant 0 has 4 elements, its hardware shape holds 2!"));

    // There is still one "weights" descriptor for one constant, so the comparison of those counts
    // passes, and the entry without a constant is caught by a later check. The constants files
    // written above serve here too.
    PartitionSpec moreEntries = constantsPartition({4});
    moreEntries.hsi["weightsExtend"].push_back(hsiTensor("w1", {1, 1, 1, 4}));
    EXPECT_THAT(failureOf([&] { make(moreEntries, {}, "mrl", label()); }),
                EndsWith("weights_loader.cpp:1410: Weight entry 1 has no constant: the label lists 1!"));
}

TEST_F(WeightsLoaderTest, TheLastMatchingInitialiserKeyWins) {
    PartitionSpec spec = constantsPartition({4, 4});
    // Keys match as parts of the "op_name", so both "conv" and "conv_relu" fit this one.
    spec.hsi["weightsExtend"][0]["op_name"] = "my_conv_relu_3";  // contains both keys
    writeConstants(dir_.path(), label(), constantsOf({4, 4}));
    auto impl = make(spec, {}, "mrl", label(), {{"conv", &convInit}, {"conv_relu", &convReluInit}});
    // Entry 1 has no "op_name": every key counts, so the last one's.
    EXPECT_EQ(initialiserCalls, (std::vector<std::string>{"conv_relu", "conv_relu"}));
    // The fill value 2 belongs to convReluInit, so its output is also what reached the device.
    EXPECT_EQ(vexa::emu::device_bytes(impl->weightsSubBO_[0]), bytesOfString(bf16Bytes({2, 2, 2, 2})));
}

TEST_F(WeightsLoaderTest, WeightNamesChooseTheInitialiserInputs) {
    PartitionSpec spec = constantsPartition({4, 4, 4});
    // A single entry takes three constants, so one initialiser call receives them all and their
    // order can be seen.
    spec.hsi["weightsExtend"] = {hsiTensor("w", {1, 1, 1, 4})};
    spec.hsi["weightsExtend"][0]["op_name"] = "conv";
    spec.hsi["weightsExtend"][0]["wts_name"] = {"w1", "b1"};
    std::vector<ConstantSpec> constants = constantsOf({4, 4, 4});
    constants[0].name = "b1";
    constants[1].name = "w1";
    constants[2].name = "x";
    writeConstants(dir_.path(), label(), constants);
    // The returned runner is dropped at once; what matters is the call recorded while it was
    // built.
    make(spec, {}, "mrl", label(), {{"conv", &convInit}});
    ASSERT_EQ(initialiserFirstElements.size(), 1u);
    // Constant 1 (w1), then constant 0 (b1), then constant 2 (no name, descriptor without op_name).
    EXPECT_EQ(initialiserFirstElements[0], (std::vector<uint16_t>{bf16(100), bf16(0), bf16(200)}));

    // A valid cache would be loaded without looking up the names, and the unknown one would go
    // unnoticed.
    fs::remove(cachePath());
    spec.hsi["weightsExtend"][0]["wts_name"] = {"w1", "nope"};
    EXPECT_THAT(failureOf([&] {
                    make(spec, {}, "mrl", label(), {{"conv", &convInit}});
                }),
                EndsWith("weights_loader.cpp:1457: Could not find the weight_name nope"));
}

// "pool" contains no registered key, so no entry point runs and the constant reaches the device as
// converted.
TEST_F(WeightsLoaderTest, WithoutAMatchingInitialiserTheFirstInputIsCopied) {
    PartitionSpec spec = constantsPartition({4});
    spec.hsi["weightsExtend"][0]["op_name"] = "pool";
    const std::vector<ConstantSpec> constants = constantsOf({4});
    writeConstants(dir_.path(), label(), constants);
    auto impl = make(spec, {}, "mrl", label(), {{"conv", &convInit}});
    EXPECT_TRUE(initialiserCalls.empty());
    EXPECT_EQ(vexa::emu::device_bytes(impl->weightsSubBO_[0]), bf16Of(constants[0]));
}

TEST_F(WeightsLoaderTest, ThePartitionsPartOfTheCacheIsCopied) {
    const std::vector<uint32_t> counts{100, 200, 300, 400, 500};
    std::string cache;
    // Multiplying by 7 gives a byte pattern that repeats after 256 bytes, so a copy from a
    // slightly wrong offset would not match.
    for (int i = 0; i < 3000; ++i) cache.push_back(char(i * 7));
    fs::create_directories(modelDir());
    // The cache alone is provided, without constants files, so the bytes compared below can come
    // from nowhere else.
    std::ofstream(cachePath(), std::ios::binary) << cache;
    auto impl = make(constantsPartition(counts), {{"perf_mem_trade_off", std::string("low mem")}}, "mrl", label());
    // Partition 0 owns constants 0 to 2 and partition 1 constants 3 and 4.
    impl->weightPrefix_ = {3, 5};
    vexa::bo weights;
    std::vector<vexa::bo> subs(counts.size());
    // allocateWeights takes over this lock and releases it itself.
    impl->partitionMutexes_[1].lock();
    impl->allocateWeights(weights, subs, 1);
    // Entries 3 and 4: from byte 2 x 600 on, 2 x 900 bytes.
    EXPECT_EQ(weights.size(), 1800u);
    EXPECT_EQ(vexa::emu::device_bytes(weights), bytesOfString(cache.substr(1200, 1800)));
    // Entry 4 follows the 800 bytes of entry 3: 1200 + 800 = 2000, and its 500 elements take 1000
    // bytes.
    EXPECT_EQ(vexa::emu::device_bytes(subs[4]), bytesOfString(cache.substr(2000, 1000)));
}

// Eight elements need 16 bytes. There are no constants files to rebuild the cache from, so the
// short one is reported with both sizes instead of being used.
TEST_F(WeightsLoaderTest, AShortCacheIsRefused) {
    fs::create_directories(modelDir());
    std::ofstream(cachePath(), std::ios::binary) << std::string(10, 'x');
    EXPECT_EQ(failureOf([&] {
                  make(constantsPartition({4, 4}), {}, "mrl", label());
              }),
              "The file " + cachePath().string() + " holds 10 bytes, 16 are needed.");
}

// "size" and "offset" are unsigned 64-bit integers and the dimensions of "shape" signed ones: a
// number the JSON reader holds as a fraction, a negative one for an unsigned key, or one beyond
// the range is the reader's type error naming the key, never a conversion of it.
TEST_F(WeightsLoaderTest, NumbersOutsideTheirKeysTypeAreTypeErrors) {
    const std::vector<uint32_t> counts{4};
    // The values are JSON text, so that the reader itself decides how to hold them:
    // 18446744073709551616 is 2^64, one above the unsigned range, and becomes a floating-point
    // number. "shape" has no -1 case because its dimensions are signed; a negative one is refused
    // later, by the size check.
    const struct {
        const char* key;
        const char* value;
    } cases[] = {
        {"size", "1.5"},
        {"size", "-1"},
        {"size", "1e308"},
        {"size", "-1e308"},
        {"size", "18446744073709551616"},
        {"size", "-9223372036854775809"},
        {"offset", "0.5"},
        {"offset", "-1"},
        {"offset", "1e308"},
        {"offset", "-1e308"},
        {"offset", "18446744073709551616"},
        {"offset", "-9223372036854775809"},
        {"shape", "4.5"},
        {"shape", "1e308"},
        {"shape", "-1e308"},
        {"shape", "9223372036854775808"},
        {"shape", "18446744073709551616"},
        {"shape", "-9223372036854775809"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + ": " + c.value);
        fs::remove(cachePath());
        Json info = infoOf(constantsOf(counts), label());
        const Json number = Json::parse(c.value);
        // The number replaces "size" or "offset" directly, but a shape must stay an array, here
        // with one dimension.
        info["constinfo"]["c0"][c.key] = std::string(c.key) == "shape" ? Json::array({number}) : number;
        // The exception's type is what counts here, so it is caught directly; comparing the text
        // alone would not tell the type.
        try {
            loadWithInfo(counts, info);
            ADD_FAILURE() << "loaded";
        } catch (const nlohmann::json::type_error& e) {
            EXPECT_THAT(e.what(), HasSubstr(std::string("\"") + c.key + "\""));
        } catch (const std::exception& e) {
            ADD_FAILURE() << "not a type error: " << e.what();
        }
    }
    // The largest values that fit are numbers like any other: they reach the checks of wts.bin.
    Json largest = infoOf(constantsOf(counts), label());
    // UINT64_MAX passes as a number of the right type and fails later at the seek, so the type
    // check stops exactly at the end of the range.
    largest["constinfo"]["c0"]["offset"] = UINT64_MAX;
    EXPECT_EQ(failureOf([&] { loadWithInfo(counts, largest); }),
              "Failed to seek to the specified position in the wts file.");
}

// A whole number written with a fraction or an exponent ("8.0", "1e0") is the integer it names,
// as the reader took it before numbers were checked; the constant loads as written.
TEST_F(WeightsLoaderTest, WholeNumbersWrittenAsFloatsAreTheIntegersTheyName) {
    const std::vector<uint32_t> counts{4, 6};
    const std::vector<ConstantSpec> constants = constantsOf(counts);
    Json info = infoOf(constants, label());
    for (auto& [name, record] : info["constinfo"].items()) {
        SCOPED_TRACE(name);
        // Stored as a double, 16 is written to the file as 16.0, which the reader takes back as a
        // float and not as an integer.
        record["size"] = record["size"].get<double>();
        record["offset"] = record["offset"].get<double>();
        for (Json& d : record["shape"]) d = d.get<double>();
    }
    // Makes sure the JSON really holds floats; otherwise the test would pass without trying
    // anything.
    ASSERT_TRUE(info["constinfo"].begin()->at("size").is_number_float());
    auto runner = loadWithInfo(counts, info);
    std::vector<uint8_t> expected = bf16Of(constants[0]);
    const std::vector<uint8_t> second = bf16Of(constants[1]);
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(vexa::emu::device_bytes(runner->weightsBO_), expected);
}

// The cache's scratch name is the loader's own: a FIFO left there (held open, so that opening
// it for writing would not wait) is replaced, not written into and renamed as the cache.
TEST_F(WeightsLoaderTest, WhatStandsAtTheCachesScratchNameIsReplaced) {
    const std::vector<uint32_t> counts{6};
    const std::vector<ConstantSpec> constants = constantsOf(counts);
    const std::string partial = cachePath().string() + ".partial";
    // The label's directory has to exist before a FIFO can be made in it.
    fs::create_directories(cachePath().parent_path());
    ASSERT_EQ(mkfifo(partial.c_str(), 0600), 0);
    // Opening for both reading and writing gives the FIFO a reader, so a loader that did open it
    // for writing would go on and fail the checks below instead of hanging the test.
    const int held = open(partial.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(held, 0);
    auto runner = load(counts, constants);
    close(held);
    // Had the FIFO been written to and renamed, the cache would not be a regular file.
    ASSERT_TRUE(fs::is_regular_file(cachePath()));
    EXPECT_EQ(bytesOfString(readFile(cachePath())), bf16Of(constants[0]));
    // symlink_status does not follow links, so even a dangling link at the scratch name would
    // count as something left behind.
    EXPECT_FALSE(fs::exists(fs::symlink_status(partial)));
}

// A label that is not in "subgraph_const_map" loads nothing; a "subgraph_const_map" that is no
// object at all is a type error, not an absent label.
TEST_F(WeightsLoaderTest, ASubgraphConstMapOfAnotherTypeIsATypeError) {
    const std::vector<uint32_t> counts{4};
    // The array that contains the label is the sharpest case: the name is there, but not as a key
    // of an object, so it must not count as found. null is refused too and not taken for an empty
    // map.
    const Json values[] = {nullptr, 7, 1.5, "label", Json::array(), Json::array({label()}), true};
    for (const Json& value : values) {
        SCOPED_TRACE(value.dump());
        fs::remove(cachePath());
        Json info = infoOf(constantsOf(counts), label());
        info["subgraph_const_map"] = value;
        try {
            loadWithInfo(counts, info);
            ADD_FAILURE() << "loaded";
        } catch (const nlohmann::json::type_error& e) {
            EXPECT_THAT(e.what(), HasSubstr("\"subgraph_const_map\""));
        } catch (const std::exception& e) {
            ADD_FAILURE() << "not a type error: " << e.what();
        }
        EXPECT_FALSE(fs::exists(cachePath()));
    }
}

// A constant is padded to whatever its descriptor claims; a claim the device cannot hold is
// refused before host memory of that size is touched, naming the constant and both sizes.
TEST_F(WeightsLoaderTest, APaddingClaimTheDeviceCannotHoldIsRefusedFirst) {
    // `bytes` is the claim at 2 bytes per element: 100000000 gives 200000000, and UINT32_MAX gives
    // 8589934590, which no longer fits in 32 bits, so the size has to be computed in a wider type.
    const struct {
        const char* what;
        const char* descriptor;
        uint32_t claim;
        const char* bytes;
    } cases[] = {
        {"a constant's claim", "weights", 100000000, "200000000"},
        {"a constant's claim of the low 32 bits of -1", "weights", UINT32_MAX, "8589934590"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(cachePath());
        // Leaves room for 64 MiB beyond what is in use now, far less than either claim. The limit
        // is set again for each case because it is relative to the current use.
        vexa::emu::set_device_memory_limit(vexa::emu::live().device_memory + (uint64_t(64) << 20));
        PartitionSpec spec = constantsPartition({4});
        // The huge claim is in the constant's descriptor; the entry's own shape stays at 4
        // elements, so it is the padding of the constant that has to be refused.
        spec.hsi[c.descriptor][0]["hw_shape"] = {1, 1, 1, c.claim};
        spec.hsi["weightsExtend"][0]["op_name"] = "conv";
        writeConstants(dir_.path(), label(), constantsOf({4}));
        // Created after the files are written, so that the rise it measures covers the load and
        // not the preparation.
        const ResidentPeak peak;
        if (!peak.supported()) GTEST_SKIP() << "this kernel does not reset the resident high-water mark";
        EXPECT_THAT(failureOf([&] {
                        make(spec, {}, "mrl", label(), {{"conv", &convInit}});
                    }),
                    HasSubstr(std::string("Constant c0 holds 4 elements, its descriptor claims ") +
                              std::to_string(c.claim) + " (" + c.bytes + " bytes), more than the device can hold"));
        // 32 MiB is well above what a refused load needs and well below the smaller claim of
        // 200000000 bytes, so padding the constant before the check would show.
        EXPECT_LT(peak.riseKiB(), 32 * 1024) << "KiB resident at the peak beyond the start";
        // "conv" matches the entry, so an empty record means that the refusal came before the
        // initialiser was called.
        EXPECT_TRUE(initialiserCalls.empty());
    }
}

}  // namespace
}  // namespace ostrel_test
