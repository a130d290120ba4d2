/*
 * Composes the model library's symbol names and casts what loadSymbol returns to the matching
 * function types. The one required entry is bound first, so its failure throws before any optional
 * lookup is made.
 */
#include "client/model_library.h"

#include "client/load_symbol.h"

namespace ostrelrt::client {
namespace {
template <class Fn>
Fn bind(const std::string& libraryPath, const std::string& symbol, bool optional) {
    return reinterpret_cast<Fn>(loadSymbol(libraryPath, symbol, optional));
}
}  // namespace

ModelLibraryEntries bindModelLibrary(const std::string& libraryPath, const std::string& modelName,
                                     int32_t partitionCount) {
    ModelLibraryEntries entries;
    const std::string prefix = "ostrel_" + modelName;
    entries.model = bind<ModelFn>(libraryPath, prefix + "_model", false);
    entries.modelNew = bind<ModelNewFn>(libraryPath, prefix + "_modelNew", true);
    entries.getArgsSize = bind<GetArgsSizeFn>(libraryPath, prefix + "_getArgsSize", true);
    // An absent symbol still pushes a null, so position i stays partition i. A count of 2 looks up
    // ostrel_part_0_getArgsSize and ostrel_part_1_getArgsSize.
    for (int32_t i = 0; i < partitionCount; ++i) {
        const std::string symbol = "ostrel_part_" + std::to_string(i) + "_getArgsSize";
        entries.partGetArgsSize.push_back(bind<GetArgsSizeFn>(libraryPath, symbol, true));
    }
    entries.getArgs = bind<GetArgsFn>(libraryPath, prefix + "_getArgs", true);
    return entries;
}

// The lookup is optional, so a library that cannot be loaded also answers false instead of
// throwing.
bool modelLibraryHasProbe(const std::string& libraryPath, const std::string& modelName) {
    return loadSymbol(libraryPath, modelName + "_modelId", true) != nullptr;
}

}  // namespace ostrelrt::client
