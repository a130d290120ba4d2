#pragma once

// What a hardware runner finds in its partition directory: the instruction-stream form, the
// device configuration container, the instruction streams, the control-packet and
// external-buffer files, the custom-operator metadata and the "connectivity" sections that
// say which buffers each subgraph uses. Fields are named after the runner members they fill.

#include <optional>
#include <string>
#include <vector>

#include "common/json.h"

namespace ostrelrt {

struct PartitionFiles {
    bool elfFlow = false;      // instruction streams are ELF files
    bool customGraph = false;  // an entry is named "custom_graph_metadata.json"
    std::string containerPath;
    // The container opened for reading. When false discovery stopped after choosing the
    // container: the runner has no device, and nothing below is filled.
    bool containerOpened = false;
    std::vector<std::string> transactionPaths;         // position = subgraph index
    std::string ctrlPktPath;                           // empty when none
    std::string ctrlPktPatchPath;                      // empty when none
    std::vector<std::string> externalBufferJsonPaths;  // element j belongs to subgraph j
    std::string customOpMetadataPath;                  // empty when none
    // Custom-graph flow: the "connectivity" array, one checked entry per custom operator.
    json::Document customGraphConnectivity;
    bool customOpFlow = false;  // custom_op_metadata.json was found and opened
    // Custom-operator flow: its "connectivity" array (entry 0, when present, is checked).
    json::Document customOpConnectivity;
};

// Discovers the files of `partitionDir`. `elfFlowSetting` is the value of VEXA_ELF_FLOW
// (nothing: unset); it is read as by std::stoi, whose std::invalid_argument or
// std::out_of_range passes through, and 1 selects the ELF flow. Entries are visited in
// byte order of their names. A directory that cannot be listed raises
// std::filesystem::filesystem_error; malformed metadata and missing streams raise
// ostrelrt::OstrelRTException. A container that does not open is no error (containerOpened).
PartitionFiles discoverPartitionFiles(const std::string& partitionDir,
                                      const std::optional<std::string>& elfFlowSetting);

// The same with VEXA_ELF_FLOW read from the environment.
PartitionFiles discoverPartitionFiles(const std::string& partitionDir);

}  // namespace ostrelrt
