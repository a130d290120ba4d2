/*
 * Works out how a tensor is rearranged between its CPU and hardware layouts, without touching
 * tensor data. A plan is a gather: destination dimensions in order, each with an extent, a source
 * dimension and a stride. Input plans read the CPU shape and list dimensions in hardware order,
 * with extents taken from the hardware; output plans read the hardware shape and list them in CPU
 * order. Layouts that cannot be matched, or extents that are too small, throw an error carrying
 * the tensor's index. The last two checks cover outputs by comparing sizes alone, building no
 * plan.
 */
#include "runner/relayout_plans.h"

#include <optional>
#include <stdexcept>
#include <string>

#include "runner/run_checks.h"

namespace ostrelrt {

namespace {

bool isBlockedChannels(const std::string& format) { return format == "HCWNC4" || format == "HCWNC8"; }

// The letter at a CPU position, for messages only.
char letterAt(const TensorLayout& layout, std::size_t position) {
    const std::string& f = layout.format();
    return position < f.size() ? f[position] : '?';
}

// Returns hardware extents arranged in the CPU format's order, so entry k is the padded size of
// CPU dimension k. inputDims relies on that pairing.
std::vector<uint32_t> paddedExtents(const TensorLayout& cpu, const TensorLayout& hw, bool wide) {
    const std::string& cf = cpu.format();
    if (cf == "NCHW") return {hw.batch(), hw.channels(), hw.height(), hw.width()};
    if (cf == "NHWC") return {hw.batch(), hw.height(), hw.width(), hw.channels()};
    if (wide && cf == "NHW") return {hw.batch(), hw.height(), hw.width()};
    std::vector<uint32_t> padded;
    for (uint32_t k = 0; k < cpu.rank(); ++k) padded.push_back(hw.dimExtent(hw.dimOfLetter(cpu.letterOfDim(k))));
    return padded;
}

// Destination dimensions assigned by position, each once.
class DimsByPosition {
public:
    DimsByPosition(std::size_t count, uint32_t index, const TensorLayout& cpu, const TensorLayout& hw)
        : at_(count), index_(index), cpu_(cpu), hw_(hw) {}

    void put(std::size_t position, GatherDim dim) {
        // A position outside the range or already taken means the two formats do not match letter
        // for letter. take() catches the opposite case, a position nobody filled.
        if (position >= at_.size() || at_[position]) fail();
        at_[position] = dim;
    }

    std::vector<GatherDim> take() const {
        std::vector<GatherDim> dims;
        for (const auto& d : at_) {
            if (!d) fail();
            dims.push_back(*d);
        }
        return dims;
    }

