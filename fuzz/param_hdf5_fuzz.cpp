// HDF5 parameter files as the model library reads them through the parameter loader.
//
// Input: one line naming the dataset (a leading '+' asks for the "bf16tof32" transform, a
// leading '!' for an unsupported one), then the bytes of the file.
//
// Bad files may raise OstrelRTException (not HDF5, no such dataset, not 1-byte elements, the
// transform), the HDF5 layer's std::runtime_error for a read that fails after opening, and
// std::bad_alloc for a dataset too large to hold. A buffer handed out holds the dataset's bytes,
// twice as many with the transform.

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/param_loader.h"
#include "fuzz_support.h"
#include "ostrelrt/exceptions.h"

namespace {
struct Freed {
    void operator()(void* p) const { std::free(p); }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t lineEnd = input.find('\n');
    std::string dataset = input.substr(0, lineEnd);
    const std::string file = lineEnd == std::string::npos ? std::string() : input.substr(lineEnd + 1);
    std::string transform;
    if (!dataset.empty() && dataset[0] == '+') transform = "bf16tof32";
    if (!dataset.empty() && dataset[0] == '!') transform = "bf16toint8";
    if (!transform.empty()) dataset.erase(0, 1);

    const std::filesystem::path dir = ostrel_fuzz::freshScratch();
    const std::string path = (dir / "params.h5").string();
    ostrel_fuzz::writeFile(path, file);
    std::vector<uint8_t> bytes;
    if (!ostrel_fuzz::accepting<ostrelrt::OstrelRTException, std::runtime_error, std::bad_alloc>(
            [&] { bytes = ostrelrt::client::readParamDataset(path, dataset); }))
        return 0;

    std::unique_ptr<uint8_t, Freed> buffer;
    const bool loaded = ostrel_fuzz::accepting<ostrelrt::OstrelRTException>([&] {
        buffer.reset(
            static_cast<uint8_t*>(ostrelrt::client::loadParamFromDir(dir.string(), "params.h5", dataset, transform)));
    });
    if (loaded != (transform != "bf16toint8")) ostrel_fuzz::broken("transform accepted or refused wrongly");
    if (!loaded) return 0;
    if (transform.empty()) {
        if (!bytes.empty() && std::memcmp(buffer.get(), bytes.data(), bytes.size()) != 0)
            ostrel_fuzz::broken("parameter bytes differ from the dataset");
        return 0;
    }
    for (std::size_t k = 0; 2 * k + 1 < bytes.size(); ++k) {
        const uint8_t* v = buffer.get() + 4 * k;
        if (v[0] != 0 || v[1] != 0 || v[2] != bytes[2 * k] || v[3] != bytes[2 * k + 1])
            ostrel_fuzz::broken("bf16 value " + std::to_string(k) + " widened wrongly");
    }
    return 0;
}
