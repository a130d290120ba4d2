/*
 * Checks the queue that lends buffer set indices to calls: pop takes the oldest index or blocks
 * until there is one, push gives it back, and stop makes pop return false from then on. The first
 * tests use one thread and fix the order of the indices; the others let threads block in pop and
 * then push, stop or destroy the queue. Before they do, they wait until waiting() counts the
 * blocked threads, which proves that those threads are really inside pop. Results written by a
 * thread are read after it is joined, or under a mutex.
 */
#include "hwrunner/buffer_set_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "concurrency.h"

namespace {

using ostrel_test::eventually;
using ostrel_test::Latch;
using ostrel_test::TimedThread;
using ostrelrt::BufferSetQueue;

// A value that no test pushes: an index that still holds it was not written by pop.
constexpr uint32_t kUnset = 0xDEADBEEF;

// For queues known to hold an index. On an empty queue that is not stopped, pop would block the
// test.
uint32_t popNow(BufferSetQueue& queue) {
    uint32_t index = kUnset;
    EXPECT_TRUE(queue.pop(index));
    return index;
}

TEST(BufferSetQueue, CallsOneAfterAnotherCycleThroughTheSets) {
    BufferSetQueue queue;
    for (uint32_t i = 0; i < 3; ++i) queue.push(i);
    std::vector<uint32_t> used;
    for (int call = 0; call < 5; ++call) {
        // The first call takes 0 and puts it behind 1 and 2, so the next ones get 1 and 2, and the
        // fourth gets 0 again.
        const uint32_t s = popNow(queue);
        used.push_back(s);
        queue.push(s);
    }
    EXPECT_EQ(used, (std::vector<uint32_t>{0, 1, 2, 0, 1}));
}

TEST(BufferSetQueue, IndicesComeOutInTheOrderTheyWentIn) {
    BufferSetQueue queue;
    for (uint32_t i : {5u, 2u, 7u}) queue.push(i);
    EXPECT_EQ(popNow(queue), 5u);
    // 5 goes behind 2 and 7 although it was handed out first; neither its value nor its earlier
    // place counts.
    queue.push(5);
    EXPECT_EQ(popNow(queue), 2u);
    EXPECT_EQ(popNow(queue), 7u);
    EXPECT_EQ(popNow(queue), 5u);
}

TEST(BufferSetQueue, StoppedQueueGivesNoIndexAndDropsPushes) {
    BufferSetQueue queue;
    queue.push(0);
    queue.push(1);
    queue.stop();
    uint32_t index = kUnset;
    EXPECT_FALSE(queue.pop(index));  // at once, although indices are queued
    EXPECT_EQ(index, kUnset);
    queue.push(2);
    EXPECT_FALSE(queue.pop(index));
    EXPECT_EQ(index, kUnset);
    EXPECT_EQ(queue.waiting(), 0u);
}

// One buffer set, two calls: the second waits in pop until the first gives index 0 back.
TEST(BufferSetQueueConcurrency, SecondCallWaitsUntilTheSetComesBack) {
    BufferSetQueue queue;
    queue.push(0);
    // firstHolds tells the test that the index is out, and releaseFirst keeps it out until the
    // second call is seen waiting.
    Latch firstHolds(1), releaseFirst(1);
    std::mutex logMutex;
    std::vector<std::string> log;
    auto note = [&](const std::string& event) {
        std::lock_guard<std::mutex> lock(logMutex);
        log.push_back(event);
    };

    TimedThread first([&] {
        uint32_t s = kUnset;
        ASSERT_TRUE(queue.pop(s));
        firstHolds.countDown();
        ASSERT_TRUE(releaseFirst.wait());
        // Noted before the push. After the push the second call could write its note first, and
        // the order in the log would prove nothing.
        note("first gives back " + std::to_string(s));
        queue.push(s);
    });
    ASSERT_TRUE(firstHolds.wait());
    uint32_t second = kUnset;
    TimedThread secondCall([&] {
        ASSERT_TRUE(queue.pop(second));
        note("second got " + std::to_string(second));
    });

    // Without this wait, a second call that is not finished might merely not have started.
    ASSERT_TRUE(eventually([&] { return queue.waiting() == 1; }));
    EXPECT_FALSE(secondCall.finished());
    releaseFirst.countDown();
    ASSERT_TRUE(first.joinWithin());
    ASSERT_TRUE(secondCall.joinWithin());
    EXPECT_EQ(second, 0u);
    EXPECT_EQ(log, (std::vector<std::string>{"first gives back 0", "second got 0"}));
}

// Two waiters and one push: exactly one returns with the index, the other keeps waiting.
TEST(BufferSetQueueConcurrency, OnePushWakesOneWaiter) {
    BufferSetQueue queue;
    std::mutex resultMutex;
    std::vector<uint32_t> results;
    auto waiter = [&] {
        uint32_t s = kUnset;
        ASSERT_TRUE(queue.pop(s));
        // Locked only after pop has returned, so a thread blocked in pop never holds the mutex
        // that resultCount() needs.
        std::lock_guard<std::mutex> lock(resultMutex);
        results.push_back(s);
    };
    auto resultCount = [&] {
        std::lock_guard<std::mutex> lock(resultMutex);
        return results.size();
    };

    TimedThread a(waiter), b(waiter);
    ASSERT_TRUE(eventually([&] { return queue.waiting() == 2; }));
    queue.push(7);
    ASSERT_TRUE(eventually([&] { return a.finished() || b.finished(); }));
    // The other thread cannot leave pop without an index: it is still counted as waiting.
    EXPECT_NE(a.finished(), b.finished());
    EXPECT_EQ(queue.waiting(), 1u);
    EXPECT_EQ(resultCount(), 1u);

    // The first waiter has already finished, so its 7 is in the list before 8 is handed out; that
    // makes the order of the results certain.
    queue.push(8);
    ASSERT_TRUE(a.joinWithin());
    ASSERT_TRUE(b.joinWithin());
    EXPECT_EQ(results, (std::vector<uint32_t>{7, 8}));
}

TEST(BufferSetQueueConcurrency, StopReleasesWaitersWithoutAnIndex) {
    BufferSetQueue queue;
    uint32_t indices[2] = {kUnset, kUnset};
    // Starts as true, so false can only come from pop.
    bool got[2] = {true, true};
    TimedThread a([&] { got[0] = queue.pop(indices[0]); });
    TimedThread b([&] { got[1] = queue.pop(indices[1]); });
    ASSERT_TRUE(eventually([&] { return queue.waiting() == 2; }));
    queue.stop();
    ASSERT_TRUE(a.joinWithin());
    ASSERT_TRUE(b.joinWithin());
    EXPECT_FALSE(got[0]);
    EXPECT_FALSE(got[1]);
    EXPECT_EQ(indices[0], kUnset);
    EXPECT_EQ(indices[1], kUnset);
}

// Destroying the queue while a call waits: the waiter leaves pop without an index before the
// mutex and the condition variable go (the sanitizers would see a use after free).
TEST(BufferSetQueueConcurrency, DestructionWaitsForTheWaiterToLeave) {
    auto queue = std::make_unique<BufferSetQueue>();
    // The waiting thread uses the plain pointer because reset() changes the unique_ptr itself
    // while that thread is still in pop. After the reset it must not be used.
    BufferSetQueue* raw = queue.get();
    uint32_t index = kUnset;
    bool got = true;
    TimedThread waiter([&] { got = raw->pop(index); });
    ASSERT_TRUE(eventually([&] { return raw->waiting() == 1; }));
    // Runs in its own thread so that a destructor that never returns fails the timed join and does
    // not block the test itself.
    TimedThread destroyer([&] { queue.reset(); });
    ASSERT_TRUE(destroyer.joinWithin());
    ASSERT_TRUE(waiter.joinWithin());
    EXPECT_FALSE(got);
    EXPECT_EQ(index, kUnset);
}

TEST(BufferSetQueueConcurrency, ManyCallsNeverShareASet) {
    constexpr uint32_t kSets = 3;
    constexpr int kThreads = 6, kCalls = 200;
    BufferSetQueue queue;
    for (uint32_t s = 0; s < kSets; ++s) queue.push(s);
    std::mutex holdersMutex;
    int holders[kSets] = {};
    bool shared = false;
    // Holds all six threads back until they exist, so that they compete for the three sets.
    Latch start(1);
    std::vector<std::unique_ptr<TimedThread>> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.push_back(std::make_unique<TimedThread>([&] {
            ASSERT_TRUE(start.wait());
            for (int call = 0; call < kCalls; ++call) {
                uint32_t s = kUnset;
                ASSERT_TRUE(queue.pop(s));
                // Checked first because s indexes holders.
                ASSERT_LT(s, kSets);
                {
                    std::lock_guard<std::mutex> lock(holdersMutex);
                    // Any count but 1 after the increment means that another thread holds the same
                    // set.
                    if (++holders[s] != 1) shared = true;
                }
                {
                    std::lock_guard<std::mutex> lock(holdersMutex);
                    // Has to come before the push. Once the index is back, another thread may pop
                    // it and would count 2 although nothing was shared.
                    --holders[s];
                }
                queue.push(s);
            }
        }));
    }
    start.countDown();
    for (auto& t : threads) ASSERT_TRUE(t->joinWithin());
    EXPECT_FALSE(shared);
    // After 1200 calls each index must be back exactly once. They are sorted because their order
    // depends on how the threads ran.
    std::vector<uint32_t> left;
    for (uint32_t s = 0; s < kSets; ++s) left.push_back(popNow(queue));
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<uint32_t>{0, 1, 2}));
}

}  // namespace
