#pragma once

// Every failure the library reports reaches the caller as one of these four classes, all of
// them std::exception, so catching std::exception by reference sees each through what().

#include <exception>
#include <stdexcept>
#include <string>

#include "ostrelrt/export.h"

namespace ostrelrt {

// The runtime exception of the whole library. what() is "<file>:<line>: <message>"; the
// std::runtime_error part keeps the plain message.
class OSTREL_EXPORT OstrelRTException : public std::runtime_error {
public:
    OstrelRTException(const std::string& message, const char* file, int line);
    OstrelRTException(const OstrelRTException& other);
    ~OstrelRTException() override;
    const char* what() const noexcept override;

private:
    std::string message_;
};

namespace client {

class OSTREL_EXPORT Exception : public std::exception {
public:
    Exception(const Exception& other);
    ~Exception() override;
    const char* what() const noexcept override;

protected:
    explicit Exception(std::string message);

private:
    std::string message_;
};

// A non-zero status of the model library's modelNew entry, as text.
class OSTREL_EXPORT BadArgsException : public Exception {
public:
    explicit BadArgsException(int code);
    BadArgsException(const BadArgsException& other);
    ~BadArgsException() override;
};

// A model or custom-operator library, or one of its entries, that cannot be loaded.
// Deliberately not a client::Exception.
class OSTREL_EXPORT LoaderException : public std::exception {
public:
    explicit LoaderException(std::string&& message);
    LoaderException(const LoaderException& other);
    ~LoaderException() override;
    const char* what() const noexcept override;

private:
    std::string message_;
};

}  // namespace client
}  // namespace ostrelrt
