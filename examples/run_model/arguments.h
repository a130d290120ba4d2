#pragma once

// The command line of ostrel_run_model.

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace ostrel_host {

enum class RunKind {
    Tensors,  // runTensors: the accelerator part, called directly, a batch of items at once
    Model,    // runModelNew: the model library's code, which calls back for its partitions
    Batched,  // runBatched: the model library's own host code, item by item (fp32 models)
};

struct Arguments {
    std::string modelDir;
    std::string device = "Marlune";
    int threads = 1;     // buffer sets per runner, and host threads calling at once
    uint32_t batch = 2;  // items per runTensors and runBatched call
    std::vector<RunKind> calls = {RunKind::Tensors, RunKind::Model};
    bool callsGiven = false;                      // --call was given: no road is left out for want of a model library
    uint32_t runs = 1;                            // timed calls per thread and road
    uint32_t warmup = 0;                          // untimed calls per thread and road before them
    uint32_t seed = 0;                            // of the generated input values; thread t uses seed + t
    std::map<uint32_t, std::string> inputFiles;   // input index -> raw file read as that input
    std::map<uint32_t, std::string> outputFiles;  // output index -> raw file written from it
    bool profile = false;                         // host profiling: timing records in the working directory
    std::string label;                            // the model's name in the runtime's messages
    bool help = false;
};

// A command line that cannot be used; what() says why.
class ArgumentError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The arguments after the program name.
Arguments parseArguments(const std::vector<std::string>& args);

std::string usageText();
const char* runKindName(RunKind kind);

}  // namespace ostrel_host
