// The weights and constants loader: builds every hardware weight tensor of the partition
// ("weightsExtend") from the raw constants in wts.bin, converted to bf16 and passed through the
// custom operators' "initialize_weights" entries, and caches the results in wts_preproc.bin;
// later loads of the same label copy their partition's part of the cache.

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/json_integer.h"
#include "common/regular_file.h"
#include "common/throw.h"
#include "hwrunner/ostrel_hw_runner_impl.h"
#include "hwrunner/tensor_bytes.h"
#include "runner/bf16.h"

namespace ostrelrt {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The three files of one load. For partition directory /m/a/0 and label L outside the custom-graph
// flow they are /m/wts.bin, /m/custom_op_constinfo.json and /m/L/wts_preproc.bin, unless the
// option moves the first two.
struct LoaderPaths {
    fs::path wtsBin;
    fs::path constInfo;
    fs::path cache;
};

// D is the partition directory's grandparent (its parent in the custom-graph flow); the
// constants lie in "const_location" or D, the cache always under D.
LoaderPaths loaderPaths(std::string partitionDir, bool customGraph, const options::OptionMap& options,
                        const std::string& label) {
    while (partitionDir.size() > 1 && partitionDir.back() == '/') partitionDir.pop_back();
    // The trailing slashes must be gone by now: parent_path of "/m/a/0/" is "/m/a/0", which would
    // leave the result one level too deep.
    fs::path defaultDir = fs::path(partitionDir).parent_path();
    if (!customGraph) defaultDir = defaultDir.parent_path();
    const std::optional<std::string> constLocation = options::find(options, options::constLocation);
    const fs::path constantsDir = constLocation ? fs::path(*constLocation) : defaultDir;
    return {constantsDir / "wts.bin", constantsDir / "custom_op_constinfo.json",
            defaultDir / label / "wts_preproc.bin"};
}

int roundingModeOption(const options::OptionMap& options) {
    const std::string text = options::valueOr(options, options::bfloat16ConversionMode, std::string("rounding"));
    if (text == "rounding") return RoundingMode::Rounding;
    if (text == "truncate") return RoundingMode::Truncate;
    throw std::invalid_argument("Invalid rounding mode '" + text + "', choose from 'rounding' or 'truncate'");
}

// The cache is written beside its final name and renamed when complete, so a load that fails
// halfway (or finds nothing to load) never leaves a file that later loads would take as whole.
class CacheWriter {
public:
    explicit CacheWriter(fs::path path) : path_(std::move(path)), partial_(path_.string() + ".partial") {
        // Whatever an earlier load left at the scratch name goes first: opening a FIFO there
        // would wait for a reader, and a link there would be written through.
        std::error_code ignored;
        fs::remove(partial_, ignored);
        out_.open(partial_, std::ios::binary | std::ios::trunc);
        if (!out_.is_open()) throw std::runtime_error("Failed to open the file " + path_.string() + " for writing.");
    }
    CacheWriter(const CacheWriter&) = delete;
    CacheWriter& operator=(const CacheWriter&) = delete;
    ~CacheWriter() {
        if (committed_) return;
        out_.close();
        std::error_code ignored;
        fs::remove(partial_, ignored);
    }

    // Elements go out in host byte order without header or separators, so an entry is found by its
    // position alone. A failed write only marks the stream; commit() looks at it.
    void append(const uint16_t* elements, std::size_t count) {
        out_.write(reinterpret_cast<const char*>(elements), std::streamsize(2 * count));
    }

