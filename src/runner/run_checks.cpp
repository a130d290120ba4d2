/*
 * Compares caller tensors with their expected counts and words the refusals that planning raises.
 * checkCallerTensors goes through its list in order, and the first misfit throws, so later entries
 * stay unexamined. The throw functions test nothing themselves: the calling planner has already
 * made the comparison and passes in the numbers or formats it compared. Every message starts from
 * tensorLabel, which keeps the side and index in one wording.
 */
#include "runner/run_checks.h"

#include "common/throw.h"

namespace ostrelrt {

std::string tensorLabel(TensorSide side, uint32_t index) {
    return (side == TensorSide::Input ? "Input " : "Output ") + std::to_string(index);
}

void checkCallerTensor(const CallerTensorCheck& t) {
    // With 96 expected, 100 received fails in both modes, while 90 received passes only when
    // atMost is set.
    const bool fits = t.atMost ? t.received <= t.expected : t.received == t.expected;
    if (!fits) {
        // The float path's input check, extended to every tensor of every path.
        OSTREL_THROW(1160, tensorLabel(t.side, t.index) + " number of elements mismatch: received " +
                               std::to_string(t.received) + " expected " + (t.atMost ? "at most " : "") +
                               std::to_string(t.expected));
    }
    // Reached only once the count fits, so a wrong size is reported before a null buffer. An empty
    // tensor may come with a null pointer, since it has no element to read or write.
    if (t.received > 0 && t.data == nullptr) OSTREL_THROW(__LINE__, tensorLabel(t.side, t.index) + " has no data");
}

void checkCallerTensors(const std::vector<CallerTensorCheck>& tensors) {
    for (const CallerTensorCheck& t : tensors) checkCallerTensor(t);
}

namespace {

// The separator goes before every extent but the first: {1, 3, 8} becomes "[1, 3, 8]" and an empty
// shape "[]".
std::string shapeText(const std::vector<uint32_t>& shape) {
    std::string text = "[";
    for (std::size_t k = 0; k < shape.size(); ++k) text += (k ? ", " : "") + std::to_string(shape[k]);
    return text + "]";
}

}  // namespace

void throwExtentTooSmall(TensorSide side, uint32_t index, char letter, uint64_t hardwareExtent, uint64_t cpuExtent) {
    OSTREL_THROW(__LINE__, tensorLabel(side, index) + " dimension " + std::string(1, letter) + ": hardware extent " +
                               std::to_string(hardwareExtent) + " is smaller than CPU extent " +
                               std::to_string(cpuExtent));
}

void throwCannotRelayout(TensorSide side, uint32_t index, const std::string& from, const std::string& to) {
    OSTREL_THROW(__LINE__, tensorLabel(side, index) + ": cannot re-lay " + from + " as " + to);
}

void throwStagedCountMismatch(TensorSide side, uint32_t index, uint64_t staged, uint64_t hardware) {
    OSTREL_THROW(__LINE__, tensorLabel(side, index) + ": the re-laid tensor holds " + std::to_string(staged) +
                               " elements, the hardware shape " + std::to_string(hardware));
}

void throwShapeDoesNotFitFormat(TensorSide side, uint32_t index, const char* which, const std::string& format,
                                const std::vector<uint32_t>& shape) {
    OSTREL_THROW(__LINE__, tensorLabel(side, index) + ": " + which + " shape " + shapeText(shape) +
                               " does not fit format " + format);
}

void throwHardwareTooSmall(TensorSide side, uint32_t index, uint64_t hardwareCount, uint64_t cpuCount) {
    OSTREL_THROW(__LINE__, tensorLabel(side, index) + ": hardware element count " + std::to_string(hardwareCount) +
                               " is smaller than CPU element count " + std::to_string(cpuCount));
}

}  // namespace ostrelrt
