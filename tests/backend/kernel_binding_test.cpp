#include <gtest/gtest.h>
#include <vexa/emu.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "binding_fixture.h"

namespace {

namespace emu = vexa::emu;
using ostrel_test::BindingTest;
using ostrel_test::Flavour;
using ostrel_test::Members;
using ostrel_test::QxeProgram;
using Args = std::vector<std::string>;

// One entry of every kind, a buffer the runner names itself, and one that names nothing known.
constexpr const char* kAllKinds = R"({"external_buffers": {
    "input":   {"vexa_id": 0, "name": "graph_ifm_ddr_0", "size_in_bytes": 1024},
    "weights": {"vexa_id": 1, "name": "graph_wts_ddr"},
    "output":  {"vexa_id": 2, "name": "graph_ofm_ddr_0", "size_in_bytes": 1024},
    "packet":  {"vexa_id": 3, "name": "runtime_control_packet"},
    "spill":   {"vexa_id": 4, "name": "graph_spill_ddr_0"},
    "tensor":  {"vexa_id": 5, "name": "act_tensor"},
    "other":   {"vexa_id": 1, "name": "debug_trace"}}})";

// Fields at 0 (input), 8 (a tensor of the address map), 16 (output), 24 (weights: left alone).
constexpr const char* kPatch = R"({"control_packet_patch": {
    "a": {"offset": 0, "size": 6, "operation": "add", "name": "graph_ifm_ddr_0"},
    "b": {"offset": 8, "size": 6, "operation": "add", "name": "act_tensor"},
    "c": {"offset": 16, "size": 6, "operation": "add", "name": "graph_ofm_ddr_0"},
    "d": {"offset": 24, "size": 6, "operation": "add", "name": "graph_wts_ddr"}}})";

// The flavours differ in their fixed leading arguments, in passing buffers or addresses, and in
// their default positions, so the looping tests spell out expectations for each.
const Flavour kAllFlavours[] = {Flavour::vardoTransaction, Flavour::vardoElf, Flavour::vardoCtrlElf,
                                Flavour::torkTransaction, Flavour::torkElf};

// Reads the six-byte little-endian number at offset, from its highest byte down; bytes 10 00 00 00
// 00 00 give 0x10. The two bytes that follow are not part of it and are checked separately. The
// index runs from 6 to 1 because an unsigned counter cannot pass below 0.
uint64_t field(const std::vector<uint8_t>& image, std::size_t offset) {
    uint64_t v = 0;
    for (std::size_t i = 6; i > 0; --i) v = v << 8 | image[offset + i - 1];
    return v;
}

std::string s(int set) { return std::to_string(set); }

// Adds the runner's side of a binding to the shared fixture: the buffers and the per-set maps,
// plus names for buffers the back end made itself. Call nameBackend before comparing arguments
// that mention "instr" or "ctrl" buffers.
class KernelBinding : public BindingTest {
protected:
    // The buffers of N sets as the runner hands them over.
    void makeBuffers(int sets) {
        // Weights and spills are replaced on each call, but the per-set vectors below are appended
        // to. A test that calls this again must clear them first, or the number of sets grows.
        weights = buffer("wts");
        spills = {buffer("spill")};
        for (int i = 0; i < sets; ++i) {
            inputs.push_back(buffer("in" + s(i)));
            outputs.push_back(buffer("out" + s(i)));
            // Both maps describe the same tensor, one by buffer and one by address, so either way
            // of binding it can be checked against one name.
            const vexa::bo tensor = buffer("tensor" + s(i));
            boMaps.push_back({{"act_tensor", tensor}, {"coalesed_spills", spills[0]}});
            addressMaps.push_back({{"act_tensor", tensor.address()}});
        }
    }
    void nameBackend(ostrelrt::vardo_ai_vexa& b) {
        for (std::size_t g = 0; g < Members::instrBos(b).size(); ++g)
            names.name(Members::instrBos(b)[g], "instr" + std::to_string(g));
        for (std::size_t i = 0; i < Members::ctrlPktBos(b).size(); ++i)
            names.name(Members::ctrlPktBos(b)[i], "ctrl" + std::to_string(i));
    }
    std::string words(ostrelrt::vardo_ai_vexa& b, std::size_t g) {
        // The expected length argument counts 32-bit words, hence the byte size divided by 4.
        return "u64 " + std::to_string(Members::instrBos(b)[g].size() / 4);
    }
    // ctrl_pkt0.bin: small values in the fields, marker bytes between them.
    static std::string packetImage() {
        // Four slots of eight bytes, one for each offset in kPatch: a six-byte field and two bytes
        // that patching must not touch.
        std::string image(32, '\0');
        // A non-zero start value shows that the address is added to the field and does not
        // overwrite it.
        image[0] = 0x10;
        // These bytes directly follow the first field, so a write of eight bytes or a carry out of
        // the sixth would change them.
        image[6] = image[7] = char(0xEE);
        image[24] = 0x33;
        return image;
    }

