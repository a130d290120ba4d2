#pragma once

// The device back end of one partition: one run per buffer set and subgraph, one runlist per
// buffer set, the subgraphs' instruction buffers (or ELF kernels), the control packets and the
// kernel-argument positions read from external_buffer_id.json. The hardware runner owns it
// through a std::unique_ptr<vardo_ai_vexa>, also when it is a tork_vexa.
//
// No lock: operations on different buffer sets may overlap; bindings must not overlap each
// other or a run of the runs they bind.

#include <vexa/vexa.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "backend/ctrl_pkt_patch.h"
#include "backend/device_context.h"
#include "backend/external_buffer_entry.h"
#include "common/json.h"

namespace ostrelrt {

class vardo_ai_vexa {
public:
    // transactionPaths: the partition's instruction streams in subgraph order (transaction
    // binaries, or ELF files: any ".elf" path selects the ELF flow). ctrlPktPath and
    // ctrlPktPatchPath: ctrl_pkt0.bin and ctrlPktPatch.json, empty when absent (control packets
    // are then off). numSets: buffer sets, at least 1. context: not owned, outlives the back end.
    // externalBufferPaths: one external_buffer_id.json per subgraph, in order.
    // Throws what the failing step throws; nothing created is kept.
    vardo_ai_vexa(const std::vector<std::string>& transactionPaths, const std::string& ctrlPktPath,
                  const std::string& ctrlPktPatchPath, const int& numSets, DeviceContext* context,
                  const std::vector<std::string>& externalBufferPaths);
    vardo_ai_vexa(const vardo_ai_vexa&) = delete;
    vardo_ai_vexa& operator=(const vardo_ai_vexa&) = delete;

    // Whole-model binding of the first inputs.size() buffer sets, every subgraph's run of each
    // (patches and uploads a set's control packet before its runs). Throws
    // std::invalid_argument for more sets than the back end has or per-set vectors that do not
    // cover them, std::runtime_error for an entry without a usable "vexa_id"; runtime failures
    // pass.
    virtual void bind_model_args(std::vector<std::map<std::string, uint64_t>>& addressMaps,
                                 std::vector<std::map<std::string, vexa::bo>>& boMaps, vexa::bo& weights,
                                 std::vector<vexa::bo>& inputs, std::vector<vexa::bo>& outputs,
                                 std::vector<vexa::bo>& spills);
    // Records subgraph `subgraph`'s positions and binds the run of (set, subgraph); a buffer
    // whose address cannot be read counts as 0. std::out_of_range for a run the back end lacks.
    virtual void bind_run_args(vexa::bo& weights, vexa::bo& input, vexa::bo& output, vexa::bo& spill, int subgraph,
                               int set);
    // Binds the four buffers of that run again at the recorded positions.
    virtual void rebind_run_buffers(vexa::bo& weights, vexa::bo& input, vexa::bo& output, vexa::bo& spill, int subgraph,
                                    int set);
    // Adds the set's runs, in subgraph order, to its runlist.
    virtual void fill_runlist(const int& set);
    // Executes the set's runlist (or one of its partitions) and waits for it: at most 20 s, or
    // without limit under QEMU_TEST=1. Every failure leaves as std::runtime_error: a failed
    // command names its run index and state, a wait that reaches its limit names the set and
    // the limit. ENABLE_ML_DEBUG=1 holds a failed call until a character arrives on std::cin.
    virtual void run_runlist(const int& set);
    virtual void run_partition_runlist(const int& set, int partition);
    // Releases every runtime object; the DeviceContext stays.
    virtual ~vardo_ai_vexa();

    // Splits the set's runs into at most `partitions` runlists; returns their sizes.
    std::vector<uint32_t> build_partition_runlists(const int& set, int partitions);

    // Appends the instruction buffer of the transaction binary at `path` to instr_bos_.
    void load_transaction_binary(std::string path);
    // The whole file in a new array (delete[]), or null after a message on std::cerr.
    static uint8_t* read_binary_file(std::string path, uint64_t* size);

