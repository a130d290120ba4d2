// The command line of ostrel_run_model.

#include "arguments.h"

#include <gtest/gtest.h>

namespace ostrel_host {
namespace {

TEST(RunModelArguments, DefaultsAndEveryOption) {
    const Arguments defaults = parseArguments({"models/add"});
    EXPECT_EQ(defaults.modelDir, "models/add");
    EXPECT_EQ(defaults.device, "Marlune");
    EXPECT_EQ(defaults.threads, 1);
    EXPECT_EQ(defaults.batch, 2u);
    EXPECT_EQ(defaults.calls, (std::vector<RunKind>{RunKind::Tensors, RunKind::Model}));
    EXPECT_FALSE(defaults.callsGiven);
    EXPECT_EQ(defaults.runs, 1u);
    EXPECT_EQ(defaults.warmup, 0u);
    EXPECT_EQ(defaults.seed, 0u);
    EXPECT_TRUE(defaults.inputFiles.empty());
    EXPECT_TRUE(defaults.outputFiles.empty());
    EXPECT_FALSE(defaults.profile);
    EXPECT_EQ(defaults.label, "");

    const Arguments all = parseArguments(
        {"--device", "kvl",       "--threads", "8",         "--batch", "1024",   "--call",    "batched,model",
         "--runs",   "50",        "--warmup",  "0",         "--seed",  "7",      "--input",   "1=in1.raw",
         "--input",  "0=a=b.raw", "--output",  "0=out.raw", "--label", "sample", "--profile", "m"});
    EXPECT_EQ(all.modelDir, "m");
    EXPECT_EQ(all.device, "kvl");
    EXPECT_EQ(all.threads, 8);
    EXPECT_EQ(all.batch, 1024u);
    EXPECT_EQ(all.calls, (std::vector<RunKind>{RunKind::Batched, RunKind::Model}));
    EXPECT_TRUE(all.callsGiven);
    EXPECT_EQ(all.runs, 50u);
    EXPECT_EQ(all.warmup, 0u);
    EXPECT_EQ(all.seed, 7u);
    EXPECT_EQ(all.inputFiles, (std::map<uint32_t, std::string>{{0, "a=b.raw"}, {1, "in1.raw"}}));
    EXPECT_EQ(all.outputFiles, (std::map<uint32_t, std::string>{{0, "out.raw"}}));
    EXPECT_EQ(all.label, "sample");
    EXPECT_TRUE(all.profile);

    EXPECT_TRUE(parseArguments({"--help"}).help);
    EXPECT_TRUE(parseArguments({"-h", "m"}).help);
}

TEST(RunModelArguments, UnusableCommandLinesSayWhy) {
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{}, "no model directory given"},
        {{"--threads", "2"}, "no model directory given"},
        {{"a", "b"}, "one model directory only; 'b' is a second"},
        {{""}, "the model directory is an empty text"},
        {{"m", "--threads"}, "--threads needs a value"},
        {{"m", "--threads", "0"}, "--threads takes a whole number from 1 to 8, not '0'"},
        {{"m", "--threads", "9"}, "--threads takes a whole number from 1 to 8, not '9'"},
        {{"m", "--threads", "2x"}, "--threads takes a whole number from 1 to 8, not '2x'"},
        {{"m", "--threads", ""}, "--threads takes a whole number from 1 to 8, not ''"},
        {{"m", "--batch", "-1"}, "--batch takes a whole number from 1 to 1024, not '-1'"},
        {{"m", "--batch", "99999999999999999999"},
         "--batch takes a whole number from 1 to 1024, not '99999999999999999999'"},
        {{"m", "--call", "tensors,cpu"}, "--call takes a list of tensors, model and batched, not 'cpu'"},
        {{"m", "--call", "tensors,"}, "--call takes a list of tensors, model and batched, not ''"},
        {{"m", "--runs", "0"}, "--runs takes a whole number from 1 to 1000000, not '0'"},
        {{"m", "--runs", "tensors"}, "--runs takes a whole number from 1 to 1000000, not 'tensors'"},
        {{"m", "--warmup", "-1"}, "--warmup takes a whole number from 0 to 1000000, not '-1'"},
        {{"m", "--input", "in.raw"}, "--input takes INDEX=FILE, not 'in.raw'"},
        {{"m", "--input", "0="}, "--input takes INDEX=FILE, not '0='"},
        {{"m", "--input", "x=in.raw"}, "--input INDEX takes a whole number from 0 to 1023, not 'x'"},
        {{"m", "--output", "0=a", "--output", "0=b"}, "--output names a file for tensor 0 twice"},
        {{"m", "--device", ""}, "--device needs a name"},
        {{"m", "--frobnicate"}, "unknown option --frobnicate"},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const std::string& a : c.args) line += "'" + a + "' ";
        SCOPED_TRACE(line);
        try {
            parseArguments(c.args);
            ADD_FAILURE() << "accepted";
        } catch (const ArgumentError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

}  // namespace
}  // namespace ostrel_host
