// runFloat on a hardware runner stages its inputs in the buffer set's own input memory and
// converts its outputs from the set's output memory: no copy through staging of its own either
// way, with every buffer set still one call's at a time.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <vexa/emu.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "concurrency.h"
#include "hwrunner/ostrel_hw_runner.h"
#include "ostrelrt/exceptions.h"
#include "runner/cpu_features.h"
#include "runner/cpu_flag_guard.h"
#include "runner/tensor_views.h"
#include "runner_fixture.h"

namespace ostrel_test {
namespace {

using ::testing::EndsWith;

class LentSets : public HwRunnerTest {
protected:
    // A whole runner (base and implementation) over the copy partition: fp32 in the CPU layout,
    // bf16 on the device, the output a copy of the input.
    std::unique_ptr<ostrelrt::OstrelHWRunner> runner(const OptionMap& options,
                                                     const PartitionSpec& spec = copyPartition()) {
        options_ = options;
        const auto hsi = writePartitionDir(partitionDir(), spec);
        const int index = 0;
        return std::make_unique<ostrelrt::OstrelHWRunner>(hsi.string(), partitionDir().string(), "label", &index,
                                                          "unused", (partitionDir() / "wts32.bin").string(), "mrl",
                                                          false, false, false, &options_, &initialisers_);
    }

    // Integers below 256, which bf16 holds exactly, distinct per caller and call.
    static std::vector<float> inputOf(int caller, int call) {
        std::vector<float> values(kElements);
        for (uint32_t k = 0; k < kElements; ++k) values[k] = float(caller * 16 + call % 8 + int(k));
        return values;
    }

    static void run(ostrelrt::OstrelHWRunner& r, std::vector<float>& in, std::vector<float>& out) {
        const std::vector<std::size_t> shape{kElements};
        r.runFloat({ostrelrt::makeView(in.data(), shape)}, {ostrelrt::makeView(out.data(), shape)});
    }

