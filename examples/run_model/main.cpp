// ostrel_run_model <model dir> [options]
//
// A host program: creates a model instance on a model directory through the runtime's
// exported interface, runs it on inputs filled with a known pattern, prints what came back
// and checks every value against the result computed on the host. Exit status 0 when every
// run matched, 1 when a run failed or differed, 2 for an unusable command line, 77 when the
// runtime refuses this processor.

#include <exception>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "arguments.h"
#include "model_runs.h"
#include "ostrelrt/ostrelrt.h"
#include "processor_refusal.h"
#include "sample_models.h"

namespace {

using ostrel_host::Arguments;
using ostrel_host::RunReport;
using ostrel_samples::SampleModel;

struct DestroyInstance {
    void operator()(ostrelrt::client::ImplBase* instance) const { ostrel_client_Model_destroyImpl(instance); }
};
using Instance = std::unique_ptr<ostrelrt::client::ImplBase, DestroyInstance>;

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

// The model's name from its partition-info.json; the host knows the sample models by name.
const SampleModel& identifyModel(const std::string& modelDir) {
    const std::string path = modelDir + "/partition-info.json";
    std::ifstream in(path);
    const nlohmann::json info = nlohmann::json::parse(in, nullptr, false);
    if (info.is_discarded() || !info.contains("modelname") || !info["modelname"].is_string())
        throw std::runtime_error(path + " holds no model name");
    const std::string name = info["modelname"];
    const SampleModel* model = ostrel_samples::findSampleModel(name);
    if (!model) {
        std::string known;
        for (const SampleModel& m : ostrel_samples::sampleModels()) known += " " + m.name;
        throw std::runtime_error("no host reference for model '" + name +
                                 "'; this host knows the sample models:" + known);
    }
    return *model;
}

// Every thread runs every requested road on its own buffers, all on the one instance.
std::vector<std::vector<RunReport>> runThreads(ostrelrt::client::ImplBase& instance, const SampleModel& model,
                                               const Arguments& args) {
    std::vector<std::vector<RunReport>> reports(static_cast<std::size_t>(args.threads));
    std::vector<std::thread> threads;
    for (int t = 0; t < args.threads; ++t) {
        threads.emplace_back([&, t] {
            std::vector<RunReport>& mine = reports[static_cast<std::size_t>(t)];
            try {
                for (ostrel_host::RunKind kind : args.runs)
                    mine.push_back(
                        ostrel_host::runAndCheck(instance, model, kind, args.batch, static_cast<uint32_t>(t)));
            } catch (...) {  // nothing may leave a thread
                mine.push_back({false, false, "FAILED: " + ostrel_host::describeException(std::current_exception())});
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    return reports;
}

int run(const Arguments& args) {
    std::cout << "model directory " << args.modelDir << ", device " << args.device << ", " << args.threads
              << (args.threads == 1 ? " buffer set and host thread" : " buffer sets and host threads") << "\n";
    Instance instance;
    try {
        instance = createInstance(args);
    } catch (...) {
        if (ostrel_host::isProcessorRefusal(std::current_exception())) {
            std::cout << "ostrel_run_model: " << ostrel_host::processorRefusalText() << "\n";
            return ostrel_host::kProcessorRefusedStatus;
        }
        std::cerr << "ostrel_run_model: the model instance could not be created: "
                  << ostrel_host::describeException(std::current_exception()) << "\n";
        return 1;
    }
    const SampleModel* model = nullptr;
    try {
        model = &identifyModel(args.modelDir);
    } catch (const std::exception& e) {
        std::cerr << "ostrel_run_model: " << e.what() << "\n";
        return 1;
    }
    std::cout << "model " << model->name << ": " << model->summary << "\n";

    int runs = 0, failed = 0, skipped = 0;
    const auto reports = runThreads(*instance, *model, args);
    for (std::size_t t = 0; t < reports.size(); ++t) {
        for (const RunReport& report : reports[t]) {
            if (report.skipped) {
                ++skipped;
            } else {
                ++runs;
                if (!report.ok) ++failed;
            }
            std::cout << "  " << (args.threads > 1 ? "thread " + std::to_string(t) + ": " : "") << report.text << "\n";
        }
    }
    instance.reset();
    if (runs == 0) {
        std::cout << model->name << ": none of the requested runs applies to this model\n";
        return 1;
    }
    if (failed) {
        std::cout << model->name << ": " << failed << " of " << runs << " runs failed\n";
        return 1;
    }
    std::cout << model->name << ": all " << runs << " runs match the host reference";
    if (skipped) std::cout << " (" << skipped << " skipped)";
    std::cout << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Arguments args;
    try {
        args = ostrel_host::parseArguments(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const ostrel_host::ArgumentError& e) {
        std::cerr << "ostrel_run_model: " << e.what() << "\n" << ostrel_host::usageText();
        return 2;
    }
    if (args.help) {
        std::cout << ostrel_host::usageText();
        return 0;
    }
    return run(args);
}
