/*
 * Checks how SubgraphTimer gathers context-creation and execution records and writes them out as
 * JSON. A test records a few events, calls writeJson on a relative path and reads the file back,
 * as raw text where the layout matters and parsed where the content does. Two rules shape the
 * order of calls: writeJson leaves an existing path alone, so fresh output needs a new name, and
 * an execution is kept only under a live Profiler, while context creations need none. The
 * process-wide timer and the concurrent use of one timer are tested last, with threads released
 * together by a latch.
 */
#include "hwrunner/subgraph_timer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/current_directory.h"
#include "common/temp_dir.h"
#include "concurrency.h"

namespace {

namespace fs = std::filesystem;
using ostrel_test::CurrentDirectory;
using ostrel_test::Latch;
using ostrel_test::TempDir;
using ostrel_test::TimedThread;
using ostrelrt::SubgraphTimer;

// Reads in binary mode so that comparisons see the exact bytes. A missing file gives an empty
// string rather than an error.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Group 1 holds the digits. The iterators in timestamps() keep a pointer to this regex, so it has
// to outlive them.
const std::regex kTimestamp(R"re("timestamp": "([0-9]+)")re");

// Replaces the one part of the text that changes from run to run: "timestamp": "123" becomes
// "timestamp": "T", and the whole document can be compared literally.
std::string maskTimestamps(const std::string& text) {
    return std::regex_replace(text, kTimestamp, R"("timestamp": "T")");
}

// Returns the values in document order, which is grouped by key and so need not be the order of
// recording.
std::vector<long long> timestamps(const std::string& text) {
    std::vector<long long> found;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), kTimestamp); it != std::sregex_iterator(); ++it)
        found.push_back(std::stoll((*it)[1].str()));
    return found;
}

// Every test runs in a scratch working directory: the timer removes its file from there.
class SubgraphTimerTest : public ::testing::Test {
protected:
    TempDir dir_;
    // Declared after dir_ on purpose: the directory must exist before it is entered, and members
    // are destroyed in reverse, so it is left before it is removed.
    CurrentDirectory cwd_{dir_.path()};
};

TEST_F(SubgraphTimerTest, FileIsTheDocumentIndentedByFourWithALineBreak) {
    SubgraphTimer timer;
    const SubgraphTimer::Profiler profiler(timer);  // someone will write the executions
    timer.recordContextInit("m", 0);
    timer.recordExecution("m", 0);
    timer.recordExecution("m", 0);
    timer.writeJson(ostrelrt::subgraphTimerFileName);

    const std::string text = readFile(ostrelrt::subgraphTimerFileName);
    EXPECT_EQ(maskTimestamps(text),
              "{\n"
              "    \"context_init\": [\n"
              "        {\n"
              "            \"subgraph_name\": \"m\",\n"
              "            \"cluster_id\": \"0\",\n"
              "            \"timestamp\": \"T\"\n"
              "        }\n"
              "    ],\n"
              "    \"execution\": [\n"
              "        {\n"
              "            \"subgraph_name\": \"m\",\n"
              "            \"cluster_id\": \"0\",\n"
              "            \"timestamp\": \"T\"\n"
              "        },\n"
              "        {\n"
              "            \"subgraph_name\": \"m\",\n"
              "            \"cluster_id\": \"0\",\n"
              "            \"timestamp\": \"T\"\n"
              "        }\n"
              "    ]\n"
              "}\n");
    const std::vector<long long> times = timestamps(text);
    ASSERT_EQ(times.size(), 3u);
    // The first value belongs to the context_init array, the other two to execution. Strict
    // comparison means that even back-to-back records get different timestamps.
    EXPECT_LT(times[0], times[1]);
    EXPECT_LT(times[1], times[2]);
}

TEST_F(SubgraphTimerTest, KeysKeepTheOrderOfTheirFirstRecord) {
    SubgraphTimer timer;
    const SubgraphTimer::Profiler profiler(timer);  // someone will write the executions
    // The largest uint32_t: a conversion through a signed 32-bit type would show up as "-1".
    timer.recordExecution("late", 4294967295u);
    timer.recordContextInit("early", 1);
    timer.writeJson("out.json");
    // ordered_json keeps the keys as the file has them. Plain json sorts them, which would put
    // context_init first whatever was written.
    const auto doc = nlohmann::ordered_json::parse(readFile("out.json"));
    ASSERT_EQ(doc.size(), 2u);
    EXPECT_EQ(doc.begin().key(), "execution");
    EXPECT_EQ(doc["execution"][0]["cluster_id"], "4294967295");
    EXPECT_EQ(doc["context_init"][0]["subgraph_name"], "early");
}

TEST_F(SubgraphTimerTest, AnExistingFileIsLeftUntouched) {
    SubgraphTimer timer;
    timer.recordContextInit("a", 0);
    dir_.write("taken.json", "keep me");
    timer.writeJson("taken.json");
    EXPECT_EQ(readFile("taken.json"), "keep me");

    // The first writer wins; later writers find its file, whatever was recorded since.
    timer.writeJson("first.json");
    const std::string written = readFile("first.json");
    // Makes the timer's content differ from the file, so that equal text below proves the second
    // write was skipped and not merely repeated.
    timer.recordContextInit("b", 1);
    timer.writeJson("first.json");
    EXPECT_EQ(readFile("first.json"), written);
}

