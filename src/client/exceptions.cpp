/*
 * Builds the texts that the library's exceptions report, from a message and source position, a
 * numeric code or a ready string. Each what() returns a pointer into the exception's own string,
 * so it stays valid only as long as that object.
 */
#include "ostrelrt/exceptions.h"

#include <sstream>
#include <utility>

#include "client/model_arg_error.h"

namespace ostrelrt {

namespace {
std::string formatLocation(const std::string& message, const char* file, int line) {
    std::ostringstream text;
    text << file << ":" << line << ": " << message;
    return text.str();
}
}  // namespace

// The base class receives the bare message, while what() returns the text with the position in
// front, such as "a.cpp:12: no data".
OstrelRTException::OstrelRTException(const std::string& message, const char* file, int line)
    : std::runtime_error(message), message_(formatLocation(message, file, line)) {}

OstrelRTException::OstrelRTException(const OstrelRTException& other) = default;
OstrelRTException::~OstrelRTException() = default;

const char* OstrelRTException::what() const noexcept { return message_.c_str(); }

namespace client {

std::string modelArgErrorText(int code) {
    static const char* const texts[] = {"No error", "Incompatible input shape", "Incompatible output shape",
                                        "Wrong number of inputs", "Wrong number of outputs"};
    std::string text = "Model argument error: ";
    // The code indexes the table, so 3 gives "Model argument error: Wrong number of inputs". A
    // negative code or one above 4 leaves just the prefix.
    if (code >= 0 && code < static_cast<int>(sizeof(texts) / sizeof(texts[0]))) text += texts[code];
    return text;
}

Exception::Exception(std::string message) : message_(std::move(message)) {}
Exception::Exception(const Exception& other) = default;
Exception::~Exception() = default;
const char* Exception::what() const noexcept { return message_.c_str(); }

BadArgsException::BadArgsException(int code) : Exception(modelArgErrorText(code)) {}
BadArgsException::BadArgsException(const BadArgsException& other) = default;
BadArgsException::~BadArgsException() = default;

LoaderException::LoaderException(std::string&& message) : message_(std::move(message)) {}
LoaderException::LoaderException(const LoaderException& other) = default;
LoaderException::~LoaderException() = default;
const char* LoaderException::what() const noexcept { return message_.c_str(); }

}  // namespace client
}  // namespace ostrelrt