    // The weights are on the device already: a cache that cannot be written is only reported.
    void commit() {
        // Closing flushes the last buffered data, so the stream test that follows covers this
        // flush as well as every earlier append.
        out_.close();
        std::error_code ec;
        if (out_) fs::rename(partial_, path_, ec);
        if (!out_ || ec) {
            std::cerr << "WARNING: the weights cache " << path_.string() << " could not be written" << std::endl;
            return;
        }
        // From here on the destructor leaves the files alone; after the failure return above it
        // still removes the partial one.
        committed_ = true;
    }

private:
    fs::path path_;
    fs::path partial_;
    std::ofstream out_;
    bool committed_ = false;
};

std::vector<int64_t> shapeOf(const TensorLayout& layout) {
    const std::vector<uint32_t> dims = layout.shape();
    return std::vector<int64_t>(dims.begin(), dims.end());
}

// The product of the dimensions; the largest count when it does not fit 64 bits.
uint64_t elementCount(const std::vector<uint64_t>& shape) {
    uint64_t count = 1;
    for (uint64_t d : shape) {
        // Tested by division, before the product can wrap: 2^32 times 2^32 gives UINT64_MAX, which
        // the caller's size checks then refuse.
        if (d != 0 && count > UINT64_MAX / d) return UINT64_MAX;
        count *= d;
    }
    return count;
}

// A source file newer than the cache. One that is missing or unreadable, or no regular file,
// cannot rebuild it.
bool newerThan(const fs::path& source, fs::file_time_type cacheTime) {
    if (!isRegularFile(source)) return false;
    std::error_code ec;
    const fs::file_time_type sourceTime = fs::last_write_time(source, ec);
    return !ec && sourceTime > cacheTime;
}

// A model rebuilt in place changes wts.bin or custom_op_constinfo.json, or its entries and so
// the cache's length (`bytes`). Without wts.bin the cache is all there is: taken as it stands.
bool cacheIsStale(const LoaderPaths& paths, uint64_t bytes) {
    std::error_code ec;
    if (!fs::is_regular_file(paths.wtsBin, ec)) return false;
    const fs::file_time_type cacheTime = fs::last_write_time(paths.cache, ec);
    if (ec) return false;
    if (newerThan(paths.wtsBin, cacheTime) || newerThan(paths.constInfo, cacheTime)) return true;
    const uint64_t size = fs::file_size(paths.cache, ec);
    return !ec && size != bytes;
}

// The bytes of `count` bf16 elements; the largest count when that does not fit 64 bits.
uint64_t bf16Bytes(uint64_t count) { return count > UINT64_MAX / 2 ? UINT64_MAX : 2 * count; }

// Asks the device for `bytes` and gives them back at once: a claim the device refuses ends the
// load before the host allocates that much. `what` names the claim.
void requireDeviceRoom(const DeviceContext* context, uint64_t bytes, const std::function<std::string()>& what) {
    if (!context) return;
    try {
        if (bytes > std::numeric_limits<std::size_t>::max()) throw std::length_error(std::to_string(bytes) + " bytes");
        const vexa::ext::bo probe(context->device, std::size_t(bytes));
    } catch (const std::exception& e) {
        OSTREL_THROW(1376, what() + ", more than the device can hold: " + e.what());
    }
}

}  // namespace