    // Weights and the spill buffer are shared by the sets; index i of inputs, outputs and both
    // maps belongs to set i.
    vexa::bo weights;
    std::vector<vexa::bo> inputs, outputs, spills;
    std::vector<std::map<std::string, vexa::bo>> boMaps;
    std::vector<std::map<std::string, uint64_t>> addressMaps;
};

TEST_F(KernelBinding, WholeModelBindingOfEveryClassAndFlow) {
    for (Flavour flavour : kAllFlavours) {
        SCOPED_TRACE(ostrel_test::nameOf(flavour));
        auto backend = make(flavour, {QxeProgram()}, {kAllKinds}, 2, packetImage(), kPatch);
        ostrelrt::vardo_ai_vexa& b = *backend;
        inputs.clear(), outputs.clear(), boMaps.clear(), addressMaps.clear();
        makeBuffers(2);
        nameBackend(b);
        b.bind_model_args(addressMaps, boMaps, weights, inputs, outputs, spills);

        for (int set = 0; set < 2; ++set) {
            SCOPED_TRACE("set " + s(set));
            Args expected;
            switch (flavour) {
                case Flavour::vardoTransaction:
                    // The map entry's "vexa_id" 5 is above 4: not bound in this flow.
                    expected = {"u64 2",    "bo instr0",         words(b, 0),          "addr in" + s(set),
                                "addr wts", "addr out" + s(set), "addr ctrl" + s(set), "addr spill"};
                    break;
                case Flavour::vardoElf:
                case Flavour::vardoCtrlElf:
                    expected = {"u64 3",           "u32 0", "u32 0",    "bo in" + s(set),    "bo wts",
                                "bo out" + s(set), "u64 0", "bo spill", "bo tensor" + s(set)};
                    break;
                case Flavour::torkTransaction:
                    break;  // positions only
                case Flavour::torkElf:
                    expected = {"-", "-", "-", "-", "-", "bo tensor" + s(set)};
                    break;
            }
            EXPECT_EQ(names.args(Members::runs(b)[set]), expected);
        }
        const char* positions = ostrel_test::isTork(flavour)
                                    ? (flavour == Flavour::torkTransaction ? "1 0 2 6 4" : "0 1 2 6 3")
                                    : "4 3 5 6 7";
        EXPECT_EQ(Members::positions(b, 0), positions);
    }

    // "vexa_id" 4 is the last that places a buffer the maps hold: argument 7.
    auto held = make(Flavour::vardoTransaction, {QxeProgram()},
                     {R"({"external_buffers": {"tensor": {"vexa_id": 4, "name": "act_tensor"}}})"}, 2);
    nameBackend(*held);
    held->bind_model_args(addressMaps, boMaps, weights, inputs, outputs, spills);
    for (int set = 0; set < 2; ++set) {
        SCOPED_TRACE("vexa_id 4, set " + s(set));
        EXPECT_EQ(names.args(Members::runs(*held)[set]),
                  (Args{"u64 2", "bo instr0", words(*held, 0), "-", "-", "-", "u64 0", "addr tensor" + s(set)}));
    }
}

