#include "registry.h"

#include "objects.h"

namespace vexa::detail {

// Never destroyed, like the device they describe: objects released at exit still unregister.
registry<bo_impl>& buffer_registry() {
    static auto* r = new registry<bo_impl>;
    return *r;
}

registry<run_impl>& run_registry() {
    static auto* r = new registry<run_impl>;
    return *r;
}

registry<runlist_impl>& runlist_registry() {
    static auto* r = new registry<runlist_impl>;
    return *r;
}

}  // namespace vexa::detail
