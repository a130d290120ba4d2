#include "hwrunner/ostrel_hw_runner.h"

#include "hwrunner/ostrel_hw_runner_impl.h"

namespace ostrelrt {

OstrelHWRunner::OstrelHWRunner(const std::string& hsiPath, const std::string& partitionDir, const std::string& label,
                               const int* partitionIndex, const std::string& /*instructionStreamPath*/,
                               const std::string& weightsPath, const std::string& deviceName, bool /*unusedFlag*/,
                               bool layerProfiling, bool hostProfiling, const std::map<std::string, std::any>* options,
                               const std::map<std::string, OpFn>* weightInitialisers)
    // The base only reads the option map during its construction.
    : OstrelRunner(partitionDir, hsiPath, hostProfiling, const_cast<std::map<std::string, std::any>*>(options),
                   layerProfiling) {
    // Needs the finished base, as hwClusterParams() supplies its metadata. If this throws, the
    // base is unwound and no runner exists.
    impl_ = std::make_shared<OstrelHWRunnerImpl>(hwClusterParams(), partitionDir, label, partitionIndex, weightsPath,
                                                 deviceName, hostProfiling, options, weightInitialisers);
}

// Drops the implementation while the base and its metadata are still alive.
OstrelHWRunner::~OstrelHWRunner() { impl_.reset(); }

void OstrelHWRunner::executeBf16(std::vector<Bf16View>& inputs, std::vector<Bf16View>& outputs,
                                 std::vector<Bf16View>& extra) {
    impl_->executeBf16(inputs, outputs, extra);
}

void OstrelHWRunner::executeMixed(std::vector<TensorVariant>& inputs, std::vector<TensorVariant>& outputs) {
    impl_->executeMixed(inputs, outputs);
}

void OstrelHWRunner::executeBf16Preallocated(std::vector<Bf16View>& inputs, std::vector<Bf16View>& outputs) {
    impl_->executeBf16Preallocated(inputs, outputs);
}

void OstrelHWRunner::executeInt8(std::vector<Int8View>& inputs, std::vector<Int8View>& outputs) {
    impl_->executeInt8(inputs, outputs);
}

void OstrelHWRunner::executeInt8ToBf16(std::vector<Int8View>& inputs, std::vector<Bf16View>& outputs) {
    impl_->executeInt8ToBf16(inputs, outputs);
}

// The pointer stays the implementation's; callers only borrow it.
DeviceContext* OstrelHWRunner::deviceContext() { return impl_->deviceContext(); }

BufferSetLoan OstrelHWRunner::lendBufferSet() { return impl_->lendBufferSet(); }

}  // namespace ostrelrt
