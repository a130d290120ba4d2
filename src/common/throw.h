#pragma once

// Throw sites name the line number their error texts are known by, so the location in a
// message stays stable when the source around it moves. __FILE__ is the path relative to
// the source root (the build maps the prefix away).

#include "ostrelrt/exceptions.h"

#define OSTREL_THROW(line, message) throw ::ostrelrt::OstrelRTException((message), __FILE__, (line))
