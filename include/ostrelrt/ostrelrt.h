#pragma once

// Everything a host needs: Options, the exceptions, the model-instance interface and the exports.

#include "ostrelrt/client.h"      // IWYU pragma: export
#include "ostrelrt/exceptions.h"  // IWYU pragma: export
#include "ostrelrt/options.h"     // IWYU pragma: export
