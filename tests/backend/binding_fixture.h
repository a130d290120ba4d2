#pragma once

// Pieces of the binding and runlist tests: back ends of every class and flow over one
// partition directory, and a readable account of the arguments a run holds.

#include <gtest/gtest.h>
#include <vexa/emu.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "backend_fixture.h"
#include "fixtures/qxe_program.h"

namespace ostrel_test {

// Reads the members of either class through a vardo_ai_vexa reference (a pointer to a
// protected member may be taken in a derived class and applied to any object of the base).
struct Members : ostrelrt::vardo_ai_vexa {
    using B = ostrelrt::vardo_ai_vexa;
    static std::vector<vexa::run>& runs(B& b) { return b.*(&Members::runs_); }
    static std::vector<vexa::runlist>& runlists(B& b) { return b.*(&Members::runlists_); }
    static std::vector<std::vector<vexa::runlist>>& partitionRunlists(B& b) {
        return b.*(&Members::partition_runlists_);
    }
    static std::vector<vexa::bo>& instrBos(B& b) { return b.*(&Members::instr_bos_); }
    static std::vector<vexa::bo>& ctrlPktBos(B& b) { return b.*(&Members::ctrl_pkt_bos_); }
    static std::vector<uint8_t>& ctrlPktImage(B& b) { return b.*(&Members::ctrl_pkt_image_); }
    static uint8_t ctrlPktEnabled(B& b) { return b.*(&Members::ctrl_pkt_enabled_); }
    static std::vector<uint8_t>& runlistPending(B& b) { return b.*(&Members::runlist_pending_); }
    static std::vector<std::vector<uint8_t>>& partitionPending(B& b) {
        return b.*(&Members::partition_runlist_pending_);
    }
    // "weights input output ctrl spill" positions of subgraph g.
    static std::string positions(B& b, std::size_t g) {
        return std::to_string((b.*(&Members::wts_arg_idx_))[g]) + " " +
               std::to_string((b.*(&Members::ifm_arg_idx_))[g]) + " " +
               std::to_string((b.*(&Members::ofm_arg_idx_))[g]) + " " +
               std::to_string((b.*(&Members::ctrl_pkt_arg_idx_))[g]) + " " +
               std::to_string((b.*(&Members::spill_arg_idx_))[g]);
    }
};

// The class and flow of a back end under test.
enum class Flavour { vardoTransaction, vardoElf, vardoCtrlElf, torkTransaction, torkElf };

inline const char* nameOf(Flavour f) {
    switch (f) {
        case Flavour::vardoTransaction:
            return "vardo, transaction flow";
        case Flavour::vardoElf:
            return "vardo, ELF flow";
        case Flavour::vardoCtrlElf:
            return "vardo, ctrl.elf";
        case Flavour::torkTransaction:
            return "tork, transaction flow";
        case Flavour::torkElf:
            return "tork, ELF flow";
    }
    return "";
}

inline bool isTork(Flavour f) { return f == Flavour::torkTransaction || f == Flavour::torkElf; }
inline bool isElf(Flavour f) { return f == Flavour::vardoElf || f == Flavour::vardoCtrlElf || f == Flavour::torkElf; }

// Names the buffers a test hands out, so that a run's arguments read as text: "-" (unset),
// "bo <name>", "bo (empty)", "u32 <n>", "u64 <n>", or "addr <name>" for an 8-byte value that is
// a named buffer's accelerator address.
class ArgNames {
public:
    void name(const vexa::bo& buffer, const std::string& text) {
        byId_[vexa::emu::id(buffer)] = text;
        byAddress_[buffer.address() + vexa::emu::accelerator_base] = text;
    }
    std::string describe(const vexa::emu::run_arg& arg) const {
        switch (arg.kind) {
            case vexa::emu::arg_kind::unset:
                return "-";
            case vexa::emu::arg_kind::empty_buffer:
                return "bo (empty)";
            case vexa::emu::arg_kind::buffer: {
                auto it = byId_.find(arg.buffer_id);
                return "bo " + (it == byId_.end() ? "#" + std::to_string(arg.buffer_id) : it->second);
            }
            case vexa::emu::arg_kind::bytes:
                break;
        }
        if (arg.bytes.size() == 8) {
            auto it = byAddress_.find(arg.value());
            if (it != byAddress_.end()) return "addr " + it->second;
            return "u64 " + std::to_string(arg.value());
        }
        return "u" + std::to_string(arg.bytes.size() * 8) + " " + std::to_string(arg.value());
    }
    std::vector<std::string> args(const vexa::run& run) const {
        std::vector<std::string> out;
        for (const auto& a : vexa::emu::run_args(run)) out.push_back(describe(a));
        return out;
    }

private:
    std::map<uint64_t, std::string> byId_;
    std::map<uint64_t, std::string> byAddress_;
};

class BindingTest : public BackendTest {
protected:
    void SetUp() override {
        unsetenv("QEMU_TEST");
        unsetenv("ENABLE_ML_DEBUG");
    }
    void TearDown() override {
        unsetenv("QEMU_TEST");
        unsetenv("ENABLE_ML_DEBUG");
    }

    // Instruction streams of `flavour`, one per program, in subgraph directories 0, 1, ...
    std::vector<std::string> streams(Flavour flavour, const std::vector<QxeProgram>& programs) const {
        std::vector<std::string> paths;
        for (std::size_t g = 0; g < programs.size(); ++g) {
            const std::string dir = std::to_string(g) + "/";
            if (!isElf(flavour))
                paths.push_back(write(dir + "sub_ml_txn.bin", programs[g].transactionBinary()));
            else if (flavour == Flavour::vardoCtrlElf && g == 0)
                paths.push_back(write(dir + "ctrl.elf", programs[g].elfFile()));
            else
                paths.push_back(write(dir + "sub.elf", programs[g].elfFile()));
        }
        return paths;
    }
    std::vector<std::string> descriptions(const std::vector<std::string>& texts) const {
        std::vector<std::string> paths;
        for (std::size_t g = 0; g < texts.size(); ++g)
            paths.push_back(write(std::to_string(g) + "/external_buffer_id.json", texts[g]));
        return paths;
    }

    // A back end of `flavour` over `programs`; vardo in the transaction flow gets the control
    // packet `ctrlPkt` with the patch list `patchJson` when both are given.
    std::unique_ptr<ostrelrt::vardo_ai_vexa> make(Flavour flavour, const std::vector<QxeProgram>& programs,
                                                  const std::vector<std::string>& descriptionTexts, int sets,
                                                  const std::string& ctrlPkt = "", const std::string& patchJson = "") {
        const std::vector<std::string> paths = streams(flavour, programs);
        const std::vector<std::string> ext = descriptions(descriptionTexts);
        if (isTork(flavour)) return std::make_unique<ostrelrt::tork_vexa>(paths, sets, context(), ext);
        const std::string packet = ctrlPkt.empty() ? "" : write("ctrl_pkt0.bin", ctrlPkt);
        const std::string patch = patchJson.empty() ? "" : write("ctrlPktPatch.json", patchJson);
        return std::make_unique<ostrelrt::vardo_ai_vexa>(paths, packet, patch, sets, context(), ext);
    }

    // A device buffer of `size` bytes, named for ArgNames.
    vexa::bo buffer(const std::string& name, std::size_t size = 256) {
        vexa::ext::bo b(context()->device, size);
        names.name(b, name);
        return b;
    }

    ArgNames names;
};

}  // namespace ostrel_test
