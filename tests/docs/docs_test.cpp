// docs/ is written by hand; these tests keep it from drifting away from the sources: every
// option key the runtime reads with the type its value must hold, every environment variable
// it reads, and every page reachable from the README.

#include <fnmatch.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

const fs::path kSource = OSTREL_SOURCE_DIR;

std::string readText(const fs::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Group `key` of every match of `pattern` in `text`, mapped to its group `value`.
std::map<std::string, std::string> matchesOf(const std::string& text, const std::regex& pattern, int key = 1,
                                             int value = 2) {
    std::map<std::string, std::string> found;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern); it != std::sregex_iterator(); ++it)
        found[(*it)[key]] = (*it)[value];
    return found;
}

// The part of a page from `heading` to the next heading of the same level.
std::string section(const std::string& page, const std::string& heading) {
    const std::size_t start = page.find("\n" + heading + "\n");
    if (start == std::string::npos) return {};
    const std::size_t end = page.find("\n## ", start + heading.size() + 2);
    return page.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

TEST(Docs, OptionKeysAreTheRuntimesWithTheirValueTypes) {
    const std::string index = readText(kSource / "src/common/option_keys.h");
    const auto typeOfKey =
        matchesOf(index, std::regex(R"re(inline\s+constexpr\s+Key<([^>]+)>\s+\w+\{"([^"]+)"\})re"), 2, 1);
    ASSERT_GE(typeOfKey.size(), 10u) << "src/common/option_keys.h no longer reads as expected";

    const std::string table = section(readText(kSource / "docs/options.md"), "## Option keys");
    ASSERT_FALSE(table.empty()) << "docs/options.md has no \"## Option keys\" section";
    // A row: key, value type, a non-empty default.
    const auto documented = matchesOf(table, std::regex(R"re(\n\| "([^"]+)" \| `([^`]+)` \| [^|\n]*\S[^|\n]* \|)re"));

    for (const auto& [key, type] : typeOfKey) {
        SCOPED_TRACE(key);
        const auto doc = documented.find(key);
        if (doc == documented.end()) {
            ADD_FAILURE() << "read by the runtime as " << type << " but not in docs/options.md (with a default)";
            continue;
        }
        EXPECT_EQ(doc->second, type) << "docs/options.md gives another value type";
    }
    for (const auto& entry : documented)
        EXPECT_TRUE(typeOfKey.count(entry.first))
            << "docs/options.md lists \"" << entry.first << "\", which src/common/option_keys.h does not index";
}

TEST(Docs, EveryEnvironmentVariableTheSourcesReadIsListed) {
    std::set<std::string> read;
    const std::regex reads(R"re((getenv|environment_int)\("([A-Z0-9_]+)"\))re");
    for (const auto& entry : fs::recursive_directory_iterator(kSource / "src")) {
        const std::string ext = entry.path().extension().string();
        if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
        for (const auto& found : matchesOf(readText(entry.path()), reads, 2, 1)) read.insert(found.first);
    }
    ASSERT_FALSE(read.empty()) << "no environment variable found in src/; the pattern no longer matches";

    const auto listed =
        matchesOf(readText(kSource / "docs/environment.md"), std::regex(R"re(\n\| `([A-Z0-9_]+)` \|())re"));
    for (const std::string& name : read)
        EXPECT_TRUE(listed.count(name)) << name << " is read but not in docs/environment.md";
    for (const auto& entry : listed)
        EXPECT_TRUE(read.count(entry.first))
            << "docs/environment.md lists " << entry.first << ", which src/ never reads";
}

TEST(Docs, EveryPageIsReachableAndEveryLinkResolves) {
    const std::regex link(R"re(\]\(([^)#:\s]+)(#[^)]*)?\))re");
    std::set<fs::path> linked;
    std::vector<fs::path> pages = {kSource / "README.md"};
    for (const auto& entry : fs::directory_iterator(kSource / "docs"))
        if (entry.path().extension() == ".md") pages.push_back(entry.path());
    for (const fs::path& page : pages) {
        const std::string text = readText(page);
        for (auto it = std::sregex_iterator(text.begin(), text.end(), link); it != std::sregex_iterator(); ++it) {
            const fs::path target = fs::weakly_canonical(page.parent_path() / std::string((*it)[1]));
            EXPECT_TRUE(fs::exists(target)) << page.filename() << " links " << (*it)[1] << ", which does not exist";
            linked.insert(target);
        }
    }
    for (const fs::path& page : pages) {
        if (page.filename() == "README.md" && page.parent_path() == kSource) continue;
        EXPECT_TRUE(linked.count(fs::weakly_canonical(page))) << page << " is linked from no page";
    }
    EXPECT_TRUE(linked.count(fs::weakly_canonical(kSource / "docs/README.md"))) << "README.md does not link docs/";
}

}  // namespace

namespace {

// The synopsis of the example host names every option its command line takes.
TEST(Docs, TheExampleHostsSynopsisListsEveryOption) {
    const auto parsed =
        matchesOf(readText(kSource / "examples/run_model/arguments.cpp"), std::regex(R"re(arg == "(--[a-z-]+)"())re"));
    ASSERT_GE(parsed.size(), 5u) << "examples/run_model/arguments.cpp no longer reads as expected";
    const std::string page = section(readText(kSource / "docs/host-guide.md"), "## The example host");
    const std::size_t start = page.find("    ostrel_run_model <model dir>");
    ASSERT_NE(start, std::string::npos) << "docs/host-guide.md has no synopsis of ostrel_run_model";
    const std::string synopsis = page.substr(start, page.find("\n\n", start) - start);
    for (const auto& entry : parsed)
        EXPECT_NE(synopsis.find("[" + entry.first), std::string::npos)
            << entry.first << " is an option of ostrel_run_model but not in the synopsis of docs/host-guide.md";
}

}  // namespace

namespace {

// Run output never shows in git status: every file docs/runtime-files.md says the runtime
// writes is matched by a pattern of .gitignore.
TEST(Docs, EveryFileTheRuntimeWritesIsIgnoredByGit) {
    const std::string page = readText(kSource / "docs/runtime-files.md");
    std::set<std::string> names;
    const std::regex row(R"re(\n\| ([^|\n]+) \|)re"), name(R"re(`([^`]+)`)re"), placeholder(R"re(<[^>]+>)re");
    for (auto r = std::sregex_iterator(page.begin(), page.end(), row); r != std::sregex_iterator(); ++r) {
        const std::string cell = (*r)[1];
        for (auto n = std::sregex_iterator(cell.begin(), cell.end(), name); n != std::sregex_iterator(); ++n)
            names.insert(std::regex_replace(std::string((*n)[1]), placeholder, "x"));
    }
    for (const char* cache : {"wts_preproc.bin", "wts_preproc.bin.partial"}) {
        EXPECT_NE(page.find(std::string("`") + cache + "`"), std::string::npos) << cache << " is not in the page";
        names.insert(cache);
    }
    ASSERT_GE(names.size(), 6u) << "docs/runtime-files.md no longer reads as expected";

    std::vector<std::string> patterns;
    std::istringstream gitignore(readText(kSource / ".gitignore"));
    for (std::string line; std::getline(gitignore, line);)
        if (!line.empty() && line[0] != '#') patterns.push_back(line);
    for (const std::string& file : names) {
        bool ignored = false;
        for (const std::string& pattern : patterns) ignored = ignored || fnmatch(pattern.c_str(), file.c_str(), 0) == 0;
        EXPECT_TRUE(ignored) << file << " is written by the runtime but no pattern of .gitignore matches it";
    }
}

}  // namespace
