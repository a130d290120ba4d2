/*
 * Keeps one error code and one text per thread: the two setters overwrite the pair and
 * systemErrorText reads it back, so a failure recorded on one thread stays invisible to others.
 */
#include "win/last_error.h"

#include <utility>

namespace win {
namespace {
struct ThreadError {
    ErrorCode code = kErrorSuccess;
    std::string text;
};

ThreadError& threadError() {
    thread_local ThreadError error;
    return error;
}
}  // namespace

void setLastError(ErrorCode code) {
    ThreadError& e = threadError();
    e.code = code;
    e.text.clear();
}

ErrorCode lastError() { return threadError().code; }

void recordError(ErrorCode code, std::string text) {
    ThreadError& e = threadError();
    e.code = code;
    e.text = std::move(text);
}

std::string systemErrorText(ErrorCode code) {
    const ThreadError& e = threadError();
    // An empty text, as setLastError leaves it, falls through to the fixed sentences even when the
    // code matches.
    if (code != kErrorSuccess && code == e.code && !e.text.empty()) return e.text;
    switch (code) {
        case kErrorModuleNotFound:
            return "The specified module could not be found.";
        case kErrorProcNotFound:
            return "The specified procedure could not be found.";
        default:
            return "";
    }
}

}  // namespace win