void OstrelHWRunnerImpl::loadSubgraphWeights(std::vector<vexa::bo>& weightSubs, vexa::bo& weights, uint32_t partition) {
    const LoaderPaths paths = loaderPaths(partitionDir_, customGraph_, options_, subgraphName_);
    const uint32_t first = firstConstant(partition);
    const uint32_t last = lastConstant(partition);
    const uint32_t entries = clusterParams_->numWeightsExtend();
    if (first > last || last > entries)
        OSTREL_THROW(1290, "Weight constants " + std::to_string(first) + " to " + std::to_string(last) +
                               " of partition " + std::to_string(partition) + " do not exist (" +
                               std::to_string(entries) + " constants)!");

    uint64_t cacheElements = 0;  // 2 bytes each in the cache
    for (uint32_t k = 0; k < entries; ++k)
        cacheElements =
            checkedAdd(cacheElements, hwElementCount(clusterParams_->weightsExtendEntry(k)), "weights cache size");
    std::error_code ec;
    // Whatever lies at the cache's name is the cache: anything but a regular file is refused as
    // one that does not open, whatever its times say.
    if (fs::exists(paths.cache, ec) && !isRegularFile(paths.cache))
        throw std::runtime_error("Failed to open the file " + paths.cache.string() + " for reading.");
    if (fs::exists(paths.cache) && !cacheIsStale(paths, checkedMul(2, cacheElements, "weights cache size"))) {
        std::ifstream cache = openRegularFile(paths.cache, std::ios::binary);
        if (!cache.is_open())
            throw std::runtime_error("Failed to open the file " + paths.cache.string() + " for reading.");
        uint64_t start = 0, count = 0;
        for (uint32_t k = 0; k < last; ++k)
            (k < first ? start : count) += hwElementCount(clusterParams_->weightsExtendEntry(k));
        const uint64_t fileSize = fs::file_size(paths.cache);
        if (2 * start + 2 * count > fileSize)
            throw std::runtime_error("The file " + paths.cache.string() + " holds " + std::to_string(fileSize) +
                                     " bytes, " + std::to_string(2 * start + 2 * count) + " are needed.");
        if (2 * count > weights.size())
            throw std::runtime_error("The file " + paths.cache.string() + " gives " + std::to_string(2 * count) +
                                     " bytes for a weights buffer of " + std::to_string(weights.size()) + ".");
        std::vector<char> bytes(2 * count);
        cache.seekg(std::streamoff(2 * start));
        cache.read(bytes.data(), std::streamsize(bytes.size()));
        if (std::size_t(cache.gcount()) != bytes.size())
            throw std::runtime_error("Failed to read the file " + paths.cache.string() + ".");
        weights.write(bytes.data(), bytes.size(), 0);
        weights.sync(VEX_BO_SYNC_BO_TO_DEVICE, bytes.size(), 0);
        return;
    }

    std::ifstream wts = openRegularFile(paths.wtsBin, std::ios::binary);
    if (!wts.is_open()) throw std::runtime_error("Failed to open the file " + paths.wtsBin.string() + " for reading.");
    CacheWriter cache(paths.cache);

    std::ifstream infoFile = openRegularFile(paths.constInfo);
    if (!infoFile.is_open()) throw std::runtime_error("Unable to open file: " + paths.constInfo.string());
    Json root;
    try {
        root = Json::parse(infoFile);
    } catch (const Json::parse_error& e) {
        throw std::runtime_error(e.what());
    }
    const Json& constMap = root.at("subgraph_const_map");
    const Json& constInfo = root.at("constinfo");
    // Only a label that is not a key of the map is silently absent.
    if (!constMap.is_object())
        throw Json::type_error::create(
            302, std::string("\"subgraph_const_map\" must be an object, but is ") + constMap.type_name(), &constMap);
    const auto labelEntry = constMap.find(subgraphName_);
    if (labelEntry == constMap.end()) return;
    const std::vector<std::string> names = labelEntry->get<std::vector<std::string>>();
    const uint32_t numWeights = clusterParams_->numWeights();
    const auto countMismatch = [&]() {
        OSTREL_THROW(1384, "    Number of constants from External Runtime (" + std::to_string(names.size()) +
                               ") and numWeights (" + std::to_string(numWeights) + ") are not same");
    };

    const uint64_t wtsSize = fs::file_size(paths.wtsBin);
    std::optional<int> mode;
    std::vector<std::vector<uint16_t>> constants(names.size());
    for (std::size_t c = 0; c < names.size(); ++c) {
        std::string type;
        uint64_t size = 0, offset = 0;
        std::vector<uint64_t> shape;
        try {
            const Json& record = constInfo.at(names[c]);
            type = record.at("type").get<std::string>();
            size = jsonInteger<uint64_t>(record.at("size"), "size");
            const Json& dims = record.at("shape");
            if (!dims.is_array()) dims.get<std::vector<int64_t>>();  // the reader's type error
            for (const Json& d : dims) shape.push_back(uint64_t(jsonInteger<int64_t>(d, "shape")));
            offset = jsonInteger<uint64_t>(record.at("offset"), "offset");
        } catch (const Json::out_of_range& e) {
            throw std::runtime_error(e.what());
        }
        if (offset > wtsSize) throw std::runtime_error("Failed to seek to the specified position in the wts file.");
        wts.seekg(std::streamoff(offset));
        if (!wts) throw std::runtime_error("Failed to seek to the specified position in the wts file.");
        // Checked before anything is allocated: "size" comes from the file.
        if (size > wtsSize - offset) OSTREL_THROW(1325, "Failed to read the specified amount of data.");
        std::vector<float> values((size + 3) / 4, 0.0f);
        wts.read(reinterpret_cast<char*>(values.data()), std::streamsize(size));
        if (uint64_t(wts.gcount()) != size) OSTREL_THROW(1325, "Failed to read the specified amount of data.");
        if (shape.empty()) OSTREL_THROW(1337, "    Invalid weight tensor shape. Weight tensor shape is empty ");
        const uint64_t count = elementCount(shape);
        // No descriptor exists past the last one: the count check cannot wait for the end.
        if (c >= numWeights) countMismatch();
        if (hwDtype(clusterParams_->weight(uint32_t(c))) == "bf16") {
            if (!mode) mode = roundingModeOption(options_);
            if (count > size / 4)
                OSTREL_THROW(1355, "Constant " + names[c] + " holds " + std::to_string(size) + " bytes, too few for " +
                                       std::to_string(count) + " fp32 values!");
            constants[c].resize(count);
            floatToBf16(values.data(), constants[c].data(), count, *mode);
        } else if (type == "bf16") {
            // Stored as bf16 already: taken as it stands.
            if (count > size / 2)
                OSTREL_THROW(1362, "Constant " + names[c] + " holds " + std::to_string(size) + " bytes, too few for " +
                                       std::to_string(count) + " bf16 values!");
            constants[c].resize(count);
            std::memcpy(constants[c].data(), values.data(), 2 * count);
        } else {
            OSTREL_THROW(1366, "    Currently only support bfloat16 datatype ");
        }
    }
    wts.close();
    if (names.size() != numWeights) countMismatch();

    // An initialiser reads a constant as far as the shape its tensor carries claims.
    if (!weightInitialisers_.empty())
        for (std::size_t c = 0; c < constants.size(); ++c) {
            const std::vector<int64_t> shape = shapeOf(hwLayout(clusterParams_->weight(uint32_t(c))));
            const uint64_t claimed = elementCount(std::vector<uint64_t>(shape.begin(), shape.end()));
            if (constants[c].size() >= claimed) continue;
            // Padding stays on the host, but no weight the device cannot hold is worth that memory.
            const uint64_t bytes = bf16Bytes(claimed);
            requireDeviceRoom(deviceContext_, bytes, [&] {
                return "Constant " + names[c] + " holds " + std::to_string(constants[c].size()) +
                       " elements, its descriptor claims " + std::to_string(claimed) + " (" + std::to_string(bytes) +
                       " bytes)";
            });
            constants[c].resize(claimed, 0);
        }
    const auto constantTensor = [&](std::size_t j) {
        const TensorDescriptor descriptor = clusterParams_->weight(uint32_t(j));
        return Tensor{constants[j].data(), shapeOf(hwLayout(descriptor)), hwDtype(descriptor)};
    };

    for (uint32_t k = 0; k < entries; ++k) {
        const TensorDescriptor entry = clusterParams_->weightsExtendEntry(k);
        const uint64_t hw = hwElementCount(entry);
        // The entry's device buffer, made already, bounds what the host allocates for it.
        const bool ownEntry = k >= first && k < last;
        if (ownEntry && bf16Bytes(hw) > weightSubs.at(k).size())
            OSTREL_THROW(1485, "Weight entry " + std::to_string(k) + " needs " + std::to_string(bf16Bytes(hw)) +
                                   " bytes, its device buffer holds " + std::to_string(weightSubs.at(k).size()) + "!");
        // Every entry takes exactly its hardware element count, zero-padded, so that the cache
        // layout (2 bytes per hardware element) holds whatever the sources gave.
        std::vector<uint16_t> source(hw, 0);
        if (weightInitialisers_.empty()) {
            if (k >= constants.size())
                OSTREL_THROW(1410, "Weight entry " + std::to_string(k) + " has no constant: the label lists " +
                                       std::to_string(constants.size()) + "!");
            if (constants[k].size() > hw)
                OSTREL_THROW(1414, "Weight constant " + std::to_string(k) + " has " +
                                       std::to_string(constants[k].size()) + " elements, its hardware shape holds " +
                                       std::to_string(hw) + "!");
            std::copy(constants[k].begin(), constants[k].end(), source.begin());
        } else {
            const std::string op = opName(entry);
            OpFn chosen = nullptr;
            for (const auto& [key, fn] : weightInitialisers_)
                if (fn && (op == "UNKNOWN" || op.find(key) != std::string::npos)) chosen = fn;
            std::vector<Tensor> outputs{Tensor{source.data(), shapeOf(hwLayout(entry)), hwDtype(entry)}};
            std::vector<Tensor> inputs;
            std::vector<std::size_t> inputConstants;
            for (std::size_t c = 0; c < names.size(); ++c) {
                const std::string w = wtsName(entry, uint32_t(c));
                if (!w.empty()) {
                    std::size_t j = 0;
                    while (j < names.size() && names[j] != w) ++j;
                    if (j == names.size()) OSTREL_THROW(1457, "Could not find the weight_name " + w);
                    inputs.push_back(constantTensor(j));
                    inputConstants.push_back(j);
                } else if (opName(clusterParams_->weight(uint32_t(c))) == "UNKNOWN") {
                    inputs.push_back(constantTensor(c));
                    inputConstants.push_back(c);
                }
            }
            if (chosen) {
                chosen(inputs, outputs);
            } else {
                if (inputs.empty())
                    OSTREL_THROW(1470, "No initialize_weights entry serves weight entry " + std::to_string(k) + " (" +
                                           op + ") and it has no constant to copy!");
                const std::vector<uint16_t>& from = constants[inputConstants.front()];
                std::copy_n(from.begin(), std::min<uint64_t>(from.size(), hw), source.begin());
            }
        }
        // Entries of other runlist partitions have no sub-buffer in this call: cache only.
        if (ownEntry) {
            vexa::bo& sub = weightSubs.at(k);
            sub.write(source.data(), 2 * hw, 0);
            sub.sync(VEX_BO_SYNC_BO_TO_DEVICE, 2 * hw, 0);
        }
        cache.append(source.data(), source.size());
    }
    cache.commit();
}

}  // namespace ostrelrt
