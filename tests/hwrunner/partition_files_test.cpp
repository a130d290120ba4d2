/*
 * Checks which files discoverPartitionFiles picks out of a model directory, in what order, and how
 * it gives up. The tests fill a scratch directory with small dummy files, run discovery on it and
 * compare the fields of the returned PartitionFiles. They cover three layouts: a plain directory,
 * a custom graph marked by custom_graph_metadata.json whose container and operator folders lie
 * beside the model directory, and a custom op marked by custom_op_metadata.json. Failure cases go
 * through expectRuntimeException, which pins the message and the reported line number, so the
 * numbers here must follow those that partition_files.cpp reports.
 */
#include "hwrunner/partition_files.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/current_directory.h"
#include "common/temp_dir.h"
#include "ostrelrt/exceptions.h"

namespace {

namespace fs = std::filesystem;
using ostrel_test::CurrentDirectory;
using ostrel_test::TempDir;
using ostrelrt::discoverPartitionFiles;
using ostrelrt::PartitionFiles;
using Strings = std::vector<std::string>;

// The two valid connectivity entries used throughout. The second has no "weights", which discovery
// accepts; "inputs" and "outputs" must both be there as strings.
const std::string kEntry = R"({"inputs": "ifm_ddr_0", "weights": "wts_ext_ddr_0", "outputs": "ofm_ddr_0"})";
const std::string kEntryB = R"({"inputs": "spill_ddr_1", "outputs": "ofm_ddr_1"})";

// Pastes both arguments in as raw JSON text, unquoted and unchecked, so a case can pass the wrong
// kind on purpose: ops given as "A" with its quotes yields a string where an array is expected.
std::string graphJson(const std::string& ops, const std::string& connectivity) {
    return R"({"custom_ops_list": )" + ops + R"(, "connectivity": )" + connectivity + "}";
}

// Runs `discover` and checks that it raises the runtime exception of `line` with `message`.
void expectRuntimeException(const std::function<void()>& discover, int line, const std::string& message) {
    // Only the runtime's own exception type is caught. Another type leaves this function and fails
    // the whole test instead of one case.
    try {
        discover();
        // Records the failure without throwing, so a table-driven caller goes on to its next case.
        ADD_FAILURE() << "no exception, expected: " << message;
    } catch (const ostrelrt::OstrelRTException& e) {
        // The qualified call on the next line bypasses virtual dispatch and reads the bare message
        // kept in the std::runtime_error base, whereas e.what() also carries the source position.
        const std::runtime_error& plain = e;
        EXPECT_EQ(std::string(plain.std::runtime_error::what()), message);
        // Only the end of what() is compared, so the text before "hwrunner/" is left open.
        const std::string suffix = "hwrunner/partition_files.cpp:" + std::to_string(line) + ": " + message;
        const std::string what = e.what();
        // The size test must come first: for a shorter text the unsigned subtraction would wrap
        // round, and compare would throw std::out_of_range.
        EXPECT_TRUE(what.size() >= suffix.size() &&
                    what.compare(what.size() - suffix.size(), suffix.size(), suffix) == 0)
            << what;
    }
}

// GoogleTest builds a new fixture object for each test, so each one starts with its own root_ and
// names such as "p" can be reused between tests. Paths given to the helpers are relative to that
// root.
class PartitionFilesTest : public ::testing::Test {
protected:
    // Path of `relative` under the scratch root.
    std::string at(const std::string& relative) const { return (root_.path() / relative).string(); }
    // The default content is not valid JSON, so it serves only for files that discovery finds by
    // name and does not parse. Metadata that is meant to be parsed needs its content passed in.
    void touch(const std::string& relative, const std::string& content = "x") { root_.write(relative, content); }
    // Always hands the setting over explicitly, with nullopt for "unset". The one-argument call of
    // discoverPartitionFiles, used in ElfFlowIsReadFromTheEnvironment, is the form that consults
    // the environment.
    PartitionFiles discover(const std::string& relative, std::optional<std::string> elf = std::nullopt) {
        return discoverPartitionFiles(at(relative), elf);
    }

