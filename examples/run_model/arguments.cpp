#include "arguments.h"

#include <cerrno>
#include <cstdlib>

namespace ostrel_host {
namespace {

constexpr int kMaxThreads = 8;  // the runtime's limit on buffer sets per runner
constexpr long kMaxBatch = 1024;
constexpr long kMaxCalls = 1000000;
constexpr long kMaxIndex = 1023;

// Accepts text only if strtol consumes all of it and the value lies in lo to hi: "12x" stops at
// the x and is refused. Empty text needs its own test because there the end pointer also rests on
// a terminator.
long parseCount(const std::string& option, const std::string& text, long lo, long hi) {
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would
    // otherwise reject a good number.
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno == ERANGE || value < lo || value > hi)
        throw ArgumentError(option + " takes a whole number from " + std::to_string(lo) + " to " + std::to_string(hi) +
                            ", not '" + text + "'");
    return value;
}

std::vector<RunKind> parseCalls(const std::string& text) {
    std::vector<RunKind> calls;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t comma = text.find(',', start);
        const std::string name = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (name == "tensors")
            calls.push_back(RunKind::Tensors);
        else if (name == "model")
            calls.push_back(RunKind::Model);
        else if (name == "batched")
            calls.push_back(RunKind::Batched);
        else
            throw ArgumentError("--call takes a list of tensors, model and batched, not '" + name + "'");
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return calls;
}

// "i=FILE" of --input and --output; one file per index.
void parseTensorFile(const std::string& option, const std::string& text, std::map<uint32_t, std::string>& files) {
    const std::size_t equals = text.find('=');
    if (equals == std::string::npos || equals + 1 == text.size())
        throw ArgumentError(option + " takes INDEX=FILE, not '" + text + "'");
    const auto index = static_cast<uint32_t>(parseCount(option + " INDEX", text.substr(0, equals), 0, kMaxIndex));
    if (!files.emplace(index, text.substr(equals + 1)).second)
        throw ArgumentError(option + " names a file for tensor " + std::to_string(index) + " twice");
}

}  // namespace

const char* runKindName(RunKind kind) {
    switch (kind) {
        case RunKind::Tensors:
            return "runTensors";
        case RunKind::Model:
            return "runModelNew";
        case RunKind::Batched:
            return "runBatched";
    }
    // Reached only by a value outside the enumerators.
    return "?";
}

std::string usageText() {
    return "usage: ostrel_run_model <model dir> [options]\n"
           "Runs any model directory: the shapes and types of its tensors come from its metadata.\n"
           "  --device NAME     device generation (default Marlune)\n"
           "  --threads N       buffer sets per runner and host threads calling at once, 1 to 8 (default 1)\n"
           "  --batch N         items per runTensors and runBatched call, 1 to 1024 (default 2)\n"
           "  --call LIST       comma-separated roads: tensors, model, batched (default tensors,model;\n"
           "                    model only where the model directory has a model library)\n"
           "  --runs N          timed calls per thread and road (default 1)\n"
           "  --warmup K        untimed calls per thread and road before them (default 0)\n"
           "  --seed S          seed of the generated input values; thread t uses S + t (default 0)\n"
           "  --input I=FILE    input I from a raw file of one item of it (the bytes printed for input I),\n"
           "                    repeated for every item of a batch, on every thread and road\n"
           "  --output I=FILE   output I of the first road's thread 0 written to a raw file\n"
           "  --label TEXT      the model's name in the runtime's messages (default: the model dir)\n"
           "  --profile         host profiling: timing records written to the working directory\n"
           "  --help            this text\n"
           "Without --output every output is summarised (checksum, min, max, mean). The sample models\n"
           "are also checked value by value against the host's own result.\n"
           "Exit status: 0 every call succeeded; 1 a call failed or an output differs; 2 the command line\n"
           "cannot be used with this model; 3 a road named with --call does not apply to it (or none\n"
           "does); 77 the runtime refuses this processor.\n";
}

Arguments parseArguments(const std::vector<std::string>& args) {
    Arguments parsed;
    bool haveDir = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        auto value = [&]() -> const std::string& {
            if (i + 1 >= args.size()) throw ArgumentError(arg + " needs a value");
            return args[++i];
        };
        if (arg == "--help" || arg == "-h") {
            parsed.help = true;
        } else if (arg == "--device") {
            parsed.device = value();
            if (parsed.device.empty()) throw ArgumentError("--device needs a name");
        } else if (arg == "--threads") {
            parsed.threads = static_cast<int>(parseCount(arg, value(), 1, kMaxThreads));
        } else if (arg == "--batch") {
            parsed.batch = static_cast<uint32_t>(parseCount(arg, value(), 1, kMaxBatch));
        } else if (arg == "--call") {
            parsed.calls = parseCalls(value());
            parsed.callsGiven = true;
        } else if (arg == "--runs") {
            parsed.runs = static_cast<uint32_t>(parseCount(arg, value(), 1, kMaxCalls));
        } else if (arg == "--warmup") {
            parsed.warmup = static_cast<uint32_t>(parseCount(arg, value(), 0, kMaxCalls));
        } else if (arg == "--seed") {
            parsed.seed = static_cast<uint32_t>(parseCount(arg, value(), 0, 0x7fffffffL));
        } else if (arg == "--input") {
            parseTensorFile(arg, value(), parsed.inputFiles);
        } else if (arg == "--output") {
            parseTensorFile(arg, value(), parsed.outputFiles);
        } else if (arg == "--label") {
            parsed.label = value();
        } else if (arg == "--profile") {
            parsed.profile = true;
        } else if (arg.rfind("-", 0) == 0) {
            throw ArgumentError("unknown option " + arg);
        } else if (haveDir) {
            throw ArgumentError("one model directory only; '" + arg + "' is a second");
        } else if (arg.empty()) {
            throw ArgumentError("the model directory is an empty text");
        } else {
            parsed.modelDir = arg;
            haveDir = true;
        }
    }
    if (!haveDir && !parsed.help) throw ArgumentError("no model directory given");
    return parsed;
}

}  // namespace ostrel_host