TEST_F(KernelBinding, ControlPacketIsPatchedAndUploadedBeforeTheSetIsBound) {
    auto backend = make(Flavour::vardoTransaction, {QxeProgram()}, {kAllKinds}, 2, packetImage(), kPatch);
    ostrelrt::vardo_ai_vexa& b = *backend;
    // The checks below index the packet buffers by set, so the test stops here if control packets
    // are off.
    ASSERT_EQ(Members::ctrlPktEnabled(b), 1);
    makeBuffers(2);
    emu::clear_events();
    testing::internal::CaptureStderr();
    b.bind_model_args(addressMaps, boMaps, weights, inputs, outputs, spills);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    // This copy of the log is taken before the second binding further down, so the order found in
    // it is that of the first one.
    const std::vector<emu::event> log = emu::events();
    for (int set = 0; set < 2; ++set) {
        SCOPED_TRACE("set " + s(set));
        const vexa::bo& packet = Members::ctrlPktBos(b)[set];
        const std::vector<uint8_t> device = emu::device_bytes(packet);
        const uint64_t base = emu::accelerator_base;
        // The field ends up as file value plus buffer address plus accelerator base; the starting
        // 0x10 must survive in the sum.
        EXPECT_EQ(field(device, 0), 0x10 + inputs[set].address() + base);
        // "act_tensor" is none of the runner's four buffers; its address comes from the set's
        // address map.
        EXPECT_EQ(field(device, 8), addressMaps[set].at("act_tensor") + base);
        EXPECT_EQ(field(device, 16), outputs[set].address() + base);
        // The patch file lists this field too, but under a weights name, and such fields keep the
        // file's value.
        EXPECT_EQ(field(device, 24), 0x33u);
        EXPECT_EQ(device[6], 0xEE);
        EXPECT_EQ(device[7], 0xEE);
        EXPECT_EQ(Members::ctrlPktImage(b), ostrel_test::bytesOf(packetImage()));  // the file image stays

        // write, then sync of the whole packet, both before the first argument of the set's run.
        const uint64_t packetId = emu::id(packet), runId = emu::id(Members::runs(b)[set]);
        // Positions are stored as k + 1 so that 0 can mean "not seen". The three comparisons after
        // the loop thus also fail if a step is missing: an absent sync stays 0 and cannot exceed
        // write.
        std::size_t write = 0, sync = 0, firstArg = 0;
        for (std::size_t k = 0; k < log.size(); ++k) {
            const emu::event& e = log[k];
            if (e.object == packetId && e.op == "bo::write" && !write) write = k + 1;
            if (e.object == packetId && e.op == "bo::sync" && !sync) {
                sync = k + 1;
                EXPECT_EQ(e.value, VEX_BO_SYNC_BO_TO_DEVICE);
                EXPECT_EQ(e.size, 32u);
                EXPECT_EQ(e.offset, 0u);
            }
            if (e.object == runId && e.op == "run::set_arg_at_index" && !firstArg) firstArg = k + 1;
        }
        EXPECT_GT(write, 0u);
        EXPECT_LT(write, sync);
        EXPECT_LT(sync, firstArg);
    }

    // Binding again with other buffers patches from the file's values, not the last result.
    std::vector<vexa::bo> others = {buffer("x0"), buffer("x1")};
    b.bind_model_args(addressMaps, boMaps, weights, others, outputs, spills);
    // Patching on top of the previous result would leave the old input address and a second base
    // in the sum.
    EXPECT_EQ(field(emu::device_bytes(Members::ctrlPktBos(b)[1]), 0),
              0x10 + others[1].address() + emu::accelerator_base);
    EXPECT_EQ(names.args(Members::runs(b)[1])[3], "addr x1");
}

TEST_F(KernelBinding, WithoutControlPacketsThePacketPositionGetsZero) {
    // No packet image is passed here, so position 6 must hold a plain 0 where the patched case has
    // the packet's address.
    auto backend = make(Flavour::vardoTransaction, {QxeProgram()}, {kAllKinds}, 1);
    ostrelrt::vardo_ai_vexa& b = *backend;
    makeBuffers(1);
    nameBackend(b);
    b.bind_model_args(addressMaps, boMaps, weights, inputs, outputs, spills);
    EXPECT_EQ(names.args(Members::runs(b)[0]),
              (Args{"u64 2", "bo instr0", words(b, 0), "addr in0", "addr wts", "addr out0", "u64 0", "addr spill"}));

    // Without a spill buffer the spill position stays unset; an empty weights buffer gives 0.
    auto second = make(Flavour::vardoTransaction, {QxeProgram()}, {kAllKinds}, 1);
    std::vector<vexa::bo> noSpills;
    vexa::bo noWeights;
    nameBackend(*second);
    // A fresh back end is needed: on the first one, position 7 would still hold the spill address
    // from the earlier binding, and an unset argument could not be told apart.
    second->bind_model_args(addressMaps, boMaps, noWeights, inputs, outputs, noSpills);
    EXPECT_EQ(names.args(Members::runs(*second)[0]),
              (Args{"u64 2", "bo instr0", words(*second, 0), "addr in0", "u64 0", "addr out0", "u64 0"}));
}

