#pragma once

// Writes the model directory of a sample model, laid out as a model compiler leaves it:
//
//   partition-info.json          model name and partition count
//   libostrel_usermodel.dll      the model library (a copy of `modelLibrary`)
//   0/ostrelrt-hsi.json          the partition's tensors, host and accelerator side
//   0/external_buffer_id.json    which kernel argument takes which buffer, and buffer sizes
//   0/ctrl_pkts.vexbin           the device configuration container
//   0/ml_txn_0.bin               the transaction binary with the accelerator's program
//   0/wts32.bin                  the constant weights as the accelerator holds them

#include <filesystem>
#include <string>
#include <vector>

#include "sample_models.h"

namespace ostrel_samples {

// Writes into `dir`, replacing an earlier model directory there; refuses (std::runtime_error)
// to replace a directory that holds something else. Returns the paths written, relative to
// `dir`, in the order above.
std::vector<std::string> writeModelDirectory(const SampleModel& model, const std::filesystem::path& dir,
                                             const std::filesystem::path& modelLibrary);

}  // namespace ostrel_samples
