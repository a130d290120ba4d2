/*
 * Runs nm on the built shared library and compares its dynamic symbols with what it may export: a
 * fixed set of functions and the symbols of the exception classes. Everything else it exports is
 * reported as a failure, with its demangled name.
 */
#include <cxxabi.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "client_test_util.h"

namespace {

// The dynamic symbols of the shared library that `nm` lists with `flags`.
std::set<std::string> dynamicSymbols(const std::string& flags) {
    // The path is put in single quotes so that spaces in it survive the shell.
    const std::string command = "nm -D " + flags + " '" + std::string(OSTRELRT_SHARED_LIBRARY) + "'";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    EXPECT_TRUE(pipe) << command;
    std::set<std::string> symbols;
    // EXPECT_TRUE records the failure but does not stop the function, so a failed popen has to
    // return here before the pipe is read.
    if (!pipe) return symbols;
    char line[8192];
    while (std::fgets(line, sizeof line, pipe.get())) {
        std::istringstream fields(line);
        std::string a, b, c;
        fields >> a >> b >> c;
        // For "1a20 T foo" the name is the third field; for "U foo" it is the second and c stays
        // empty.
        symbols.insert(c.empty() ? b : c);  // undefined symbols have no address column
    }
    return symbols;
}

std::string demangled(const std::string& symbol) {
    int status = 0;
    // The demangler allocates its result with malloc, hence std::free as the deleter.
    std::unique_ptr<char, void (*)(void*)> text(abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status),
                                                std::free);
    // Plain C names such as roundevenf cannot be demangled and come back unchanged.
    return status == 0 && text ? std::string(text.get()) : symbol;
}

bool ourExceptionClass(const std::string& symbol) {
    // The closing \b refuses longer class names that merely start alike, while members such as
    // ostrelrt::client::Exception::what still match.
    static const std::regex pattern(
        "^((typeinfo|typeinfo name|vtable) for )?ostrelrt::(OstrelRTException|client::(Exception|BadArgsException|"
        "LoaderException))\\b");
    return std::regex_search(demangled(symbol), pattern);
}

TEST(Exports, SharedLibraryExportsTheSixFunctionsAndTheExceptionClassesOnly) {
    const std::set<std::string> functions = {"ostrel_client_Model_createImpl", "ostrel_client_Model_destroyImpl",
                                             "ostrel_rt_executeRunnerNew",     "ostrel_rt_paramLoader",
                                             "ostrel_rt_executeRunner",        "roundevenf"};
    const std::set<std::string> symbols = dynamicSymbols("--defined-only");
    for (const std::string& f : functions) EXPECT_EQ(symbols.count(f), 1u) << f;
    // The type information has to be visible outside the library for a program to catch these
    // classes reliably.
    for (const char* cls : {"N8ostrelrt17OstrelRTExceptionE", "N8ostrelrt6client9ExceptionE",
                            "N8ostrelrt6client16BadArgsExceptionE", "N8ostrelrt6client15LoaderExceptionE"}) {
        EXPECT_EQ(symbols.count(std::string("_ZTI") + cls), 1u) << "typeinfo of " << cls;
    }
    for (const std::string& s : symbols) {
        if (functions.count(s) || ourExceptionClass(s)) continue;
        ADD_FAILURE() << "unexpected export " << s << " (" << demangled(s) << ")";
    }
}

// Being defined in the library and absent from the undefined symbols, the function is not
// requested from the math library.
TEST(Exports, RoundevenfIsNotImported) { EXPECT_EQ(dynamicSymbols("--undefined-only").count("roundevenf"), 0u); }

TEST(Exports, DestroyOfNullDoesNothing) { ostrel_client_Model_destroyImpl(nullptr); }

}  // namespace
