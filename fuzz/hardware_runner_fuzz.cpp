// A partition directory through the whole construction of a hardware runner on the emulated
// accelerator: the metadata, external_buffer_id.json, ctrlPktPatch.json and the weights image
// as the runner base, the back end and the runner read them, then the runner's teardown.
//
// Input, five parts between separator lines:
//   0. ostrelrt-hsi.json;
//   1. external_buffer_id.json;
//   2. ctrlPktPatch.json (empty: the directory has none, so control packets are off);
//   3. wts32.bin (empty: the directory has none);
//   4. the mode: its first character 'b' asks for "balanced", 'l' for "low mem", anything else
//      for "performance"; a second character '1' to '8' gives the number of buffer sets (1).
// The directory always holds the device configuration container, one transaction binary and a
// 64-byte ctrl_pkt0.bin.
//
// Bad files may raise OstrelRTException and the other std::runtime_error of the readers and the
// device runtime, the layouts' std::out_of_range and std::overflow_error, std::invalid_argument,
// and std::bad_alloc for buffers too large to hold. A runner that is built has its device.

#include <any>
#include <map>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "capable_processor.h"
#include "fuzz_support.h"
#include "hwrunner/ostrel_hw_runner.h"
#include "ostrelrt/exceptions.h"

namespace {

// A transaction binary of its header alone (total 16): construction uploads it, nothing runs it.
const char kTransaction[16] = {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 16, 0, 0, 0};

std::map<std::string, std::any> optionsOf(const std::string& mode) {
    std::map<std::string, std::any> options;
    const char m = mode.empty() ? 'p' : mode[0];
    options["perf_mem_trade_off"] = std::string(m == 'b' ? "balanced" : m == 'l' ? "low mem" : "performance");
    if (mode.size() > 1 && mode[1] >= '1' && mode[1] <= '8') options["num_of_keltort_threads"] = int(mode[1] - '0');
    return options;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    ostrel_fuzz::standInForACapableProcessor();
    const std::vector<std::string> parts = ostrel_fuzz::splitParts(data, size, 5);
    const std::filesystem::path dir = ostrel_fuzz::freshScratch() / "model" / "0";
    ostrel_fuzz::writeFile(dir / "ostrelrt-hsi.json", parts[0]);
    ostrel_fuzz::writeFile(dir / "external_buffer_id.json", parts[1]);
    if (!parts[2].empty()) ostrel_fuzz::writeFile(dir / "ctrlPktPatch.json", parts[2]);
    if (!parts[3].empty()) ostrel_fuzz::writeFile(dir / "wts32.bin", parts[3]);
    ostrel_fuzz::writeFile(dir / "ctrl_pkts.vexbin", "fuzz container");
    ostrel_fuzz::writeFile(dir / "ml_txn_0.bin", std::string_view(kTransaction, sizeof kTransaction));
    ostrel_fuzz::writeFile(dir / "ctrl_pkt0.bin", std::string(64, '\0'));

    const std::map<std::string, std::any> options = optionsOf(parts[4]);
    const std::map<std::string, ostrelrt::OpFn> initialisers;
    const int index = 0;
    std::unique_ptr<ostrelrt::OstrelHWRunner> runner;
    ostrel_fuzz::accepting<std::runtime_error, std::out_of_range, std::invalid_argument, std::bad_alloc>([&] {
        runner = std::make_unique<ostrelrt::OstrelHWRunner>((dir / "ostrelrt-hsi.json").string(), dir.string(),
                                                            dir.string(), &index, "", (dir / "wts32.bin").string(),
                                                            "mrl", false, false, false, &options, &initialisers);
    });
    if (runner && !runner->deviceContext()) ostrel_fuzz::broken("a runner over a container was built without device");
    runner.reset();
    return 0;
}
