#include "client/partition_info.h"

#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "common/json.h"
#include "common/regular_file.h"
#include "common/throw.h"

namespace ostrelrt::client {
namespace {
// The texts run the path straight into "has", as the messages always have.
std::string missingEntry(const std::filesystem::path& path, const char* what) {
    std::ostringstream text;
    text << "ERROR: Ostrel model partition info file " << path.string() << "has no valid " << what << " entry."
         << std::endl;
    return text.str();
}
}  // namespace

PartitionInfo readPartitionInfo(const std::filesystem::path& path) {
    std::cout << "INFO: Reading partitionInfoPath: " << std::quoted(path.string()) << std::endl;
    std::ifstream stream = openRegularFile(path);
    if (!stream) throw std::invalid_argument("Partition Info JSON path " + path.string() + " not valid!");

    json::Document document;
    if (json::parseStream(document, stream).IsError()) {
        std::ostringstream text;
        text << "Error: failed to parse JSON file " << path.string() << std::endl;
        OSTREL_THROW(913, text.str());
    }

    PartitionInfo info;
    info.zcompiler = json::stringMember(document, "compiler") == std::optional<std::string>("zcompiler");
    std::optional<std::string> name = json::stringMember(document, "modelname");
    if (!name) OSTREL_THROW(929, missingEntry(path, "modelname string"));
    info.modelName = *name;
    info.runnerType = json::stringMember(document, "runner_type");
    const json::Value* count = json::member(document, "num_qxe_partitions");
    if (!count || !count->IsInt()) OSTREL_THROW(951, missingEntry(path, "num_qxe_partitions"));
    info.partitionCount = count->GetInt();
    std::optional<bool> profiling = json::boolMember(document, "tesvik_profiling_enabled");
    if (!profiling) OSTREL_THROW(964, missingEntry(path, "tesvik_profiling_enabled"));
    info.profilingEnabled = *profiling;
    return info;
}

}  // namespace ostrelrt::client
