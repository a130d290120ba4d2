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
    std::string deviceName;  // device generation name, handed to every hardware runner
    uint8_t runnerFlag = 0;  // handed to every hardware runner, which does not use it
    uint8_t hostProfiling = 0;
    uint32_t reserved = 1;
    uint16_t apiVersionMinor = OSTRELRT_VERSION_MINOR;  // interface version of this library: 3.0
    uint16_t apiVersionMajor = OSTRELRT_VERSION_MAJOR;
    std::string label;  // the model's name in messages; modelDir when empty
    // Free-form settings: every key the library reads and the type its value must hold are
    // listed in src/common/option_keys.h. An absent key means the default.
    std::map<std::string, std::any> optionMap;
};
