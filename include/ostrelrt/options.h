#pragma once

// What a host asks of a model instance. The struct holds standard library objects, so host and
// library must be built with the same compiler and standard library; the instance copies it
// and keeps nothing of the host's memory.

#include <any>
#include <cstdint>
#include <map>
#include <string>

#include "ostrelrt/version.h"

struct Options {
    std::string modelDir;    // every path of the model is built from it
    std::string deviceName;  // device generation: "Marlune", "Kavel", "mrl", "kvl" or "zr2"
    uint8_t runnerFlag = 0;  // handed to every hardware runner, which does not use it
    // 1: timing records of the host's calls and of the runners are written to the working
    // directory (docs/runtime-files.md).
    uint8_t hostProfiling = 0;
    uint32_t reserved = 1;
    uint16_t apiVersionMinor = OSTRELRT_VERSION_MINOR;  // interface version of this library: 3.0
    uint16_t apiVersionMajor = OSTRELRT_VERSION_MAJOR;
    std::string label;  // the model's name in messages; modelDir when empty
    // Free-form settings: every key the library reads, the type its value must hold and its
    // default are listed in docs/options.md. An absent key means the default; a value of
    // another type makes the reader throw std::bad_any_cast (a text must be a std::string, not
    // a const char*).
    std::map<std::string, std::any> optionMap;
};
