// custom_graph_metadata.json in the model directory and the metadata of the operator it may
// list as "op": the custom-graph flow of the model instance.
//
// Input: the graph metadata, the separator line, the operator's custom_op_metadata.json.

#include "model_instance.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::vector<std::string> parts = ostrel_fuzz::splitParts(data, size, 2);
    const std::filesystem::path scratch = ostrel_fuzz::freshScratch();
    ostrel_fuzz::writeFile(scratch / "model" / "custom_graph_metadata.json", parts[0]);
    ostrel_fuzz::writeFile(scratch / "op" / "0" / "custom_op_metadata.json", parts[1]);
    ostrel_fuzz::constructModel(scratch / "model");
    return 0;
}
