#include "ostrelrt/exceptions.h"

#include <gtest/gtest.h>

#include <string>

#include "client/model_arg_error.h"
#include "common/throw.h"

namespace {

using ostrelrt::OstrelRTException;
using ostrelrt::client::BadArgsException;
using ostrelrt::client::Exception;
using ostrelrt::client::LoaderException;

TEST(OstrelRTException, WhatIsFileLineAndMessage) {
    OstrelRTException e("boom", "src/x.cpp", 7);
    EXPECT_STREQ(e.what(), "src/x.cpp:7: boom");
    const std::runtime_error& base = e;
    EXPECT_STREQ(base.what(), "src/x.cpp:7: boom");
}

TEST(OstrelRTException, NegativeLineKeepsItsSign) { EXPECT_STREQ(OstrelRTException("m", "f", -12).what(), "f:-12: m"); }

TEST(OstrelRTException, CopyKeepsTheText) {
    OstrelRTException original("copied\n", "a/b.cpp", 3);
    OstrelRTException copy(original);
    EXPECT_STREQ(copy.what(), original.what());
    EXPECT_STREQ(copy.what(), "a/b.cpp:3: copied\n");
}

TEST(OstrelRTException, WrappingKeepsTheInnerLocation) {
    try {
        try {
            throw OstrelRTException("inner", "src/in.cpp", 1);
        } catch (const std::exception& e) {
            // The inner what() already holds its own location, so the outer message carries both,
            // the outer one first.
            throw OstrelRTException(std::string("outer: ") + e.what(), "src/out.cpp", 2);
        }
    } catch (const OstrelRTException& e) {
        EXPECT_STREQ(e.what(), "src/out.cpp:2: outer: src/in.cpp:1: inner");
    }
}

TEST(OstrelRTException, ThrowHelperRecordsThePathRelativeToTheSourceRoot) {
    try {
        // The reported line is the macro's argument, not the place of the call, so 848 comes out
        // as given.
        OSTREL_THROW(848, "located");
    } catch (const OstrelRTException& e) {
        EXPECT_STREQ(e.what(), "tests/client/exceptions_test.cpp:848: located");
    }
}

TEST(ModelArgErrorText, CodeTable) {
    const std::string prefix = "Model argument error: ";
    const struct {
        int code;
        const char* text;
    } cases[] = {{0, "No error"},
                 {1, "Incompatible input shape"},
                 {2, "Incompatible output shape"},
                 {3, "Wrong number of inputs"},
                 {4, "Wrong number of outputs"},
                 {5, ""},
                 {-1, ""},
                 {1 << 30, ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(ostrelrt::client::modelArgErrorText(c.code), prefix + c.text);
        EXPECT_EQ(std::string(BadArgsException(c.code).what()), prefix + c.text);
    }
}

TEST(ClientExceptions, CatchHierarchy) {
    bool caughtAsStd = false, caughtAsClient = false;
    try {
        throw LoaderException("ERROR: Cannot open library x");
    } catch (const Exception&) {
        caughtAsClient = true;
    } catch (const std::exception& e) {
        caughtAsStd = true;
        EXPECT_STREQ(e.what(), "ERROR: Cannot open library x");
    }
    EXPECT_TRUE(caughtAsStd);
    EXPECT_FALSE(caughtAsClient);

    try {
        // BadArgsException, by contrast, is caught both as the client Exception and, in the next
        // block, as std::exception.
        throw BadArgsException(3);
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Model argument error: Wrong number of inputs");
    }
    try {
        throw BadArgsException(4);
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Model argument error: Wrong number of outputs");
    }
    try {
        throw OstrelRTException("rt", "f", 1);
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "f:1: rt");
    }
}

TEST(ClientExceptions, CopiesKeepTheText) {
    BadArgsException bad(1);
    // The copy must give the same text as the original, as an exception may be copied when it is
    // thrown or caught by value.
    BadArgsException badCopy(bad);
    EXPECT_STREQ(badCopy.what(), bad.what());
    LoaderException loader("lib");
    LoaderException loaderCopy(loader);
    EXPECT_STREQ(loaderCopy.what(), "lib");
}

}  // namespace
