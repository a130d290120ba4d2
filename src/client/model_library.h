#pragma once

// The generated model library of a model directory and the entries the instance binds.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ostrelrt::client {

// The model library's file name inside a model directory.
inline const std::string modelLibraryName = "libostrel_usermodel.dll";

// ostrel_<modelname>_model: the system always passes both pointers; returns the output.
using ModelFn = void* (*)(void*, void*);
// ostrel_<modelname>_modelNew(model id, ModelArgBlob): status 0 success, 1-4 refusals.
using ModelNewFn = int (*)(uint64_t, void*);
// ostrel_<modelname>_getArgsSize and ostrel_part_<i>_getArgsSize: a blob's byte size.
using GetArgsSizeFn = uint64_t (*)();
// ostrel_<modelname>_getArgs: fills a buffer of getArgsSize bytes with the model's shapes.
using GetArgsFn = void (*)(void*);

struct ModelLibraryEntries {
    ModelFn model = nullptr;
    ModelNewFn modelNew = nullptr;
    GetArgsSizeFn getArgsSize = nullptr;
    std::vector<GetArgsSizeFn> partGetArgsSize;  // one per partition, null where absent
    GetArgsFn getArgs = nullptr;
};

// Binds the entries of the model library at `libraryPath` for model `modelName` with
// `partitionCount` partitions (none for a count of 0 or less). Only the model entry is
// required: LoaderException when it or the library cannot be loaded. `beforePartition(i)` runs
// before partition i's entry is bound; what it throws ends the binding, so a count far beyond
// the partitions present costs nothing past the first missing one.
ModelLibraryEntries bindModelLibrary(const std::string& libraryPath, const std::string& modelName,
                                     int32_t partitionCount, const std::function<void(int32_t)>& beforePartition);

// The probe symbol "<modelname>_modelId" whose presence gives instances distinct ids.
bool modelLibraryHasProbe(const std::string& libraryPath, const std::string& modelName);

}  // namespace ostrelrt::client
