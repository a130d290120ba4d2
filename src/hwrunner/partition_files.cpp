#include "hwrunner/partition_files.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <utility>

#include "common/regular_file.h"
#include "common/throw.h"

namespace ostrelrt {
namespace {

namespace fs = std::filesystem;

struct Entry {
    std::string path;  // the directory joined with the name, as the runner keeps it
    std::string name;  // what the tests look at
};

// Entries in byte order of their names, so that subgraph indices and "last match wins" do not
// depend on the order in which the file system lists them.
std::vector<Entry> sortedListing(const std::string& dir) {
    std::vector<Entry> entries;
    for (const fs::directory_entry& e : fs::directory_iterator(dir))
        entries.push_back({e.path().string(), e.path().filename().string()});
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return entries;
}

// The names are tested, not the whole paths: a directory called "x.elf" or "ml_txn_runs" must
// not turn every file below it into an instruction stream.
bool named(const Entry& entry, const char* part) { return entry.name.find(part) != std::string::npos; }

// "model/" and "model" have the same parent; a bare relative name has the working directory.
std::string withoutTrailingSeparators(std::string dir) {
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
}

std::string parentDirectory(const std::string& dir) {
    std::string parent = fs::path(dir).parent_path().string();
    return parent.empty() ? "." : parent;
}

// Opens `path` for reading when it is a regular file.
bool openForReading(const std::string& path, std::ifstream& stream, std::ios::openmode mode = std::ios::in) {
    if (path.empty()) return false;
    stream = openRegularFile(path, mode);
    return stream.is_open();
}

bool parse(std::ifstream& stream, json::Document& document) { return !json::parseStream(document, stream).IsError(); }

// "inputs" and "outputs" name buffers and are required; "weights" is optional.
bool validConnectivityEntry(const json::Value& entry) {
    if (!entry.IsObject()) return false;
    for (const char* key : {"inputs", "outputs"}) {
        const json::Value* name = json::member(entry, key);
        if (!name || !name->IsString()) return false;
    }
    const json::Value* weights = json::member(entry, "weights");
    return !weights || weights->IsString();
}

json::Document deepCopy(const json::Value& value) {
    json::Document copy;
    copy.CopyFrom(value, copy.GetAllocator());
    return copy;
}

// The instruction streams and external-buffer files of the custom operators, and the checked
// connectivity that describes them.
struct CustomGraph {
    std::vector<std::string> transactionPaths;
    std::vector<std::string> externalBufferJsonPaths;
    json::Document connectivity;
};

CustomGraph readCustomGraph(const std::string& path, const std::string& parent, bool elfFlow) {
    std::ifstream stream;
    if (!openForReading(path, stream)) OSTREL_THROW(186, "Cannot open custom_graph_metadata.json");
    json::Document document;
    if (!parse(stream, document)) OSTREL_THROW(151, "Cannot parse invalid custom_graph_metadata.json!");

    CustomGraph graph;
    if (const json::Value* ops = json::arrayMember(document, "custom_ops_list")) {
        for (const json::Value& op : ops->GetArray()) {
            if (!op.IsString()) OSTREL_THROW(160, "Invalid custom op name in custom_graph_metadata.json!");
            const std::string opDir = parent + "/" + json::asString(op) + "/0/";
            graph.transactionPaths.push_back(opDir + (elfFlow ? "no-ctrl.elf" : "ml_txn.bin"));
            graph.externalBufferJsonPaths.push_back(opDir + "external_buffer_id.json");
        }
    }
    const json::Value* connectivity = json::arrayMember(document, "connectivity");
    if (!connectivity) OSTREL_THROW(178, "connectivity section not found!");
    if (connectivity->Size() != graph.transactionPaths.size())
        OSTREL_THROW(183, "Number of custom ops does not match connectivity in custom_graph_metadata.json!");
    for (rapidjson::SizeType g = 0; g < connectivity->Size(); ++g) {
        if (!validConnectivityEntry((*connectivity)[g]))
            OSTREL_THROW(184, "Invalid connectivity entry " + std::to_string(g) + " in custom_graph_metadata.json!");
    }
    graph.connectivity = deepCopy(*connectivity);
    return graph;
}

void readCustomOpMetadata(PartitionFiles& files) {
    std::ifstream stream;
    if (!openForReading(files.customOpMetadataPath, stream)) return;
    files.customOpFlow = true;
    json::Document document;
    if (!parse(stream, document)) OSTREL_THROW(224, "Cannot parse invalid custom_op_metadata.json!");
    const json::Value* connectivity = json::arrayMember(document, "connectivity");
    if (!connectivity) OSTREL_THROW(232, "Cannot find valid connectivity info!");
    // Only the first entry is bound.
    if (!connectivity->Empty() && !validConnectivityEntry((*connectivity)[0]))
        OSTREL_THROW(233, "Invalid connectivity entry 0 in custom_op_metadata.json!");
    files.customOpConnectivity = deepCopy(*connectivity);
}

// Streams and external-buffer files of the partition directory itself come after the
// operators' and have no connectivity entry, so no kernel arguments could be bound for them.
void refuseUnconnected(const std::vector<std::string>& streams, const std::vector<std::string>& externalBuffers) {
    if (!streams.empty())
        OSTREL_THROW(
            214, "Instruction stream " + streams.front() + " has no connectivity entry in custom_graph_metadata.json!");
    if (!externalBuffers.empty())
        OSTREL_THROW(215, "External buffer file " + externalBuffers.front() +
                              " has no connectivity entry in custom_graph_metadata.json!");
}

void append(std::vector<std::string>& to, std::vector<std::string>&& from) {
    to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

}  // namespace

PartitionFiles discoverPartitionFiles(const std::string& partitionDir,
                                      const std::optional<std::string>& elfFlowSetting) {
    PartitionFiles files;
    if (elfFlowSetting) files.elfFlow = std::stoi(*elfFlowSetting) == 1;

    const std::string dir = withoutTrailingSeparators(partitionDir);
    const std::string parent = parentDirectory(dir);
    const std::vector<Entry> entries = sortedListing(dir);

    files.customGraph = std::any_of(entries.begin(), entries.end(),
                                    [](const Entry& e) { return named(e, "custom_graph_metadata.json"); });
    files.containerPath = files.customGraph ? (fs::path(parent) / "unified-custom-ops.vexbin").string()
                                            : (fs::path(dir) / "ctrl_pkts.vexbin").string();
    for (const Entry& e : entries)
        if (named(e, "unified-4x4.vexbin")) files.containerPath = e.path;
    // The device runtime reads the container whole.
    if (isSpecialFile(files.containerPath))
        OSTREL_THROW(161, "ERROR: device configuration container " + files.containerPath + " is not a regular file!");
    {
        std::ifstream container;
        files.containerOpened = openForReading(files.containerPath, container, std::ios::in | std::ios::binary);
    }
    if (!files.containerOpened) return files;

    CustomGraph graph;
    std::vector<std::string> listedStreams;
    std::vector<std::string> listedExternalBuffers;
    for (const Entry& e : entries) {
        if (named(e, "custom_graph_metadata.json")) graph = readCustomGraph(e.path, parent, files.elfFlow);
        if (named(e, files.elfFlow ? ".elf" : "ml_txn")) listedStreams.push_back(e.path);
        if (named(e, "ctrl_pkt0.bin")) files.ctrlPktPath = e.path;
        if (named(e, "ctrlPktPatch.json")) files.ctrlPktPatchPath = e.path;
        if (named(e, "external_buffer_id.json")) listedExternalBuffers.push_back(e.path);
        if (named(e, "custom_op_metadata.json")) files.customOpMetadataPath = e.path;
    }

    files.transactionPaths = std::move(graph.transactionPaths);
    files.externalBufferJsonPaths = std::move(graph.externalBufferJsonPaths);
    files.customGraphConnectivity = std::move(graph.connectivity);
    if (files.transactionPaths.empty() && listedStreams.empty()) OSTREL_THROW(213, "No transaction binary found!");
    if (files.customGraph) refuseUnconnected(listedStreams, listedExternalBuffers);
    append(files.transactionPaths, std::move(listedStreams));
    append(files.externalBufferJsonPaths, std::move(listedExternalBuffers));

    readCustomOpMetadata(files);
    return files;
}

PartitionFiles discoverPartitionFiles(const std::string& partitionDir) {
    const char* setting = std::getenv("VEXA_ELF_FLOW");
    return discoverPartitionFiles(partitionDir, setting ? std::optional<std::string>(setting) : std::nullopt);
}

}  // namespace ostrelrt
