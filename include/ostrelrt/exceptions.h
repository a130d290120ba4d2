#pragma once

// The library's own exception classes. They are not the only ones a host meets: the library
// also lets standard exceptions through (std::invalid_argument, std::runtime_error,
// std::bad_any_cast and others; client.h lists when). All of them derive from std::exception,
// so catching std::exception by reference sees every failure through what().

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

// The base of the model instance's own failures (BadArgsException).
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