    // A custom graph: the model directory "model" beside its container and operator folders.
    void customGraph(const std::string& metadata) {
        // The container goes into the scratch root, not into "model". Without it discovery would
        // end before it read the metadata, as CustomGraphWithoutContainerHasNoDevice shows.
        touch("unified-custom-ops.vexbin");
        touch("model/custom_graph_metadata.json", metadata);
    }

    TempDir root_;
};

TEST_F(PartitionFilesTest, TransactionFlowFindsEveryKindOfFile) {
    touch("p/ctrl_pkts.vexbin");
    touch("p/ostrelrt-hsi.json");
    touch("p/wts32.bin");
    touch("p/ml_txn.bin");
    touch("p/ctrl_pkt0.bin");
    touch("p/ctrlPktPatch.json");
    touch("p/external_buffer_id.json");
    touch("p/kernel.elf");  // not a stream outside the ELF flow

    const PartitionFiles f = discover("p");
    EXPECT_FALSE(f.elfFlow);
    EXPECT_FALSE(f.customGraph);
    EXPECT_TRUE(f.containerOpened);
    EXPECT_EQ(f.containerPath, at("p/ctrl_pkts.vexbin"));
    EXPECT_EQ(f.transactionPaths, Strings{at("p/ml_txn.bin")});
    EXPECT_EQ(f.ctrlPktPath, at("p/ctrl_pkt0.bin"));
    EXPECT_EQ(f.ctrlPktPatchPath, at("p/ctrlPktPatch.json"));
    EXPECT_EQ(f.externalBufferJsonPaths, Strings{at("p/external_buffer_id.json")});
    // With no metadata file the path stays empty and both connectivity values stay JSON null. That
    // differs from an empty array, which means a custom op flow with nothing listed.
    EXPECT_EQ(f.customOpMetadataPath, "");
    EXPECT_FALSE(f.customOpFlow);
    EXPECT_TRUE(f.customGraphConnectivity.IsNull());
    EXPECT_TRUE(f.customOpConnectivity.IsNull());
}

// Subgraph indices follow the names, whatever order the files were made in.
TEST_F(PartitionFilesTest, EntriesAreVisitedInNameOrder) {
    touch("p/ctrl_pkts.vexbin");
    // Made in the order z, b, m and 1 before 0, so a result in creation order would fail the
    // checks. All files share one valid metadata text because the last custom op metadata file is
    // really parsed.
    for (const char* name : {"z_ml_txn.bin", "b_ml_txn.bin", "m_ml_txn.bin", "1_external_buffer_id.json",
                             "0_external_buffer_id.json", "b_ctrl_pkt0.bin", "a_ctrl_pkt0.bin", "b_ctrlPktPatch.json",
                             "a_ctrlPktPatch.json", "b_custom_op_metadata.json.unused", "a_custom_op_metadata.json"})
        touch(std::string("p/") + name, R"({"connectivity": []})");

    const PartitionFiles f = discover("p");
    EXPECT_EQ(f.transactionPaths, (Strings{at("p/b_ml_txn.bin"), at("p/m_ml_txn.bin"), at("p/z_ml_txn.bin")}));
    EXPECT_EQ(f.externalBufferJsonPaths,
              (Strings{at("p/0_external_buffer_id.json"), at("p/1_external_buffer_id.json")}));
    // Single files: the last match wins.
    EXPECT_EQ(f.ctrlPktPath, at("p/b_ctrl_pkt0.bin"));
    EXPECT_EQ(f.ctrlPktPatchPath, at("p/b_ctrlPktPatch.json"));
    // The name only has to contain the pattern: the ".unused" ending does not exclude the file,
    // and since "b_" sorts after "a_" it is the one that wins.
    EXPECT_EQ(f.customOpMetadataPath, at("p/b_custom_op_metadata.json.unused"));
}

TEST_F(PartitionFilesTest, ElfFlowSettingChoosesTheStreams) {
    touch("p/ctrl_pkts.vexbin");
    touch("p/a.elf");
    touch("p/b.elf");
    touch("p/ml_txn.bin");
    // Both kinds of stream lie side by side in the directory, so each case also shows that the
    // kind not chosen is left out rather than appended.
    const Strings elf{at("p/a.elf"), at("p/b.elf")};
    const Strings txn{at("p/ml_txn.bin")};
    struct Case {
        std::optional<std::string> setting;
        bool elfFlow;
        Strings streams;
    };
    // Just the number 1 turns the ELF flow on; "2" leaves it off. The text is read as std::stoi
    // reads it: leading blanks are skipped and reading stops at the first non-digit, so " 1" and
    // "1x" both count as 1.
    for (const Case& c : {Case{std::nullopt, false, txn}, Case{"0", false, txn}, Case{"2", false, txn},
                          Case{"1", true, elf}, Case{" 1", true, elf}, Case{"1x", true, elf}}) {
        SCOPED_TRACE(c.setting.value_or("(unset)"));
        const PartitionFiles f = discover("p", c.setting);
        EXPECT_EQ(f.elfFlow, c.elfFlow);
        EXPECT_EQ(f.transactionPaths, c.streams);
    }
}

TEST_F(PartitionFilesTest, ElfFlowSettingThatIsNotANumberFails) {
    touch("p/ctrl_pkts.vexbin");
    touch("p/ml_txn.bin");
    // Neither "yes" nor the empty text starts with a number. 99999999999 is one, but lies above
    // 2147483647, the largest 32-bit int, hence the different exception. Both are standard
    // exceptions, not the runtime's own.
    EXPECT_THROW(discover("p", "yes"), std::invalid_argument);
    EXPECT_THROW(discover("p", ""), std::invalid_argument);
    EXPECT_THROW(discover("p", "99999999999"), std::out_of_range);
}

TEST_F(PartitionFilesTest, ElfFlowIsReadFromTheEnvironment) {
    touch("p/ctrl_pkts.vexbin");
    touch("p/x.elf");
    touch("p/ml_txn.bin");
    const char* before = getenv("VEXA_ELF_FLOW");
    // Copied into a string because the pointer from getenv may no longer be valid once setenv or
    // unsetenv has run.
    const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;

    ASSERT_EQ(setenv("VEXA_ELF_FLOW", "1", 1), 0);
    EXPECT_EQ(discoverPartitionFiles(at("p")).transactionPaths, Strings{at("p/x.elf")});
    ASSERT_EQ(unsetenv("VEXA_ELF_FLOW"), 0);
    EXPECT_EQ(discoverPartitionFiles(at("p")).transactionPaths, Strings{at("p/ml_txn.bin")});

    // The environment belongs to the whole process, so the earlier value is put back for later
    // tests. If there was none, the unsetenv above has already restored that state.
    if (saved) setenv("VEXA_ELF_FLOW", saved->c_str(), 1);
}

TEST_F(PartitionFilesTest, Unified4x4ContainerReplacesTheDefault) {
    touch("p/ctrl_pkts.vexbin");
    touch("p/b_unified-4x4.vexbin");
    touch("p/a_unified-4x4.vexbin");
    touch("p/ml_txn.bin");
    const PartitionFiles f = discover("p");
    // Two rules show here. Among the unified containers the last name wins, b_ over a_. The
    // unified one also beats ctrl_pkts.vexbin although "ctrl" sorts after "b_", so that choice
    // does not rest on name order.
    EXPECT_EQ(f.containerPath, at("p/b_unified-4x4.vexbin"));
    EXPECT_TRUE(f.containerOpened);

    touch("q/unified-4x4.vexbin");  // without ctrl_pkts.vexbin
    touch("q/ml_txn.bin");
    EXPECT_TRUE(discover("q").containerOpened);
}

// Without a container that opens discovery stops quietly: the runner is one without device.
TEST_F(PartitionFilesTest, MissingContainerEndsDiscoveryWithoutError) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
    };
    // Three ways for the container not to open: no entry at all, an entry of the wrong kind, and a
    // link whose target does not exist.
    const std::vector<Case> cases = {
        {"no container", [&](const std::string&) {}},
        {"container is a directory",
         [&](const std::string& d) { fs::create_directories(at(d + "/ctrl_pkts.vexbin")); }},
        {"dangling container link",
         [&](const std::string& d) { fs::create_symlink(at("nowhere"), at(d + "/ctrl_pkts.vexbin")); }},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory for each case, p0 to p2, so the entry made by one case cannot reach the
        // next.
        const std::string d = "p" + std::to_string(n++);
        touch(d + "/ml_txn.bin");
        touch(d + "/ctrl_pkt0.bin");
        touch(d + "/custom_op_metadata.json", "not json");  // never read
        // Comes after the touches because the link case needs directory d to exist already.
        c.make(d);
        const PartitionFiles f = discover(d);
        EXPECT_FALSE(f.containerOpened);
        // The path that was tried is still reported. The stream lists stay empty although
        // ml_txn.bin is there, since discovery stops at the container.
        EXPECT_EQ(f.containerPath, at(d + "/ctrl_pkts.vexbin"));
        EXPECT_TRUE(f.transactionPaths.empty());
        EXPECT_EQ(f.ctrlPktPath, "");
        EXPECT_FALSE(f.customOpFlow);
    }
}

