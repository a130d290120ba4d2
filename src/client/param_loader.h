#pragma once

// The model library's parameter reads: one dataset of 1-byte elements of an HDF5 file in the
// model directory, returned whole in a malloc'd buffer, optionally widened from bf16 to fp32.

#include <cstdint>
#include <string>
#include <vector>

namespace ostrelrt::client {

// The bytes of dataset `dataset` of the HDF5 file at `path`. Throws OstrelRTException when the
// file does not open as HDF5, when no dataset is at that name (a missing group on the way
// included) or when its elements are not 1 byte wide; a read failure after opening throws the
// HDF5 layer's std::runtime_error, a failed allocation std::bad_alloc.
std::vector<uint8_t> readParamDataset(std::string path, std::string dataset);

// Reads `dataset` of `modelDir` + "/" + `file` and returns it in a buffer from malloc that the
// caller frees. `transform` is "" (the bytes as they are) or "bf16tof32" (each whole 16-bit
// little-endian value v becomes the 32-bit value v << 16; the buffer is twice the dataset's
// size, and the last two bytes are zero when that size is odd). Another transform throws
// OstrelRTException after the dataset was read. Nothing is returned or leaked on failure.
void* loadParamFromDir(const std::string& modelDir, std::string file, std::string dataset, std::string transform);

}  // namespace ostrelrt::client
