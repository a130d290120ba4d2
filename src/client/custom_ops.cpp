#include "client/custom_ops.h"

#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

#include "client/library_search.h"
#include "client/load_symbol.h"
#include "common/json.h"
#include "common/regular_file.h"
#include "common/throw.h"

namespace ostrelrt::client {
namespace fs = std::filesystem;

namespace {
// Lines by which these failures are known.
constexpr int kOperatorParseLine = 1101;  // custom-operator flow
constexpr int kGraphParseLine = 1018;     // custom_graph_metadata.json
constexpr int kGraphOperatorParseLine = 1044;
constexpr int kGraphSearchLine = 1070;
constexpr int kOperatorSearchLine = 1125;

// The "c_apis" of one operator's metadata.
struct OperatorApis {
    std::string opName;
    std::string libraryFile;  // "lib" + ".dll"
    std::optional<std::string> preprocess;
    std::optional<std::string> postprocess;
    std::optional<std::string> initializeWeights;
};

std::string endLine(const std::string& text) {
    std::ostringstream out;
    out << text << std::endl;
    return out.str();
}

[[noreturn]] void malformed(const fs::path& path, const char* what, int line) {
    OSTREL_THROW(
        line, endLine("ERROR: custom operator metadata file " + path.string() + " has no valid " + what + " entry."));
}

std::optional<std::string> optionalName(const json::Value& apis, const char* key, const fs::path& path,
                                        const char* what, int line) {
    // An absent key is fine and means the operator has no such function; a key that is present but
    // not a string is an error.
    const json::Value* v = json::member(apis, key);
    if (!v) return std::nullopt;
    if (!v->IsString()) malformed(path, what, line);
    return json::asString(*v);
}

// The operator's "c_apis", or nothing when the file has none. `line` is the line its
// failures are known by.
std::optional<OperatorApis> readOperatorApis(std::istream& stream, const fs::path& path, int line) {
    json::Document document;
    // A stream that did not open is reported in the same way as bad JSON, so callers that tolerate
    // a missing file must test the stream first.
    if (!stream || json::parseStream(document, stream).IsError())
        OSTREL_THROW(line, endLine("Error: failed to parse JSON file " + path.string()));
    const json::Value* apis = json::member(document, "c_apis");
    // Metadata without "c_apis" is valid. This return comes before the "op_name" check, so such a
    // file needs no name.
    if (!apis) return std::nullopt;
    if (!apis->IsObject()) malformed(path, "c_apis object", line);

    OperatorApis result;
    std::optional<std::string> name = json::stringMember(document, "op_name");
    if (!name) malformed(path, "op_name string", line);
    result.opName = *name;
    std::optional<std::string> lib = json::stringMember(*apis, "lib");
    if (!lib) malformed(path, "c_apis lib string", line);
    result.libraryFile = *lib + ".dll";
    result.preprocess = optionalName(*apis, "preprocess", path, "c_apis preprocess string", line);
    result.postprocess = optionalName(*apis, "postprocess", path, "c_apis postprocess string", line);
    result.initializeWeights =
        optionalName(*apis, "initialize_weights", path, "c_apis initialize_weights string", line);
    return result;
}

// One walk serves every operator of the model.
std::map<std::string, fs::path> searchLibraries(const std::string& modelDir, const std::vector<OperatorApis>& operators,
                                                int line) {
    // A set, so operators sharing a library ask for it once: two with lib "libfoo" give the single
    // name "libfoo.dll".
    std::set<std::string> wanted;
    for (const OperatorApis& op : operators) wanted.insert(op.libraryFile);
    // With nothing to find, the directory is not accessed, so it cannot cause a failure.
    if (wanted.empty()) return {};
    // Outside the try block: an exception from here passes unchanged, while one from the walk
    // becomes the directory error.
    const fs::path root = librarySearchRoot(modelDir);
    try {
        return findLibraries(root, wanted);
    } catch (const std::exception&) {
        OSTREL_THROW(line, endLine("Error: failed to access directory " + root.string()));
    }
}

void record(const OperatorApis& op, const std::map<std::string, fs::path>& libraries, CustomOpPlan& plan) {
    auto found = libraries.find(op.libraryFile);
    // A library that was not found is no error at this point. The operator simply gets no path,
    // and planCustomGraph uses that to let a later entry of the same name try again.
    if (found != libraries.end()) plan.libraryPaths[op.opName] = found->second.string();
    if (op.preprocess) plan.preprocess[op.opName] = *op.preprocess;
    if (op.postprocess) plan.postprocess[op.opName] = *op.postprocess;
    if (op.initializeWeights) plan.initializeWeights[op.opName] = *op.initializeWeights;
}

std::vector<std::string> listedOperators(const std::string& graphPath) {
    std::ifstream stream = openRegularFile(graphPath);
    json::Document document;
    const bool opened = bool(stream);
    rapidjson::ParseResult parsed;
    if (opened) parsed = json::parseStream(document, stream);
    if (!opened || parsed.IsError()) {
        std::ostringstream text;
        text << "Error: failed to parse custom_graph_metadata.json file "
             << "at offset " << parsed.Offset() << " : " << rapidjson::GetParseError_En(parsed.Code()) << std::endl;
        OSTREL_THROW(kGraphParseLine, text.str());
    }
    std::vector<std::string> names;
    const json::Value* list = json::member(document, "custom_ops_list");
    if (!list) return names;
    const auto invalid = [&] {
        OSTREL_THROW(kGraphParseLine, endLine("ERROR: custom graph metadata file " + graphPath +
                                              " has no valid custom_ops_list array of strings."));
    };
    if (!list->IsArray()) invalid();
    for (const json::Value& name : list->GetArray()) {
        if (!name.IsString()) invalid();
        names.push_back(json::asString(name));
    }
    return names;
}

template <class Map>
void resolve(const std::map<std::string, std::string>& names, const CustomOpPlan& plan, Map& into) {
    for (const auto& [op, symbol] : names) {
        auto library = plan.libraryPaths.find(op);
        // An operator without a library still goes to loadSymbol, with an empty path, instead of
        // being skipped.
        const std::string path = library == plan.libraryPaths.end() ? std::string() : library->second;
        into[op] = reinterpret_cast<OpFn>(loadSymbol(path, symbol, false));
    }
}
}  // namespace

bool planCustomOperator(const std::string& modelDir, CustomOpPlan& plan) {
    const fs::path path = fs::path(modelDir) / "0" / "custom_op_metadata.json";
    std::ifstream stream = openRegularFile(path);
    if (!stream) return false;
    std::optional<OperatorApis> op = readOperatorApis(stream, path, kOperatorParseLine);
    if (!op) return true;
    record(*op, searchLibraries(modelDir, {*op}, kOperatorSearchLine), plan);
    return true;
}

bool planCustomGraph(const std::string& modelDir, CustomOpPlan& plan) {
    bool opened = false;
    std::vector<OperatorApis> operators;
    for (const std::string& name : listedOperators(modelDir + "/custom_graph_metadata.json")) {
        const fs::path path = fs::path(modelDir) / ".." / name / "0" / "custom_op_metadata.json";
        std::ifstream stream = openRegularFile(path);
        if (stream) opened = true;
        if (std::optional<OperatorApis> op = readOperatorApis(stream, path, kGraphOperatorParseLine))
            operators.push_back(std::move(*op));
    }
    const std::map<std::string, fs::path> libraries = searchLibraries(modelDir, operators, kGraphSearchLine);
    for (const OperatorApis& op : operators) {
        // A name met again is taken only while no library has been found for it.
        if (!plan.libraryPaths.count(op.opName)) record(op, libraries, plan);
    }
    return opened;
}

CustomOpEntries resolveCustomOpEntries(const CustomOpPlan& plan) {
    CustomOpEntries entries;
    resolve(plan.preprocess, plan, entries.preprocess);
    resolve(plan.postprocess, plan, entries.postprocess);
    resolve(plan.initializeWeights, plan, entries.initializeWeights);
    return entries;
}

}  // namespace ostrelrt::client
