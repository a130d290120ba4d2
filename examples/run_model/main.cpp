// ostrel_run_model <model dir> [options]
//
// A host program for any model directory: reads the shapes and types of the model's tensors
// from its metadata, creates a model instance through the runtime's exported interface, calls
// it from T threads at once (K untimed calls, then N timed ones per thread and road), and
// prints every output's summary (or writes it to a raw file) and the calls' latency
// percentiles and rate. The sample models' outputs are also checked value by value against
// the host's own result. Exit status 0 when every call succeeded (and matched), 1 when one
// failed or differed, 2 for an unusable command line, 77 when the runtime refuses
// this processor.

#include <chrono>
#include <exception>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "arguments.h"
#include "host_tensors.h"
#include "latency.h"
#include "model_metadata.h"
#include "model_runs.h"
#include "ostrelrt/ostrelrt.h"
#include "processor_refusal.h"
#include "sample_check.h"

namespace {

using namespace ostrel_host;
using Clock = std::chrono::steady_clock;
using ostrel_samples::SampleModel;
using ostrelrt::client::ImplBase;

constexpr int kUsageError = 2;

struct DestroyInstance {
    void operator()(ImplBase* instance) const { ostrel_client_Model_destroyImpl(instance); }
};
using Instance = std::unique_ptr<ImplBase, DestroyInstance>;

// The one place where the runtime can refuse the model or this processor: every runner is
// built, and checks the processor, while the instance is created.
Instance createInstance(const Arguments& args) {
    Options options;
    options.modelDir = args.modelDir;
    options.deviceName = args.device;
    options.label = args.label;
    options.hostProfiling = args.profile ? 1 : 0;
    options.optionMap["num_of_keltort_threads"] = args.threads;  // an int, as the runtime reads it
    // The size tells the runtime which Options this host was built with.
    return Instance(ostrel_client_Model_createImpl(&options, sizeof options));
}

// One thread's buffers and what its calls did.
struct ThreadRun {
    CallTensors tensors;
    std::vector<double> microseconds;  // of each timed call
    Clock::time_point start, end;      // of the timed calls
    std::exception_ptr error;
};

// Every thread's buffers, inputs filled (seed + thread, or the given files) and outputs
// marked, before any thread starts.
std::vector<ThreadRun> prepareThreads(ImplBase& instance, const ModelMetadata& model, const Arguments& args,
                                      RunKind kind) {
    std::vector<ThreadRun> runs(static_cast<std::size_t>(args.threads));
    for (std::size_t t = 0; t < runs.size(); ++t) {
        CallTensors& call = runs[t].tensors;
        call = makeCallTensors(instance, model, kind, args.batch);
        for (std::size_t i = 0; i < call.inputs.size(); ++i) {
            const auto file = args.inputFiles.find(static_cast<uint32_t>(i));
            if (file != args.inputFiles.end())
                call.inputs[i].load(file->second);
            else
                call.inputs[i].fillSeeded(args.seed + static_cast<uint32_t>(t));
        }
        for (HostTensor& output : call.outputs) output.fillSentinel();
    }
    return runs;
}

// All threads start together; the timed calls of one thread follow its warm-up calls.
void callFromThreads(ImplBase& instance, RunKind kind, const Arguments& args, std::vector<ThreadRun>& runs) {
    std::promise<void> go;
    const std::shared_future<void> started = go.get_future().share();
    std::vector<std::thread> threads;
    for (ThreadRun& run : runs) {
        threads.emplace_back([&instance, kind, &args, &run, started] {
            started.wait();
            try {  // nothing may leave a thread
                for (uint32_t k = 0; k < args.warmup; ++k) callOnce(instance, kind, run.tensors);
                run.start = Clock::now();
                for (uint32_t n = 0; n < args.runs; ++n) {
                    const Clock::time_point before = Clock::now();
                    callOnce(instance, kind, run.tensors);
                    run.microseconds.push_back(
                        std::chrono::duration<double, std::micro>(Clock::now() - before).count());
                }
                run.end = Clock::now();
            } catch (...) {
                run.error = std::current_exception();
            }
        });
    }
    go.set_value();
    for (std::thread& thread : threads) thread.join();
}

// Prints each thread's outputs (summaries and, for a sample model, the reference check) and
// the latency; false when a call failed or an output differs.
bool reportRoad(RunKind kind, const std::vector<ThreadRun>& runs, const SampleModel* sample) {
    bool ok = true;
    std::vector<double> all;
    std::optional<Clock::time_point> first, last;
    for (std::size_t t = 0; t < runs.size(); ++t) {
        const ThreadRun& run = runs[t];
        const std::string who = "  " + (runs.size() > 1 ? "thread " + std::to_string(t) + ": " : std::string());
        if (run.error) {
            std::cout << who << "FAILED: " << describeException(run.error) << "\n";
            ok = false;
            continue;
        }
        for (std::size_t i = 0; i < run.tensors.outputs.size(); ++i) {
            const HostTensor& out = run.tensors.outputs[i];
            std::cout << who << "output " << i << " " << out.name() << shapeText(out.shape()) << " " << out.dtype()
                      << ": " << summaryText(out) << "\n";
        }
        if (sample) {
            const std::string mismatch = checkSampleOutputs(*sample, run.tensors);
            std::cout << who << (mismatch.empty() ? "matches the host reference" : "MISMATCH: " + mismatch) << "\n";
            ok = ok && mismatch.empty();
        }
        all.insert(all.end(), run.microseconds.begin(), run.microseconds.end());
        if (!first || run.start < *first) first = run.start;
        if (!last || run.end > *last) last = run.end;
    }
    if (!all.empty()) {
        const double wall = std::chrono::duration<double>(*last - *first).count();
        std::cout << "  " << runKindName(kind) << " " << latencyText(summariseLatency(all, wall)) << "\n";
    }
    return ok;
}

void writeOutputs(const Arguments& args, const CallTensors& call) {
    for (const auto& [index, path] : args.outputFiles) {
        if (index >= call.outputs.size())
            throw std::runtime_error("--output " + std::to_string(index) + ": the model has " +
                                     std::to_string(call.outputs.size()) + " outputs");
        call.outputs[index].save(path);
        std::cout << "  output " << index << " written to " << path << "\n";
    }
}

// The roads to take: the given list, or the default without the model library's roads where
// the directory has no model library to call.
std::vector<RunKind> roadsFor(const Arguments& args, const ModelMetadata& model) {
    if (args.callsGiven || model.hasModelLibrary) return args.calls;
    std::vector<RunKind> roads;
    for (RunKind kind : args.calls)
        if (kind == RunKind::Tensors) roads.push_back(kind);
    return roads;
}

void describeModel(const Arguments& args, const ModelMetadata& model, const SampleModel* sample) {
    std::cout << "model directory " << args.modelDir << " (" << flowName(model.flow) << " flow"
              << (model.modelName.empty() ? "" : ", model " + model.modelName) << "), device " << args.device << ", "
              << args.threads << (args.threads == 1 ? " buffer set and host thread" : " buffer sets and host threads")
              << "\n";
    for (std::size_t i = 0; i < model.inputs.size(); ++i)
        std::cout << "  input " << i << " " << model.inputs[i].name << shapeText(model.inputs[i].shape) << " "
                  << model.inputs[i].dtype << "\n";
    for (std::size_t i = 0; i < model.outputs.size(); ++i)
        std::cout << "  output " << i << " " << model.outputs[i].name << shapeText(model.outputs[i].shape) << " "
                  << model.outputs[i].dtype << "\n";
    if (sample) std::cout << "sample model " << sample->name << ": " << sample->summary << "\n";
}

int run(const Arguments& args) {
    ModelMetadata model;
    try {
        model = readModelMetadata(args.modelDir);
    } catch (const std::exception& e) {
        std::cerr << "ostrel_run_model: " << e.what() << "\n";
        return 1;
    }
    for (const auto& entry : args.inputFiles) {
        if (entry.first >= model.inputs.size()) {
            std::cerr << "ostrel_run_model: --input " << entry.first << ": the model has " << model.inputs.size()
                      << " inputs\n";
            return kUsageError;
        }
    }
    const SampleModel* sample = sampleModelOf(model);
    describeModel(args, model, sample);

    Instance instance;
    try {
        instance = createInstance(args);
    } catch (...) {
        if (ostrel_host::isProcessorRefusal(std::current_exception())) {
            std::cout << "ostrel_run_model: " << ostrel_host::processorRefusalText() << "\n";
            return ostrel_host::kProcessorRefusedStatus;
        }
        std::cerr << "ostrel_run_model: the model instance could not be created: "
                  << describeException(std::current_exception()) << "\n";
        return 1;
    }

    const std::vector<RunKind> roads = roadsFor(args, model);
    bool ok = !roads.empty(), wroteOutputs = false;
    int taken = 0;
    for (RunKind kind : roads) {
        std::cout << runKindName(kind) << ": " << args.threads << " x (" << args.warmup << " warm-up + " << args.runs
                  << " timed) calls, batch " << (kind == RunKind::Model ? 1 : args.batch) << "\n";
        std::vector<ThreadRun> runs;
        try {
            runs = prepareThreads(*instance, model, args, kind);
        } catch (const RoadNotApplicable& e) {
            std::cout << "  skipped: " << e.what() << "\n";
            continue;
        } catch (...) {
            std::cout << "  FAILED before the calls: " << describeException(std::current_exception()) << "\n";
            ok = false;
            continue;
        }
        ++taken;
        callFromThreads(*instance, kind, args, runs);
        ok = reportRoad(kind, runs, sample) && ok;
        if (!wroteOutputs && !args.outputFiles.empty() && !runs[0].error) {
            try {
                writeOutputs(args, runs[0].tensors);
            } catch (const std::exception& e) {
                std::cout << "  FAILED: " << e.what() << "\n";
                ok = false;
            }
            wroteOutputs = true;
        }
    }
    instance.reset();
    if (taken == 0) {
        std::cout << "none of the requested roads applies to this model\n";
        return 1;
    }
    std::cout << (ok ? "every call succeeded" : "some calls FAILED")
              << (sample && ok ? " and every output matches the host reference" : "") << "\n";
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    Arguments args;
    try {
        args = parseArguments(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const ArgumentError& e) {
        std::cerr << "ostrel_run_model: " << e.what() << "\n" << usageText();
        return kUsageError;
    }
    if (args.help) {
        std::cout << usageText();
        return 0;
    }
    return run(args);
}