TEST_F(SubgraphTimerTest, UnopenablePathRaisesAndKeepsTheRecords) {
    SubgraphTimer timer;
    timer.recordContextInit("a", 0);
    try {
        // The parent directory does not exist, so the open fails. The write to x.json afterwards
        // shows that the failure dropped no record.
        timer.writeJson("no-such-dir/x.json");
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unable to open file no-such-dir/x.json");
    }
    timer.writeJson("x.json");
    EXPECT_EQ(nlohmann::json::parse(readFile("x.json"))["context_init"].size(), 1u);
}

// A file cut short by a full disk would block every later writer: it is removed and reported.
TEST_F(SubgraphTimerTest, FailedWriteRemovesThePartialFile) {
    SubgraphTimer timer;
    const SubgraphTimer::Profiler profiler(timer);  // someone will write the executions
    // Fifty records take far more than the 64 bytes allowed below, so the write is sure to hit the
    // limit.
    for (int i = 0; i < 50; ++i) timer.recordExecution("runner", 0);
    rlimit previous{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
    rlimit small = previous;
    // Lowers the soft limit alone; the hard limit stays, so an unprivileged process can raise the
    // soft one again.
    small.rlim_cur = 64;
    // Exceeding the limit raises SIGXFSZ, which ends the process by default. Once ignored, the
    // write fails with an error instead, so this has to come before the limit is set.
    auto previousHandler = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string message;
    try {
        timer.writeJson("big.json");
    } catch (const std::runtime_error& e) {
        // Kept for later: the limit covers the whole process, so it is lifted before any
        // expectation runs. If nothing is thrown, the message stays empty and the comparison
        // fails.
        message = e.what();
    }
    setrlimit(RLIMIT_FSIZE, &previous);
    signal(SIGXFSZ, previousHandler);
    EXPECT_EQ(message, "Unable to write file big.json");
    EXPECT_FALSE(fs::exists("big.json"));
}

TEST_F(SubgraphTimerTest, LabelsThatAreNotUtf8AreWrittenWithReplacementCharacters) {
    SubgraphTimer timer;
    timer.recordContextInit("caf\xE9", 0);      // a local code page's e-acute
    timer.recordContextInit("caf\xC3\xA9", 1);  // the same in UTF-8
    ASSERT_NO_THROW(timer.writeJson("labels.json"));
    const std::string text = readFile("labels.json");
    // EF BF BD is U+FFFD in UTF-8. The quotes in the pattern pin the label to exactly one
    // replacement for the one bad byte.
    EXPECT_NE(text.find("\"caf\xEF\xBF\xBD\""), std::string::npos);
    EXPECT_NE(text.find("\"caf\xC3\xA9\""), std::string::npos);  // as it is, not escaped
}

// Executions are kept only while a profiling runner lives and the record file is not written:
// nobody would write the others.
TEST_F(SubgraphTimerTest, ExecutionsAreKeptOnlyWhileSomeoneWillWriteThem) {
    SubgraphTimer timer;
    // Each call needs a path not used before, or it would count the executions of an older file. A
    // document without an "execution" key counts as 0.
    const auto executions = [&](const std::string& path) {
        timer.writeJson(path);
        const auto doc = nlohmann::json::parse(readFile(path));
        return doc.value("execution", nlohmann::json::array()).size();
    };
    timer.recordContextInit("a", 0);
    for (int i = 0; i < 100; ++i) timer.recordExecution("a", 0);
    EXPECT_EQ(executions("none.json"), 0u);
    {
        const SubgraphTimer::Profiler first(timer);
        {
            // Profilers nest: when the second ends, the first still keeps recording on. One record
            // inside and one after it give the 2 expected below; the record made after both have
            // ended is dropped.
            const SubgraphTimer::Profiler second(timer);
            timer.recordExecution("a", 0);
        }
        timer.recordExecution("a", 0);
    }
    timer.recordExecution("a", 0);
    EXPECT_EQ(executions("two.json"), 2u);

    // Once the record file is written (or found), later executions would never reach it.
    {
        const SubgraphTimer::Profiler profiler(timer);
        timer.recordExecution("a", 0);
        // The 2 earlier records plus this one make 3. Writing under this particular name also
        // stops recording, so the next execution is dropped although the profiler is alive, and
        // written.json shows 3 again.
        EXPECT_EQ(executions(ostrelrt::subgraphTimerFileName), 3u);
        timer.recordExecution("a", 0);
        EXPECT_EQ(executions("written.json"), 3u);
    }
    // A runner that starts after the file has gone will write a new one.
    fs::remove(ostrelrt::subgraphTimerFileName);
    // Creating a profiler with the record file gone turns recording back on. The count goes from 3
    // to 4, since the earlier writes did not clear what the timer holds.
    const SubgraphTimer::Profiler later(timer);
    timer.recordExecution("a", 0);
    EXPECT_EQ(executions("again.json"), 4u);
    EXPECT_EQ(nlohmann::json::parse(readFile("again.json"))["context_init"].size(), 1u);
}

TEST_F(SubgraphTimerTest, CreationRemovesAStaleFile) {
    dir_.write(ostrelrt::subgraphTimerFileName, "stale");
    SubgraphTimer timer;
    EXPECT_FALSE(fs::exists(ostrelrt::subgraphTimerFileName));
}

TEST_F(SubgraphTimerTest, ProcessWideTimerIsBuiltOnceAndRemovesTheStaleFileOnce) {
    // The timer is built once per process, perhaps by an earlier test of this one: the check
    // runs in a process of its own, which runs only this test.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The result tells which step failed: 1 for no timer or a stale file still there, 2 for a
    // second call giving another timer, 3 for that second call having removed the file just
    // written.
    const auto check = [&] {
        dir_.write(ostrelrt::subgraphTimerFileName, "stale");
        SubgraphTimer* timer = ostrelrt::getSubgraphTimer();
        if (timer == nullptr || fs::exists(ostrelrt::subgraphTimerFileName)) return 1;
        timer->recordContextInit("m", 0);
        timer->writeJson(ostrelrt::subgraphTimerFileName);
        if (ostrelrt::getSubgraphTimer() != timer) return 2;
        return fs::exists(ostrelrt::subgraphTimerFileName) ? 0 : 3;
    };
    // The child ends with std::exit, which runs no destructor: it removes its own scratch
    // directory first.
    const auto checkAndLeave = [&] {
        const int status = check();
        std::error_code ignored;
        fs::remove_all(dir_.path(), ignored);
        std::exit(status);
    };
    EXPECT_EXIT(checkAndLeave(), ::testing::ExitedWithCode(0), "");
}

using SubgraphTimerConcurrency = SubgraphTimerTest;

TEST_F(SubgraphTimerConcurrency, ConcurrentFirstUseGivesOneTimer) {
    constexpr int kThreads = 8;
    // Each thread writes its own slot and the slots are read after the joins, so no lock is
    // needed. A slot stays null if its thread never gets past the latch.
    SubgraphTimer* seen[kThreads] = {};
    Latch start(1);
    std::vector<std::unique_ptr<TimedThread>> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.push_back(std::make_unique<TimedThread>([&, t] {
            ASSERT_TRUE(start.wait());
            seen[t] = ostrelrt::getSubgraphTimer();
        }));
    start.countDown();
    for (auto& t : threads) ASSERT_TRUE(t->joinWithin());
    for (SubgraphTimer* timer : seen) EXPECT_EQ(timer, seen[0]);
    // Needed besides the loop, which would also pass if each call had returned null.
    EXPECT_NE(seen[0], nullptr);
}

// Records from many threads all arrive, each thread's in its own order, and the timestamps of
// the array never decrease; a write in the middle sees a whole document.
TEST_F(SubgraphTimerConcurrency, ConcurrentRecordsAreAllKeptInTimeOrder) {
    constexpr int kThreads = 6, kRecords = 300;
    SubgraphTimer timer;
    const SubgraphTimer::Profiler profiler(timer);
    timer.recordContextInit("setup", 0);
    Latch start(1);
    std::vector<std::unique_ptr<TimedThread>> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.push_back(std::make_unique<TimedThread>([&, t] {
            ASSERT_TRUE(start.wait());
            const std::string name = "r" + std::to_string(t);
            // The cluster id carries the thread's sequence number, which lets the check below
            // recover the order within each thread.
            for (int i = 0; i < kRecords; ++i) timer.recordExecution(name, static_cast<uint32_t>(i));
        }));
    threads.push_back(std::make_unique<TimedThread>([&] {
        ASSERT_TRUE(start.wait());
        timer.writeJson("midway.json");
    }));
    start.countDown();
    for (auto& t : threads) ASSERT_TRUE(t->joinWithin());

    const auto midway = nlohmann::json::parse(readFile("midway.json"));
    // The write may land anywhere among the 6 * 300 = 1800 records, so only an upper bound holds.
    // Parsing is the real check, as it throws on a torn document.
    EXPECT_LE(midway.value("execution", nlohmann::json::array()).size(), size_t{kThreads * kRecords});

    timer.writeJson("all.json");
    const auto doc = nlohmann::json::parse(readFile("all.json"));
    const auto& executions = doc["execution"];
    ASSERT_EQ(executions.size(), size_t{kThreads * kRecords});
    std::vector<int> next(kThreads, 0);
    long long last = 0;
    for (const auto& record : executions) {
        // "r3" gives 3, the index of the recording thread. Its next record must carry next[3], so
        // a lost, repeated or swapped record breaks the sequence.
        const int t = std::stoi(record["subgraph_name"].get<std::string>().substr(1));
        EXPECT_EQ(record["cluster_id"], std::to_string(next[t]++));
        const long long time = std::stoll(record["timestamp"].get<std::string>());
        // Equal timestamps are accepted here; only a step backwards between neighbours in the
        // array fails.
        EXPECT_LE(last, time);
        last = time;
    }
    for (int count : next) EXPECT_EQ(count, kRecords);
}

}  // namespace
