#include "client/custom_ops.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "client/model_registry.h"
#include "client_test_util.h"
#include "common/current_directory.h"
#include "common/temp_dir.h"
#include "fixtures/model_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace ostrel_test;
using ostrel_fixture::kInitializeWeights;
using ostrel_fixture::kInitializeWeightsB;
using ostrel_fixture::kPostprocess;
using ostrel_fixture::kPostprocessB;
using ostrel_fixture::kPreprocess;
using ostrel_fixture::kPreprocessB;
using ostrelrt::client::CustomOpPlan;
using ostrelrt::client::existingModelRegistry;
using ostrelrt::client::LoaderException;
using ostrelrt::client::planCustomGraph;
using ostrelrt::client::planCustomOperator;
using ostrelrt::client::resolveCustomOpEntries;

// The runner-creation failure of an instance whose partition has no metadata, or whose device
// generation the hardware runner does not know.
std::string missingMetadata(const fs::path& modelDir) {
    // The partition directory "0" is part of the path: for the model directory /t/model the text
    // names /t/model/0/ostrelrt-hsi.json.
    return "ostrelrt-hsi JSON path " + (modelDir / "0" / "ostrelrt-hsi.json").string() + " not valid!";
}
// Only the start of the message; the cause follows it, so a test has to compare this as a prefix.
const std::string kRunnerCreationFailed =
    "src/client/partition_runners.cpp:1337: ERROR during OstrelHWRunner creation: ";

using Names = std::map<std::string, std::string>;

// An entry passed as {} stays unset, so op("b", {}, kPostprocess) describes an operator with a
// postprocess entry alone. The library name and the cApis flag keep the defaults of CustomOpSpec
// unless the test changes them.
CustomOpSpec op(const std::string& name, std::optional<std::string> pre = {}, std::optional<std::string> post = {},
                std::optional<std::string> init = {}) {
    CustomOpSpec spec;
    spec.opName = name;
    spec.preprocess = std::move(pre);
    spec.postprocess = std::move(post);
    spec.initializeWeights = std::move(init);
    return spec;
}

// A directory in the search tree that the library cannot list. Root reads everything, so the
// check runs with an unprivileged effective user for its duration.
class UnreadableDirectory {
public:
    // The steps depend on their order. The root is opened to group and others first, so that after
    // the switch of user the search can still enter it and is refused only at the locked directory
    // below.
    explicit UnreadableDirectory(const fs::path& root, const fs::path& dir) : dir_(dir) {
        fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
        fs::create_directories(dir_);
        // Permissions are removed after the directory exists and before the user changes, because
        // only the owner or root may change them.
        fs::permissions(dir_, fs::perms::none);
        // Only the effective user changes. The real user stays root, which is what lets the
        // destructor switch back.
        if (geteuid() == 0) dropped_ = seteuid(65534) == 0;
    }
    // Root is regained first, since the directory belongs to root when the user was switched. As a
    // local of the test body, this object is destroyed before the fixture's members, so the
    // directory can be listed again by the time temp_ goes away.
    ~UnreadableDirectory() {
        if (dropped_) (void)seteuid(0);
        fs::permissions(dir_, fs::perms::owner_all);
    }

private:
    fs::path dir_;
    // Set only when the switch succeeded, so a run that began without root never tries to become
    // root.
    bool dropped_ = false;
};

// temp_ has to stay declared before dir_: members are initialised in declaration order, and dir_
// is built from temp_'s path. The model directory lies one level below temp_ and the library
// copies lie beside it, so a planner finds them only by searching the model directory's parent.
class CustomOperatorFlow : public ::testing::Test {
protected:
    CustomOperatorFlow() : dir_(temp_.path()) {}
    std::string modelDir() const { return dir_.dir().string(); }
    std::string metadataPath() const { return (dir_.dir() / "0" / "custom_op_metadata.json").string(); }

    TempDir temp_;
    ModelDirBuilder dir_;
};