    [[noreturn]] void fail() const { throwCannotRelayout(TensorSide::Input, index_, cpu_.format(), hw_.format()); }

private:
    std::vector<std::optional<GatherDim>> at_;
    uint32_t index_;
    const TensorLayout& cpu_;
    const TensorLayout& hw_;
};

std::vector<GatherDim> inputDims(const TensorLayout& cpu, const TensorLayout& hw, const std::vector<uint32_t>& padded,
                                 uint32_t index) {
    const std::string& cf = cpu.format();
    const std::string& hf = hw.format();
    const auto plain = [&](uint32_t k) { return GatherDim{padded[k], k, 1}; };
    std::vector<GatherDim> dims;
    // Equal formats keep their order, blocked ones included, so this test comes before the block
    // handling.
    if (cf == hf) {
        for (uint32_t k = 0; k < padded.size(); ++k) dims.push_back(plain(k));
        return dims;
    }
    if (cf == "NCHW" && isBlockedChannels(hf)) {
        // H, C/blk, W, N, blk over the padded tensor: channel c = block * blk + position.
        const uint32_t blk = hf == "HCWNC8" ? 8 : 4;
        // Rounds up so that a partial block is kept: 6 channels with blk 4 give 1 + 1 = 2 blocks.
        const uint32_t blocks = padded[1] / blk + (padded[1] % blk != 0);
        return {plain(2), {blocks, 1, blk}, plain(3), plain(0), {blk, 1, 1}};
    }
    if (hw.blockSize() > 1) {
        const std::size_t rank = hw.rank();
        DimsByPosition at(rank, index, cpu, hw);
        for (uint32_t k = 0; k < cpu.rank(); ++k) {
            const char letter = cpu.letterOfDim(k);
            const uint32_t position = hw.dimOfLetter(letter);
            if (letter == hw.splitLetter()) {
                // Checked before put() because the next statement already indexes the hardware
                // shape with this position.
                if (position >= rank) at.fail();
                const uint32_t blk = hw.blockSize();
                // The split dimension fills two destination positions from one source dimension.
                // With a block of 8, source index 13 is found at block 1, place 5, since 1 * 8 + 5
                // = 13.
                at.put(position, {hw.shape()[position], k, blk});
                at.put(rank - 1, {blk, k, 1});
            } else {
                at.put(position, plain(k));
            }
        }
        return at.take();
    }
    DimsByPosition at(cpu.rank(), index, cpu, hw);
    for (uint32_t k = 0; k < cpu.rank(); ++k) at.put(hw.dimOfLetter(cpu.letterOfDim(k)), plain(k));
    return at.take();
}

}  // namespace

DescribedTensor describe(const TensorDescriptor& d) {
    return {cpuLayout(d), hwLayout(d), cpuDtype(d), hwDtype(d), scaleFactor(d), zeroPoint(d)};
}

InputLayoutPlan planInputLayout(const TensorLayout& cpu, const TensorLayout& hw, bool wide, uint32_t index) {
    const std::string& cf = cpu.format();
    const bool padRowsFormat = !wide && (cf == "NCHW" || cf == "NHWC");
    const std::vector<uint32_t> padded = paddedExtents(cpu, hw, wide);
    if (padRowsFormat && padded[0] != 1) throw std::invalid_argument("paddedShape[0] != 1 is not supported!");
    // The named formats yield a fixed number of extents, so this catches a CPU shape whose rank
    // disagrees with its format. It must run before inputDims, which uses k as a source dimension.
    if (padded.size() != cpu.rank()) throwShapeDoesNotFitFormat(TensorSide::Input, index, "CPU", cf, cpu.shape());

    InputLayoutPlan plan;
    plan.gather.sourceShape = cpu.shape();
    plan.gather.dims = inputDims(cpu, hw, padded, index);

    const Shortfall shortfall = findShortfall(plan.gather);
    if (shortfall.dimension >= 0) {
        const auto k = static_cast<std::size_t>(shortfall.dimension);
        throwExtentTooSmall(TensorSide::Input, index, letterAt(cpu, k), shortfall.reach, cpu.shape()[k]);
    }
    // The gather must produce exactly as many elements as the hardware tensor holds; a rounded-up
    // block count, for example, can make the two differ.
    const uint64_t staged = destinationCount(plan.gather);
    if (staged != hw.elementCount()) throwStagedCountMismatch(TensorSide::Input, index, staged, hw.elementCount());

    for (const GatherDim& d : plan.gather.dims) plan.stagedShape.push_back(d.extent);
    plan.identity = isIdentity(plan.gather);
    if (padRowsFormat && onlyPads(plan.gather)) {
        const std::vector<uint32_t> shape = cpu.shape();
        plan.padRows = true;
        plan.paddedShape = padded;
        // Every range starts at 0, so padding is added only after the data in each dimension. All
        // four entries exist because the rank was matched against padded above.
        plan.region = {0, shape[0], 0, shape[1], 0, shape[2], 0, shape[3]};
    }
    return plan;
}

OutputRelayoutPlan planOutputRelayout(const TensorLayout& cpu, const TensorLayout& hw, uint32_t index) {
    const auto fail = [&]() { throwCannotRelayout(TensorSide::Output, index, hw.format(), cpu.format()); };
    const std::vector<uint32_t> hwShape = hw.shape();
    const std::size_t rank = hwShape.size();
    const std::size_t cpuRank = cpu.rank();

    // The dimensions that CPU positions are matched against: every hardware position, or, when
    // the ranks differ, all but the last (the block), with the split letter's position taking
    // the block along.
    std::size_t merged = rank;
    std::optional<std::size_t> splitPosition;
    if (rank != cpuRank) {
        // The rank is tested for 0 first, as rank - 1 would wrap. Differing ranks are accepted
        // only when the last hardware dimension is the block.
        if (rank == 0 || hwShape[rank - 1] != hw.blockSize()) fail();
        merged = rank - 1;
        for (uint32_t d = 0; d < merged; ++d) {
            if (hw.letterOfDim(d) != hw.splitLetter()) continue;
            if (splitPosition) fail();
            splitPosition = d;
        }
        // Without a split position the block would belong to no CPU dimension.
        if (!splitPosition) fail();
    }
    if (merged != cpuRank) fail();

    std::vector<std::optional<uint32_t>> fromMerged(cpuRank);  // CPU position -> merged position
    for (uint32_t k = 0; k < merged; ++k) {
        const uint32_t c = cpu.dimOfLetter(hw.letterOfDim(k));
        // With merged equal to cpuRank, refusing duplicates and strays means each CPU position
        // ends up with a value, which the dereference below depends on.
        if (c >= cpuRank || fromMerged[c]) fail();
        fromMerged[c] = k;
    }

    OutputRelayoutPlan plan;
    plan.gather.sourceShape = hwShape;
    const std::vector<uint32_t> cpuShape = cpu.shape();
    for (std::size_t i = 0; i < cpuRank; ++i) {
        const uint32_t m = *fromMerged[i];
        plan.gather.dims.push_back({hwShape[m], m, 1});
        uint64_t extent = hwShape[m];
        // The split dimension is followed directly by its block, so the two read as one CPU
        // dimension. Hardware shape {7,2,7,1,4} split at position 1 gives 2 * 4 = 8 channels,
        // enough for a CPU extent of 6; convertedShape keeps the 8.
        if (splitPosition && m == *splitPosition) {
            const auto block = static_cast<uint32_t>(rank - 1);
            plan.gather.dims.push_back({hwShape[block], block, 1});
            extent *= hwShape[block];
        }
        if (extent < cpuShape[i]) throwExtentTooSmall(TensorSide::Output, index, letterAt(cpu, i), extent, cpuShape[i]);
        plan.convertedShape.push_back(static_cast<uint32_t>(extent));
    }
    return plan;
}

// channelReach is separate from hw.channels() because a blocked crop loop reaches whole blocks
// only: 10 channels with blk 4 make 2 blocks, hence 8 reachable channels.
void checkCropSizes(const TensorLayout& cpu, const TensorLayout& hw, uint64_t hardwareWalked, uint64_t channelReach,
                    uint32_t index) {
    const uint64_t n = cpu.batch(), c = cpu.channels(), h = cpu.height(), w = cpu.width();
    // The four sizes must account for every CPU element, otherwise loops over n, c, h and w would
    // not cover the tensor.
    if (n * c * h * w != cpu.elementCount())
        throwShapeDoesNotFitFormat(TensorSide::Output, index, "CPU", cpu.format(), cpu.shape());
    if (hardwareWalked != hw.elementCount())
        throwShapeDoesNotFitFormat(TensorSide::Output, index, "hardware", hw.format(), hw.shape());
    const struct {
        char letter;
        uint64_t hardware, cpu;
    } sizes[] = {{'N', hw.batch(), n}, {'C', channelReach, c}, {'H', hw.height(), h}, {'W', hw.width(), w}};
    for (const auto& s : sizes) {
        if (s.hardware < s.cpu) throwExtentTooSmall(TensorSide::Output, index, s.letter, s.hardware, s.cpu);
    }
}

void checkSameFormatRegion(const TensorLayout& cpu, const TensorLayout& hw, uint32_t index) {
    // Equal ranks are required before h[k] is read with the CPU's dimension count. Extents are
    // then compared by position; the format letters are not compared here.
    if (hw.rank() != cpu.rank())
        throwShapeDoesNotFitFormat(TensorSide::Output, index, "hardware", hw.format(), hw.shape());
    const std::vector<uint32_t> c = cpu.shape(), h = hw.shape();
    for (std::size_t k = 0; k < c.size(); ++k) {
        if (h[k] < c[k]) throwExtentTooSmall(TensorSide::Output, index, letterAt(cpu, k), h[k], c[k]);
    }
}

}  // namespace ostrelrt
