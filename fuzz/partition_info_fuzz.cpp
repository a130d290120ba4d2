// partition-info.json, read by the model instance in the partition-info flow.

#include "model_instance.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::filesystem::path model = ostrel_fuzz::freshScratch() / "model";
    ostrel_fuzz::writeFile(model / "partition-info.json", std::string_view(reinterpret_cast<const char*>(data), size));
    ostrel_fuzz::constructModel(model);
    return 0;
}
