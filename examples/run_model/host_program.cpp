#include "host_program.h"

#include <chrono>
#include <exception>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host_tensors.h"
#include "input_files.h"
#include "latency.h"
#include "model_metadata.h"
#include "model_runs.h"
#include "ostrelrt/ostrelrt.h"
#include "processor_refusal.h"
#include "sample_check.h"

namespace ostrel_host {
namespace {

using Clock = std::chrono::steady_clock;
using ostrel_samples::SampleModel;
using ostrelrt::client::ImplBase;
using InputItems = std::map<uint32_t, HostTensor>;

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

// Every thread's buffers, inputs filled (seed + thread, or the given items repeated over the
// batch) and outputs marked, before any thread starts.
std::vector<ThreadRun> prepareThreads(ImplBase& instance, const ModelMetadata& model, const Arguments& args,
                                      const InputItems& items, RunKind kind) {
    std::vector<ThreadRun> runs(static_cast<std::size_t>(args.threads));
    for (std::size_t t = 0; t < runs.size(); ++t) {
        CallTensors& call = runs[t].tensors;
        call = makeCallTensors(instance, model, kind, args.batch);
        for (std::size_t i = 0; i < call.inputs.size(); ++i) {
            const auto item = items.find(static_cast<uint32_t>(i));
            if (item != items.end())
                call.inputs[i].fillRepeated(item->second);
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
bool reportRoad(RunKind kind, const std::vector<ThreadRun>& runs, const SampleModel* sample, std::ostream& out,
                std::ostream& err) {
    bool ok = true;
    std::vector<double> all;
    std::optional<Clock::time_point> first, last;
    for (std::size_t t = 0; t < runs.size(); ++t) {
        const ThreadRun& run = runs[t];
        const std::string who = "  " + (runs.size() > 1 ? "thread " + std::to_string(t) + ": " : std::string());
        if (run.error) {
            err << who << runKindName(kind) << " FAILED: " << describeException(run.error) << "\n";
            ok = false;
            continue;
        }
        for (std::size_t i = 0; i < run.tensors.outputs.size(); ++i) {
            const HostTensor& output = run.tensors.outputs[i];
            out << who << "output " << i << " " << output.name() << shapeText(output.shape()) << " " << output.dtype()
                << ": " << summaryText(output) << "\n";
        }
        if (sample) {
            const std::string mismatch = checkSampleOutputs(*sample, run.tensors);
            if (mismatch.empty())
                out << who << "matches the host reference\n";
            else
                err << who << runKindName(kind) << " MISMATCH: " << mismatch << "\n";
            ok = ok && mismatch.empty();
        }
        all.insert(all.end(), run.microseconds.begin(), run.microseconds.end());
        if (!first || run.start < *first) first = run.start;
        if (!last || run.end > *last) last = run.end;
    }
    if (!all.empty()) {
        const double wall = std::chrono::duration<double>(*last - *first).count();
        out << "  " << runKindName(kind) << " " << latencyText(summariseLatency(all, wall)) << "\n";
    }
    return ok;
}

// The indices were checked against the metadata; the model library's own count is checked here.
void writeOutputs(const Arguments& args, const CallTensors& call, std::ostream& out) {
    for (const auto& [index, path] : args.outputFiles) {
        if (index >= call.outputs.size())
            throw std::runtime_error("--output " + std::to_string(index) + ": the call gave back " +
                                     countText(call.outputs.size(), "output"));
        call.outputs[index].save(path);
        out << "  output " << index << " written to " << path << "\n";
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

std::vector<RunKind> applicable(const std::vector<RunKind>& roads, const ModelMetadata& model) {
    std::vector<RunKind> taken;
    for (RunKind kind : roads)
        if (roadRefusal(kind, model).empty()) taken.push_back(kind);
    return taken;
}

void describeTensors(const char* what, const std::vector<TensorSpec>& tensors, std::ostream& out) {
    for (std::size_t i = 0; i < tensors.size(); ++i) {
        const TensorSpec& spec = tensors[i];
        out << "  " << what << " " << i << " " << spec.name << shapeText(spec.shape) << " " << spec.dtype << ", "
            << spec.elementCount() * elementBytes(spec.dtype) << " bytes\n";
    }
}

void describeModel(const Arguments& args, const ModelMetadata& model, const SampleModel* sample, std::ostream& out) {
    out << "model directory " << args.modelDir << " (" << flowName(model.flow) << " flow"
        << (model.modelName.empty() ? "" : ", model " + model.modelName) << "), device " << args.device << ", "
        << args.threads << (args.threads == 1 ? " buffer set and host thread" : " buffer sets and host threads")
        << "\n";
    describeTensors("input", model.inputs, out);
    describeTensors("output", model.outputs, out);
    if (sample) out << "sample model " << sample->name << ": " << sample->summary << "\n";
}

// What the roads did, for the last line and the exit status.
struct Outcome {
    bool ok = true;
    int taken = 0;
    std::vector<RunKind> skipped;
};

Outcome runRoads(ImplBase& instance, const ModelMetadata& model, const Arguments& args, const InputItems& items,
                 const SampleModel* sample, std::ostream& out, std::ostream& err) {
    Outcome outcome;
    bool wroteOutputs = false;
    for (RunKind kind : roadsFor(args, model)) {
        out << runKindName(kind) << ": " << args.threads << " x (" << args.warmup << " warm-up + " << args.runs
            << " timed) calls, batch " << (kind == RunKind::Model ? 1 : args.batch) << "\n";
        std::vector<ThreadRun> runs;
        try {
            runs = prepareThreads(instance, model, args, items, kind);
        } catch (const RoadNotApplicable& e) {
            out << "  skipped: " << e.what() << "\n";
            outcome.skipped.push_back(kind);
            continue;
        } catch (...) {
            ++outcome.taken;
            err << "  " << runKindName(kind)
                << " FAILED before the calls: " << describeException(std::current_exception()) << "\n";
            outcome.ok = false;
            continue;
        }
        ++outcome.taken;
        callFromThreads(instance, kind, args, runs);
        outcome.ok = reportRoad(kind, runs, sample, out, err) && outcome.ok;
        if (!wroteOutputs && !args.outputFiles.empty() && !runs[0].error) {
            try {
                writeOutputs(args, runs[0].tensors, out);
            } catch (const std::exception& e) {
                err << "  FAILED: " << e.what() << "\n";
                outcome.ok = false;
            }
            wroteOutputs = true;
        }
    }
    return outcome;
}

int finish(const Outcome& outcome, const Arguments& args, const SampleModel* sample, std::ostream& out,
           std::ostream& err) {
    if (outcome.taken == 0) {
        err << "ostrel_run_model: none of the requested roads applies to this model\n";
        return kRoadSkipped;
    }
    if (!outcome.ok) {
        err << "some calls FAILED\n";
        return 1;
    }
    out << "every call succeeded" << (sample ? " and every output matches the host reference" : "") << "\n";
    if (!args.callsGiven || outcome.skipped.empty()) return 0;
    err << "ostrel_run_model: skipped " << countText(outcome.skipped.size(), "road") << " named with --call:";
    for (RunKind kind : outcome.skipped) err << " " << runKindName(kind);
    err << "\n";
    return kRoadSkipped;
}

}  // namespace

int runHostProgram(const Arguments& args, std::ostream& out, std::ostream& err) {
    ModelMetadata model;
    try {
        model = readModelMetadata(args.modelDir);
    } catch (const std::exception& e) {
        err << "ostrel_run_model: " << e.what() << "\n";
        return 1;
    }
    InputItems items;
    try {
        items = readInputFiles(args, model);
        checkOutputIndices(args, model, applicable(roadsFor(args, model), model));
    } catch (const ArgumentError& e) {
        err << "ostrel_run_model: " << e.what() << "\n";
        return kUsageError;
    }
    const SampleModel* sample = sampleModelOf(model);
    describeModel(args, model, sample, out);

    Instance instance;
    try {
        instance = createInstance(args);
    } catch (...) {
        if (isProcessorRefusal(std::current_exception())) {
            err << "ostrel_run_model: " << processorRefusalText() << "\n";
            return kProcessorRefusedStatus;
        }
        err << "ostrel_run_model: the model instance could not be created: "
            << describeException(std::current_exception()) << "\n";
        return 1;
    }
    const Outcome outcome = runRoads(*instance, model, args, items, sample, out, err);
    instance.reset();
    return finish(outcome, args, sample, out, err);
}

}  // namespace ostrel_host
