// DUMP_L3_BUFFERS: text dumps of a runner's device buffers when it is torn down, one 32-bit
// word per line as 8 lower-case hexadecimal digits.

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <optional>
#include <string>

#include "hwrunner/ostrel_hw_runner_impl.h"
#include "hwrunner/spill_owners.h"

namespace ostrelrt {
namespace {

// Numbers the teardowns that dumped; files of one teardown carry its value as their id.
// Runners are torn down one at a time.
int dumpCounter = 0;

// The level as std::stoi reads it; a value it refuses means no dump.
int dumpLevel() {
    const char* value = std::getenv("DUMP_L3_BUFFERS");
    if (!value) return 0;
    errno = 0;
    char* end = nullptr;
    const long level = std::strtol(value, &end, 10);
    if (end == value || errno == ERANGE || level > INT32_MAX || level < INT32_MIN) return 0;
    return int(level);
}

// What the dumps of one teardown did with the buffers it holds.
struct DumpCount {
    std::size_t opened = 0;
    std::size_t unopened = 0;  // files that could not be created: skipped
};

// Writes `words` words of the buffer's device content; a buffer that is empty, cannot be
// opened as a file or fails in the runtime is skipped.
void dumpBuffer(const vexa::bo& buffer, const std::string& fileName, bool firstHalfOnly, DumpCount& count) {
    if (!buffer) return;
    try {
        std::ofstream out(fileName, std::ios::trunc);
        if (!out.is_open()) {
            ++count.unopened;
            return;
        }
        ++count.opened;
        buffer.sync(VEX_BO_SYNC_BO_FROM_DEVICE, buffer.size(), 0);
        const auto* bytes = static_cast<const unsigned char*>(buffer.map());
        const std::size_t words = firstHalfOnly ? buffer.size() / 8 : buffer.size() / 4;
        for (std::size_t w = 0; w < words; ++w) {
            const unsigned char* b = bytes + 4 * w;
            const uint32_t word = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
            out << std::hex << std::setw(8) << std::setfill('0') << word << std::dec << "\n";
        }
    } catch (const std::exception&) {
        // The teardown goes on; this buffer is not dumped.
    }
}

// The label is the model directory when the host gives none: its separators make every dump
// name a path into directories that do not exist, and a skipped file is otherwise silent.
void reportLabelKeepingDumpsOff(const std::string& label, const DumpCount& count) {
    if (count.opened != 0 || count.unopened == 0 || label.find('/') == std::string::npos) return;
    std::cerr << "WARNING: DUMP_L3_BUFFERS: no buffer of runner " << label
              << " was dumped: the dump files' names hold its label, whose '/' names a directory that does not "
                 "exist; give the model a label without '/' (Options::label)"
              << std::endl;
}

}  // namespace

void OstrelHWRunnerImpl::dumpBuffers() noexcept {
    try {
        const int level = dumpLevel();
        if (level < 1) return;
        std::cout << "Finished Execution and Dumping L3 Buffers..." << std::endl;
        const std::string prefix = subgraphName_ + "_id_" + std::to_string(dumpCounter) + "_";
        DumpCount count;
        const std::vector<std::string>& spillNames = clusterParams_->spillNames();
        const std::vector<std::size_t> owners = spillBufferOwners(*clusterParams_, spillBO_.size());
        for (std::size_t k = 0; k < spillBO_.size(); ++k) {
            const std::string name = k < owners.size() ? spillNames.at(owners[k]) : std::to_string(k);
            dumpBuffer(spillBO_[k], "spillBO_" + prefix + name + ".txt", false, count);
        }
        if (level >= 2) {
            for (std::size_t s = 0; s < inputSubBO_.size(); ++s)
                for (std::size_t i = 0; i < inputSubBO_[s].size(); ++i)
                    dumpBuffer(inputSubBO_[s][i],
                               "inputSubBO_" + prefix + std::to_string(s) + "_" + std::to_string(i) + ".txt", true,
                               count);
            for (std::size_t w = 0; w < weightsSubBO_.size(); ++w)
                dumpBuffer(weightsSubBO_[w], "weightsSubBO_" + prefix + std::to_string(w) + ".txt", true, count);
            for (std::size_t s = 0; s < outputSubBO_.size(); ++s)
                for (std::size_t o = 0; o < outputSubBO_[s].size(); ++o)
                    dumpBuffer(outputSubBO_[s][o],
                               "outputBO_" + prefix + std::to_string(s) + "_" + std::to_string(o) + ".txt", true,
                               count);
        }
        reportLabelKeepingDumpsOff(subgraphName_, count);
        ++dumpCounter;
    } catch (...) {
        // Nothing leaves the teardown.
    }
}

}  // namespace ostrelrt
