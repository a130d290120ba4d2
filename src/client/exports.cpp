// The library's C entry points. They let every exception through to their caller.

#include <string>

#include "client/callbacks.h"
#include "client/private_impl.h"
#include "ostrelrt/client.h"

namespace {
// The model library may pass null for an absent name.
std::string text(const char* s) { return s ? std::string(s) : std::string(); }
}  // namespace

extern "C" {

ostrelrt::client::ImplBase* ostrel_client_Model_createImpl(const Options* options, std::size_t optionsSize) {
    return new ostrelrt::client::PrivateImpl(options, optionsSize);
}

void ostrel_client_Model_destroyImpl(ostrelrt::client::ImplBase* impl) { delete impl; }

void ostrel_rt_executeRunnerNew(uint64_t modelId, uint32_t partition, void* argBlob) {
    ostrelrt::client::executeRunnerNew(modelId, partition, argBlob);
}

void* ostrel_rt_paramLoader(uint64_t modelId, const char* file, const char* dataset, const char* transform) {
    return ostrelrt::client::loadParam(modelId, text(file), text(dataset), text(transform));
}

void ostrel_rt_executeRunner(uint64_t modelId) { ostrelrt::client::executeRunner(modelId); }
}
