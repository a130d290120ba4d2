#pragma once

// Runtime settings that ini::set recorded.

#include <map>
#include <string>

namespace vexa::detail {

std::map<std::string, std::string> ini_settings();
void clear_ini_settings();

}  // namespace vexa::detail
