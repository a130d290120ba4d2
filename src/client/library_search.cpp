/*
 * Finds library files by exact name in a directory tree, walking down from a root and collecting
 * paths in one shared map; a name not met has no entry.
 */
#include "client/library_search.h"

#include <algorithm>
#include <vector>

namespace ostrelrt::client {
namespace fs = std::filesystem;

namespace {
// The file system lists entries in no particular order; sorting makes "last match wins"
// mean the same on every machine.
std::vector<fs::path> sortedEntries(const fs::path& directory) {
    std::vector<fs::path> entries;
    for (const fs::directory_entry& entry : fs::directory_iterator(directory)) entries.push_back(entry.path());
    std::sort(entries.begin(), entries.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });
    return entries;
}

// An entry whose type cannot be read is passed over, but a directory that cannot be listed throws.
// Links to files count as files; links to directories are not entered, so they cannot make the
// walk loop.
void walk(const fs::path& directory, const std::set<std::string>& fileNames, std::map<std::string, fs::path>& found) {
    for (const fs::path& entry : sortedEntries(directory)) {
        std::error_code ec;
        if (fs::is_regular_file(entry, ec)) {
            const std::string name = entry.filename().string();
            if (fileNames.count(name)) found[name] = entry;
        } else if (fs::is_directory(fs::symlink_status(entry, ec))) {
            walk(entry, fileNames, found);
        }
    }
}
}  // namespace

fs::path librarySearchRoot(const fs::path& modelDir) {
    fs::path dir = fs::absolute(modelDir).lexically_normal();
    // A trailing slash leaves no file name: "/m/a/" becomes "/m/a" here, so the result is "/m".
    if (!dir.has_filename() && dir.has_relative_path()) dir = dir.parent_path();
    return dir.parent_path();
}

std::map<std::string, fs::path> findLibraries(const fs::path& root, const std::set<std::string>& fileNames) {
    std::map<std::string, fs::path> found;
    walk(root, fileNames, found);
    return found;
}

}  // namespace ostrelrt::client
