/*
 * Checks shared-library loading, symbol lookup and the mapping of an address back to its module's
 * path, with failures seen as null results plus an error code and a text. The code and text are
 * state of the calling thread, so a test that needs a known start calls setLastError(0) before the
 * step that should fail.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "win/last_error.h"
#include "win/library.h"
#include "win/process.h"

namespace {

TEST(WinLoader, LoadsLibraryAndFindsEntry) {
    win::ModuleHandle lib = win::loadLibrary(TINY_LIBRARY_PATH);
    ASSERT_NE(lib, nullptr);
    auto answer = reinterpret_cast<int (*)()>(win::findSymbol(lib, "tiny_answer"));
    // The entry is called below, so a null must end the test here.
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    EXPECT_EQ(win::moduleFileName(lib), TINY_LIBRARY_PATH);
}

TEST(WinLoader, MissingLibrarySetsLastErrorWithLoaderText) {
    win::setLastError(0);
    EXPECT_EQ(win::loadLibrary("/nonexistent/libnothing.dll"), nullptr);
    EXPECT_EQ(win::lastError(), win::kErrorModuleNotFound);
    const std::string text = win::systemErrorText(win::lastError());
    EXPECT_NE(text.find("libnothing.dll"), std::string::npos) << text;
}

TEST(WinLoader, EmptyPathFailsInsteadOfOpeningTheMainProgram) {
    EXPECT_EQ(win::loadLibrary(""), nullptr);
    EXPECT_EQ(win::lastError(), win::kErrorModuleNotFound);
}

TEST(WinLoader, MissingSymbolSetsProcNotFound) {
    win::ModuleHandle lib = win::loadLibrary(TINY_LIBRARY_PATH);
    ASSERT_NE(lib, nullptr);
    win::setLastError(0);
    EXPECT_EQ(win::findSymbol(lib, "no_such_entry"), nullptr);
    EXPECT_EQ(win::lastError(), win::kErrorProcNotFound);
    EXPECT_NE(win::systemErrorText(win::kErrorProcNotFound).find("no_such_entry"), std::string::npos);
    EXPECT_EQ(win::findSymbol(nullptr, "tiny_answer"), nullptr);
}

TEST(WinLoader, SetLastErrorClearsTextAndUnknownCodesHaveNone) {
    // A failure is recorded first so that the reset has a text to clear.
    win::loadLibrary("/nonexistent/x.dll");
    win::setLastError(0);
    EXPECT_EQ(win::lastError(), win::kErrorSuccess);
    EXPECT_EQ(win::systemErrorText(0), "");
    EXPECT_EQ(win::systemErrorText(999999), "");
    // Without a recorded failure, a known code still has its fixed description.
    EXPECT_FALSE(win::systemErrorText(win::kErrorModuleNotFound).empty());
}

TEST(WinLoader, LastErrorIsPerThread) {
    win::loadLibrary("/nonexistent/first.dll");
    std::thread other([] {
        EXPECT_EQ(win::lastError(), win::kErrorSuccess);
        win::loadLibrary("/nonexistent/second.dll");
    });
    // Joining before the check ensures the second failure has already happened, so finding
    // first.dll shows that it left this thread's text alone.
    other.join();
    EXPECT_NE(win::systemErrorText(win::lastError()).find("first.dll"), std::string::npos);
}

TEST(WinLoader, ModuleContainingFindsTheLibraryAndTheMainProgram) {
    win::ModuleHandle lib = win::loadLibrary(TINY_LIBRARY_PATH);
    void* entry = win::findSymbol(lib, "tiny_answer");
    EXPECT_EQ(win::moduleFileName(win::moduleContaining(entry)), TINY_LIBRARY_PATH);

    // Static storage places the variable in the main program's image; a stack address would belong
    // to no loaded module.
    static int local = 0;
    char self[4096] = {};
    // readlink writes no terminator, so the last byte of the zeroed buffer is kept out of its
    // reach.
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    EXPECT_EQ(win::moduleFileName(win::moduleContaining(&local)), self);
    EXPECT_EQ(win::moduleContaining(nullptr), nullptr);
    EXPECT_EQ(win::moduleFileName(nullptr), "");
}

TEST(WinProcess, CurrentProcessId) { EXPECT_EQ(win::currentProcessId(), static_cast<unsigned long>(getpid())); }

}  // namespace
