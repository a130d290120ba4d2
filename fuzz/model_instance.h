#pragma once

// Drives the model instance's constructor over a model directory the target has written: the
// flow detection and the metadata readers of partition-info.json and the custom-operator files.

#include <filesystem>
#include <stdexcept>

#include "capable_processor.h"
#include "client/model_registry.h"
#include "client/private_impl.h"
#include "fuzz_support.h"
#include "ostrelrt/exceptions.h"

namespace ostrel_fuzz {

// Constructs and destroys a model instance on `modelDir`, the model library left unbound
// ("no_failsafe"), so that only the metadata decides. Bad metadata may raise OstrelRTException,
// a LoaderException for a custom operator whose library is not there, or std::invalid_argument
// for a metadata file that is missing.
inline void constructModel(const std::filesystem::path& modelDir) {
    standInForACapableProcessor();
    Options options;
    options.modelDir = modelDir.string();
    options.optionMap["no_failsafe"] = true;
    accepting<ostrelrt::OstrelRTException, ostrelrt::client::LoaderException, std::invalid_argument>(
        [&] { ostrelrt::client::PrivateImpl instance(&options, sizeof options); });
    // Failed or ended, the instance must have left the registry.
    const ostrelrt::client::ModelRegistry* registry = ostrelrt::client::existingModelRegistry();
    if (registry && !registry->empty()) broken("the model registry still holds an instance");
}

}  // namespace ostrel_fuzz