TEST_F(KernelBinding, WholeModelBindingWithSeveralStreamsBindsEverySetsOwnRuns) {
    // Subgraph 1 puts the output first and the input last.
    const std::string second = R"({"external_buffers": {
        "i": {"vexa_id": 4, "name": "b_ifm_ddr_0"}, "o": {"vexa_id": 0, "name": "b_ofm_ddr_0"}}})";
    auto backend =
        make(Flavour::vardoTransaction, {QxeProgram(), QxeProgram().copy(3, 0, 7, 0, 4)}, {kAllKinds, second}, 2);
    ostrelrt::vardo_ai_vexa& b = *backend;
    makeBuffers(2);
    nameBackend(b);
    b.bind_model_args(addressMaps, boMaps, weights, inputs, outputs, spills);
    for (int set = 0; set < 2; ++set) {
        SCOPED_TRACE("set " + s(set));
        // Runs are stored set by set, with one per subgraph inside a set: set 1 of subgraph 1 is
        // run 1 * 2 + 1 = 3.
        EXPECT_EQ(names.args(Members::runs(b)[set * 2]),
                  (Args{"u64 2", "bo instr0", words(b, 0), "addr in" + s(set), "addr wts", "addr out" + s(set), "u64 0",
                        "addr spill"}));
        // Output id 0 gives position 3 and input id 4 gives 7. Weights and spill have no entry in
        // this subgraph, so nothing is bound for them and positions 4 and 5 stay unset.
        EXPECT_EQ(
            names.args(Members::runs(b)[set * 2 + 1]),
            (Args{"u64 2", "bo instr1", words(b, 1), "addr out" + s(set), "-", "-", "u64 0", "addr in" + s(set)}));
    }
    EXPECT_EQ(Members::positions(b, 0), "4 3 5 6 7");
    // Weights keep their default 3, the same number as the output's recorded position. That does
    // no harm in this binding, which places buffers entry by entry and finds no weights entry.
    EXPECT_EQ(Members::positions(b, 1), "3 7 3 6 7");
}

TEST_F(KernelBinding, ASubgraphWithoutADescriptionBindsOnlyTheFixedArguments) {
    for (const char* description : {"none", R"({"external_buffers": [1, 2]})"}) {
        SCOPED_TRACE(description);
        // Covers two ways of lacking a description: the list of texts is shorter than the number
        // of subgraphs, or the text holds something other than an object. Both must behave alike.
        const std::vector<std::string> texts = std::string(description) == "none"
                                                   ? std::vector<std::string>{kAllKinds}
                                                   : std::vector<std::string>{kAllKinds, description};
        auto backend = make(Flavour::vardoTransaction, {QxeProgram(), QxeProgram()}, texts, 1);
        ostrelrt::vardo_ai_vexa& b = *backend;
        inputs.clear(), outputs.clear(), boMaps.clear(), addressMaps.clear();
        makeBuffers(1);
        nameBackend(b);
        b.bind_model_args(addressMaps, boMaps, weights, inputs, outputs, spills);
        EXPECT_EQ(names.args(Members::runs(b)[1]), (Args{"u64 2", "bo instr1", words(b, 1), "-", "-", "-", "u64 0"}));

        // The per-run binding uses the default positions there.
        b.bind_run_args(weights, inputs[0], outputs[0], spills[0], 1, 0);
        // By default weights come at 3 and the input at 4, the reverse of the order that kAllKinds
        // gives subgraph 0.
        EXPECT_EQ(names.args(Members::runs(b)[1]), (Args{"u64 2", "bo instr1", words(b, 1), "addr wts", "addr in0",
                                                         "addr out0", "u64 0", "addr spill"}));
        EXPECT_EQ(Members::positions(b, 1), "3 4 5 6 7");
    }
}