// The device runtime reads the container whole; a device or a FIFO would never end.
TEST_F(PartitionFilesTest, ContainerThatIsNotARegularFileIsRefused) {
    touch("p/ml_txn.bin");
    // Unlike a dangling link, this target exists and can be opened, so the case is refused with an
    // exception instead of ending quietly. The test is on what the link points to.
    fs::create_symlink("/dev/zero", at("p/ctrl_pkts.vexbin"));
    expectRuntimeException(
        [&] { discover("p"); }, 161,
        "ERROR: device configuration container " + at("p/ctrl_pkts.vexbin") + " is not a regular file!");
}

TEST_F(PartitionFilesTest, ContainerWithoutStreamsFails) {
    touch("p/ctrl_pkts.vexbin");
    touch("p/ostrelrt-hsi.json");
    touch("p/no-ctrl.elf");  // ELF files do not count in the transaction flow
    // Once a container has opened, having no stream is an error; without a container the same lack
    // passes silently.
    expectRuntimeException([&] { discover("p"); }, 213, "No transaction binary found!");
}

// Only the names are tested: a directory whose own name looks like a stream does not make
// every file in it one.
TEST_F(PartitionFilesTest, DirectoryNamesDoNotMatch) {
    // The directory name holds both stream patterns, "ml_txn" and ".elf", so one layout serves
    // both flows. If whole paths were tested, the container and the json file would count as
    // streams too.
    touch("ml_txn_runs.elf/ctrl_pkts.vexbin");
    touch("ml_txn_runs.elf/ostrelrt-hsi.json");
    touch("ml_txn_runs.elf/ml_txn.bin");
    touch("ml_txn_runs.elf/k.elf");
    EXPECT_EQ(discover("ml_txn_runs.elf").transactionPaths, Strings{at("ml_txn_runs.elf/ml_txn.bin")});
    EXPECT_EQ(discover("ml_txn_runs.elf", "1").transactionPaths, Strings{at("ml_txn_runs.elf/k.elf")});
}

