// Activation and spill buffers: sizes from the metadata and external_buffer_id.json, the
// sub-buffer layout, input offsets, spill sharing and coalescing, and connectivity names.

#include <gmock/gmock.h>

#include "runner_fixture.h"

namespace ostrel_test {
namespace {

using ::testing::EndsWith;

// Builds partitions from metadata and external entries, then inspects the buffers and maps of the
// runner that make() returns. twoInputs() returns its spec by value, so a test can still change
// the metadata before the runner is made.
class ActivationBuffersTest : public HwRunnerTest {
protected:
    // Two bf16 inputs of [1, 8, 8, 8] (1024 bytes each) and one output, with these external
    // entries besides the two that bind the input and output parents.
    PartitionSpec twoInputs(std::vector<Json> entries = {}) {
        PartitionSpec spec;
        spec.hsi = hsiJson({hsiTensor("inA", {1, 8, 8, 8}), hsiTensor("inB", {1, 8, 8, 8})},
                           {hsiTensor("outC", {1, 8, 8, 8})});
        // The binding entries go behind the test's own. Order counts, because a tensor name is
        // matched to the first entry that contains it.
        entries.push_back(externalBuffer(1, "part_ifm_ddr_0"));
        entries.push_back(externalBuffer(2, "part_ofm_ddr_0"));
        spec.externalBuffers = externalBuffersJson(entries);
        spec.transactions = {QxeProgram().transactionBinary()};
        return spec;
    }
};

TEST_F(ActivationBuffersTest, SubBuffersAreTwiceTheTensorsOneAfterAnother) {
    // The option of 2 gives two buffer sets, and s indexes the set in all the members below.
    auto impl = make(twoInputs(), {{"num_of_keltort_threads", 2}});
    for (uint32_t s = 0; s < 2; ++s) {
        SCOPED_TRACE(s);
        // Each tensor has 512 elements of 2 bytes, so 1024 bytes, and its sub-buffer has twice
        // that. Two inputs make a parent of 4096 bytes; the single output makes one of 2048.
        const vexa::emu::buffer_info parent = vexa::emu::info(impl->inputBO_[s]);
        EXPECT_EQ(parent.size, 4096u);
        const vexa::emu::buffer_info a = vexa::emu::info(impl->inputSubBO_[s][0]);
        const vexa::emu::buffer_info b = vexa::emu::info(impl->inputSubBO_[s][1]);
        // The root id shows that the sub-buffer is a slice of the parent and not an allocation of
        // its own.
        EXPECT_EQ(a.root_id, parent.id);
        EXPECT_EQ(a.size, 2048u);
        EXPECT_EQ(a.offset, 0u);
        EXPECT_EQ(b.size, 2048u);
        EXPECT_EQ(b.offset, 2048u);
        EXPECT_EQ(vexa::emu::info(impl->outputBO_[s]).size, 2048u);
        // The maps are keyed by tensor name and lead to the sub-buffer, not to the parent.
        EXPECT_EQ(impl->addressMaps_[s].at("inB"), b.address);
        EXPECT_EQ(impl->boMaps_[s].at("inB"), impl->inputSubBO_[s][1]);
        EXPECT_EQ(impl->addressMaps_[s].at("outC"), impl->outputSubBO_[s][0].address());
    }
    // Each set has its own input parent, so calls working on different sets do not write over each
    // other's input.
    EXPECT_NE(impl->inputBO_[0], impl->inputBO_[1]);
    EXPECT_EQ(impl->inputOffsets_, (std::vector<uint64_t>{0, 0}));
}

TEST_F(ActivationBuffersTest, AMatchingExternalEntrySizesTheParentAndOffsetsTheInput) {
    // Only inA has an entry that contains its name. For inB the metadata size of 1024 goes into
    // the sum and its input offset stays 0.
    Json entry = externalBuffer(5, "ifm_ddr_inA", 1500);
    entry["extra_padding_before"] = 64;
    auto impl = make(twoInputs({entry}));
    // 2 x (1500 + 1024); the sub-buffers keep the metadata sizes.
    EXPECT_EQ(vexa::emu::info(impl->inputBO_[0]).size, 5048u);
    EXPECT_EQ(vexa::emu::info(impl->inputSubBO_[0][0]).size, 2048u);
    EXPECT_EQ(vexa::emu::info(impl->inputSubBO_[0][1]).offset, 2048u);
    EXPECT_EQ(impl->inputOffsets_, (std::vector<uint64_t>{64, 0}));
}

TEST_F(ActivationBuffersTest, AShortNameMatchesTheFirstEntryContainingIt) {
    // The size of 3000 comes from the spill entry, although "ifm_ill" looks like the better match.
    // Had that one been taken, 2 x (10 + 1024) = 2068 would be less than the sub-buffers need.
    PartitionSpec spec = twoInputs({externalBuffer(4, "graph_spills", 3000), externalBuffer(5, "ifm_ill", 10)});
    spec.hsi["inputs"][0]["name"] = "ill";  // contained in "graph_spills", which comes first
    auto impl = make(spec);
    EXPECT_EQ(vexa::emu::info(impl->inputBO_[0]).size, 2 * (3000u + 1024u));
}

TEST_F(ActivationBuffersTest, AParentNeverGetsSmallerThanItsSubBuffers) {
    // The entries alone would give 2 x (10 + 10) = 40 bytes, while the two sub-buffers of 2048
    // bytes need 4096, so the larger figure wins.
    auto impl = make(twoInputs({externalBuffer(5, "ifm_inA", 10), externalBuffer(6, "ifm_inB", 10)}));
    EXPECT_EQ(vexa::emu::info(impl->inputBO_[0]).size, 4096u);
}

TEST_F(ActivationBuffersTest, SpillLayersWithMetadataSizesShareTheFirstBuffer) {
    PartitionSpec spec = twoInputs();
    // Both layers carry a size here, and no external entry describes the spills. The one buffer
    // gets the size of the first layer, 8192.
    spec.hsi["spills"] = {
        {"layers",
         {{{"name", "A"}, {"offset", 0}, {"size", 8192}}, {{"name", "B"}, {"offset", 4096}, {"size", 4096}}}}};
    auto impl = make(spec, {{"num_of_keltort_threads", 2}});
    ASSERT_EQ(impl->spillBO_.size(), 2u);
    // Fatal, because the size and address of this buffer are read below. The second slot exists
    // but stays empty.
    ASSERT_TRUE(impl->spillBO_[0]);
    EXPECT_FALSE(impl->spillBO_[1]);
    EXPECT_EQ(impl->spillBO_[0].size(), 8192u);
    for (uint32_t s = 0; s < 2; ++s) {
        // Both layer names lead to the start of the buffer: the metadata offset of B, 4096, is not
        // added. Both sets use the same spill buffer, unlike the input parents.
        EXPECT_EQ(impl->addressMaps_[s].at("A"), impl->spillBO_[0].address());
        EXPECT_EQ(impl->addressMaps_[s].at("B"), impl->spillBO_[0].address());
        EXPECT_EQ(impl->boMaps_[s].at("coalesed_spills"), impl->spillBO_[0]);
    }
}

TEST_F(ActivationBuffersTest, WithoutMetadataSizesOneSpillBufferHoldsTheCoalescedLayers) {
    Json spills = externalBuffer(4, "spills", 65536);
    // Without sizes in the metadata the buffer takes the size of the "spills" entry, and the
    // offsets come from this list. B is listed and lands 4096 bytes in; A is not listed and stays
    // at the start.
    spills["coalesed_buffers"] = {{{"name", "B"}, {"offset_in_bytes", 4096}}};
    PartitionSpec spec = twoInputs({spills});
    spec.hsi["spills"] = {{"layers", {{{"name", "A"}, {"offset", 0}}, {{"name", "B"}, {"offset", 4096}}}}};
    auto impl = make(spec);
    ASSERT_EQ(impl->spillBO_.size(), 1u);
    EXPECT_EQ(impl->spillBO_[0].size(), 65536u);
    EXPECT_EQ(impl->addressMaps_[0].at("A"), impl->spillBO_[0].address());
    EXPECT_EQ(impl->addressMaps_[0].at("B"), impl->spillBO_[0].address() + 4096);
    EXPECT_EQ(impl->coalescedOffsets_.at("B"), 4096u);
    // at() throws for a missing key, so a layer that is not listed must still have an entry, with
    // offset 0.
    EXPECT_EQ(impl->coalescedOffsets_.at("A"), 0u);
}

TEST_F(ActivationBuffersTest, ACoalescedOffsetOutsideTheSpillBufferIsRefused) {
    // The spill buffer has 1024 bytes, so offset 4096 for B starts beyond its end and make() has
    // to fail.
    Json spills = externalBuffer(4, "spills", 1024);
    spills["coalesed_buffers"] = {{{"name", "B"}, {"offset_in_bytes", 4096}}};
    PartitionSpec spec = twoInputs({spills});
    spec.hsi["spills"] = {{"layers", {{{"name", "A"}, {"offset", 0}}, {{"name", "B"}, {"offset", 4096}}}}};
    EXPECT_THAT(failureOf([&] { make(spec); }),
                EndsWith("activation_buffers.cpp:1118: Spill layer B at offset 4096 lies outside its spill buffer of "
                         "1024 bytes!"));
}

TEST_F(ActivationBuffersTest, AFirstSpillLayerAtAnOffsetStillGetsABuffer) {
    PartitionSpec spec = twoInputs();
    // The buffer depends on the layer's place in the list, not on its offset being 0. The offset
    // of 512 enlarges neither the size nor the address: 2048 bytes, and A at the start.
    spec.hsi["spills"] = {{"layers", {{{"name", "A"}, {"offset", 512}, {"size", 2048}}}}};
    auto impl = make(spec);
    ASSERT_TRUE(impl->spillBO_.at(0));
    EXPECT_EQ(impl->spillBO_[0].size(), 2048u);
    EXPECT_EQ(impl->addressMaps_[0].at("A"), impl->spillBO_[0].address());
}

TEST_F(ActivationBuffersTest, ConnectivityNamesResolveByKindAndIndex) {
    auto impl = make(copyPartition());
    // The buffers only need to be distinct objects, so 8 bytes are enough. Two inputs against one
    // of each other kind make index 1 valid for inputs alone.
    const std::vector<vexa::bo> inputs{vexa::ext::bo(impl->deviceContext()->device, 8),
                                       vexa::ext::bo(impl->deviceContext()->device, 8)};
    const std::vector<vexa::bo> outputs{vexa::ext::bo(impl->deviceContext()->device, 8)};
    const std::vector<vexa::bo> weights{vexa::ext::bo(impl->deviceContext()->device, 8)};
    const std::vector<vexa::bo> spills{vexa::ext::bo(impl->deviceContext()->device, 8)};
    // The kind may stand anywhere in the name, and the index follows it. Text after the digits is
    // ignored ("0x" gives 0), a plus sign is accepted, and a missing index means 0. A name with
    // two kinds resolves as input here, since ifm is preferred to ofm.
    struct Case {
        const char* name;
        const vexa::bo* expected;
    } found[] = {{"graph_ifm_ddr_1", &inputs[1]},  {"ifm_ddr_0", &inputs[0]}, {"spill_ddr_0", &spills[0]},
                 {"wts_ext_ddr_0x", &weights[0]},  {"ofm_ddr", &outputs[0]},  {"ofm_ddr_+0", &outputs[0]},
                 {"ifm_ddr_1_ofm_ddr", &inputs[1]}};
    for (const Case& c : found) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(impl->resolveConnectivityBuffer(c.name, inputs, outputs, weights, spills), *c.expected);
    }

