// Kernel-argument binding, runlists and execution: declared, not yet built.

#include <stdexcept>
#include <string>

#include "backend/tork_vexa.h"
#include "backend/vardo_ai_vexa.h"

namespace ostrelrt {
namespace {

// Puts the operation's qualified name into the message, as in "tork_vexa::bind_run_args not
// available". The noreturn attribute lets a function with a result end in this call without a
// return statement.
[[noreturn]] void notAvailable(const char* operation) {
    throw std::logic_error(std::string(operation) + " not available");
}

}  // namespace

// The parameters stay unnamed because none is read; the throw comes before any run or member
// changes.
void vardo_ai_vexa::bind_model_args(std::vector<std::map<std::string, uint64_t>>&,
                                    std::vector<std::map<std::string, vexa::bo>>&, vexa::bo&, std::vector<vexa::bo>&,
                                    std::vector<vexa::bo>&, std::vector<vexa::bo>&) {
    notAvailable("vardo_ai_vexa::bind_model_args");
}

void vardo_ai_vexa::bind_run_args(vexa::bo&, vexa::bo&, vexa::bo&, vexa::bo&, int, int) {
    notAvailable("vardo_ai_vexa::bind_run_args");
}

void vardo_ai_vexa::rebind_run_buffers(vexa::bo&, vexa::bo&, vexa::bo&, vexa::bo&, int, int) {
    notAvailable("vardo_ai_vexa::rebind_run_buffers");
}

// The set number is not looked at, so even a negative set gives std::logic_error rather than
// std::out_of_range.
void vardo_ai_vexa::fill_runlist(const int&) { notAvailable("vardo_ai_vexa::fill_runlist"); }

void vardo_ai_vexa::run_runlist(const int&) { notAvailable("vardo_ai_vexa::run_runlist"); }

void vardo_ai_vexa::run_partition_runlist(const int&, int) { notAvailable("vardo_ai_vexa::run_partition_runlist"); }

// The throw keeps a caller from receiving an empty vector that could pass for zero partitions.
std::vector<uint32_t> vardo_ai_vexa::build_partition_runlists(const int&, int) {
    notAvailable("vardo_ai_vexa::build_partition_runlists");
}

// The override names its own class, so the message tells which back end was called.
void tork_vexa::bind_model_args(std::vector<std::map<std::string, uint64_t>>&,
                                std::vector<std::map<std::string, vexa::bo>>&, vexa::bo&, std::vector<vexa::bo>&,
                                std::vector<vexa::bo>&, std::vector<vexa::bo>&) {
    notAvailable("tork_vexa::bind_model_args");
}

void tork_vexa::bind_run_args(vexa::bo&, vexa::bo&, vexa::bo&, vexa::bo&, int, int) {
    notAvailable("tork_vexa::bind_run_args");
}

}  // namespace ostrelrt
