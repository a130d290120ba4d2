// custom_op_metadata.json in subdirectory 0 of the model directory: the custom-operator flow
// of the model instance.

#include "model_instance.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::filesystem::path model = ostrel_fuzz::freshScratch() / "model";
    ostrel_fuzz::writeFile(model / "0" / "custom_op_metadata.json",
                           std::string_view(reinterpret_cast<const char*>(data), size));
    ostrel_fuzz::constructModel(model);
    return 0;
}