    OptionMap options_;
    Initialisers initialisers_;
    CpuFlagGuard capableProcessor_{ostrelrt::cpuHasAvx512VlBf16, true};
};

TEST_F(LentSets, RunFloatNeitherWritesNorReadsTheSetThroughCopies) {
    auto r = runner({});
    // Either copy, if made, would meet its injected failure.
    vexa::emu::inject_exception("bo::write", "input copied through staging");
    vexa::emu::inject_exception("bo::read", "output copied through staging");
    std::vector<float> in = inputOf(1, 0), out(kElements, -1.0f);
    run(*r, in, out);
    EXPECT_EQ(out, in);
}

// Memory the set cannot lend leaves the call to the copies: a host mapping that fails, and an
// input starting at an odd byte, where bf16 stores would be misaligned.
TEST_F(LentSets, MemoryTheSetCannotLendIsCopiedInstead) {
    {
        auto r = runner({});
        vexa::emu::inject_exception("bo::map", "map failed");
        std::vector<float> in = inputOf(5, 0), out(kElements, -1.0f);
        run(*r, in, out);
        EXPECT_EQ(out, in);
    }
    PartitionSpec odd = copyPartition();
    // The entry names the input tensor, so its padding applies.
    Json ifm = externalBuffer(1, "part_ifm_ddr_in0");
    ifm["extra_padding_before"] = 1;
    odd.externalBuffers = externalBuffersJson({ifm, externalBuffer(2, "part_ofm_ddr_0")});
    odd.transactions = {QxeProgram().copy(4, 1, 5, 0, 2 * kElements).transactionBinary()};
    auto r = runner({}, odd);
    vexa::emu::set_event_log(true);
    vexa::emu::clear_events();
    std::vector<float> in = inputOf(6, 0), out(kElements, -1.0f);
    run(*r, in, out);
    vexa::emu::set_event_log(false);
    EXPECT_EQ(out, in);
    EXPECT_EQ(vexa::emu::events("bo::write").size(), 1u);
}

TEST_F(LentSets, AFailedCallGivesItsSetBackAndTheNextCallIsWhole) {
    auto r = runner({});  // one buffer set
    vexa::emu::inject_exception("bo::sync", "sync failed");
    std::vector<float> first = inputOf(2, 0), out(kElements, -1.0f);
    try {
        run(*r, first, out);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("sync failed"), std::string::npos) << e.what();
    }
    std::vector<float> second = inputOf(3, 1);
    run(*r, second, out);
    EXPECT_EQ(out, second);
}

TEST_F(LentSets, WithoutPreallocatedBuffersRunFloatStillRefusesAsExecuteMixedDoes) {
    auto r = runner({{"perf_mem_trade_off", std::string("balanced")}});
    std::vector<float> in = inputOf(4, 0), out(kElements);
    try {
        run(*r, in, out);
        ADD_FAILURE() << "no exception";
    } catch (const ostrelrt::OstrelRTException& e) {
        EXPECT_NE(std::string(e.what()).find(":2252: Some VEXA BOs were not initialized, cannot continue!"),
                  std::string::npos)
            << e.what();
    }
}

class LentSetsConcurrency : public LentSets {};

TEST_F(LentSetsConcurrency, CallersOnFewerSetsGetTheirOwnResults) {
    auto r = runner({{"num_of_keltort_threads", 2}});
    std::atomic<int> wrong{0};
    {
        std::vector<std::unique_ptr<TimedThread>> callers;
        for (int t = 0; t < 4; ++t)
            callers.push_back(std::make_unique<TimedThread>([&, t] {
                for (int call = 0; call < 30; ++call) {
                    std::vector<float> in = inputOf(t, call), out(kElements, -1.0f);
                    run(*r, in, out);
                    if (out != in) ++wrong;
                }
            }));
        for (auto& c : callers) ASSERT_TRUE(c->joinWithin());
    }
    EXPECT_EQ(wrong.load(), 0);
}

// An output whose memory the set cannot lend is read back into the call's staging: the values
// come from the device, never from what that staging held before. Each call's first map (the
// input's) succeeds, its second (the output's) fails.
TEST_F(LentSets, AnOutputTheSetCannotLendIsReadBackFromTheDevice) {
    auto r = runner({});
    for (int call = 0; call < 3; ++call) {
        SCOPED_TRACE(call);
        vexa::emu::inject_exception("bo::map", "output map failed", 1);
        std::vector<float> in = inputOf(7, call), out(kElements, -1.0f);
        run(*r, in, out);
        EXPECT_EQ(out, in);
    }
}

// Staging into a lent set stays inside the input's sub-buffer: an input whose padding leaves it
// too little room is refused before a byte reaches the set, whether the parent buffer goes on
// past the sub-buffer (those bytes must stay as they were) or ends with it (where staging
// further would overrun the host copy).
TEST_F(LentSets, AnInputThatDoesNotFitItsSubBufferIsRefusedUntouched) {
    const struct {
        const char* name;
        uint64_t sizeInBytes;  // of the input's external entry, which sizes the parent
        std::size_t parentBytes;
    } cases[] = {{"the parent goes on past the sub-buffer", 1024, 2048}, {"the parent ends with it", 0, 256}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PartitionSpec spec = copyPartition();
        Json ifm = externalBuffer(1, "part_ifm_ddr_in0", c.sizeInBytes);
        ifm["extra_padding_before"] = 200;  // 200 + 128 bytes in a 256-byte sub-buffer
        // The output's entry names its tensor and sizes its parent apart from the input's.
        spec.externalBuffers = externalBuffersJson({ifm, externalBuffer(2, "part_ofm_ddr_out0", 4096)});
        auto r = runner({}, spec);
        vexa::bo parent;
        for (const vexa::bo& b : vexa::emu::live_buffers()) {
            const vexa::emu::buffer_info info = vexa::emu::info(b);
            if (info.kind == "device" && info.size == c.parentBytes) {
                ASSERT_FALSE(parent) << "two buffers of " << c.parentBytes << " bytes";
                parent = b;
            }
        }
        ASSERT_TRUE(parent);
        const std::vector<uint8_t> before = vexa::emu::host_bytes(parent);
        std::vector<float> in = inputOf(8, 0), out(kElements, -1.0f);
        EXPECT_THAT(failureOf([&] { run(*r, in, out); }),
                    EndsWith("execute.cpp:1563: Input tensor 0 of 128 bytes at offset 200 does not fit its device "
                             "buffer of 256 bytes!"));
        EXPECT_EQ(vexa::emu::host_bytes(parent), before);
        EXPECT_EQ(out, std::vector<float>(kElements, -1.0f));
    }
}

}  // namespace
}  // namespace ostrel_test