TEST_F(KernelBinding, PerRunBindingOfEveryClassAndFlowAndItsRebinding) {
    for (Flavour flavour : kAllFlavours) {
        SCOPED_TRACE(ostrel_test::nameOf(flavour));
        auto backend = make(flavour, {QxeProgram()}, {kAllKinds}, 2);
        ostrelrt::vardo_ai_vexa& b = *backend;
        inputs.clear(), outputs.clear(), boMaps.clear(), addressMaps.clear();
        makeBuffers(2);
        nameBackend(b);
        for (int set = 0; set < 2; ++set) b.bind_run_args(weights, inputs[set], outputs[set], spills[0], 0, set);

        for (int set = 0; set < 2; ++set) {
            SCOPED_TRACE("set " + s(set));
            Args expected;
            // Unlike the whole-model binding, the per-run one leaves the packet position unset in
            // the vardo ELF flows, where the other puts 0. The tork flavours have no fixed
            // arguments, so their input starts at position 0.
            if (flavour == Flavour::vardoTransaction)
                expected = {"u64 2",    "bo instr0",         words(b, 0), "addr in" + s(set),
                            "addr wts", "addr out" + s(set), "u64 0",     "addr spill"};
            else if (ostrel_test::isTork(flavour))
                expected = {"bo in" + s(set), "bo wts", "bo out" + s(set), "-", "bo spill"};
            else
                expected = {"u64 3", "u32 0", "u32 0", "bo in" + s(set), "bo wts", "bo out" + s(set), "-", "bo spill"};
            EXPECT_EQ(names.args(Members::runs(b)[set]), expected);
        }
        EXPECT_EQ(Members::positions(b, 0), ostrel_test::isTork(flavour) ? "1 0 2 6 4" : "4 3 5 6 7");

        // Rebinding set 1 changes its four buffers only; set 0 and the fixed arguments stay.
        const Args before0 = names.args(Members::runs(b)[0]);
        // Starts from the arguments now bound and replaces four of them, so a change to anything
        // else in the run shows up as a difference.
        Args expected = names.args(Members::runs(b)[1]);
        vexa::bo w2 = buffer("w2"), i2 = buffer("i2"), o2 = buffer("o2"), s2 = buffer("s2");
        b.rebind_run_buffers(w2, i2, o2, s2, 0, 1);
        const bool elf = ostrel_test::isElf(flavour);
        // The form of a rebound argument follows isElf alone, whereas the binding above expects
        // buffers for both tork flavours.
        const std::string kind = elf ? "bo " : "addr ";
        // Counted from the first buffer position, kAllKinds puts input, weights, output and spill
        // at 0, 1, 2 and 4. That is 3, 4, 5 and 7 for vardo; the skipped place belongs to the
        // control packet.
        const int first = ostrel_test::isTork(flavour) ? 0 : 3;
        expected[first + 0] = kind + "i2";
        expected[first + 1] = kind + "w2";
        expected[first + 2] = kind + "o2";
        expected[first + 4] = kind + "s2";
        EXPECT_EQ(names.args(Members::runs(b)[1]), expected);
        EXPECT_EQ(names.args(Members::runs(b)[0]), before0);
    }
}