    // Rebuilds set `set`'s host copy of the control packet from the unpatched image with the
    // set's addresses; `input` and `output` already carry 0x80000000.
    void patch_control_packet(std::map<std::string, uint64_t> addresses, const uint64_t& input, const uint64_t& output,
                              const uint32_t& set);

protected:
    uint8_t no_timeout_ = 0;
    DeviceContext* device_context_ = nullptr;
    vexa::kernel kernel_;
    std::vector<vexa::run> runs_;  // set s, subgraph g: element s * txn_count_ + g
    std::vector<vexa::runlist> runlists_;
    std::vector<std::vector<vexa::runlist>> partition_runlists_;
    std::vector<ctrl_pkt_patch> ctrl_pkt_patches_;
    // Per set, the host copy uploaded to ctrl_pkt_bos_; every patch starts again from
    // ctrl_pkt_image_, the file as read.
    std::vector<std::vector<uint8_t>> ctrl_pkts_;
    std::vector<uint8_t> ctrl_pkt_image_;
    uint64_t ctrl_pkt_size_ = 0;
    std::vector<vexa::bo> instr_bos_;     // per subgraph
    std::vector<vexa::bo> ctrl_pkt_bos_;  // per set
    int32_t num_sets_ = 0;
    int32_t txn_count_ = 0;
    uint8_t ctrl_pkt_enabled_ = 0;
    json::Document ext_buffer_doc_;         // owns the values of ext_buffers_
    std::vector<json::Value> ext_buffers_;  // per subgraph: its "external_buffers" object, or null
    uint8_t elf_flow_ = 0;
    uint8_t ctrl_elf_ = 0;
    std::vector<vexa::elf> elfs_;
    std::vector<vexa::module> modules_;
    std::vector<vexa::ext::kernel> elf_kernels_;
    // Per subgraph, the kernel-argument position of each kind of buffer.
    std::vector<int32_t> wts_arg_idx_;
    std::vector<int32_t> ifm_arg_idx_;
    std::vector<int32_t> ofm_arg_idx_;
    std::vector<int32_t> ctrl_pkt_arg_idx_;
    std::vector<int32_t> spill_arg_idx_;
    // Per set, and per set and runlist partition: an execution given up at its time limit,
    // which the next run of that list waits for first.
    std::vector<uint8_t> runlist_pending_;
    std::vector<std::vector<uint8_t>> partition_runlist_pending_;

    // One buffer set's buffers in a whole-model binding, and the addresses the accelerator
    // sees them at (C: the set's control packet, 0 without one).
    struct model_set_buffers {
        const vexa::bo* weights = nullptr;
        const vexa::bo* input = nullptr;
        const vexa::bo* output = nullptr;
        const vexa::bo* spill = nullptr;  // null: no spill buffer
        uint64_t W = 0, I = 0, O = 0, S = 0, C = 0;
    };
    void bind_model_run(int set, int subgraph, const std::map<std::string, vexa::bo>& boMap,
                        const model_set_buffers& buffers);
    // Records the positions of subgraph `subgraph`'s entries: firstPosition + "vexa_id" for
    // ids up to 4; the control-packet kind only when `withCtrlPkt`.
    void record_positions(int subgraph, bool withCtrlPkt, int32_t firstPosition);
    std::vector<int32_t>& position_table(buffer_kind kind);
    // The run of (set, subgraph); std::out_of_range for a pair the back end does not have.
    vexa::run& run_at(int set, int subgraph);
    // Executes and waits; every failure leaves as std::runtime_error (a failed command named
    // by its run index and state).
    void run_and_report(vexa::runlist& list, uint8_t& pending, int set, int partition, bool debug);

private:
    void setUpControlPackets(const std::string& ctrlPktPath, const std::string& ctrlPktPatchPath);
    void readExternalBuffers(const std::vector<std::string>& externalBufferPaths);
};

}  // namespace ostrelrt
