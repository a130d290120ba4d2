#include "backend/vardo_ai_vexa.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include "backend/binary_file.h"
#include "backend/ctrl_pkt_image.h"
#include "backend/environment_int.h"
#include "backend/external_buffers.h"
#include "backend/transaction_binary.h"
#include "common/regular_file.h"
#include "common/throw.h"

namespace ostrelrt {
namespace {

// The instruction stream's buffer lives in the memory group of kernel argument 1.
constexpr int kInstructionArgument = 1;
constexpr uint32_t kInstructionBufferFlags = 0x1000000;
const char* const kElfKernelName = "KPX";

// Positions 0 to 2 carry the operation code and the instruction stream.
struct ArgumentPositions {
    int32_t weights, input, output, ctrlPkt, spill;
};
constexpr ArgumentPositions kDefaultPositions{3, 4, 5, 6, 7};
// A control ELF takes the control packet first.
constexpr ArgumentPositions kCtrlElfPositions{4, 5, 6, 3, 7};

}  // namespace

// The order of the steps matters: kernel_ must be set before load_transaction_binary asks it for a
// memory group, and setUpControlPackets must settle the enabled flag and the size before the
// control-packet buffers are allocated.
vardo_ai_vexa::vardo_ai_vexa(const std::vector<std::string>& transactionPaths, const std::string& ctrlPktPath,
                             const std::string& ctrlPktPatchPath, const int& numSets, DeviceContext* context,
                             const std::vector<std::string>& externalBufferPaths)
    : device_context_(context), num_sets_(numSets), txn_count_(int32_t(transactionPaths.size())), ctrl_pkt_enabled_(1) {
    if (!context) throw std::invalid_argument("vardo_ai_vexa: no device context");
    if (numSets < 1) throw std::invalid_argument("vardo_ai_vexa: at least one buffer set is needed");
    kernel_ = context->kernel;

    for (int32_t s = 0; s < num_sets_; ++s) runlists_.emplace_back(context->hwContext);
    partition_runlists_.resize(size_t(num_sets_));
    runlist_pending_.assign(size_t(num_sets_), 0);
    partition_runlist_pending_.resize(size_t(num_sets_));
    // Runs lie set by set: with 2 sets and 3 streams there are 6, and set 1, subgraph 2 is at 1 *
    // 3 + 2 = 5.
    runs_.resize(size_t(num_sets_) * size_t(txn_count_));

    for (const std::string& path : transactionPaths) {
        const std::filesystem::path fsPath(path);
        if (fsPath.extension() == ".elf") {
            elf_flow_ = 1;
            ctrl_pkt_enabled_ = 0;
            elfs_.emplace_back(path);
            // One file of this name switches the default positions of all subgraphs, not just its
            // own.
            if (fsPath.filename() == "ctrl.elf") ctrl_elf_ = 1;
            modules_.emplace_back(elfs_.back());
        } else {
            load_transaction_binary(path);
        }
    }
    // Checked after the loop because the odd file may come anywhere in the list. The code below
    // relies on module t belonging to path t.
    if (elf_flow_ && elfs_.size() != transactionPaths.size())
        throw std::invalid_argument("vardo_ai_vexa: instruction streams mix ELF files and transaction binaries");

    if (!elf_flow_) {
        // Here all runs share the context's kernel, while the ELF flow opens one kernel per module
        // and shares it among the sets.
        for (vexa::run& run : runs_) run = vexa::run(kernel_);
    } else {
        for (int32_t t = 0; t < txn_count_; ++t) {
            elf_kernels_.emplace_back(context->hwContext, modules_[size_t(t)], kElfKernelName);
            for (int32_t s = 0; s < num_sets_; ++s)
                runs_[size_t(s) * size_t(txn_count_) + size_t(t)] = vexa::run(elf_kernels_.back());
        }
    }

    // The ELF flow has already cleared ctrl_pkt_enabled_, so it needs no control-packet files.
    if (!elf_flow_) setUpControlPackets(ctrlPktPath, ctrlPktPatchPath);
    readExternalBuffers(externalBufferPaths);
    if (ctrl_pkt_enabled_) {
        for (int32_t s = 0; s < num_sets_; ++s) ctrl_pkt_bos_.push_back(vexa::ext::bo(context->device, ctrl_pkt_size_));
    }

    // These are starting values, one per subgraph; recording a subgraph's external buffer entries
    // can replace them.
    const ArgumentPositions& positions = ctrl_elf_ ? kCtrlElfPositions : kDefaultPositions;
    wts_arg_idx_.assign(size_t(txn_count_), positions.weights);
    ifm_arg_idx_.assign(size_t(txn_count_), positions.input);
    ofm_arg_idx_.assign(size_t(txn_count_), positions.output);
    ctrl_pkt_arg_idx_.assign(size_t(txn_count_), positions.ctrlPkt);
    spill_arg_idx_.assign(size_t(txn_count_), positions.spill);

    // With the flag set, runlist_wait_limit returns 0 and execution waits without a limit. A value
    // that is not a number makes the constructor throw.
    if (environment_int("QEMU_TEST") == 1) no_timeout_ = 1;
}

vardo_ai_vexa::~vardo_ai_vexa() = default;

// A failure here is not fatal: it clears ctrl_pkt_enabled_ and returns with ctrl_pkts_ still
// empty, so the back end goes on without control packets.
void vardo_ai_vexa::setUpControlPackets(const std::string& ctrlPktPath, const std::string& ctrlPktPatchPath) {
    if (parse_ctrl_pkt_patch(ctrlPktPatchPath, &ctrl_pkt_patches_) != 0) {
        ctrl_pkt_enabled_ = 0;
        return;
    }
    // One read serves every set: each set's copy is rebuilt from this image at every binding.
    uint64_t size = 0;
    // The unique_ptr takes over the array, so the early returns below free it.
    const std::unique_ptr<uint8_t[]> image(read_binary_file(ctrlPktPath, &size));
    if (!image) {
        std::cerr << "[Error] Control packet " << ctrlPktPath << " not readable! Control packets disabled."
                  << std::endl;
        ctrl_pkt_enabled_ = 0;
        return;
    }
    // The patch records are compared with the image size once, before a binding applies them.
    if (std::optional<std::string> misfit = ctrl_pkt_patches_misfit(ctrl_pkt_patches_, size)) {
        std::cerr << *misfit << std::endl;
        ctrl_pkt_enabled_ = 0;
        return;
    }
    ctrl_pkt_image_.assign(image.get(), image.get() + size);
    ctrl_pkt_size_ = size;
    ctrl_pkts_.assign(size_t(num_sets_), ctrl_pkt_image_);
}

void vardo_ai_vexa::readExternalBuffers(const std::vector<std::string>& externalBufferPaths) {
    ext_buffers_.resize(externalBufferPaths.size());
    for (size_t j = 0; j < externalBufferPaths.size(); ++j) {
        std::ifstream in = openRegularFile(externalBufferPaths[j]);
        if (!in.is_open()) OSTREL_THROW(121, "ERROR!  external_buffer_id.json not found!");
        ext_buffers_[j] = parse_external_buffers(in, ext_buffer_doc_.GetAllocator());
    }
}

// Buffers are appended in path order, so outside the ELF flow a buffer's index in instr_bos_
// equals its subgraph number.
void vardo_ai_vexa::load_transaction_binary(std::string path) {
    const std::vector<uint8_t> stream = serialize_transaction(read_transaction_binary(path));
    const int group = kernel_.group_id(kInstructionArgument);
    vexa::bo bo(device_context_->hwContext, stream.size(), kInstructionBufferFlags, group);
    bo.write(stream.data(), bo.size(), 0);
    // The sync must follow the write, as it carries the host-side content to the device.
    bo.sync(VEX_BO_SYNC_BO_TO_DEVICE, bo.size(), 0);
    instr_bos_.push_back(std::move(bo));
}

uint8_t* vardo_ai_vexa::read_binary_file(std::string path, uint64_t* size) {
    // The qualification selects the free function; the bare name would find this member and
    // recurse.
    return ::ostrelrt::read_binary_file(std::move(path), size);
}

void vardo_ai_vexa::patch_control_packet(std::map<std::string, uint64_t> addresses, const uint64_t& input,
                                         const uint64_t& output, const uint32_t& set) {
    // With control packets disabled ctrl_pkts_ is empty, so every set number is refused.
    if (set >= ctrl_pkts_.size()) throw std::out_of_range("no control packet for buffer set " + std::to_string(set));
    // Starting from the unpatched image keeps addresses of an earlier binding out of the new one.
    ctrl_pkts_[set] = ctrl_pkt_image_;
    patch_ctrl_pkt_image(ctrl_pkts_[set], ctrl_pkt_patches_, addresses, input, output);
}

}  // namespace ostrelrt
