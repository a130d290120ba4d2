#include "client/profile_timer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/thread_timers.h"
#include "common/current_directory.h"
#include "common/temp_dir.h"

namespace {

using ostrel_test::CurrentDirectory;
using ostrel_test::TempDir;
using ostrelrt::client::currentThreadId;
using ostrelrt::client::ProfileTimer;
using ostrelrt::client::summaryFileName;
using ostrelrt::client::ThreadTimers;
using ostrelrt::client::writeJsonFile;

// A file that cannot be opened yields an empty string, so a missing summary shows up as a text
// mismatch or a JSON parse error in the caller.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Times differ from run to run; the golden texts show them as <t>.
std::string masked(const std::string& text) {
    // The quotes and the unit are part of the match, so other digits stay. The optional minus
    // means that the golden texts do not show a negative time.
    static const std::regex time("\"-?[0-9]+ ns\"");
    return std::regex_replace(text, time, "\"<t> ns\"");
}

std::string dumped(const nlohmann::ordered_json& value) { return masked(value.dump(4)); }

// One interval record as it is dumped at nesting depth 3 (inside array, object, array).
std::string record(const std::string& indent) {
    return indent + "{\n" + indent + "    \"start\": \"<t> ns\",\n" + indent + "    \"end\": \"<t> ns\",\n" + indent +
           "    \"duration\": \"<t> ns\"\n" + indent + "}";
}

// The second start is ignored while an interval runs: the record goes under A, and one stop makes
// the timer idle.
TEST(ProfileTimer, StartWhileRunningKeepsTheFirstInterval) {
    ProfileTimer t;
    t.start("A");
    t.start("B");
    t.stop();
    EXPECT_FALSE(t.running());
    EXPECT_EQ(dumped(t.records()), "[\n    {\n        \"A\": [\n" + record("            ") + "\n        ]\n    }\n]");
}

TEST(ProfileTimer, StopWhileIdleRecordsNothing) {
    ProfileTimer t;
    t.stop();
    EXPECT_TRUE(t.records().is_null());
    t.start("");  // an empty label is no interval
    t.stop();
    EXPECT_TRUE(t.records().is_null());
}

// Stops in the order Y, X, Y, X, Y give the keys Y, X with three and two records. The check relies
// on ordered_json, as the plain json type would sort the keys.
TEST(ProfileTimer, LabelsKeepTheOrderOfTheirFirstStopAndRecordsTheirStopOrder) {
    ProfileTimer t;
    for (const char* label : {"Y", "X", "Y", "X", "Y"}) {
        t.start(label);
        t.stop();
    }
    const nlohmann::ordered_json& r = t.records();
    // Indexing an empty const array is undefined, so a failure here has to end the test before
    // r[0] is used.
    ASSERT_EQ(r.size(), 1u);
    std::vector<std::string> keys;
    for (const auto& item : r[0].items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"Y", "X"}));
    EXPECT_EQ(r[0]["Y"].size(), 3u);
    EXPECT_EQ(r[0]["X"].size(), 2u);

    // Each record's numbers agree with each other and follow on from the one before.
    long long lastEnd = -1;
    for (const auto& rec : r[0]["Y"]) {
        std::vector<std::string> recKeys;
        for (const auto& item : rec.items()) recKeys.push_back(item.key());
        EXPECT_EQ(recKeys, (std::vector<std::string>{"start", "end", "duration"}));
        const long long start = std::stoll(rec["start"].get<std::string>());
        const long long end = std::stoll(rec["end"].get<std::string>());
        EXPECT_EQ(std::stoll(rec["duration"].get<std::string>()), end - start);
        EXPECT_GE(start, 0);
        // Equal values pass, since two clock readings may coincide; the initial -1 lets the first
        // record through.
        EXPECT_GE(start, lastEnd);
        lastEnd = end;
    }
}

TEST(WriteJsonFile, EmptyValuesWriteNoFile) {
    TempDir dir;
    const std::string path = (dir.path() / "out.json").string();
    for (const nlohmann::ordered_json& v :
         {nlohmann::ordered_json(), nlohmann::ordered_json::object(), nlohmann::ordered_json::array()}) {
        SCOPED_TRACE(v.dump());
        EXPECT_EQ(writeJsonFile(v, path), 0);
        EXPECT_FALSE(std::filesystem::exists(path));
    }
}

