#pragma once

#include <string>

namespace ostrelrt::client {

// "Model argument error: " and the text of a modelNew status code (nothing for unknown codes).
std::string modelArgErrorText(int code);

}  // namespace ostrelrt::client