TEST_F(PartitionFilesTest, UnlistableDirectoryRaisesTheFileSystemError) {
    touch("file");
    // Covers a path that does not exist and one that is a plain file. The standard file system
    // error comes through without being wrapped in the runtime's type.
    EXPECT_THROW(discover("absent"), fs::filesystem_error);
    EXPECT_THROW(discover("file"), fs::filesystem_error);
}

TEST_F(PartitionFilesTest, CustomGraphStreamsComeFromItsOperators) {
    customGraph(graphJson(R"(["A", "B"])", "[" + kEntry + "," + kEntryB + "]"));
    // A weights file in the model directory is tolerated, unlike the streams and external buffer
    // files that CustomGraphFailures rejects there.
    touch("model/wts32.bin");

    for (const char* elf : {"0", "1"}) {
        SCOPED_TRACE(elf);
        const bool elfFlow = std::string(elf) == "1";
        const PartitionFiles f = discover("model", elf);
        const std::string parent = root_.path().string();
        // The operator folders A and B are not created in this test: discovery composes these
        // paths from the operator names, subfolder 0 and a fixed file name for the flow, and does
        // not require the files to exist.
        const std::string stream = elfFlow ? "/0/no-ctrl.elf" : "/0/ml_txn.bin";
        EXPECT_TRUE(f.customGraph);
        EXPECT_TRUE(f.containerOpened);
        EXPECT_EQ(f.containerPath, at("unified-custom-ops.vexbin"));
        // Position ties the lists together: entry i of the stream paths, of the external buffer
        // paths and of the connectivity all belong to operator i.
        EXPECT_EQ(f.transactionPaths, (Strings{parent + "/A" + stream, parent + "/B" + stream}));
        EXPECT_EQ(f.externalBufferJsonPaths,
                  (Strings{parent + "/A/0/external_buffer_id.json", parent + "/B/0/external_buffer_id.json"}));
        ASSERT_TRUE(f.customGraphConnectivity.IsArray());
        ASSERT_EQ(f.customGraphConnectivity.Size(), 2u);
        EXPECT_STREQ(f.customGraphConnectivity[0]["weights"].GetString(), "wts_ext_ddr_0");
        EXPECT_STREQ(f.customGraphConnectivity[1]["inputs"].GetString(), "spill_ddr_1");
        EXPECT_FALSE(f.customGraphConnectivity[1].HasMember("weights"));
        EXPECT_FALSE(f.customOpFlow);
    }
}