TEST(WriteJsonFile, UnopenablePathReportsAndReturnsMinusTwo) {
    TempDir dir;
    const std::string path = (dir.path() / "missing" / "out.json").string();
    testing::internal::CaptureStdout();
    // The value is non-empty because an empty one returns 0 without a file. The open fails because
    // the parent directory was never created.
    EXPECT_EQ(writeJsonFile(nlohmann::ordered_json{{"a", 1}}, path), -2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Unable to open file " + path + "\n");
}

TEST(WriteJsonFile, IndentsByFourKeepsNonAsciiAndReplacesInvalidUtf8) {
    TempDir dir;
    const std::string path = (dir.path() / "out.json").string();
    nlohmann::ordered_json v;
    v["gr\xc3\xbc\xc3\x9f"] = "ok";       // valid UTF-8 stays as it is
    v["bad\xff"] = std::string("x\xc3");  // invalid bytes become U+FFFD instead of throwing
    ASSERT_EQ(writeJsonFile(v, path), 0);
    EXPECT_EQ(readFile(path),
              "{\n    \"gr\xc3\xbc\xc3\x9f\": \"ok\",\n    \"bad\xef\xbf\xbd\": \"x\xef\xbf\xbd\"\n}\n");
}

TEST(WriteJsonFile, ReplacesAnEarlierFile) {
    TempDir dir;
    // The old file is far longer than the 10 bytes that replace it, so leftovers would show if it
    // were not truncated.
    const std::string path = dir.write("out.json", std::string(1000, 'z')).string();
    ASSERT_EQ(writeJsonFile(nlohmann::ordered_json::array({1}), path), 0);
    EXPECT_EQ(readFile(path), "[\n    1\n]\n");
}

TEST(ThreadTimers, StopWithoutATimerCreatesNone) {
    ThreadTimers timers;
    timers.stop();
    EXPECT_EQ(timers.find(currentThreadId()), nullptr);
    timers.start("A");
    EXPECT_NE(timers.find(currentThreadId()), nullptr);
}

TEST(ThreadTimers, ThreadIdIsTheKernelsAndDiffersPerThread) {
    EXPECT_EQ(currentThreadId(), static_cast<uint32_t>(getpid()));  // the test runs on the main thread
    uint32_t other = 0;
    std::thread([&] { other = currentThreadId(); }).join();
    EXPECT_NE(other, currentThreadId());
    EXPECT_EQ(summaryFileName(42), "cpu_inference_summary_42.json");
}

TEST(ThreadTimers, EachThreadWritesItsOwnRecordsToItsOwnFile) {
    TempDir dir;
    CurrentDirectory cwd(dir.path());
    ThreadTimers timers;
    uint32_t idA = 0, idB = 0, idIdle = 0;
    std::thread a([&] {
        idA = currentThreadId();
        timers.start("CPU Preprocessing");
        timers.stop();
        timers.start("CPU Inference");
        timers.stop();
    });
    a.join();
    std::thread b([&] {
        idB = currentThreadId();
        timers.start("QXE Inference");
        timers.stop();
        timers.start("QXE Inference");
        timers.stop();
    });
    b.join();
    std::thread idle([&] {
        idIdle = currentThreadId();
        timers.start("never stopped");
    });
    idle.join();
    timers.writeSummaries();

    EXPECT_EQ(masked(readFile(summaryFileName(idA))),
              "[\n    {\n        \"CPU Preprocessing\": [\n" + record("            ") +
                  "\n        ],\n        \"CPU Inference\": [\n" + record("            ") + "\n        ]\n    }\n]\n");
    EXPECT_EQ(masked(readFile(summaryFileName(idB))), "[\n    {\n        \"QXE Inference\": [\n" +
                                                          record("            ") + ",\n" + record("            ") +
                                                          "\n        ]\n    }\n]\n");
    EXPECT_FALSE(std::filesystem::exists(summaryFileName(idIdle)));
}

// Both sets run on one thread and so share a file name. The write order decides, and the earlier
// content is replaced, not merged.
TEST(ThreadTimers, ALaterWriterReplacesTheFileOfTheSameThread) {
    TempDir dir;
    CurrentDirectory cwd(dir.path());
    ThreadTimers first, second;
    first.start("first");
    first.stop();
    second.start("second");
    second.stop();
    first.writeSummaries();
    second.writeSummaries();
    const std::string text = readFile(summaryFileName(currentThreadId()));
    EXPECT_NE(text.find("\"second\""), std::string::npos);
    EXPECT_EQ(text.find("\"first\""), std::string::npos);
}

TEST(ThreadTimersConcurrency, FirstTimedCallsOfManyThreadsMayOverlap) {
    TempDir dir;
    CurrentDirectory cwd(dir.path());
    ThreadTimers timers;
    constexpr int kThreads = 16;
    std::atomic<int> ready{0};
    std::vector<uint32_t> ids(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // The index i is captured by value because the loop goes on changing it while the threads
        // run. Each thread writes just its own element of ids, which was sized beforehand, so no
        // lock is needed.
        threads.emplace_back([&, i] {
            ids[i] = currentThreadId();
            // Waiting for all 16 lets the first start() calls, which create the timers, overlap.
            // It also keeps the threads alive together, so their kernel ids differ and no two
            // share a file.
            ready.fetch_add(1);
            while (ready.load() < kThreads) std::this_thread::yield();
            for (int k = 0; k < 50; ++k) {
                timers.start("T" + std::to_string(i));
                timers.stop();
            }
        });
    }
    for (std::thread& t : threads) t.join();
    timers.writeSummaries();
    for (int i = 0; i < kThreads; ++i) {
        SCOPED_TRACE(i);
        const nlohmann::ordered_json r = nlohmann::ordered_json::parse(readFile(summaryFileName(ids[i])));
        ASSERT_EQ(r.size(), 1u);
        ASSERT_EQ(r[0].size(), 1u);  // no other thread's label
        EXPECT_EQ(r[0]["T" + std::to_string(i)].size(), 50u);
    }
}

}  // namespace
