// A partition directory as the hardware runner discovers it: which entries it holds, the
// "connectivity" and "custom_ops_list" of custom_graph_metadata.json, the "connectivity" of
// custom_op_metadata.json and the VEXA_ELF_FLOW setting.
//
// Input, four parts between separator lines:
//   0. the directory's entries, separated by blanks or line ends; letters, digits, '.', '_' and
//      '-' are kept, a trailing '/' makes a directory;
//   1. the content of every file whose name holds "custom_graph_metadata.json";
//   2. the content of every file whose name holds "custom_op_metadata.json";
//   3. the VEXA_ELF_FLOW setting (empty: unset).
// The parent directory always holds unified-custom-ops.vexbin.
//
// Bad metadata or missing streams may raise OstrelRTException; a setting that is no number the
// std::stoi exceptions. What discovery returns must hold checked connectivity.

#include <cctype>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "hwrunner/partition_files.h"
#include "ostrelrt/exceptions.h"

namespace {
namespace fs = std::filesystem;
namespace json = ostrelrt::json;

constexpr std::size_t kMaxEntries = 16;
constexpr std::size_t kMaxNameLength = 64;

struct Entry {
    std::string name;
    bool directory;
};

std::vector<Entry> entriesOf(const std::string& listing) {
    std::vector<Entry> entries;
    std::istringstream words(listing);
    std::string word;
    while (words >> word && entries.size() < kMaxEntries) {
        const bool directory = word.back() == '/';
        std::string name;
        for (char c : word)
            if (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-') name += c;
        if (name.empty() || name == "." || name == ".." || name.size() > kMaxNameLength) continue;
        entries.push_back({name, directory});
    }
    return entries;
}

bool validEntry(const json::Value& entry) {
    return json::stringMember(entry, "inputs") && json::stringMember(entry, "outputs") &&
           (!json::member(entry, "weights") || json::stringMember(entry, "weights"));
}

void check(const ostrelrt::PartitionFiles& files) {
    if (!files.containerOpened) {
        if (!files.transactionPaths.empty()) ostrel_fuzz::broken("streams found without a container");
        return;
    }
    if (files.transactionPaths.empty()) ostrel_fuzz::broken("discovery succeeded without an instruction stream");
    if (files.customGraph) {
        const json::Value& c = files.customGraphConnectivity;
        if (!c.IsArray() || c.Size() != files.transactionPaths.size())
            ostrel_fuzz::broken("custom-graph connectivity does not match its streams");
        for (const json::Value& entry : c.GetArray())
            if (!validEntry(entry)) ostrel_fuzz::broken("unchecked custom-graph connectivity entry");
        if (files.externalBufferJsonPaths.size() != files.transactionPaths.size())
            ostrel_fuzz::broken("custom graph with another number of external-buffer files than streams");
    }
    if (files.customOpFlow) {
        const json::Value& c = files.customOpConnectivity;
        if (!c.IsArray()) ostrel_fuzz::broken("custom-operator connectivity is not an array");
        if (!c.Empty() && !validEntry(c[0])) ostrel_fuzz::broken("unchecked custom-operator connectivity entry");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::vector<std::string> parts = ostrel_fuzz::splitParts(data, size, 4);
    const fs::path scratch = ostrel_fuzz::freshScratch();
    const fs::path dir = scratch / "part";
    fs::create_directories(dir);
    ostrel_fuzz::writeFile(scratch / "unified-custom-ops.vexbin", "container");
    for (const Entry& e : entriesOf(parts[0])) {
        const fs::path path = dir / e.name;
        if (fs::exists(path)) continue;
        if (e.directory) {
            fs::create_directory(path);
        } else if (e.name.find("custom_graph_metadata.json") != std::string::npos) {
            ostrel_fuzz::writeFile(path, parts[1]);
        } else if (e.name.find("custom_op_metadata.json") != std::string::npos) {
            ostrel_fuzz::writeFile(path, parts[2]);
        } else {
            ostrel_fuzz::writeFile(path, "");
        }
    }
    const std::optional<std::string> elfFlow = parts[3].empty() ? std::nullopt : std::optional<std::string>(parts[3]);

    std::optional<ostrelrt::PartitionFiles> files;
    if (!ostrel_fuzz::accepting<ostrelrt::OstrelRTException, std::invalid_argument, std::out_of_range>(
            [&] { files.emplace(ostrelrt::discoverPartitionFiles(dir.string(), elfFlow)); }))
        return 0;
    check(*files);
    return 0;
}