// A trailing separator must not move the parent, and a bare relative name has the working
// directory as its parent.
TEST_F(PartitionFilesTest, CustomGraphParentIgnoresTrailingSeparators) {
    customGraph(graphJson(R"(["A"])", "[" + kEntry + "]"));
    // std::filesystem takes "model" as the parent of "model/", so a plain parent lookup would
    // search for the container inside the model directory.
    for (const char* suffix : {"", "/", "//"}) {
        SCOPED_TRACE(suffix);
        const PartitionFiles f = discoverPartitionFiles(at("model") + suffix, std::nullopt);
        EXPECT_TRUE(f.containerOpened);
        EXPECT_EQ(f.containerPath, at("unified-custom-ops.vexbin"));
        EXPECT_EQ(f.transactionPaths, Strings{root_.path().string() + "/A/0/ml_txn.bin"});
    }
    // The relative name below resolves only while the scratch root is the working directory. Its
    // parent comes out as ".", which is why the expected paths start with "./".
    CurrentDirectory cwd(root_.path());
    const PartitionFiles f = discoverPartitionFiles("model/", std::nullopt);
    EXPECT_TRUE(f.containerOpened);
    EXPECT_EQ(f.containerPath, "./unified-custom-ops.vexbin");
    EXPECT_EQ(f.transactionPaths, Strings{"./A/0/ml_txn.bin"});
}

TEST_F(PartitionFilesTest, CustomGraphWithoutContainerHasNoDevice) {
    touch("model/custom_graph_metadata.json", "broken");  // not read without a device
    touch("model/ctrl_pkts.vexbin");                      // not the custom graph's container
    const PartitionFiles f = discover("model");
    // The metadata file's presence alone marks a custom graph. The flag is set even though the
    // container did not open and the text was not parsed.
    EXPECT_TRUE(f.customGraph);
    EXPECT_FALSE(f.containerOpened);
    EXPECT_EQ(f.containerPath, at("unified-custom-ops.vexbin"));
}

