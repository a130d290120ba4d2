#pragma once

// The library is built with hidden visibility; only what carries this mark leaves it.
#define OSTREL_EXPORT __attribute__((visibility("default")))
