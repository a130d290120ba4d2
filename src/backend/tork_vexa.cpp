#include "backend/tork_vexa.h"

namespace ostrelrt {

// Empty control-packet paths cannot be opened, so control packets stay off.
tork_vexa::tork_vexa(const std::vector<std::string>& transactionPaths, const int& numSets, DeviceContext* context,
                     const std::vector<std::string>& externalBufferPaths)
    : vardo_ai_vexa(transactionPaths, std::string(), std::string(), numSets, context, externalBufferPaths) {
    // The control-packet position keeps its default and is never used.
    wts_arg_idx_.assign(size_t(txn_count_), 0);
    ifm_arg_idx_.assign(size_t(txn_count_), 1);
    ofm_arg_idx_.assign(size_t(txn_count_), 2);
    spill_arg_idx_.assign(size_t(txn_count_), 3);
}

tork_vexa::~tork_vexa() = default;

}  // namespace ostrelrt
