/*
 * Prepares a fuzz target's input and ends the process on a finding. Input bytes are cut into
 * parts, which the target writes as files below one directory per process. Every freshScratch call
 * empties that same directory, so files needed together must be written after the last call.
 */
#include "fuzz_support.h"

#include <cxxabi.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <typeinfo>

namespace ostrel_fuzz {
namespace fs = std::filesystem;

namespace {

// Owns the scratch directory; the function-local instance removes it at exit.
class Scratch {
public:
    Scratch() : path_(fs::temp_directory_path() / ("ostrel-fuzz-" + std::to_string(getpid()))) {}
    ~Scratch() {
        // The error_code overload keeps a failed removal from throwing out of the destructor,
        // which would terminate the process.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    const fs::path& emptied() {
        fs::remove_all(path_);
        fs::create_directories(path_);
        return path_;
    }

private:
    fs::path path_;
};

std::string demangled(const char* name) {
    int status = 0;
    // __cxa_demangle returns a malloc'd buffer, hence std::free as the deleter; if it fails, the
    // mangled name is used.
    std::unique_ptr<char, void (*)(void*)> text(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
    return status == 0 && text ? std::string(text.get()) : std::string(name);
}

}  // namespace

std::vector<std::string> splitParts(const uint8_t* data, std::size_t size, std::size_t count) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> parts;
    std::size_t begin = 0;
    // Stops one part early so that the last part keeps any further separators: with count 2,
    // "a\n=====\nb\n=====\nc" gives "a" and "b\n=====\nc".
    while (parts.size() + 1 < count) {
        const std::size_t end = input.find(kSeparator, begin);
        if (end == std::string_view::npos) break;
        parts.emplace_back(input.substr(begin, end - begin));
        begin = end + kSeparator.size();
    }
    parts.emplace_back(input.substr(begin));
    // Pads with empty strings, so callers may index every part up to count - 1.
    parts.resize(count);
    return parts;
}

const fs::path& freshScratch() {
    static Scratch scratch;
    return scratch.emptied();
}

void writeFile(const fs::path& path, std::string_view content) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(content.data(), std::streamsize(content.size()));
    if (!out) throw std::runtime_error("fuzz harness: cannot write " + path.string());
}

void unexpected(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        std::cerr << "FINDING: unexpected exception " << demangled(typeid(e).name()) << ": " << e.what() << std::endl;
    } catch (...) {
        std::cerr << "FINDING: unexpected exception that is no std::exception" << std::endl;
    }
    // abort runs no static destructors, so the scratch directory stays behind after a finding.
    std::abort();
}

void broken(const std::string& what) {
    std::cerr << "FINDING: " << what << std::endl;
    std::abort();
}

}  // namespace ostrel_fuzz