TEST_F(CustomOperatorFlow, PlansAndResolvesTheOperatorsEntries) {
    dir_.writeCustomOp(op("conv", kPreprocess, kPostprocess, kInitializeWeights));
    const fs::path copy = dir_.copyCustomOpLibrary("libs");
    CustomOpPlan plan;
    ASSERT_TRUE(planCustomOperator(modelDir(), plan));
    // The metadata gives only a library name; the plan holds the full path of the file that the
    // search found for it.
    EXPECT_EQ(plan.libraryPaths, (Names{{"conv", copy.string()}}));
    EXPECT_EQ(plan.preprocess, (Names{{"conv", kPreprocess}}));
    EXPECT_EQ(plan.postprocess, (Names{{"conv", kPostprocess}}));
    EXPECT_EQ(plan.initializeWeights, (Names{{"conv", kInitializeWeights}}));

    const auto entries = resolveCustomOpEntries(plan);
    ASSERT_EQ(entries.preprocess.size(), 1u);
    // The pointer is compared with the symbol's address in this very copy, so an entry taken from
    // some other loaded library would not pass. The cast is needed because a function pointer and
    // a void* do not compare directly.
    EXPECT_EQ(reinterpret_cast<void*>(entries.preprocess.at("conv")), loadedSymbol(copy, kPreprocess));
    EXPECT_EQ(reinterpret_cast<void*>(entries.postprocess.at("conv")), loadedSymbol(copy, kPostprocess));
    EXPECT_EQ(reinterpret_cast<void*>(entries.initializeWeights.at("conv")), loadedSymbol(copy, kInitializeWeights));

    // The resolved entry is the library's own: it records its call and fills the output.
    uint16_t in[3] = {1, 2, 3};
    // The output starts as nines so that each element written can be seen: three come from the
    // input, and the fourth, which has no input element, must turn into 0.
    uint16_t out[4] = {9, 9, 9, 9};
    std::vector<ostrelrt::Tensor> inputs{{in, {3}, "bf16"}};
    std::vector<ostrelrt::Tensor> outputs{{out, {2, 2}, "bf16"}};
    entries.preprocess.at("conv")(inputs, outputs);
    const auto& calls = customOpCalls(copy);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].entry, kPreprocess);
    EXPECT_EQ(calls[0].inputs[0].data, in);
    EXPECT_EQ(calls[0].outputs[0].shape, (std::vector<int64_t>{2, 2}));
    EXPECT_EQ(std::vector<uint16_t>(out, out + 4), (std::vector<uint16_t>{1, 2, 3, 0}));
}

TEST_F(CustomOperatorFlow, ConstructionBindsTheEntriesAndThenReadsThePartitionMetadata) {
    dir_.writeCustomOp(op("conv", kPreprocess));
    const fs::path copy = dir_.copyCustomOpLibrary("libs");
    // This failure belongs to the step after binding. No partition metadata was written, so
    // construction ends there, and the loaded library checked next proves that the operator's
    // entry was handled before.
    EXPECT_EQ(whatOf<std::invalid_argument>([&] { createModel(dir_.options()); }), missingMetadata(dir_.dir()));
    EXPECT_NE(loadedSymbol(copy, kPreprocess), nullptr) << "the operator library was never loaded";
    // A construction that throws must not leave a registry behind; the same check follows the
    // other failing constructions.
    EXPECT_EQ(existingModelRegistry(), nullptr);
}

