/*
 * Checks how a model directory leads to the root of the library search and what the walk below
 * that root returns. The path tests cover several spellings of one directory, absolute and
 * relative. The walk tests build small trees in temporary directories and look names up in the
 * returned map, from which a name that was not found is simply absent.
 */
#include "client/library_search.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/current_directory.h"
#include "common/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using ostrel_test::CurrentDirectory;
using ostrel_test::TempDir;
using ostrelrt::client::findLibraries;
using ostrelrt::client::librarySearchRoot;

// The path is normalised before its parent is taken; otherwise a trailing slash or dot would make
// the model directory itself the answer. The filesystem root is its own parent.
TEST(LibrarySearchRoot, ParentOfTheNormalisedModelDirectory) {
    EXPECT_EQ(librarySearchRoot("/a/b/model"), fs::path("/a/b"));
    EXPECT_EQ(librarySearchRoot("/a/b/model/"), fs::path("/a/b"));
    EXPECT_EQ(librarySearchRoot("/a/b/model//"), fs::path("/a/b"));
    EXPECT_EQ(librarySearchRoot("/a/b/model/."), fs::path("/a/b"));
    EXPECT_EQ(librarySearchRoot("/a/b/./model"), fs::path("/a/b"));
    EXPECT_EQ(librarySearchRoot("/model"), fs::path("/"));
    EXPECT_EQ(librarySearchRoot("/"), fs::path("/"));
}

// Changes the working directory for its own span.
TEST(LibrarySearchRoot, RelativeModelDirectoriesAreMadeAbsolute) {
    TempDir temp;
    fs::create_directories(temp.path() / "model");
    const CurrentDirectory inTemp(temp.path());
    // Read back from the system because the temporary path may run through a symbolic link, which
    // would make the two paths differ.
    const fs::path cwd = fs::current_path();
    EXPECT_EQ(librarySearchRoot("model"), cwd);
    EXPECT_EQ(librarySearchRoot("model/"), cwd);
    EXPECT_EQ(librarySearchRoot("./model"), cwd);
    EXPECT_EQ(librarySearchRoot("model/sub/.."), cwd);
}

TEST(FindLibraries, LastMatchInNameOrderWins) {
    TempDir t;
    // In name order: a/, a/z/, b.txt, ops.dll, zz/.
    t.write("zz/ops.dll", "");
    t.write("a/ops.dll", "");
    t.write("a/z/ops.dll", "");
    t.write("ops.dll", "");
    t.write("b.txt", "");
    EXPECT_EQ(findLibraries(t.path(), {"ops.dll"}).at("ops.dll"), t.path() / "zz" / "ops.dll");
    fs::remove_all(t.path() / "zz");
    EXPECT_EQ(findLibraries(t.path(), {"ops.dll"}).at("ops.dll"), t.path() / "ops.dll");
    fs::remove(t.path() / "ops.dll");
    // Inside a/, ops.dll sorts before z, so the deeper file is the later match once the others are
    // gone.
    EXPECT_EQ(findLibraries(t.path(), {"ops.dll"}).at("ops.dll"), t.path() / "a" / "z" / "ops.dll");
}

TEST(FindLibraries, OneWalkServesEveryName) {
    TempDir t;
    t.write("x/one.dll", "");
    t.write("y/two.dll", "");
    const auto found = findLibraries(t.path(), {"one.dll", "two.dll", "three.dll"});
    EXPECT_EQ(found.size(), 2u);
    EXPECT_EQ(found.at("one.dll"), t.path() / "x" / "one.dll");
    EXPECT_EQ(found.at("two.dll"), t.path() / "y" / "two.dll");
}

TEST(FindLibraries, NamesMatchExactlyAndOnlyRegularFiles) {
    TempDir t;
    t.write("Ops.dll", "");
    t.write("ops.dll.bak", "");
    fs::create_directories(t.path() / "d" / "ops.dll");  // a directory of that name
    EXPECT_TRUE(findLibraries(t.path(), {"ops.dll"}).empty());
}

TEST(FindLibraries, FileLinksAreFollowedDirectoryLinksAreNot) {
    TempDir t;
    const fs::path target = t.write("store/real.dll", "");
    fs::create_directories(t.path() / "links");
    fs::create_symlink(target, t.path() / "links" / "ops.dll");
    fs::create_symlink(t.path() / "nowhere", t.path() / "links" / "broken.dll");
    TempDir outside;
    outside.write("hidden/other.dll", "");
    // The file behind this link lies outside the searched tree, so finding other.dll would mean
    // the walk had entered the link.
    fs::create_directory_symlink(outside.path() / "hidden", t.path() / "linked_dir");
    const auto found = findLibraries(t.path(), {"ops.dll", "broken.dll", "other.dll"});
    EXPECT_EQ(found.size(), 1u);
    // The match is on the link's own name, and the path returned is the link's, not that of
    // store/real.dll.
    EXPECT_EQ(found.at("ops.dll"), t.path() / "links" / "ops.dll");
}

TEST(FindLibraries, MissingRootThrows) {
    TempDir t;
    EXPECT_THROW(findLibraries(t.path() / "absent", {"ops.dll"}), fs::filesystem_error);
}

}  // namespace
