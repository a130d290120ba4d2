#pragma once

// Shared pieces of the back-end tests: a scratch partition directory with the files a back
// end reads, a device context of a container unique to the running test, and a probe that
// opens the back end's members to inspection.

#include <gtest/gtest.h>
#include <vexa/emu.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "backend/device_context.h"
#include "backend/tork_vexa.h"
#include "backend/vardo_ai_vexa.h"
#include "common/temp_dir.h"
#include "fixtures/qxe_program.h"

namespace ostrel_test {

// Makes the back ends' members public for the tests.
template <class Backend>
struct Probe : Backend {
    using Backend::Backend;
    using Backend::ctrl_elf_;
    using Backend::ctrl_pkt_arg_idx_;
    using Backend::ctrl_pkt_bos_;
    using Backend::ctrl_pkt_enabled_;
    using Backend::ctrl_pkt_image_;
    using Backend::ctrl_pkt_patches_;
    using Backend::ctrl_pkt_size_;
    using Backend::ctrl_pkts_;
    using Backend::device_context_;
    using Backend::elf_flow_;
    using Backend::elf_kernels_;
    using Backend::elfs_;
    using Backend::ext_buffers_;
    using Backend::ifm_arg_idx_;
    using Backend::instr_bos_;
    using Backend::kernel_;
    using Backend::modules_;
    using Backend::no_timeout_;
    using Backend::num_sets_;
    using Backend::ofm_arg_idx_;
    using Backend::partition_runlists_;
    using Backend::runlists_;
    using Backend::runs_;
    using Backend::spill_arg_idx_;
    using Backend::txn_count_;
    using Backend::wts_arg_idx_;
};
using VardoProbe = Probe<ostrelrt::vardo_ai_vexa>;
using TorkProbe = Probe<ostrelrt::tork_vexa>;

// A transaction binary of `total` bytes (at least its 16-byte header) whose payload bytes
// differ from their neighbours, so that any misplaced byte shows.
inline std::string binaryOfSize(uint32_t total, uint8_t seed = 1) {
    std::string payload(total - 16, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = char(seed + i * 31);
    return transactionBinary(payload, {seed, 2u * seed, 3u * seed});
}

inline std::vector<uint8_t> bytesOf(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

constexpr const char* kExternalBuffers = R"({"external_buffers": {
    "ifm": {"vexa_id": 1, "name": "graph_ifm_ddr_0", "size_in_bytes": 64},
    "ofm": {"vexa_id": 2, "name": "graph_ofm_ddr_0", "size_in_bytes": 64}}})";

class BackendTest : public ::testing::Test {
protected:
    // The back end's tests read what it did to the device from the stand-in's log.
    BackendTest() { vexa::emu::set_event_log(true); }

    // A container whose bytes name the running test, so that no other test shares its context.
    std::string uniqueContainer(const std::string& tag = "") const {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        return dir_
            .write(std::string("c") + tag + ".vexbin",
                   std::string("vexbin ") + info->test_suite_name() + "." + info->name() + tag)
            .string();
    }
    ostrelrt::DeviceContext* context() {
        if (!context_) context_ = ostrelrt::getDeviceContext(uniqueContainer(), "KPX", {{"priority", 512}});
        return context_;
    }
    std::string write(const std::string& name, const std::string& content) const {
        return dir_.write(name, content).string();
    }
    // `count` external_buffer_id.json files, one per subgraph.
    std::vector<std::string> externalBuffers(int count) const {
        std::vector<std::string> paths;
        for (int i = 0; i < count; ++i)
            paths.push_back(write(std::to_string(i) + "/external_buffer_id.json", kExternalBuffers));
        return paths;
    }

    TempDir dir_;
    ostrelrt::DeviceContext* context_ = nullptr;
};

// The live objects of the emulator, as comparable text.
inline std::string liveObjects() {
    const vexa::emu::live_counts c = vexa::emu::live();
    return "devices " + std::to_string(c.devices) + ", vexbins " + std::to_string(c.vexbins) + ", hw_contexts " +
           std::to_string(c.hw_contexts) + ", kernels " + std::to_string(c.kernels) + ", elfs " +
           std::to_string(c.elfs) + ", modules " + std::to_string(c.modules) + ", buffers " +
           std::to_string(c.buffers) + ", runs " + std::to_string(c.runs) + ", runlists " + std::to_string(c.runlists) +
           ", device memory " + std::to_string(c.device_memory);
}

}  // namespace ostrel_test