TEST_F(CustomOperatorFlow, MissingEntryIsALoaderError) {
    dir_.writeCustomOp(op("conv", "no_such_entry"));
    const fs::path copy = dir_.copyCustomOpLibrary("libs");
    const std::string text = whatOf<LoaderException>([&] { createModel(dir_.options()); });
    // RTLD_NOLOAD yields a handle only for a library that is already in the process, so a non-null
    // result shows that the library itself opened and that only the symbol was at fault.
    void* handle = dlopen(copy.c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(handle, nullptr);
    // Clears any earlier error. The failing dlsym then sets a new one, and the dlerror call in the
    // comparison returns the system's own wording for it, so the test does not depend on that
    // wording.
    dlerror();
    dlsym(handle, "no_such_entry");
    EXPECT_EQ(text, std::string("ERROR: Cannot load symbol 'no_such_entry': ") + dlerror() +
                        ".  Please recompile the model.\n");
    EXPECT_EQ(existingModelRegistry(), nullptr);
}

TEST_F(CustomOperatorFlow, OperatorWithoutLibraryFailsOnItsFirstEntry) {
    // No library is copied, so the search finds none. Planning accepts that and the error comes
    // from the loader, when the postprocess entry needs a library to be looked up in.
    dir_.writeCustomOp(op("conv", {}, kPostprocess));
    EXPECT_EQ(whatOf<LoaderException>([&] { createModel(dir_.options()); }),
              "ERROR: Cannot open library : empty library path.\n");
    EXPECT_EQ(existingModelRegistry(), nullptr);
}

TEST_F(CustomOperatorFlow, OperatorWithoutLibraryOrEntriesNeedsNothingBound) {
    // With no entry to look up, the missing library is never opened and construction goes on to
    // the partition metadata, where it fails.
    dir_.writeCustomOp(op("conv"));
    EXPECT_EQ(whatOf<std::invalid_argument>([&] { createModel(dir_.options()); }), missingMetadata(dir_.dir()));
}

TEST_F(CustomOperatorFlow, WithoutCApisNothingIsPlanned) {
    CustomOpSpec spec = op("conv", kPreprocess);
    spec.cApis = false;
    dir_.writeCustomOp(spec);
    CustomOpPlan plan;
    // True means that a metadata file was found, not that something was planned: the maps stay
    // empty here. Without a file the result is false, as the next test shows.
    EXPECT_TRUE(planCustomOperator(modelDir(), plan));
    EXPECT_TRUE(plan.libraryPaths.empty());
    EXPECT_TRUE(plan.preprocess.empty());
}

TEST_F(CustomOperatorFlow, NoMetadataIsNoCustomOperator) {
    CustomOpPlan plan;
    EXPECT_FALSE(planCustomOperator(modelDir(), plan));
}

TEST_F(CustomOperatorFlow, MalformedMetadataTable) {
    const std::string p = metadataPath();
    const std::string parse = "Error: failed to parse JSON file " + p + "\n";
    const auto invalid = [&](const char* what) {
        return "ERROR: custom operator metadata file " + p + " has no valid " + what + " entry.\n";
    };
    // An empty file and a cut-off one give the same parse text. An entry of the wrong type is
    // refused, null included, while an absent one is accepted: the postprocess row has no
    // preprocess entry, yet only postprocess is reported.
    const std::pair<const char*, std::string> rows[] = {
        {"", parse},
        {"{", parse},
        {R"({"op_name": "a", "c_apis": "x"})", invalid("c_apis object")},
        {R"({"c_apis": {"lib": "l"}})", invalid("op_name string")},
        {R"({"op_name": 5, "c_apis": {"lib": "l"}})", invalid("op_name string")},
        {R"({"op_name": "a", "c_apis": {}})", invalid("c_apis lib string")},
        {R"({"op_name": "a", "c_apis": {"lib": 5}})", invalid("c_apis lib string")},
        {R"({"op_name": "a", "c_apis": {"lib": "l", "preprocess": 5}})", invalid("c_apis preprocess string")},
        {R"({"op_name": "a", "c_apis": {"lib": "l", "postprocess": []}})", invalid("c_apis postprocess string")},
        {R"({"op_name": "a", "c_apis": {"lib": "l", "initialize_weights": null}})",
         invalid("c_apis initialize_weights string")},
    };
    for (const auto& [content, message] : rows) {
        SCOPED_TRACE(content);
        // Each row overwrites the same file, so one model directory serves the whole table.
        dir_.write("0/custom_op_metadata.json", content);
        EXPECT_EQ(whatOf<ostrelrt::OstrelRTException>([&] { createModel(dir_.options()); }),
                  located("custom_ops.cpp", 1101) + message);
        EXPECT_EQ(existingModelRegistry(), nullptr);
    }
}

TEST_F(CustomOperatorFlow, UnreadableSearchTreeFails) {
    dir_.writeCustomOp(op("conv", kPreprocess));
    CustomOpPlan plan;
    // Locked last, because once the effective user has changed the test may no longer be able to
    // write into the tree.
    UnreadableDirectory locked(temp_.path(), temp_.path() / "locked");
    // The message names the root of the search, not the locked directory below it that caused the
    // failure.
    EXPECT_EQ(whatOf<ostrelrt::OstrelRTException>([&] { planCustomOperator(modelDir(), plan); }),
              located("custom_ops.cpp", 1125) + "Error: failed to access directory " + temp_.path().string() + "\n");
}

// Changes the working directory for its own span.
TEST_F(CustomOperatorFlow, RelativeModelDirectoryWithTrailingSeparatorSearchesItsParent) {
    dir_.writeCustomOp(op("conv", kPreprocess));
    const fs::path copy = dir_.copyCustomOpLibrary("libs");
    const CurrentDirectory cwd(temp_.path());
    CustomOpPlan plan;
    ASSERT_TRUE(planCustomOperator("model/", plan));
    ASSERT_EQ(plan.libraryPaths.count("conv"), 1u);
    EXPECT_TRUE(fs::path(plan.libraryPaths.at("conv")).is_absolute());
    EXPECT_TRUE(fs::equivalent(plan.libraryPaths.at("conv"), copy));
}

TEST_F(CustomOperatorFlow, LastLibraryOfTheNameInTheSearchTreeIsUsed) {
    dir_.writeCustomOp(op("conv", kPreprocess));
    // The copies are made in the order b/deep, c, a. The one in c wins, so neither the latest copy
    // (a) nor the deepest (b/deep) decides, but the last in path order.
    dir_.copyCustomOpLibrary("b/deep");
    const fs::path last = dir_.copyCustomOpLibrary("c");
    dir_.copyCustomOpLibrary("a");
    CustomOpPlan plan;
    ASSERT_TRUE(planCustomOperator(modelDir(), plan));
    EXPECT_EQ(plan.libraryPaths.at("conv"), last.string());
}

TEST_F(CustomOperatorFlow, EntriesResolveByPassThenOperatorName) {
    dir_.copyCustomOpLibrary("libs");
    CustomOpPlan plan;
    // The plan is filled by hand, without metadata. "a" and "b" share one library and "c" has
    // none, so each would fail with a different message and the text tells which was tried first.
    plan.libraryPaths = {{"a", (temp_.path() / "libs" / "fixture_ops.dll").string()},
                         {"b", (temp_.path() / "libs" / "fixture_ops.dll").string()}};
    plan.postprocess = {{"a", "missing_post_a"}};
    plan.preprocess = {{"b", "missing_pre_b"}, {"c", kPreprocess}};
    // Preprocess entries come first; within them, operator "b" before "c" (which has no library).
    EXPECT_EQ(whatOf<LoaderException>([&] {
                  // The search for the prefix at position 0 gives 0 only if the text starts with
                  // it. Operator "a" sorts before "b", but its bad entry is in the postprocess
                  // map, so the pass counts before the name.
                  resolveCustomOpEntries(plan);
              }).rfind("ERROR: Cannot load symbol 'missing_pre_b': ", 0),
              0u);
    // The assignment replaces the whole map, so "c" is gone too and the preprocess pass succeeds.
    // Only then does the bad postprocess entry come to light.
    plan.preprocess = {{"b", kPreprocess}};
    EXPECT_EQ(whatOf<LoaderException>([&] {
                  resolveCustomOpEntries(plan);
              }).rfind("ERROR: Cannot load symbol 'missing_post_a': ", 0),
              0u);
}

// Adds the graph layout to the fixture: the model directory holds a list of operator directories,
// and each of these lies beside it with metadata of its own.
class CustomGraphFlow : public CustomOperatorFlow {
protected:
    std::string graphOperatorPath(const std::string& name) const {
        // The ".." is left in place because the error messages print the path unnormalised, as in
        // model/../ghost/0/custom_op_metadata.json.
        return (dir_.dir() / ".." / name / "0" / "custom_op_metadata.json").string();
    }
};

TEST_F(CustomGraphFlow, PlansEveryListedOperator) {
    dir_.writeCustomGraph({"opA", "opB"});
    dir_.writeGraphOperator("opA", op("a", kPreprocess));
    dir_.writeGraphOperator("opB", op("b", {}, kPostprocessB, kInitializeWeightsB));
    const fs::path copy = dir_.copyCustomOpLibrary("libs");
    CustomOpPlan plan;
    ASSERT_TRUE(planCustomGraph(modelDir(), plan));
    // The results of both operators are merged into one plan. Its keys are the op_name values "a"
    // and "b", not the directory names opA and opB.
    EXPECT_EQ(plan.libraryPaths, (Names{{"a", copy.string()}, {"b", copy.string()}}));
    EXPECT_EQ(plan.preprocess, (Names{{"a", kPreprocess}}));
    EXPECT_EQ(plan.postprocess, (Names{{"b", kPostprocessB}}));
    EXPECT_EQ(plan.initializeWeights, (Names{{"b", kInitializeWeightsB}}));

    const auto entries = resolveCustomOpEntries(plan);
    EXPECT_EQ(reinterpret_cast<void*>(entries.postprocess.at("b")), loadedSymbol(copy, kPostprocessB));
    EXPECT_EQ(reinterpret_cast<void*>(entries.initializeWeights.at("b")), loadedSymbol(copy, kInitializeWeightsB));
}

TEST_F(CustomGraphFlow, ConstructionBindsTheEntriesAndThenBuildsTheRunner) {
    dir_.writeCustomGraph({"opA"});
    dir_.writeGraphOperator("opA", op("a", kPreprocess));
    const fs::path copy = dir_.copyCustomOpLibrary("libs");
    // The options name no device generation, which the runner refuses.
    const std::string text = whatOf<ostrelrt::OstrelRTException>([&] { createModel(dir_.options()); });
    // The text is printed on failure because a prefix comparison alone would show only a position.
    EXPECT_EQ(text.rfind(kRunnerCreationFailed, 0), 0u) << text;
    EXPECT_NE(loadedSymbol(copy, kPreprocess), nullptr);
    EXPECT_EQ(existingModelRegistry(), nullptr);
}

TEST_F(CustomGraphFlow, TakesPrecedenceOverTheCustomOperatorFlow) {
    dir_.writeCustomOp(op("conv"));
    // The operator metadata is valid, so falling back to it would give a different error. The
    // offset counts from 0: in {"a": } the closing brace, found where a value should be, is
    // character 6.
    dir_.write("custom_graph_metadata.json", R"({"a": })");
    EXPECT_EQ(whatOf<ostrelrt::OstrelRTException>([&] { createModel(dir_.options()); }),
              located("custom_ops.cpp", 1018) +
                  "Error: failed to parse custom_graph_metadata.json file at offset 6 : Invalid value.\n");
    // An empty file still counts as a graph file; it is an error and does not lead back to the
    // single-operator flow.
    dir_.write("custom_graph_metadata.json", "");
    EXPECT_EQ(whatOf<ostrelrt::OstrelRTException>([&] { createModel(dir_.options()); }),
              located("custom_ops.cpp", 1018) +
                  "Error: failed to parse custom_graph_metadata.json file at offset 0 : The document is empty.\n");
}

TEST_F(CustomGraphFlow, OperatorListTable) {
    const std::string graph = modelDir() + "/custom_graph_metadata.json";
    const std::string invalid = located("custom_ops.cpp", 1018) + "ERROR: custom graph metadata file " + graph +
                                " has no valid custom_ops_list array of strings.\n";
    // One bad element refuses the whole list. No opA directory exists here, yet ["opA", null]
    // reports the list and not opA's metadata, so the list is checked in full before an operator
    // is opened.
    for (const char* content :
         {R"({"custom_ops_list": "opA"})", R"({"custom_ops_list": [1]})", R"({"custom_ops_list": ["opA", null]})"}) {
        SCOPED_TRACE(content);
        dir_.write("custom_graph_metadata.json", content);
        CustomOpPlan plan;
        EXPECT_EQ(whatOf<ostrelrt::OstrelRTException>([&] { planCustomGraph(modelDir(), plan); }), invalid);
    }
    // No operators: no custom-operator metadata opened, nothing planned.
    for (const char* content : {R"({})", R"({"custom_ops_list": []})"}) {
        SCOPED_TRACE(content);
        dir_.write("custom_graph_metadata.json", content);
        CustomOpPlan plan;
        // A missing key and an empty array are treated alike. Unlike in the operator flow, an
        // existing file is not enough for true.
        EXPECT_FALSE(planCustomGraph(modelDir(), plan));
        EXPECT_TRUE(plan.preprocess.empty());
    }
}

TEST_F(CustomGraphFlow, ListedOperatorWithoutMetadataFails) {
    dir_.writeCustomGraph({"opA", "ghost"});
    dir_.writeGraphOperator("opA", op("a"));
    // A missing file is an error once the operator is listed, with the same text as unparsable
    // JSON, whereas in the single-operator flow it just means that there is no custom operator.
    EXPECT_EQ(
        whatOf<ostrelrt::OstrelRTException>([&] { createModel(dir_.options()); }),
        located("custom_ops.cpp", 1044) + "Error: failed to parse JSON file " + graphOperatorPath("ghost") + "\n");
    EXPECT_EQ(existingModelRegistry(), nullptr);
}

TEST_F(CustomGraphFlow, MalformedOperatorMetadataFailsWithTheGraphLine) {
    dir_.writeCustomGraph({"opA"});
    dir_.writeGraphOperator("opA", op("a"));
    // Written through temp_ because the operator's directory is not inside the model directory. It
    // replaces the valid file written just before.
    temp_.write("opA/0/custom_op_metadata.json", R"({"op_name": "a", "c_apis": {"lib": 3}})");
    EXPECT_EQ(whatOf<ostrelrt::OstrelRTException>([&] { createModel(dir_.options()); }),
              located("custom_ops.cpp", 1044) + "ERROR: custom operator metadata file " + graphOperatorPath("opA") +
                  " has no valid c_apis lib string entry.\n");
}

TEST_F(CustomGraphFlow, RepeatedOperatorIsTakenOnlyWhileItHasNoLibrary) {
    const fs::path copy = dir_.copyCustomOpLibrary("libs");
    CustomOpSpec unfound = op("x", kPreprocess);
    // No file of this name exists in the tree, so "first" leaves "x" without a library path and
    // "second" may still be taken.
    unfound.lib = "absent";
    dir_.writeCustomGraph({"first", "second"});
    dir_.writeGraphOperator("first", unfound);
    dir_.writeGraphOperator("second", op("x", {}, kPostprocess));
    CustomOpPlan plan;
    ASSERT_TRUE(planCustomGraph(modelDir(), plan));
    // The two are merged: the preprocess entry of "first" stays, because "second" names none, and
    // "second" adds the library and the postprocess entry.
    EXPECT_EQ(plan.libraryPaths, (Names{{"x", copy.string()}}));
    EXPECT_EQ(plan.preprocess, (Names{{"x", kPreprocess}}));
    EXPECT_EQ(plan.postprocess, (Names{{"x", kPostprocess}}));

    // Once the first one found its library, the second is passed over.
    dir_.writeGraphOperator("first", op("x", kPreprocess));
    // The B entries differ from those of "first", so a value taken from "second" by mistake would
    // show.
    dir_.writeGraphOperator("second", op("x", kPreprocessB, kPostprocessB));
    // A new plan, so that the library already found for "x" in the first round does not affect
    // this one.
    CustomOpPlan again;
    ASSERT_TRUE(planCustomGraph(modelDir(), again));
    EXPECT_EQ(again.preprocess, (Names{{"x", kPreprocess}}));
    EXPECT_TRUE(again.postprocess.empty());
}

TEST_F(CustomGraphFlow, UnreadableSearchTreeFails) {
    dir_.writeCustomGraph({"opA"});
    dir_.writeGraphOperator("opA", op("a", kPreprocess));
    CustomOpPlan plan;
    UnreadableDirectory locked(temp_.path(), temp_.path() / "locked");
    // The text is the same as in the single-operator flow; only the source position differs.
    EXPECT_EQ(whatOf<ostrelrt::OstrelRTException>([&] { planCustomGraph(modelDir(), plan); }),
              located("custom_ops.cpp", 1070) + "Error: failed to access directory " + temp_.path().string() + "\n");
}

}  // namespace
