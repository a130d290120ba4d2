// The runner's kernel-argument binding: which back-end binding runs, for which runs, with
// which buffers, in the whole-model, custom-operator and custom-graph flows.

#include <gmock/gmock.h>

#include "runner_fixture.h"

namespace ostrel_test {
namespace {

using ::testing::EndsWith;

// One recorded binding call, with its buffers reduced to ids so that a whole expected sequence can
// be written down and compared in order. A subgraph of -1 marks the whole-model call, which
// belongs to no single run; its set field then holds how many sets were passed, not which one.
struct BindCall {
    std::string op;
    uint64_t weights, input, output, spill;  // emulator ids, 0 for an empty buffer
    int subgraph, set;
    bool operator==(const BindCall& o) const {
        return op == o.op && weights == o.weights && input == o.input && output == o.output && spill == o.spill &&
               subgraph == o.subgraph && set == o.set;
    }
};
// GoogleTest prints mismatching elements through this operator. It has to stay in the namespace of
// BindCall, because it is found by argument-dependent lookup; otherwise a failure would show raw
// bytes.
std::ostream& operator<<(std::ostream& os, const BindCall& c) {
    return os << c.op << "(w" << c.weights << " i" << c.input << " o" << c.output << " s" << c.spill << " g"
              << c.subgraph << " set" << c.set << ")";
}

// A back end that records the bindings it is asked for and then does them.
class RecordingBackend : public ostrelrt::vardo_ai_vexa {
public:
    using vardo_ai_vexa::vardo_ai_vexa;
    void bind_model_args(std::vector<std::map<std::string, uint64_t>>& addressMaps,
                         std::vector<std::map<std::string, vexa::bo>>& boMaps, vexa::bo& weights,
                         std::vector<vexa::bo>& inputs, std::vector<vexa::bo>& outputs,
                         std::vector<vexa::bo>& spills) override {
        // The buffers arrive here as vectors, so their slots are recorded as 0 and the length of
        // the input vector goes into the set slot. With two keltort threads the record ends in -1,
        // 2.
        calls.push_back({"bind_model_args", vexa::emu::id(weights), 0, 0, 0, -1, int(inputs.size())});
        // Recording comes before the real binding, here and in the two overrides below, so a call
        // that throws is still in the list.
        vardo_ai_vexa::bind_model_args(addressMaps, boMaps, weights, inputs, outputs, spills);
    }
    void bind_run_args(vexa::bo& weights, vexa::bo& input, vexa::bo& output, vexa::bo& spill, int subgraph,
                       int set) override {
        calls.push_back({"bind_run_args", vexa::emu::id(weights), vexa::emu::id(input), vexa::emu::id(output),
                         vexa::emu::id(spill), subgraph, set});
        vardo_ai_vexa::bind_run_args(weights, input, output, spill, subgraph, set);
    }
    void rebind_run_buffers(vexa::bo& weights, vexa::bo& input, vexa::bo& output, vexa::bo& spill, int subgraph,
                            int set) override {
        calls.push_back({"rebind_run_buffers", vexa::emu::id(weights), vexa::emu::id(input), vexa::emu::id(output),
                         vexa::emu::id(spill), subgraph, set});
        vardo_ai_vexa::rebind_run_buffers(weights, input, output, spill, subgraph, set);
    }
    // Kept in call order. The tests compare the whole vector, so an extra, lost or reordered call
    // fails them.
    std::vector<BindCall> calls;
};

struct BindingProbe : ImplProbe {
    using ImplProbe::ImplProbe;
    using OstrelHWRunnerImpl::externalBufferJsonPaths_;
    // Replaces the back end by a recording one over the same files.
    RecordingBackend& record() {
        // The recorder takes the transaction paths, set count and device context of the runner
        // itself, so its subgraph and set indices mean the same as those of the back end it
        // replaces. It starts with no recorded calls, which drops whatever construction had
        // already bound.
        auto backend = std::make_unique<RecordingBackend>(transactionPaths_, "", "", int(numBufferSets_),
                                                          deviceContext_, externalBufferJsonPaths_);
        // Taken before the move, and still valid after it, because only ownership changes and the
        // object stays where it is. The next record() destroys that back end and leaves this
        // reference dangling.
        RecordingBackend& recording = *backend;
        backend_ = std::move(backend);
        return recording;
    }
    // Passes the runner's own buffers, so a test can read the expected ids from the same members
    // after the call.
    void bindMembers(bool rebind) {
        bindKernelArgs(spillBO_, inputBO_, inputSubBO_, outputBO_, outputSubBO_, weightsBO_, weightsSubBO_, rebind);
    }
};

uint64_t id(const vexa::bo& b) { return vexa::emu::id(b); }

class KernelArgsTest : public HwRunnerTest {
protected:
    std::unique_ptr<BindingProbe> makeProbe(const PartitionSpec& spec, const OptionMap& options = {}) {
        const auto hsi = writePartitionDir(partitionDir(), spec);
        return buildProbe(hsi, partitionDir(), options);
    }
    std::unique_ptr<BindingProbe> buildProbe(const std::filesystem::path& hsi, const std::filesystem::path& dir,
                                             const OptionMap& options = {}) {
        // The probe receives a raw pointer, so the parameters are owned by the fixture's list and
        // outlive this function. Holding them by unique_ptr keeps their addresses stable when the
        // list grows.
        params_.push_back(std::make_unique<ostrelrt::HWClusterParams>(hsi.string(), 0));
        const int index = 0;
        const Initialisers none;
        return std::make_unique<BindingProbe>(params_.back().get(), dir.string(), "label", &index,
                                              (dir / "wts32.bin").string(), "mrl", false, &options, &none);
    }

