#include "client/model_library.h"

#include "client/load_symbol.h"

namespace ostrelrt::client {
namespace {
template <class Fn>
Fn bindEntry(const std::string& libraryPath, const std::string& symbol, bool optional) {
    return reinterpret_cast<Fn>(loadSymbol(libraryPath, symbol, optional));
}
}  // namespace

ModelLibraryEntries bindModelLibrary(const std::string& libraryPath, const std::string& modelName,
                                     int32_t partitionCount, const std::function<void(int32_t)>& beforePartition) {
    ModelLibraryEntries entries;
    const std::string prefix = "ostrel_" + modelName;
    entries.model = bindEntry<ModelFn>(libraryPath, prefix + "_model", false);
    entries.modelNew = bindEntry<ModelNewFn>(libraryPath, prefix + "_modelNew", true);
    entries.getArgsSize = bindEntry<GetArgsSizeFn>(libraryPath, prefix + "_getArgsSize", true);
    for (int32_t i = 0; i < partitionCount; ++i) {
        beforePartition(i);
        const std::string symbol = "ostrel_part_" + std::to_string(i) + "_getArgsSize";
        entries.partGetArgsSize.push_back(bindEntry<GetArgsSizeFn>(libraryPath, symbol, true));
    }
    entries.getArgs = bindEntry<GetArgsFn>(libraryPath, prefix + "_getArgs", true);
    return entries;
}

// The lookup is optional, so a library that cannot be loaded also answers false instead of
// throwing.
bool modelLibraryHasProbe(const std::string& libraryPath, const std::string& modelName) {
    return loadSymbol(libraryPath, modelName + "_modelId", true) != nullptr;
}

}  // namespace ostrelrt::client