TEST_F(KernelBinding, EmptyBuffersAndUnreadableAddresses) {
    for (Flavour flavour : {Flavour::vardoTransaction, Flavour::vardoElf, Flavour::torkElf}) {
        SCOPED_TRACE(ostrel_test::nameOf(flavour));
        auto backend = make(flavour, {QxeProgram()}, {kAllKinds}, 1);
        ostrelrt::vardo_ai_vexa& b = *backend;
        nameBackend(b);
        vexa::bo in = buffer("in"), out = buffer("out"), none;
        b.bind_run_args(none, in, out, none, 0, 0);
        // Both states are taken from the same run, because the two operations treat an empty
        // buffer differently: the binding skips an empty spill, the rebinding writes that
        // position.
        Args bound = names.args(Members::runs(b)[0]);
        b.rebind_run_buffers(none, in, out, none, 0, 0);
        Args rebound = names.args(Members::runs(b)[0]);
        if (flavour == Flavour::vardoTransaction) {
            // Spill unbound by the binding, 0 from the rebinding.
            EXPECT_EQ(bound, (Args{"u64 2", "bo instr0", words(b, 0), "addr in", "u64 0", "addr out", "u64 0"}));
            EXPECT_EQ(rebound,
                      (Args{"u64 2", "bo instr0", words(b, 0), "addr in", "u64 0", "addr out", "u64 0", "u64 0"}));
        } else if (flavour == Flavour::vardoElf) {
            // In the ELF flows the binding puts a 32-bit 0 in place of empty weights, while the
            // rebinding passes the empty buffer itself.
            EXPECT_EQ(bound, (Args{"u64 3", "u32 0", "u32 0", "bo in", "u32 0", "bo out"}));
            EXPECT_EQ(rebound, (Args{"u64 3", "u32 0", "u32 0", "bo in", "bo (empty)", "bo out", "-", "bo (empty)"}));
        } else {
            EXPECT_EQ(bound, (Args{"bo in", "u32 0", "bo out"}));
            EXPECT_EQ(rebound, (Args{"bo in", "bo (empty)", "bo out", "-", "bo (empty)"}));
        }
    }

    // A buffer whose address cannot be read counts as 0 in the per-run operations.
    auto backend = make(Flavour::vardoTransaction, {QxeProgram()}, {kAllKinds}, 1);
    ostrelrt::vardo_ai_vexa& b = *backend;
    vexa::bo w = buffer("w"), in = buffer("in"), out = buffer("out"), sp = buffer("sp");
    // The exception hits the next address read. Position 4 turning 0 while the input is intact
    // shows that the weights' address is read first.
    emu::inject_exception("bo::address", "address unreadable");
    b.bind_run_args(w, in, out, sp, 0, 0);
    EXPECT_EQ(names.args(Members::runs(b)[0])[4], "u64 0");
    EXPECT_EQ(names.args(Members::runs(b)[0])[3], "addr in");
    // With 1 as the last argument the first read succeeds and the second fails, which is the
    // input's: position 3 becomes 0 and the weights keep their address.
    emu::inject_exception("bo::address", "address unreadable", 1);
    b.rebind_run_buffers(w, in, out, sp, 0, 0);
    EXPECT_EQ(names.args(Members::runs(b)[0])[3], "u64 0");
    EXPECT_EQ(names.args(Members::runs(b)[0])[4], "addr w");

    // The whole-model binding lets it pass.
    makeBuffers(1);
    // The injection has to follow makeBuffers, which reads the tensor's address itself and would
    // otherwise take the exception.
    emu::inject_exception("bo::address", "address unreadable");
    try {
        b.bind_model_args(addressMaps, boMaps, weights, inputs, outputs, spills);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "address unreadable");
    }
}

TEST_F(KernelBinding, LargeIdsKeepThePositionHeld) {
    const std::string text = R"({"external_buffers": {
        "o": {"vexa_id": 7, "name": "x_ofm_ddr_0"}, "i": {"vexa_id": 1, "name": "x_ifm_ddr_0"}}})";
    for (Flavour flavour : {Flavour::vardoTransaction, Flavour::torkTransaction}) {
        SCOPED_TRACE(ostrel_test::nameOf(flavour));
        auto backend = make(flavour, {QxeProgram()}, {text}, 1);
        vexa::bo none;
        // Empty buffers are enough, since just the recorded positions matter here.
        backend->bind_run_args(none, none, none, none, 0, 0);
        // Output id 7 is above 4, so the default stays: 5 for vardo, 2 for tork. Input id 1 gives
        // 1 + 3 = 4 and 1, which happen to equal the defaults.
        EXPECT_EQ(Members::positions(*backend, 0), ostrel_test::isTork(flavour) ? "0 1 2 6 3" : "3 4 5 6 7");
    }
    // The whole-model binding of tork_vexa records the id as it stands.
    auto tork = make(Flavour::torkTransaction, {QxeProgram()}, {text}, 1);
    makeBuffers(1);
    tork->bind_model_args(addressMaps, boMaps, weights, inputs, outputs, spills);
    EXPECT_EQ(Members::positions(*tork, 0), "0 1 7 6 3");
}

