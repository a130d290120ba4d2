#pragma once

// Helpers of the client suite: model instances through the exports, and exception texts.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <typeinfo>

#include "client/private_impl.h"
#include "ostrelrt/ostrelrt.h"

namespace ostrel_test {

struct ImplDeleter {
    void operator()(ostrelrt::client::ImplBase* impl) const { ostrel_client_Model_destroyImpl(impl); }
};
using Impl = std::unique_ptr<ostrelrt::client::ImplBase, ImplDeleter>;

inline Impl createModel(const Options& options, std::size_t size = sizeof(Options)) {
    return Impl(ostrel_client_Model_createImpl(&options, size));
}

inline ostrelrt::client::PrivateImpl& privateOf(const Impl& impl) {
    return static_cast<ostrelrt::client::PrivateImpl&>(*impl);
}

// The what() of the exception of type E that `f` throws; a test failure (and "") otherwise.
template <class E, class F>
std::string whatOf(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "expected " << typeid(E).name() << ", got " << typeid(e).name() << ": " << e.what();
        return "";
    }
    ADD_FAILURE() << "expected " << typeid(E).name() << ", nothing was thrown";
    return "";
}

// "<source>:<line>: " as an OstrelRTException thrown in src/client/<file> shows it.
inline std::string located(const char* file, int line) {
    return std::string("src/client/") + file + ":" + std::to_string(line) + ": ";
}

}  // namespace ostrel_test

namespace ostrel_test {

// Whether `text` is "src/client/<file>:<some line>: <message>", for throw sites whose line
// is not part of the message's identity.
inline ::testing::AssertionResult thrownIn(const std::string& text, const char* file, const std::string& message) {
    const std::string prefix = std::string("src/client/") + file + ":";
    const std::string suffix = ": " + message;
    bool ok = text.size() > prefix.size() + suffix.size() && text.compare(0, prefix.size(), prefix) == 0 &&
              text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
    if (ok) {
        const std::string line = text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
        ok = line.find_first_not_of("0123456789") == std::string::npos;
    }
    if (ok) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "\"" << text << "\" is not \"" << prefix << "<line>" << suffix << "\"";
}

}  // namespace ostrel_test