TEST_F(PartitionFilesTest, CustomGraphFailures) {
    struct Case {
        const char* name;
        std::string metadata;  // empty: a dangling link instead of the file
        std::vector<std::string> extraFiles;
        int line;
        std::string message;
    };
    // Two valid entries to go with two operators, so the cases with a bad operator name pass the
    // count check and fail on the name itself.
    const std::string two = "[" + kEntry + "," + kEntryB + "]";
    // The count check compares entries with operators. Three entries for two operators fail it,
    // and a list that is not an array counts as 0 against 1 entry. Empty lists on both sides
    // agree, 0 and 0, so that case gets further and fails for want of a stream.
    const std::vector<Case> cases = {
        {"does not open", "", {}, 186, "Cannot open custom_graph_metadata.json"},
        {"not json", "{\"custom_ops_list\": [", {}, 151, "Cannot parse invalid custom_graph_metadata.json!"},
        {"trailing text",
         graphJson(R"(["A"])", "[" + kEntry + "]") + " x",
         {},
         151,
         "Cannot parse invalid custom_graph_metadata.json!"},
        {"no connectivity", R"({"custom_ops_list": ["A"]})", {}, 178, "connectivity section not found!"},
        {"connectivity an object", graphJson(R"(["A"])", kEntry), {}, 178, "connectivity section not found!"},
        {"three entries for two ops",
         graphJson(R"(["A", "B"])", "[" + kEntry + "," + kEntry + "," + kEntry + "]"),
         {},
         183,
         "Number of custom ops does not match connectivity in custom_graph_metadata.json!"},
        {"ops list not an array counts as none",
         graphJson(R"("A")", "[" + kEntry + "]"),
         {},
         183,
         "Number of custom ops does not match connectivity in custom_graph_metadata.json!"},
        {"no ops at all", graphJson("[]", "[]"), {}, 213, "No transaction binary found!"},
        {"op name a number",
         graphJson(R"(["A", 7])", two),
         {},
         160,
         "Invalid custom op name in custom_graph_metadata.json!"},
        {"op name null",
         graphJson(R"([null, "B"])", two),
         {},
         160,
         "Invalid custom op name in custom_graph_metadata.json!"},
        {"entry not an object",
         graphJson(R"(["A", "B"])", "[" + kEntry + ", \"ifm_ddr_0\"]"),
         {},
         184,
         "Invalid connectivity entry 1 in custom_graph_metadata.json!"},
        {"inputs not a string",
         graphJson(R"(["A"])", R"([{"inputs": 0, "outputs": "ofm_ddr_0"}])"),
         {},
         184,
         "Invalid connectivity entry 0 in custom_graph_metadata.json!"},
        {"outputs missing",
         graphJson(R"(["A"])", R"([{"inputs": "ifm_ddr_0"}])"),
         {},
         184,
         "Invalid connectivity entry 0 in custom_graph_metadata.json!"},
        {"weights not a string",
         graphJson(R"(["A"])", R"([{"inputs": "ifm_ddr_0", "weights": ["w"], "outputs": "ofm_ddr_0"}])"),
         {},
         184,
         "Invalid connectivity entry 0 in custom_graph_metadata.json!"},
        {"stream of the model directory",
         graphJson(R"(["A"])", "[" + kEntry + "]"),
         {"ml_txn.bin"},
         214,
         "Instruction stream " + at("model/ml_txn.bin") + " has no connectivity entry in custom_graph_metadata.json!"},
        {"external buffers of the model directory",
         graphJson(R"(["A"])", "[" + kEntry + "]"),
         {"external_buffer_id.json"},
         215,
         "External buffer file " + at("model/external_buffer_id.json") +
             " has no connectivity entry in custom_graph_metadata.json!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Rebuilt for each case because extra files would linger: the ml_txn.bin of one case would
        // still be there in the next, which expects the complaint about external buffers.
        fs::remove_all(at("model"));
        fs::create_directories(at("model"));
        touch("unified-custom-ops.vexbin");
        // A dangling link is listed in the directory, so the custom graph is recognised, yet it
        // cannot be opened.
        if (c.metadata.empty())
            fs::create_symlink(at("nowhere"), at("model/custom_graph_metadata.json"));
        else
            touch("model/custom_graph_metadata.json", c.metadata);
        // Operator A already takes the single connectivity entry, so a stream or buffer file found
        // in the model directory has none left for it.
        for (const std::string& file : c.extraFiles) touch("model/" + file);
        expectRuntimeException([&] { discover("model"); }, c.line, c.message);
    }
}

TEST_F(PartitionFilesTest, CustomOpFlowKeepsItsConnectivity) {
    touch("m/0/ctrl_pkts.vexbin");
    touch("m/0/ml_txn.bin");
    touch("m/0/external_buffer_id.json");
    // Unlike a custom graph, a custom op keeps its metadata in the same directory as its container
    // and stream. Other members such as "c_apis" do not disturb the lookup.
    touch("m/0/custom_op_metadata.json", R"({"c_apis": {}, "connectivity": [)" + kEntry + "," + kEntryB + "]}");
    const PartitionFiles f = discover("m/0");
    EXPECT_FALSE(f.customGraph);
    EXPECT_TRUE(f.customOpFlow);
    EXPECT_EQ(f.customOpMetadataPath, at("m/0/custom_op_metadata.json"));
    ASSERT_TRUE(f.customOpConnectivity.IsArray());
    ASSERT_EQ(f.customOpConnectivity.Size(), 2u);
    EXPECT_STREQ(f.customOpConnectivity[0]["outputs"].GetString(), "ofm_ddr_0");
    // The two flows fill separate fields, so the custom graph's value stays null here.
    EXPECT_TRUE(f.customGraphConnectivity.IsNull());
}

// An empty connectivity leads to the whole-model binding; only the first entry is bound, so
// only it is checked.
TEST_F(PartitionFilesTest, CustomOpFlowAcceptsAnEmptyConnectivity) {
    for (const std::string& connectivity : {std::string("[]"), "[" + kEntry + ", 5]"}) {
        SCOPED_TRACE(connectivity);
        touch("p/ctrl_pkts.vexbin");
        touch("p/ml_txn.bin");
        touch("p/custom_op_metadata.json", R"({"connectivity": )" + connectivity + "}");
        const PartitionFiles f = discover("p");
        EXPECT_TRUE(f.customOpFlow);
        // Even the empty list is kept as an array rather than null.
        ASSERT_TRUE(f.customOpConnectivity.IsArray());
    }
}

TEST_F(PartitionFilesTest, CustomOpFailures) {
    struct Case {
        const char* name;
        std::string metadata;
        int line;
        std::string message;
    };
    // An unreadable text, including an empty file, is a parse error. Absent connectivity,
    // connectivity of the wrong kind and a root that is no object share one message. Only then is
    // entry 0 checked for its names.
    const std::vector<Case> cases = {
        {"not json", "{", 224, "Cannot parse invalid custom_op_metadata.json!"},
        {"empty", "", 224, "Cannot parse invalid custom_op_metadata.json!"},
        {"no connectivity", R"({"c_apis": {}})", 232, "Cannot find valid connectivity info!"},
        {"connectivity an object", R"({"connectivity": )" + kEntry + "}", 232, "Cannot find valid connectivity info!"},
        {"root an array", "[1]", 232, "Cannot find valid connectivity info!"},
        {"first entry without inputs", R"({"connectivity": [{"outputs": "ofm_ddr_0"}]})", 233,
         "Invalid connectivity entry 0 in custom_op_metadata.json!"},
        {"first entry with a numeric name", R"({"connectivity": [{"inputs": "ifm_ddr_0", "outputs": 3}]})", 233,
         "Invalid connectivity entry 0 in custom_op_metadata.json!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The container and a stream are present in each case, so the metadata is the only thing
        // wrong.
        touch("p/ctrl_pkts.vexbin");
        touch("p/ml_txn.bin");
        touch("p/custom_op_metadata.json", c.metadata);
        expectRuntimeException([&] { discover("p"); }, c.line, c.message);
    }
}

TEST_F(PartitionFilesTest, CustomOpMetadataThatDoesNotOpenIsNoCustomOpFlow) {
    touch("p/ctrl_pkts.vexbin");
    touch("p/ml_txn.bin");
    // A directory with the metadata's name matches the name test, so the path is recorded, but
    // there is nothing to read. For a custom op this just leaves the flow off, whereas custom
    // graph metadata that does not open raises an exception.
    fs::create_directories(at("p/custom_op_metadata.json"));
    const PartitionFiles f = discover("p");
    EXPECT_EQ(f.customOpMetadataPath, at("p/custom_op_metadata.json"));
    EXPECT_FALSE(f.customOpFlow);
    EXPECT_TRUE(f.customOpConnectivity.IsNull());
}

}  // namespace
