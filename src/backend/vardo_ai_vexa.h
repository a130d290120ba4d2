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

    // Whole-model binding of every buffer set (patches and uploads the control packets).
    virtual void bind_model_args(std::vector<std::map<std::string, uint64_t>>& addressMaps,
                                 std::vector<std::map<std::string, vexa::bo>>& boMaps, vexa::bo& weights,
                                 std::vector<vexa::bo>& inputs, std::vector<vexa::bo>& outputs,
                                 std::vector<vexa::bo>& spills);
    // Records subgraph `subgraph`'s positions and binds the run of (set, subgraph).
    virtual void bind_run_args(vexa::bo& weights, vexa::bo& input, vexa::bo& output, vexa::bo& spill, int subgraph,
                               int set);
    // Binds the four buffers of that run again at the recorded positions.
    virtual void rebind_run_buffers(vexa::bo& weights, vexa::bo& input, vexa::bo& output, vexa::bo& spill, int subgraph,
                                    int set);
    // Adds the set's runs, in subgraph order, to its runlist.
    virtual void fill_runlist(const int& set);
    // Executes the set's runlist and waits (20 s, or 0 ms under QEMU_TEST=1).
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

private:
    void setUpControlPackets(const std::string& ctrlPktPath, const std::string& ctrlPktPatchPath);
    void readExternalBuffers(const std::vector<std::string>& externalBufferPaths);
};

}  // namespace ostrelrt
