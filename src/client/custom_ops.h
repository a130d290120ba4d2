#pragma once

// The custom-operator flows: which operators a model is built from, which library serves
// each, and the entries it names in the "c_apis" object of its custom_op_metadata.json.

#include <filesystem>
#include <map>
#include <string>

#include "runner/tensor.h"

namespace ostrelrt::client {

// What discovery records per operator name before any entry is resolved.
struct CustomOpPlan {
    std::map<std::string, std::string> libraryPaths;  // only operators whose library was found
    std::map<std::string, std::string> preprocess;    // entry names
    std::map<std::string, std::string> postprocess;
    std::map<std::string, std::string> initializeWeights;
};

// The custom-operator flow: the operator of modelDir/0/custom_op_metadata.json, its library
// searched under librarySearchRoot(modelDir). Returns false, planning nothing, when that file
// does not open. OstrelRTException when it is not JSON, when its members have the wrong types
// or when the search tree cannot be read.
bool planCustomOperator(const std::string& modelDir, CustomOpPlan& plan);

// The custom-graph flow: the operators that modelDir/custom_graph_metadata.json lists in
// "custom_ops_list", each from modelDir/../<name>/0/custom_op_metadata.json; an operator name
// met again is taken only when its library was not found before. Returns whether any
// operator's metadata opened. OstrelRTException for a metadata file that is missing, not JSON
// or of the wrong shape, and when the search tree cannot be read.
bool planCustomGraph(const std::string& modelDir, CustomOpPlan& plan);

struct CustomOpEntries {
    std::map<std::string, OpFn> preprocess;
    std::map<std::string, OpFn> postprocess;
    std::map<std::string, OpFn> initializeWeights;
};

// Every planned entry from its operator's library: preprocess entries in operator order,
// then postprocess, then initialize_weights. LoaderException for a library or entry that
// cannot be loaded, an operator without a library included.
CustomOpEntries resolveCustomOpEntries(const CustomOpPlan& plan);

}  // namespace ostrelrt::client
