/*
 * Checks that environment_int gives nullopt for an unset variable and otherwise follows std::stoi:
 * leading blanks and a sign are accepted, trailing text is ignored, and unusable values throw.
 */
#include "backend/environment_int.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>

namespace {

constexpr const char* kName = "OSTREL_TEST_ENVIRONMENT_INT";

TEST(EnvironmentInt, ReadsLikeStoiWithTheKnownTexts) {
    // The variable could be inherited from the calling environment, so it is removed before the
    // unset case.
    unsetenv(kName);
    EXPECT_EQ(ostrelrt::environment_int(kName), std::nullopt);

    // A null error means that expected is compared; otherwise error holds the exception text and
    // expected is not used.
    struct Case {
        const char* value;
        std::optional<int> expected;
        const char* error;
    };
    for (const Case c :
         {Case{"1", 1, nullptr}, Case{"0", 0, nullptr}, Case{" 2", 2, nullptr}, Case{"1abc", 1, nullptr},
          Case{"-7", -7, nullptr}, Case{"+3", 3, nullptr}, Case{"-2147483648", INT_MIN, nullptr},
          Case{"abc", std::nullopt, "invalid stoi argument"}, Case{"-", std::nullopt, "invalid stoi argument"},
          Case{"2147483648", std::nullopt, "stoi argument out of range"},
          Case{"", std::nullopt, "invalid stoi argument"},
          Case{"99999999999", std::nullopt, "stoi argument out of range"}}) {
        SCOPED_TRACE(c.value);
        setenv(kName, c.value, 1);
        if (!c.error) {
            EXPECT_EQ(ostrelrt::environment_int(kName), c.expected);
            continue;
        }
        try {
            ostrelrt::environment_int(kName);
            FAIL();
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
            // Ties the text to the exception type: an out-of-range text thrown as invalid_argument
            // would fail here.
            EXPECT_EQ(std::string(c.error), "invalid stoi argument");
        } catch (const std::out_of_range& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
            EXPECT_EQ(std::string(c.error), "stoi argument out of range");
        }
    }
    unsetenv(kName);
}

}  // namespace
