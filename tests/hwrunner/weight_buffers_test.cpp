// Weight buffers: the binary and text weights images, weight-layer addresses, the buffers cut
// for the constants of a runlist partition, and the partition mutexes around the loading.

#include <gmock/gmock.h>

#include <filesystem>
#include <future>
#include <optional>

#include "runner_fixture.h"

namespace ostrel_test {
namespace {

using ::testing::EndsWith;

// Fixture for tests that build runners over a partition directory and look at the weights buffer,
// its sub-buffers and the address maps through ImplProbe. Most tests let make() load the weights
// during construction; those about partition 1 build a low-memory runner, set weightPrefix_ and
// then run the load themselves through allocate().
class WeightBuffersTest : public HwRunnerTest {
protected:
    // In this mode construction loads no weights, which leaves a test time to set weightPrefix_
    // before the load.
    const OptionMap lowMem{{"perf_mem_trade_off", std::string("low mem")}};

    // allocateWeights for `partition` on a low-memory runner (which allocated nothing itself).
    void allocate(ImplProbe& impl, vexa::bo& weights, std::vector<vexa::bo>& subs, uint32_t partition) {
        // One slot per constant of the whole runlist, since allocateWeights fills the slots by the
        // constant's global index: partition 1 may fill slots 3 and 4 and leave 0 to 2 empty.
        subs.resize(impl.weightsSubBO_.size());
        // Locked here and handed over: allocateWeights is expected to release it, both when it
        // returns and when it throws, so there is no unlock in this helper.
        impl.partitionMutexes_[partition].lock();
        impl.allocateWeights(weights, subs, partition);
    }
    // Takes the mutex and gives it back at once, so that asking does not change the state the next
    // check sees.
    static bool mutexFree(std::mutex& m) {
        if (!m.try_lock()) return false;
        m.unlock();
        return true;
    }
};

// Ten bytes are two whole 32-bit words and two bytes over; the buffer ends after the eighth byte,
// and 09 and 0a are gone.
TEST_F(WeightBuffersTest, BinaryImageDropsATrailingPartialWord) {
    PartitionSpec spec = copyPartition();
    spec.weightsImage = std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a", 10);
    auto impl = make(spec);
    ASSERT_TRUE(impl->weightsBO_);
    EXPECT_EQ(vexa::emu::device_bytes(impl->weightsBO_), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    // The buffer sets share one weights buffer instead of holding copies. The key has to be
    // spelled exactly so, as at() throws on a name the map lacks.
    for (const auto& set : impl->boMaps_) EXPECT_EQ(set.at("coalesed_weights"), impl->weightsBO_);
}

// Each item of the text is one 32-bit word stored low byte first: 0000abcd becomes cd ab 00 00,
// and the short ff becomes ff 00 00 00.
TEST_F(WeightBuffersTest, TextImageIsReadWhenThereIsNoBinary) {
    // The value decides what fits, not the number of digits: 100000000 has nine digits and is
    // 2^32, so it ends the reading, while 000000001 also has nine and is taken as 1.
    struct Case {
        const char* text;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"0000abcd 12345678\n", {0xcd, 0xab, 0, 0, 0x78, 0x56, 0x34, 0x12}},
        {"0000abcd\n\n  ff", {0xcd, 0xab, 0, 0, 0xff, 0, 0, 0}},
        {"0000abcd zz 12345678", {0xcd, 0xab, 0, 0}},
        // Reading stops at the first item that is not an unsigned hexadecimal 32-bit number.
        {"0000abcd -1 12345678", {0xcd, 0xab, 0, 0}},
        {"0000abcd +2 12345678", {0xcd, 0xab, 0, 0}},
        {"0000abcd 12z 12345678", {0xcd, 0xab, 0, 0}},
        {"0000abcd 100000000 12345678", {0xcd, 0xab, 0, 0}},
        {"0000abcd 0x 12345678", {0xcd, 0xab, 0, 0}},
        {"0x0000abcd 0XFFFFFFFF\t000000001", {0xcd, 0xab, 0, 0, 0xff, 0xff, 0xff, 0xff, 1, 0, 0, 0}},
    };
    // A bad item is no error. The words before it are kept and the ones after it dropped, which is
    // why the cases with one expect just the four bytes of the first word.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        PartitionSpec spec = copyPartition();
        spec.files["wts32.txt"] = c.text;
        auto impl = make(spec);
        ASSERT_TRUE(impl->weightsBO_);
        EXPECT_EQ(vexa::emu::device_bytes(impl->weightsBO_), c.bytes);
    }
}

// The binary holds two words and the text four, so the buffer's content and length show which of
// them was read.
TEST_F(WeightBuffersTest, AnOpenableBinaryImageHidesTheText) {
    PartitionSpec spec = constantsPartition({4});
    spec.weightsImage = weightsImage({7, 8});
    spec.files["wts32.txt"] = "1 2 3 4";
    auto impl = make(spec);
    EXPECT_EQ(vexa::emu::device_bytes(impl->weightsBO_), bytesOfString(weightsImage({7, 8})));
    // The constant lies in the image.
    EXPECT_EQ(vexa::emu::info(impl->weightsSubBO_.at(0)).size, 8u);
    // The single constant starts at byte 0 of the image, so its address is that of the whole
    // buffer.
    EXPECT_EQ(impl->addressMaps_[0].at("w0"), impl->weightsBO_.address());
}

// Layer offsets count 32-bit words, addresses count bytes: offset 256 lands 256 x 4 = 1024 bytes
// into the buffer, inside the 1200 bytes of the image.
TEST_F(WeightBuffersTest, WeightLayersMapIntoTheImageByWords) {
    PartitionSpec spec = copyPartition();
    spec.hsi["weights"] = {{"layers", {{{"name", "L0"}, {"offset", 0}}, {{"name", "L1"}, {"offset", 256}}}}};
    spec.weightsImage = weightsImage(std::vector<uint32_t>(300, 1));
    // Two threads give two buffer sets, each with its own address map; both maps must point into
    // the one weights buffer.
    auto impl = make(spec, {{"num_of_keltort_threads", 2}});
    for (uint32_t s = 0; s < 2; ++s) {
        EXPECT_EQ(impl->addressMaps_[s].at("L0"), impl->weightsBO_.address());
        EXPECT_EQ(impl->addressMaps_[s].at("L1"), impl->weightsBO_.address() + 1024);
    }
}

TEST_F(WeightBuffersTest, WeightLayerOutsideTheImageIsRefused) {
    PartitionSpec spec = copyPartition();
    spec.hsi["weights"] = {{"layers", {{{"name", "L1"}, {"offset", 301}}}}};
    spec.weightsImage = weightsImage(std::vector<uint32_t>(300, 1));
    // Just the end of the message is compared, so a directory in front of the source file's name
    // makes no difference.
    EXPECT_THAT(failureOf([&] { make(spec); }),
                EndsWith("weight_buffers.cpp:1031: Weight layer L1 at word 301 lies outside the weights image of 300 "
                         "words!"));
}

// Two constants of 4 bf16 elements take 2 x 4 x 2 = 16 bytes, and three words of image give 12.
TEST_F(WeightBuffersTest, ConstantsThatDoNotFitTheImageAreRefused) {
    PartitionSpec spec = constantsPartition({4, 4});
    spec.weightsImage = weightsImage({1, 2, 3});
    EXPECT_THAT(failureOf([&] { make(spec); }),
                EndsWith("weight_buffers.cpp:1036: The weight constants of partition 0 need 16 bytes, the weights "
                         "image holds 12!"));
}

// A device would be read until memory runs out.
TEST_F(WeightBuffersTest, ImageThatIsNotARegularFileIsRefused) {
    PartitionSpec spec = copyPartition();
    // A readable text image stands beside the bad binary one: the load must fail and not fall back
    // to the text.
    spec.files["wts32.txt"] = "1 2";
    // The directory is written by hand, and the runner made with build() on its paths, so that the
    // link can be added in between.
    writePartitionDir(partitionDir(), spec);
    const std::filesystem::path image = partitionDir() / "wts32.bin";
    std::filesystem::create_symlink("/dev/zero", image);
    EXPECT_THAT(failureOf([&] { build(partitionDir() / "ostrelrt-hsi.json", partitionDir()); }),
                EndsWith("weights_image.cpp:51: ERROR: weights image " + image.string() + " is not a regular file!"));
}

// external_buffer_id.json gives the weights buffer's size: the device reads that much from the
// image, so a shorter image, or none, is refused when the runner is built.
TEST_F(WeightBuffersTest, ImageShorterThanTheDescribedWeightsBufferIsRefused) {
    // An absent `binary` writes no file, while an empty string writes an empty one, which still
    // hides the text image. `layerOffset` counts words, so 1 shows up in the message as byte 4.
    struct Case {
        const char* name;
        std::optional<std::string> binary;
        std::optional<std::string> text;
        uint32_t layerOffset;
        const char* mode;
        std::string error;  // empty: accepted
    };
    const std::string bin = (partitionDir() / "wts32.bin").string();
    const std::string txt = (partitionDir() / "wts32.txt").string();
    const std::string described = ", external_buffer_id.json describes the weights buffer part_wts_ddr of 256 bytes";
    // 64 words are exactly the 256 bytes described. 63 words and "xyz" are 255 bytes, of which the
    // partial word is dropped, so the message says 252. With the layer at byte 4, an image of 256
    // bytes has 252 left and is too short as well.
    const Case cases[] = {
        {"image of the described size", weightsImage(std::vector<uint32_t>(64, 1)), {}, 0, "performance", ""},
        {"longer image", weightsImage(std::vector<uint32_t>(65, 1)), {}, 0, "balanced", ""},
        {"short binary image",
         weightsImage(std::vector<uint32_t>(63, 1)) + "xyz",
         {},
         0,
         "performance",
         "weights_image_check.cpp:40: ERROR: weights image " + bin + " holds 252 bytes" + described + " at byte 0!"},
        {"short in low mem too",
         weightsImage(std::vector<uint32_t>(63, 1)),
         {},
         0,
         "low mem",
         "weights_image_check.cpp:40: ERROR: weights image " + bin + " holds 252 bytes" + described + " at byte 0!"},
        {"short text image",
         {},
         std::string("1 2 3"),
         0,
         "performance",
         "weights_image_check.cpp:40: ERROR: weights image " + txt + " holds 12 bytes" + described + " at byte 0!"},
        {"layer beyond the start",
         weightsImage(std::vector<uint32_t>(64, 1)),
         {},
         1,
         "performance",
         "weights_image_check.cpp:40: ERROR: weights image " + bin + " holds 256 bytes" + described + " at byte 4!"},
        {"no image",
         {},
         {},
         0,
         "performance",
         "weights_image_check.cpp:35: ERROR: no weights image (" + bin + " or " + txt + ") holds any word" + described +
             "!"},
        {"empty binary image", std::string(), std::string("1 2"), 0, "low mem",
         "weights_image_check.cpp:35: ERROR: no weights image (" + bin + " or " + txt + ") holds any word" + described +
             "!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, the wts32.bin of an earlier case would stay behind and hide the text image
        // of a later one.
        std::filesystem::remove_all(partitionDir());
        PartitionSpec spec = addWeightsPartition(bf16Ramp(kElements));
        spec.externalBuffers =
            externalBuffersJson({externalBuffer(0, "part_wts_ddr", 256), externalBuffer(1, "part_ifm_ddr_0"),
                                 externalBuffer(2, "part_ofm_ddr_0")});
        spec.hsi["weights"] = {{"layers", {{{"name", "wts_ddr"}, {"offset", c.layerOffset}}}}};
        spec.weightsImage = c.binary;
        if (c.text) spec.files["wts32.txt"] = *c.text;
        const OptionMap options{{"perf_mem_trade_off", std::string(c.mode)}};
        // For the accepted images it is enough that construction does not throw; what the buffer
        // holds is checked by other tests.
        if (c.error.empty()) {
            EXPECT_NO_THROW(make(spec, options));
        } else {
            EXPECT_THAT(failureOf([&] { make(spec, options); }), EndsWith(c.error));
        }
    }
}

// Without an image the constants loader fills the weights buffer: the described size is not the
// image's to hold.
TEST_F(WeightBuffersTest, WithoutImageTheDescribedWeightsBufferIsTheConstantsLoaders) {
    // 128 bf16 elements take 256 bytes, the size external_buffer_id.json describes, so the
    // constants and the description agree.
    PartitionSpec spec = constantsPartition({128});
    spec.hsi["weights"] = {{"layers", {{{"name", "wts_ddr"}, {"offset", 0}}}}};
    spec.externalBuffers =
        externalBuffersJson({externalBuffer(0, "part_wts_ddr", 256), externalBuffer(1, "part_ifm_ddr_0"),
                             externalBuffer(2, "part_ofm_ddr_0")});
    // The loader finds no constants under this runner's label and leaves the buffer as made.
    writeConstants(dir_.path(), "another label", constantsOf({128}));
    auto impl = make(spec, {}, "mrl", modelDir().string());
    EXPECT_EQ(impl->weightsBO_.size(), 256u);
}

TEST_F(WeightBuffersTest, WithoutImageTheConstantsAreLoadedIntoTheirSubBuffers) {
    const std::vector<uint32_t> counts{512, 1024, 256};  // 1024, 2048 and 512 bytes
    const std::vector<ConstantSpec> constants = constantsOf(counts);
    // The label names the directory of the cache, here the model directory.
    writeConstants(dir_.path(), modelDir().string(), constants);
    auto impl = make(constantsPartition(counts), {{"num_of_keltort_threads", 2}}, "mrl", modelDir().string());
    EXPECT_EQ(impl->weightsBO_.size(), 3584u);
    // Each sub-buffer starts where the one before it ends: 0, then 1024, then 1024 + 2048 = 3072;
    // the last one's 512 bytes bring the total to 3584.
    const std::size_t offsets[] = {0, 1024, 3072};
    for (std::size_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        const vexa::emu::buffer_info sub = vexa::emu::info(impl->weightsSubBO_[k]);
        EXPECT_EQ(sub.offset, offsets[k]);
        EXPECT_EQ(sub.size, 2 * counts[k]);
        EXPECT_EQ(vexa::emu::device_bytes(impl->weightsSubBO_[k]), bf16Of(constants[k]));
        for (uint32_t s = 0; s < 2; ++s)
            EXPECT_EQ(impl->addressMaps_[s].at("w" + std::to_string(k)), impl->weightsSubBO_[k].address());
    }
    // Partition 0 has no partition before it, so its own mutex is the one to be found free after
    // construction.
    EXPECT_TRUE(mutexFree(impl->partitionMutexes_[0]));
}

// With no constants described and no image to take a size from, the buffer handle stays empty, and
// this is not an error.
TEST_F(WeightBuffersTest, NoImageAndNoConstantsMakesNoBuffer) {
    auto impl = make(copyPartition());
    EXPECT_FALSE(impl->weightsBO_);
    EXPECT_TRUE(impl->weightsSubBO_.empty());
}

// The loading of partition p's constants holds partition p - 1's mutex.
ImplProbe* probed = nullptr;
// One entry per call of recordPreviousMutex, true where partition 0's mutex was taken at that
// moment.
std::vector<bool> previousMutexHeld;
// An initialiser is registered as a plain function pointer and can capture nothing, so it reaches
// the runner through `probed`, which has to be set before the load starts.
void recordPreviousMutex(std::vector<ostrelrt::Tensor>&, std::vector<ostrelrt::Tensor>& outputs) {
    // The question is asked from a second thread because the loading thread may itself own the
    // mutex, and try_lock on a std::mutex by its owner is undefined behaviour.
    auto held = std::async(std::launch::async, [] {
        if (!probed->partitionMutexes_[0].try_lock()) return true;
        probed->partitionMutexes_[0].unlock();
        return false;
    });
    // get() waits for the other thread, so the probe is over, and the mutex given back if it was
    // free, before the loading goes on.
    previousMutexHeld.push_back(held.get());
    std::fill_n(static_cast<uint16_t*>(outputs[0].data), 4, uint16_t(0x3f80));
}

TEST_F(WeightBuffersTest, PartitionOneOwnsItsRangeAndLoadsUnderThePreviousMutex) {
    const std::vector<uint32_t> counts{4, 4, 4, 4, 4};
    writeConstants(dir_.path(), modelDir().string(), constantsOf(counts));
    auto impl = make(constantsPartition(counts), lowMem, "mrl", modelDir().string(), {{"init", &recordPreviousMutex}});
    probed = impl.get();
    // The entries are running ends: partition 0 owns constants 0 to 2 and partition 1 owns
    // constants 3 and 4.
    impl->weightPrefix_ = {3, 5};
    vexa::bo weights;
    std::vector<vexa::bo> subs;
    allocate(*impl, weights, subs, 1);
    EXPECT_EQ(weights.size(), 16u);  // constants 3 and 4
    EXPECT_FALSE(subs[0] || subs[1] || subs[2]);
    // Offsets count from the start of the partition's own buffer: constant 3 lies at 0, although
    // the 24 bytes of constants 0 to 2 come before it in the whole list.
    EXPECT_EQ(vexa::emu::info(subs[3]).offset, 0u);
    EXPECT_EQ(vexa::emu::info(subs[4]).offset, 8u);
    EXPECT_EQ(impl->addressMaps_[0].at("w4"), subs[4].address());
    // The load enters just its own partition's constants in the address map; w0 belongs to
    // partition 0, which was not loaded.
    EXPECT_EQ(impl->addressMaps_[0].count("w0"), 0u);
    // Every entry went through the initialiser (and into the cache) with mutex 0 held.
    EXPECT_EQ(previousMutexHeld, std::vector<bool>(5, true));
    EXPECT_TRUE(mutexFree(impl->partitionMutexes_[0]));
    EXPECT_TRUE(mutexFree(impl->partitionMutexes_[1]));
}

TEST_F(WeightBuffersTest, AFailedLoadReleasesThePartitionMutexes) {
    const std::vector<uint32_t> counts{4, 4};
    // Construction succeeds without the constants files because a low-memory runner does not look
    // for them until allocateWeights runs.
    auto impl = make(constantsPartition(counts), lowMem);  // no constants written
    impl->weightPrefix_ = {1, 2};
    vexa::bo weights;
    std::vector<vexa::bo> subs;
    // Two locks are at stake when the load throws: partition 1's, taken in allocate(), and
    // partition 0's, which covers the loading. One left locked would block the next load that
    // needs it.
    EXPECT_THROW(allocate(*impl, weights, subs, 1), std::runtime_error);
    EXPECT_TRUE(mutexFree(impl->partitionMutexes_[0]));
    EXPECT_TRUE(mutexFree(impl->partitionMutexes_[1]));
}

}  // namespace
}  // namespace ostrel_test
