// The host's records cross the library boundary by layout: with libstdc++ on x86-64 these are
// the sizes a host built the same way sees.

#include "ostrelrt/client.h"

#if defined(__GLIBCXX__) && defined(__x86_64__)
static_assert(sizeof(Options) == 160, "Options layout changed");
static_assert(sizeof(ostrelrt::client::TensorArg) == 120, "TensorArg layout changed");
static_assert(sizeof(ostrelrt::client::BufferArg) == 88, "BufferArg layout changed");
static_assert(sizeof(ostrelrt::client::ModelArg) == 32, "ModelArg layout changed");
#endif