    // A custom-operator partition with one weight constant (in the image) and this connectivity.
    static PartitionSpec customOp(const Json& connectivity) {
        PartitionSpec spec = copyPartition();
        // The shape 1x1x1x4 has four elements, matching the four values put into the weights image
        // below; change both together.
        spec.hsi["weightsExtend"] = {hsiTensor("w0", {1, 1, 1, 4})};
        spec.weightsImage = weightsImage({1, 2, 3, 4});
        // The presence of this metadata file is what turns a plain partition into one of the
        // custom-operator flow.
        spec.files["custom_op_metadata.json"] = Json{{"connectivity", connectivity}}.dump();
        return spec;
    }
};

TEST_F(KernelArgsTest, WithoutCustomMetadataTheWholeModelIsBoundOnce) {
    auto impl = makeProbe(copyPartition(), {{"num_of_keltort_threads", 2}});
    // The rebind flag makes no difference in this flow: both passes must give the same single
    // bind_model_args call. A new recorder in each pass keeps the first call out of the second
    // comparison.
    for (bool rebind : {false, true}) {
        SCOPED_TRACE(rebind);
        RecordingBackend& backend = impl->record();
        impl->bindMembers(rebind);
        EXPECT_EQ(backend.calls, (std::vector<BindCall>{{"bind_model_args", 0, 0, 0, 0, -1, 2}}));
    }
}

TEST_F(KernelArgsTest, AnEmptyCustomOpConnectivityUsesTheWholeModelBinding) {
    auto impl = makeProbe(customOp(Json::array()));
    // Shows that the flow was recognised, so the whole-model call below comes from the empty
    // connectivity and not from overlooked metadata.
    EXPECT_TRUE(impl->customOpFlow_);
    RecordingBackend& backend = impl->record();
    impl->bindMembers(false);
    ASSERT_EQ(backend.calls.size(), 1u);
    EXPECT_EQ(backend.calls[0].op, "bind_model_args");
}

TEST_F(KernelArgsTest, CustomOpFlowBindsEverySetsRunFromConnectivityEntryZero) {
    // The second entry names buffers that do not exist. Binding would fail if it were read, so
    // passing shows that entry zero alone is used.
    auto impl = makeProbe(customOp({{{"inputs", "ifm_ddr_0"}, {"weights", "wts_ext_ddr_0"}, {"outputs", "ofm_ddr_0"}},
                                    {{"inputs", "bogus"}, {"outputs", "bogus"}}}),
                          {{"num_of_keltort_threads", 2}});
    for (bool rebind : {false, true}) {
        SCOPED_TRACE(rebind);
        RecordingBackend& backend = impl->record();
        impl->bindMembers(rebind);
        const std::string op = rebind ? "rebind_run_buffers" : "bind_run_args";
        std::vector<BindCall> expected;
        for (int s = 0; s < 2; ++s) {
            // In this flow the output sub-buffer is also handed over as the spill buffer, hence
            // the same id in both slots. Input and output differ by set, while both sets share
            // weight sub-buffer 0.
            const uint64_t out = id(impl->outputSubBO_[s][0]);
            expected.push_back({op, id(impl->weightsSubBO_[0]), id(impl->inputSubBO_[s][0]), out, out, 0, s});
        }
        EXPECT_EQ(backend.calls, expected);
    }
}

TEST_F(KernelArgsTest, AnEntryWithoutWeightsBindsAnEmptyWeightsBuffer) {
    auto impl = makeProbe(customOp({{{"inputs", "ifm_ddr_0"}, {"outputs", "ofm_ddr_0"}}}));
    RecordingBackend& backend = impl->record();
    impl->bindMembers(false);
    ASSERT_EQ(backend.calls.size(), 1u);
    EXPECT_EQ(backend.calls[0].weights, 0u);
    // Guards against a call in which everything is empty: the weights are 0 because the entry has
    // none, yet the input is still resolved.
    EXPECT_NE(backend.calls[0].input, 0u);
}

TEST_F(KernelArgsTest, AnOutputIndexBeyondThePartitionEndsTheBinding) {
    // Construction binds by itself, so building the probe is enough to raise the error and
    // bindMembers is not needed. The index 5 comes from the suffix of ofm_ddr_5.
    EXPECT_THAT(failureOf([&] {
                    makeProbe(customOp({{{"inputs", "ifm_ddr_0"}, {"outputs", "ofm_ddr_5"}}}));
                }),
                EndsWith("activation_buffers.cpp:1180: ERROR!  Connectivity Output Buffer Index above number of output "
                         "buffers!"));
}

TEST_F(KernelArgsTest, CustomGraphBindsEverySubgraphOfEverySet) {
    Json metadata = hsiJson({hsiTensor("in0", kShape)}, {hsiTensor("out0", kShape), hsiTensor("out1", kShape)});
    std::vector<GraphOperatorSpec> ops;
    // Operators 0 and 2 both write output 0, so an output picked by subgraph index instead of by
    // connectivity would be caught at operator 2.
    const char* outputs[] = {"ofm_ddr_0", "ofm_ddr_1", "ofm_ddr_0"};
    for (int g = 0; g < 3; ++g)
        ops.push_back({"op" + std::to_string(g), QxeProgram().transactionBinary(),
                       externalBuffersJson({externalBuffer(1, "ifm_ddr"), externalBuffer(2, "ofm_ddr")}),
                       Json{{"inputs", "ifm_ddr_0"}, {"outputs", outputs[g]}}});
    const auto path = writeCustomGraphDir(modelDir(), metadata, ops);
    auto impl = buildProbe(path, modelDir(), {{"num_of_keltort_threads", 2}});
    RecordingBackend& backend = impl->record();
    impl->bindMembers(false);
    std::vector<BindCall> expected;
    // Subgraphs are the outer loop and sets the inner one, giving six calls: g0 set0, g0 set1, g1
    // set0 and so on. Unlike the custom-operator flow, the spill slot stays 0 here.
    for (int g = 0; g < 3; ++g)
        for (int s = 0; s < 2; ++s)
            expected.push_back(
                {"bind_run_args", 0, id(impl->inputSubBO_[s][0]), id(impl->outputSubBO_[s][g == 1 ? 1 : 0]), 0, g, s});
    EXPECT_EQ(backend.calls, expected);
}

}  // namespace
}  // namespace ostrel_test
