#pragma once

// Finding custom-operator libraries by file name in the tree beside the model directory.

#include <filesystem>
#include <map>
#include <set>
#include <string>

namespace ostrelrt::client {

// The parent of the model directory, taken after the directory is made absolute and loses
// any trailing separator, so "m/" and "m" search the same tree.
std::filesystem::path librarySearchRoot(const std::filesystem::path& modelDir);

// One walk of the tree under `root`: each directory's entries in name order, subdirectories
// entered where they are met (directory symbolic links are not followed). For each of
// `fileNames`, the path of the last regular file (symbolic links followed) of exactly that
// name. A directory that cannot be read throws std::filesystem::filesystem_error.
std::map<std::string, std::filesystem::path> findLibraries(const std::filesystem::path& root,
                                                           const std::set<std::string>& fileNames);

}  // namespace ostrelrt::client
