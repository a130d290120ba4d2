// Every file a model instance reads, replaced by something that is not a regular file: a FIFO,
// a directory, a symbolic link to a device. Opening a FIFO waits for a writer and a device has
// no end, so each case is loaded in a child process with a deadline: a reader that waits fails
// the test instead of hanging it.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <hdf5.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vexa/emu.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client_test_util.h"
#include "common/temp_dir.h"
#include "fixtures/hdf5_writer.h"
#include "fixtures/model_dir.h"
#include "fixtures/partition_dir.h"
#include "fixtures/qxe_program.h"
#include "runner/cpu_features.h"
#include "runner/cpu_flag_guard.h"

namespace {

namespace fs = std::filesystem;
using namespace ostrel_test;

const std::vector<uint32_t> kShape{1, 4, 4, 4};
constexpr uint32_t kElements = 64;

PartitionSpec copyPartition() {
    PartitionSpec spec;
    spec.hsi = hsiJson({hsiTensor("in0", kShape)}, {hsiTensor("out0", kShape)});
    spec.externalBuffers =
        externalBuffersJson({externalBuffer(1, "part_ifm_ddr_0"), externalBuffer(2, "part_ofm_ddr_0")});
    spec.transactions = {QxeProgram().copy(4, 0, 5, 0, 2 * kElements).transactionBinary()};
    return spec;
}

// With its weights: one constant of four bf16 values and its "weights" descriptor.
PartitionSpec constantsPartition() {
    PartitionSpec spec = copyPartition();
    spec.hsi["weights"] = Json::array({hsiTensor("c0", {1, 1, 1, 4})});
    spec.hsi["weightsExtend"] = Json::array({hsiTensor("w0", {1, 1, 1, 4})});
    return spec;
}

Options hardwareOptions(const ModelDirBuilder& dir) {
    Options o = dir.options();
    o.deviceName = "mrl";
    return o;
}

// Partition-info flow, two partitions: control packets in 0, a weights image in 1, a
// configuration JSON and an HDF5 parameter file.
Options partitionInfoModel(const ModelDirBuilder& dir) {
    PartitionInfoSpec info;
    info.numQxePartitions = 2;
    info.runnerType = "hw";
    dir.writePartitionInfo(info);
    dir.copyModelLibrary();
    PartitionSpec zero = copyPartition();
    zero.files["ctrl_pkt0.bin"] = std::string(24, '\0');
    zero.files["ctrlPktPatch.json"] = R"({"control_packet_patch": {"a": {"offset": 8, "name": "part_ifm_ddr_0"}}})";
    writePartitionDir(dir.dir() / "0", zero);
    PartitionSpec one = constantsPartition();
    one.weightsImage = weightsImage({0x3f803f80, 0x40004000});
    writePartitionDir(dir.dir() / "1", one);
    dir.writeJson("config.json", Json{{"num_of_keltort_threads", 1}});
    const uint8_t bytes[4] = {1, 2, 3, 4};
    Hdf5Writer(dir.dir() / "params.h5").dataset("x", H5T_NATIVE_UINT8, {4}, bytes);
    Options o = hardwareOptions(dir);
    o.optionMap["config_json"] = (dir.dir() / "config.json").string();
    return o;
}

// Custom-operator flow whose weights come from wts.bin and custom_op_constinfo.json (beside
// the model directory); the cache is written under the model directory.
Options customOperatorModel(const ModelDirBuilder& dir) {
    CustomOpSpec op;
    op.opName = "conv";
    op.preprocess = ostrel_fixture::kPreprocess;
    op.extra = Json{{"connectivity", Json::array()}};
    dir.writeCustomOp(op);
    dir.copyCustomOpLibrary("libs");
    writePartitionDir(dir.dir() / "0", constantsPartition());
    ConstantSpec constant;
    constant.name = "c0";
    constant.values = {1, 2, 3, 4};
    constant.shape = {4};
    writeConstants(dir.root(), dir.dir().string(), {constant});
    return hardwareOptions(dir);
}

// The same after a first load has written the cache, which later loads read instead.
Options cachedCustomOperatorModel(const ModelDirBuilder& dir) {
    const Options o = customOperatorModel(dir);
    createModel(o);
    if (!fs::exists(dir.dir() / "wts_preproc.bin")) throw std::runtime_error("no weights cache written");
    return o;
}

// Custom-graph flow of two operators, the first with a preprocess entry in its library.
Options customGraphModel(const ModelDirBuilder& dir) {
    const Json metadata = hsiJson({hsiTensor("in0", kShape)}, {hsiTensor("out0", kShape), hsiTensor("out1", kShape)});
    const std::string copy = QxeProgram().copy(4, 0, 5, 0, 2 * kElements).transactionBinary();
    const Json buffers = externalBuffersJson({externalBuffer(1, "x_ifm_ddr"), externalBuffer(2, "x_ofm_ddr")});
    const std::vector<GraphOperatorSpec> ops = {
        {"op0", copy, buffers, Json{{"inputs", "ifm_ddr_0"}, {"outputs", "ofm_ddr_0"}}},
        {"op1", copy, buffers, Json{{"inputs", "ifm_ddr_0"}, {"outputs", "ofm_ddr_1"}}}};
    writeCustomGraphDir(dir.dir(), metadata, ops);
    for (const char* name : {"op0", "op1"}) {
        CustomOpSpec op;
        op.opName = name;
        op.cApis = name == std::string("op0");
        if (op.cApis) op.preprocess = ostrel_fixture::kPreprocess;
        dir.writeGraphOperator(name, op);
    }
    dir.copyCustomOpLibrary("libs");
    return hardwareOptions(dir);
}

enum class Replacement { Fifo, Directory, DeviceLink };

const char* nameOf(Replacement r) {
    switch (r) {
        case Replacement::Fifo:
            return "a FIFO";
        case Replacement::Directory:
            return "a directory";
        case Replacement::DeviceLink:
            return "a symbolic link to /dev/zero";
    }
    return "";
}

void replace(const fs::path& file, Replacement r) {
    fs::remove(file);
    switch (r) {
        case Replacement::Fifo:
            if (mkfifo(file.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + file.string());
            break;
        case Replacement::Directory:
            fs::create_directory(file);
            break;
        case Replacement::DeviceLink:
            fs::create_symlink("/dev/zero", file);
            break;
    }
}

// What loading came to in the child: 0 an exception, 1 a model that loaded.
enum Outcome { kThrew = 0, kLoaded = 1 };

// Loads the model (and reads its parameter file, when there is one) in a child process. The
// exception's text comes back through `message`.
::testing::AssertionResult loadsWithin(std::chrono::seconds deadline, const Options& options, bool readParams,
                                       Outcome& outcome, std::string& message) {
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) return ::testing::AssertionFailure() << "pipe failed";
    const pid_t child = fork();
    if (child < 0) return ::testing::AssertionFailure() << "fork failed";
    if (child == 0) {
        close(pipeEnds[0]);
        int code = kLoaded;
        try {
            Impl impl = createModel(options);
            if (readParams) {
                void* params = ostrel_rt_paramLoader(privateOf(impl).modelId(), "params.h5", "x", "");
                std::free(params);
            }
        } catch (const std::exception& e) {
            // Within the pipe's buffer: the parent reads only after the child has ended.
            const std::string text = std::string(e.what()).substr(0, 4096);
            code = write(pipeEnds[1], text.data(), text.size()) < 0 ? 3 : kThrew;
        } catch (...) {
            code = 2;
        }
        _exit(code);
    }
    close(pipeEnds[1]);
    const auto until = std::chrono::steady_clock::now() + deadline;
    int status = 0;
    pid_t done = 0;
    while ((done = waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (done == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        close(pipeEnds[0]);
        return ::testing::AssertionFailure() << "still loading after " << deadline.count() << " s";
    }
    char buffer[4096];
    for (ssize_t n; (n = read(pipeEnds[0], buffer, sizeof buffer)) > 0;) message.append(buffer, std::size_t(n));
    close(pipeEnds[0]);
    if (!WIFEXITED(status)) return ::testing::AssertionFailure() << "ended by signal " << WTERMSIG(status);
    if (WEXITSTATUS(status) > kLoaded)
        return ::testing::AssertionFailure() << "ended with status " << WEXITSTATUS(status);
    outcome = Outcome(WEXITSTATUS(status));
    return ::testing::AssertionSuccess();
}

// Every regular file under `root`, relative to it.
std::vector<fs::path> filesUnder(const fs::path& root) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file()) files.push_back(fs::relative(entry.path(), root));
    std::sort(files.begin(), files.end());
    return files;
}

struct ModelTemplate {
    const char* name;
    std::function<Options(const ModelDirBuilder&)> write;
    bool readParams;
    // Files whose readers take one that does not open as absent, and go on without it ("<file>
    // as a directory": only a directory).
    std::set<std::string> optional;
    // For every other file, what the refusal says, "{dir}" standing for the model's scratch
    // directory ("<file> as a directory": only a directory).
    std::map<std::string, std::string> refusals;
};

// The text a refusal must hold when `file` is replaced by `r`; empty when none is recorded.
std::string expectedRefusal(const ModelTemplate& model, const fs::path& file, Replacement r, const fs::path& dir) {
    auto found = model.refusals.find(file.string() + " as " + nameOf(r));
    if (found == model.refusals.end()) found = model.refusals.find(file.string());
    if (found == model.refusals.end()) return "";
    std::string text = found->second;
    const std::string marker = "{dir}";
    for (std::size_t at; (at = text.find(marker)) != std::string::npos;) text.replace(at, marker.size(), dir.string());
    return text;
}

class ModelFiles : public ::testing::Test {
protected:
    void SetUp() override { vexa::emu::reset(); }
    CpuFlagGuard capableProcessor_{ostrelrt::cpuHasAvx512VlBf16, true};
};

TEST_F(ModelFiles, AnythingButARegularFileInPlaceOfAModelFileIsRefusedWithoutWaiting) {
    // What both custom-operator templates share: the partition and the operator library.
    const std::map<std::string, std::string> operatorPartition = {
        {"model/0/ctrl_pkts.vexbin",
         "device configuration container {dir}/model/0/ctrl_pkts.vexbin is not a regular file!"},
        {"model/0/external_buffer_id.json", "ERROR!  external_buffer_id.json not found!"},
        {"model/0/ml_txn_00.bin", "Transaction Binary {dir}/model/0/ml_txn_00.bin not valid!"},
        {"model/0/ostrelrt-hsi.json", "ostrelrt-hsi JSON path {dir}/model/0/ostrelrt-hsi.json not valid!"},
        // Without its metadata the directory is no custom operator: found as a partition-info
        // model, whose partition-info.json is missing.
        {"model/0/custom_op_metadata.json", "Partition Info JSON path {dir}/model/partition-info.json not valid!"},
        // An operator library that is no regular file is not found, so no path is tried.
        {"libs/fixture_ops.dll", "ERROR: Cannot open library : empty library path."},
    };
    auto withOperatorPartition = [&](std::map<std::string, std::string> refusals) {
        refusals.insert(operatorPartition.begin(), operatorPartition.end());
        return refusals;
    };
    const std::vector<ModelTemplate> templates = {
        // Control packets are switched off without their patch list or image; a partition whose
        // container does not open gets no device.
        {"partition info",
         partitionInfoModel,
         true,
         {"model/0/ctrlPktPatch.json", "model/0/ctrl_pkt0.bin", "model/0/ctrl_pkts.vexbin as a directory",
          "model/1/ctrl_pkts.vexbin as a directory"},
         {
             {"model/partition-info.json", "Partition Info JSON path {dir}/model/partition-info.json not valid!"},
             {"model/config.json", "Config JSON path {dir}/model/config.json not valid!"},
             {"model/params.h5", "ERROR: unable to read file '{dir}/model/params.h5'"},
             {"model/libostrel_usermodel.dll",
              "ERROR: Cannot open library {dir}/model/libostrel_usermodel.dll: {dir}/model/libostrel_usermodel.dll: "
              "not a regular file."},
             {"model/0/ctrl_pkts.vexbin",
              "device configuration container {dir}/model/0/ctrl_pkts.vexbin is not a regular file!"},
             {"model/1/ctrl_pkts.vexbin",
              "device configuration container {dir}/model/1/ctrl_pkts.vexbin is not a regular file!"},
             {"model/0/external_buffer_id.json", "ERROR!  external_buffer_id.json not found!"},
             {"model/1/external_buffer_id.json", "ERROR!  external_buffer_id.json not found!"},
             {"model/0/ml_txn_00.bin", "Transaction Binary {dir}/model/0/ml_txn_00.bin not valid!"},
             {"model/1/ml_txn_00.bin", "Transaction Binary {dir}/model/1/ml_txn_00.bin not valid!"},
             {"model/0/ostrelrt-hsi.json", "ostrelrt-hsi JSON path {dir}/model/0/ostrelrt-hsi.json not valid!"},
             {"model/1/ostrelrt-hsi.json", "ostrelrt-hsi JSON path {dir}/model/1/ostrelrt-hsi.json not valid!"},
             {"model/1/wts32.bin", "ERROR: weights image {dir}/model/1/wts32.bin is not a regular file!"},
             // A directory is no weights image at all: the constants files are looked for instead.
             {"model/1/wts32.bin as a directory", "Failed to open the file {dir}/wts.bin for reading."},
         }},
        {"custom operator",
         customOperatorModel,
         false,
         {"model/0/ctrl_pkts.vexbin as a directory"},
         withOperatorPartition({
             {"wts.bin", "Failed to open the file {dir}/wts.bin for reading."},
             {"custom_op_constinfo.json", "Unable to open file: {dir}/custom_op_constinfo.json"},
             {"model/wts_preproc.bin", "Failed to open the file {dir}/model/wts_preproc.bin for reading."},
         })},
        // Beside a cache the constants files are not read.
        {"custom operator with cache",
         cachedCustomOperatorModel,
         false,
         {"model/0/ctrl_pkts.vexbin as a directory", "wts.bin", "custom_op_constinfo.json"},
         withOperatorPartition({
             {"model/wts_preproc.bin", "Failed to open the file {dir}/model/wts_preproc.bin for reading."},
         })},
        {"custom graph",
         customGraphModel,
         false,
         {"unified-custom-ops.vexbin as a directory"},
         {
             // Without its metadata the directory is no custom graph (as for a custom operator).
             {"model/custom_graph_metadata.json",
              "Partition Info JSON path {dir}/model/partition-info.json not valid!"},
             {"unified-custom-ops.vexbin",
              "device configuration container {dir}/unified-custom-ops.vexbin is not a regular file!"},
             {"op0/0/custom_op_metadata.json",
              "failed to parse JSON file {dir}/model/../op0/0/custom_op_metadata.json"},
             {"op1/0/custom_op_metadata.json",
              "failed to parse JSON file {dir}/model/../op1/0/custom_op_metadata.json"},
             {"op0/0/external_buffer_id.json", "ERROR!  external_buffer_id.json not found!"},
             {"op1/0/external_buffer_id.json", "ERROR!  external_buffer_id.json not found!"},
             {"op0/0/ml_txn.bin", "Transaction Binary {dir}/op0/0/ml_txn.bin not valid!"},
             {"op1/0/ml_txn.bin", "Transaction Binary {dir}/op1/0/ml_txn.bin not valid!"},
             {"libs/fixture_ops.dll", "ERROR: Cannot open library : empty library path."},
         }},
    };
    for (const ModelTemplate& model : templates) {
        SCOPED_TRACE(model.name);
        std::vector<fs::path> files;
        {
            TempDir scratch;
            ModelDirBuilder dir(scratch.path());
            Outcome outcome = kThrew;
            std::string message;
            ASSERT_TRUE(loadsWithin(std::chrono::seconds(60), model.write(dir), model.readParams, outcome, message));
            ASSERT_EQ(outcome, kLoaded) << "the template itself fails: " << message;
            files = filesUnder(scratch.path());
        }
        ASSERT_FALSE(files.empty());
        for (const fs::path& file : files) {
            for (Replacement r : {Replacement::Fifo, Replacement::Directory, Replacement::DeviceLink}) {
                SCOPED_TRACE(file.string() + " replaced by " + nameOf(r));
                TempDir scratch;
                ModelDirBuilder dir(scratch.path());
                const Options options = model.write(dir);
                replace(scratch.path() / file, r);
                Outcome outcome = kLoaded;
                std::string message;
                EXPECT_TRUE(loadsWithin(std::chrono::seconds(30), options, model.readParams, outcome, message));
                if (model.optional.count(file.string()) ||
                    (r == Replacement::Directory && model.optional.count(file.string() + " as a directory"))) {
                    EXPECT_EQ(outcome, kLoaded) << message;
                    continue;
                }
                EXPECT_EQ(outcome, kThrew) << "loaded";
                const std::string expected = expectedRefusal(model, file, r, scratch.path());
                if (expected.empty())
                    ADD_FAILURE() << "no refusal text recorded; it said: " << message;
                else
                    EXPECT_THAT(message, ::testing::HasSubstr(expected));
            }
        }
    }
}

// A FIFO that only sits in a partition directory under a name the runner takes as an
// instruction stream.
TEST_F(ModelFiles, AFifoNamedLikeAnInstructionStreamIsRefusedWithoutWaiting) {
    for (const char* name : {"ml_txn_9.bin", "zz_ml_txn"}) {
        SCOPED_TRACE(name);
        TempDir scratch;
        ModelDirBuilder dir(scratch.path());
        const Options options = partitionInfoModel(dir);
        const fs::path fifo = dir.dir() / "1" / name;
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        Outcome outcome = kLoaded;
        std::string message;
        ASSERT_TRUE(loadsWithin(std::chrono::seconds(30), options, false, outcome, message));
        EXPECT_EQ(outcome, kThrew);
        EXPECT_THAT(message, ::testing::HasSubstr("Transaction Binary " + fifo.string() + " not valid!"));
    }
}

}  // namespace