    // A negative index is reported like one that is too large. The numbers are part of the message
    // text, so a change to them in activation_buffers.cpp has to be repeated here.
    struct Failure {
        const char* name;
        const char* suffix;
    } failures[] = {
        {"ifm_ddr_2", "1162: ERROR!  Connectivity Input Buffer Index above number of input buffers!"},
        {"ifm_ddr_-1", "1162: ERROR!  Connectivity Input Buffer Index above number of input buffers!"},
        {"spill_ddr_1", "1168: ERROR!  Connectivity Spill Buffer Index above number of spill buffers!"},
        {"wts_ext_ddr_3", "1174: ERROR!  Connectivity Weight Buffer Index above number of weight buffers!"},
        {"ofm_ddr_5", "1180: ERROR!  Connectivity Output Buffer Index above number of output buffers!"},
        {"weights_ddr_0", "1182: ERROR! Invalid buffer name weights_ddr_0"},
        {"plain", "1182: ERROR! Invalid buffer name plain"},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.name);
        EXPECT_THAT(failureOf([&] { impl->resolveConnectivityBuffer(f.name, inputs, outputs, weights, spills); }),
                    EndsWith(std::string("activation_buffers.cpp:") + f.suffix));
    }
    // An index that is no number, or too large for 32 bits, leaves as a standard exception and not
    // as one of the messages above. std::stoi throws these same two types.
    EXPECT_THROW(impl->resolveConnectivityBuffer("ifm_ddr_x", inputs, outputs, weights, spills), std::invalid_argument);
    EXPECT_THROW(impl->resolveConnectivityBuffer("ifm_ddr_99999999999", inputs, outputs, weights, spills),
                 std::out_of_range);
}

}  // namespace
}  // namespace ostrel_test
