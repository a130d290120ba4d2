// Partitions whose program finds its input through the control packet, as a real accelerator's
// DMA descriptors do: the outputs are right only when the back end patches every buffer set's
// packet with that set's buffers, uploads it and binds it where the program reads it.

#include <gmock/gmock.h>

#include <set>

#include "runner_fixture.h"

namespace ostrel_test {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;

const char* const kModes[] = {"performance", "balanced", "low mem"};

// The input is staged at byte 64 of its buffer. ctrl_pkt0.bin has two fields between marker
// bytes: at 8 the input buffer ("ifm_ddr" rule) with the file value 32, at 16 the tensor "in0"
// (the runner's address map) with 0. The program copies the first half of the input through
// the first field (32 + 32 = byte 64 of the buffer) and the second half through the second.
constexpr uint32_t kPadding = 64;
constexpr uint32_t kHalf = kElements;  // bytes: half of the 64 bf16 values

std::string packetFile() {
    std::string image(24, '\xA5');
    const std::string ifm = le64(32).substr(0, 6), tensor = le64(0).substr(0, 6);
    image.replace(8, 6, ifm);
    image.replace(16, 6, tensor);
    return image;
}

constexpr const char* kPatchFile = R"({"offset_unit": "byte", "size_unit": "byte", "control_packet_patch": {
    "ifm": {"offset": 8, "size": 6, "operation": "add", "name": "part_ifm_ddr_in0"},
    "tensor": {"offset": 16, "size": 6, "operation": "add", "name": "in0"}}})";

// `packetArg`: the argument the program reads the packet from; a "runtime_control_packet"
// entry with `packetVexaId` places it (none: the default position 6).
PartitionSpec packetPartition(uint32_t packetArg = 6, std::optional<uint32_t> packetVexaId = std::nullopt,
                              bool withPatch = true) {
    PartitionSpec spec = copyPartition();
    Json ifm = externalBuffer(1, "part_ifm_ddr_in0");
    ifm["extra_padding_before"] = kPadding;
    std::vector<Json> entries{ifm, externalBuffer(2, "part_ofm_ddr_0")};
    if (packetVexaId) entries.push_back(externalBuffer(*packetVexaId, "runtime_control_packet"));
    spec.externalBuffers = externalBuffersJson(entries);
    spec.transactions = {QxeProgram()
                             .copyViaPacket(packetArg, 8, 32, 5, 0, kHalf)
                             .copyViaPacket(packetArg, 16, kPadding + kHalf, 5, kHalf, kHalf)
                             .transactionBinary()};
    spec.files["ctrl_pkt0.bin"] = packetFile();
    if (withPatch) spec.files["ctrlPktPatch.json"] = kPatchFile;
    return spec;
}

class ControlPacketTest : public HwRunnerTest {};

TEST_F(ControlPacketTest, EveryBufferSetReadsItsOwnInputThroughItsPacket) {
    const struct {
        const char* name;
        uint32_t packetArg;
        std::optional<uint32_t> packetVexaId;
    } placements[] = {{"default position", 6, std::nullopt}, {"placed by vexa_id 4", 7, 4}};
    for (const auto& placement : placements) {
        for (const char* mode : kModes) {
            SCOPED_TRACE(std::string(placement.name) + ", " + mode);
            vexa::emu::clear_events();
            auto impl = make(packetPartition(placement.packetArg, placement.packetVexaId),
                             {{"perf_mem_trade_off", std::string(mode)}, {"num_of_keltort_threads", 2}});
            ASSERT_EQ(impl->numBufferSets_, 2u);
            // Each call a new input: a set whose packet named another set's buffer would return
            // that set's earlier input.
            for (int call = 0; call < 4; ++call) {
                SCOPED_TRACE("call " + std::to_string(call));
                const std::vector<uint16_t> input = bf16Ramp(kElements, float(10 * call + 1), 0.5f);
                EXPECT_EQ(runBf16(*impl, input), input);
            }
            std::set<uint64_t> ran;
            for (const vexa::emu::event& e : vexa::emu::events("run::end")) ran.insert(e.object);
            EXPECT_EQ(ran.size(), 2u);  // both sets' runs
        }
    }
}

TEST_F(ControlPacketTest, WithoutControlPacketsTheRunEndsInTheCommandError) {
    auto impl = make(packetPartition(6, std::nullopt, false));
    std::vector<uint16_t> in = bf16Ramp(kElements), out(kElements, 0xDEAD);
    std::vector<Bf16View> ins{viewOf(in)}, outs{viewOf(out)}, extra;
    const std::string failure = failureOf([&] { impl->executeBf16(ins, outs, extra); });
    EXPECT_THAT(failure, HasSubstr("Subgraph label execution failed: "));
    EXPECT_THAT(failure, HasSubstr("op 0 (COPY_VIA_PACKET): argument 6: 0x0 is no accelerator address"));
    EXPECT_THAT(failure, EndsWith("runlist index 0 failed! Error State=KDS_CMD_STATE_ERROR"));
    EXPECT_EQ(out, std::vector<uint16_t>(kElements, 0xDEAD));
}

}  // namespace
}  // namespace ostrel_test
