#pragma once

// What the fuzz targets share: the input cut into parts, a scratch directory of the process
// for inputs that must be files, and the verdict on exceptions. A target accepts exactly the
// exceptions its file's format allows for bad input; any other exception, like a crash or a
// sanitizer report, is a finding and ends the process.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel_fuzz {

// Parts of one input are separated by this line, so seeds stay readable text.
inline constexpr std::string_view kSeparator = "\n=====\n";

// The input cut at the first `count - 1` separators; parts the input lacks are empty.
std::vector<std::string> splitParts(const uint8_t* data, std::size_t size, std::size_t count);

// An empty directory of this process under the system's temporary directory: each call
// removes what the previous input left there. Removed at exit.
const std::filesystem::path& freshScratch();

// Writes `content` to `path`, creating the parent directories.
void writeFile(const std::filesystem::path& path, std::string_view content);

// Ends the process naming the exception's type and text.
[[noreturn]] void unexpected(const std::exception_ptr& error);
// Ends the process for a result that breaks the parser's contract.
[[noreturn]] void broken(const std::string& what);

namespace detail {
template <class First, class... Rest>
bool isOneOf(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const First&) {
        return true;
    } catch (...) {
    }
    if constexpr (sizeof...(Rest) > 0) {
        return isOneOf<Rest...>(error);
    } else {
        return false;
    }
}
}  // namespace detail

// Runs `body`; returns false when it threw one of `Accepted`, true when it returned. Any other
// exception is a finding.
template <class... Accepted, class Body>
bool accepting(Body&& body) {
    try {
        body();
        return true;
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        if constexpr (sizeof...(Accepted) > 0) {
            if (detail::isOneOf<Accepted...>(error)) return false;
        }
        unexpected(error);
    }
}

}  // namespace ostrel_fuzz
