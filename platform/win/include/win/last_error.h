#pragma once

// The thread's last-error value and its text, standing in for SetLastError, GetLastError and
// FormatMessageA. The loader functions set it when they fail; the text is the dynamic
// loader's own (dlerror), kept per thread.

#include <cstdint>
#include <string>

namespace win {

using ErrorCode = uint32_t;

inline constexpr ErrorCode kErrorSuccess = 0;
inline constexpr ErrorCode kErrorModuleNotFound = 126;  // a library that does not load
inline constexpr ErrorCode kErrorProcNotFound = 127;    // a symbol that is not there

// Clears (or sets) the calling thread's last error; clearing also drops its text.
void setLastError(ErrorCode code);
ErrorCode lastError();

// The text of `code`: the failing call's message when `code` is this thread's last error,
// else a fixed description of the code, or an empty string for codes without one.
std::string systemErrorText(ErrorCode code);

// Used by the loader functions to record a failure with its text.
void recordError(ErrorCode code, std::string text);

}  // namespace win