TEST_F(KernelBinding, AnEntryWithoutAUsableVexaIdStopsTheBinding) {
    const std::string message = "[Error] vexa_id field not specified in external_buffer_id.json";
    for (const char* id : {"", R"("vexa_id": -1,)", R"("vexa_id": "2",)", R"("vexa_id": 2.5,)", R"("vexa_id": 64,)"}) {
        const std::string text = std::string(R"({"external_buffers": {
            "input": {"vexa_id": 0, "name": "graph_ifm_ddr_0"},
            "bad": {)") + id + R"( "name": "graph_ofm_ddr_0"}}})";
        for (Flavour flavour : kAllFlavours) {
            SCOPED_TRACE(std::string(ostrel_test::nameOf(flavour)) + " " + id);
            auto backend = make(flavour, {QxeProgram()}, {text}, 1);
            ostrelrt::vardo_ai_vexa& b = *backend;
            inputs.clear(), outputs.clear(), boMaps.clear(), addressMaps.clear();
            makeBuffers(1);
            try {
                b.bind_model_args(addressMaps, boMaps, weights, inputs, outputs, spills);
                ADD_FAILURE() << "bind_model_args accepted it";
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(e.what(), message);
            }
            // The entry before it was bound.
            if (flavour == Flavour::vardoTransaction) {
                EXPECT_EQ(names.args(Members::runs(b)[0])[3], "addr in0");
            }
            try {
                b.bind_run_args(weights, inputs[0], outputs[0], spills[0], 0, 0);
                ADD_FAILURE() << "bind_run_args accepted it";
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(e.what(), message);
            }
        }
    }
}

// In the ELF flow a "vexa_id" of a buffer the runner names becomes an argument index as it
// stands (tork_vexa) or 3 above it (vardo_ai_vexa); the runtime takes arguments 0 to 63.
TEST_F(KernelBinding, VexaIdsBeyondTheKernelsArgumentsAreRefused) {
    const std::string message = "[Error] vexa_id field not specified in external_buffer_id.json";
    auto named = [](int id) {
        return R"({"external_buffers": {"t": {"vexa_id": )" + std::to_string(id) + R"(, "name": "act_tensor"}}})";
    };
    const struct {
        Flavour flavour;
        int largest;
    } cases[] = {{Flavour::vardoElf, 60}, {Flavour::torkElf, 63}};
    for (const auto& c : cases) {
        SCOPED_TRACE(ostrel_test::nameOf(c.flavour));
        inputs.clear(), outputs.clear(), boMaps.clear(), addressMaps.clear();
        makeBuffers(1);
        auto fits = make(c.flavour, {QxeProgram()}, {named(c.largest)}, 1);
        fits->bind_model_args(addressMaps, boMaps, weights, inputs, outputs, spills);
        const Args args = names.args(Members::runs(*fits)[0]);
        ASSERT_EQ(args.size(), 64u);
        EXPECT_EQ(args[63], "bo tensor0");

        auto beyond = make(c.flavour, {QxeProgram()}, {named(c.largest + 1)}, 1);
        try {
            beyond->bind_model_args(addressMaps, boMaps, weights, inputs, outputs, spills);
            ADD_FAILURE() << "bind_model_args accepted it";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), message);
        }
    }
}

TEST_F(KernelBinding, RunsAndSetsOutsideTheBackEndAreRefused) {
    auto backend = make(Flavour::vardoTransaction, {QxeProgram()}, {kAllKinds}, 2);
    vexa::bo none;
    // The back end has one subgraph and two sets, so 1 and 2 are the first indices past the end;
    // negative ones must be refused as well.
    for (auto [g, set] : std::initializer_list<std::pair<int, int>>{{1, 0}, {-1, 0}, {0, 2}, {0, -1}}) {
        SCOPED_TRACE(std::to_string(g) + ", " + std::to_string(set));
        EXPECT_THROW(backend->bind_run_args(none, none, none, none, g, set), std::out_of_range);
        EXPECT_THROW(backend->rebind_run_buffers(none, none, none, none, g, set), std::out_of_range);
    }
    // One set more than the back end has must be refused with a message giving both counts.
    makeBuffers(3);
    try {
        backend->bind_model_args(addressMaps, boMaps, weights, inputs, outputs, spills);
        ADD_FAILURE() << "three sets bound on two";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "bind_model_args: 3 buffer sets given, the back end has 2");
    }
    // Now the inputs fit the two sets but the outputs cover one. Both maps still hold three sets,
    // yet the message reports the short outputs.
    inputs.resize(2);
    outputs.resize(1);
    try {
        backend->bind_model_args(addressMaps, boMaps, weights, inputs, outputs, spills);
        ADD_FAILURE() << "one output for two sets";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "bind_model_args: outputs covers 1 of 2 buffer sets");
    }
}

}  // namespace
