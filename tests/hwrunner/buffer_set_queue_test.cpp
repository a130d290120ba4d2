#include "hwrunner/buffer_set_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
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

// First in, first out whichever thread asks: the index given back longest ago comes first.
namespace fifo {

TEST(BufferSetQueue, IndicesGivenBackOnOneThreadComeOutInOrderOnAnother) {
    BufferSetQueue queue;
    for (uint32_t i = 0; i < 3; ++i) queue.push(i);  // this thread stays alive meanwhile
    std::vector<uint32_t> used;
    TimedThread caller([&] {
        for (int call = 0; call < 6; ++call) {
            const uint32_t s = popNow(queue);
            used.push_back(s);
            queue.push(s);
        }
    });
    ASSERT_TRUE(caller.joinWithin());
    EXPECT_EQ(used, (std::vector<uint32_t>{0, 1, 2, 0, 1, 2}));
}

TEST(BufferSetQueue, EachCallOnANewThreadTakesTheIndexGivenBackLongestAgo) {
    BufferSetQueue queue;
    for (uint32_t i = 0; i < 3; ++i) queue.push(i);
    std::vector<uint32_t> used;
    for (int call = 0; call < 6; ++call) {
        TimedThread caller([&] {
            const uint32_t s = popNow(queue);
            used.push_back(s);
            queue.push(s);
        });
        ASSERT_TRUE(caller.joinWithin());
    }
    EXPECT_EQ(used, (std::vector<uint32_t>{0, 1, 2, 0, 1, 2}));
}

// Indices given back by different threads, alive at once, come out in the order they went back,
// on yet another thread.
TEST(BufferSetQueue, OrderHoldsAcrossTheThreadsThatGaveBack) {
    BufferSetQueue queue;
    const std::vector<uint32_t> order{3, 1, 4, 0, 2};
    Latch allGiven(1);
    std::vector<std::unique_ptr<Latch>> given;
    std::vector<std::unique_ptr<TimedThread>> givers;
    for (uint32_t i : order) {
        given.push_back(std::make_unique<Latch>(1));
        Latch& done = *given.back();
        givers.push_back(std::make_unique<TimedThread>([&, i] {
            queue.push(i);
            done.countDown();
            ASSERT_TRUE(allGiven.wait());  // keeps the thread, and its id, alive
        }));
        ASSERT_TRUE(done.wait());
    }
    std::vector<uint32_t> taken;
    TimedThread taker([&] {
        for (std::size_t k = 0; k < order.size(); ++k) taken.push_back(popNow(queue));
    });
    ASSERT_TRUE(taker.joinWithin());
    allGiven.countDown();
    for (auto& giver : givers) ASSERT_TRUE(giver->joinWithin());
    EXPECT_EQ(taken, order);
}

// The ring wraps round many times and still keeps the order.
TEST(BufferSetQueue, OrderHoldsOverManyRoundsOfTheRing) {
    BufferSetQueue queue;
    for (uint32_t i = 0; i < 8; ++i) queue.push(i);
    std::vector<uint32_t> expected, used;
    for (int call = 0; call < int(BufferSetQueue::kCapacity) * 5; ++call) {
        expected.push_back(uint32_t(call % 8));
        const uint32_t s = popNow(queue);
        used.push_back(s);
        queue.push(s);
    }
    EXPECT_EQ(used, expected);
}

TEST(BufferSetQueue, AFullRingRefusesAnIndexNotTaken) {
    BufferSetQueue queue;
    for (uint32_t i = 0; i < BufferSetQueue::kCapacity; ++i) queue.push(i);
    EXPECT_THROW(queue.push(99), std::logic_error);
    EXPECT_EQ(popNow(queue), 0u);  // the queued indices are unchanged
    queue.push(0);
    for (uint32_t i = 1; i < BufferSetQueue::kCapacity; ++i) EXPECT_EQ(popNow(queue), i);
    EXPECT_EQ(popNow(queue), 0u);
}

}  // namespace fifo

// A give-back that reaches a waiter between its search of the ring and its wait must still wake
// it: the waiter pauses there, holding the queue's mutex, and the push runs meanwhile. A sound
// push cannot return before the waiter waits (it takes that mutex before it notifies), so the
// pause lets it go after a while; a push that notifies without the mutex returns at once, its
// wake-up is lost, and the waiter would sleep with an index queued.
TEST(BufferSetQueueConcurrency, AGiveBackDuringAWaitersSearchWakesTheWaiter) {
    BufferSetQueue queue;
    Latch paused(1), pushReturned(1);
    std::atomic<int> pauses{0};
    queue.setWaitPause([&] {
        if (pauses++ != 0) return;
        paused.countDown();
        pushReturned.wait(std::chrono::milliseconds(500));
    });
    uint32_t index = kUnset;
    std::atomic<bool> got{false};
    TimedThread waiter([&] { got = queue.pop(index); });
    ASSERT_TRUE(paused.wait());
    TimedThread giver([&] {
        queue.push(4);
        pushReturned.countDown();
    });
    const bool woken = waiter.joinWithin(std::chrono::seconds(5));
    EXPECT_TRUE(woken) << "the waiter missed the give-back's wake-up";
    if (!woken) {
        queue.stop();
        ASSERT_TRUE(waiter.joinWithin());
    }
    ASSERT_TRUE(giver.joinWithin());
    EXPECT_TRUE(got);
    EXPECT_EQ(index, 4u);
    EXPECT_EQ(queue.waiting(), 0u);
}

// Many threads over few sets, the threads starting and ending all the time: no set is ever held
// by two calls, none is lost, every waiter is woken, and the destructor releases the waiters
// left at the end.
struct StressCase {
    int lanes;  // threads alive at once
    uint32_t sets;
};

TEST(BufferSetQueueConcurrency, ThreadsThatComeAndGoShareTheSetsSafely) {
    constexpr int kGenerations = 4, kCalls = 25;
    const StressCase cases[] = {{1, 1}, {2, 1}, {3, 2}, {8, 3}, {8, 8}, {16, 5}, {64, 1}, {64, 8}};
    for (const StressCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.lanes) + " threads, " + std::to_string(c.sets) + " sets");
        auto queue = std::make_unique<BufferSetQueue>();
        for (uint32_t s = 0; s < c.sets; ++s) queue->push(s);
        std::vector<std::atomic<int>> holders(c.sets);
        std::atomic<int> sharedOrUnknown{0}, calls{0};
        auto oneCall = [&] {
            uint32_t s = kUnset;
            if (!queue->pop(s)) return;
            if (s >= c.sets || holders[s].fetch_add(1) != 0) ++sharedOrUnknown;
            std::this_thread::yield();
            holders[s].fetch_sub(1);
            ++calls;
            queue->push(s);
        };
        Latch start(1);
        std::vector<std::unique_ptr<TimedThread>> lanes;
        for (int lane = 0; lane < c.lanes; ++lane)
            lanes.push_back(std::make_unique<TimedThread>([&] {
                ASSERT_TRUE(start.wait());
                for (int generation = 0; generation < kGenerations; ++generation) {
                    TimedThread caller([&] {
                        for (int call = 0; call < kCalls; ++call) oneCall();
                    });
                    ASSERT_TRUE(caller.joinWithin());
                }
            }));
        start.countDown();
        for (auto& lane : lanes) ASSERT_TRUE(lane->joinWithin());  // every waiter was woken
        EXPECT_EQ(sharedOrUnknown, 0);
        EXPECT_EQ(calls, c.lanes * kGenerations * kCalls);
        EXPECT_EQ(queue->waiting(), 0u);

        // None lost: every set is queued once, in some order.
        std::vector<uint32_t> left;
        for (uint32_t s = 0; s < c.sets; ++s) left.push_back(popNow(*queue));
        std::sort(left.begin(), left.end());
        std::vector<uint32_t> all(c.sets);
        for (uint32_t s = 0; s < c.sets; ++s) all[s] = s;
        EXPECT_EQ(left, all);

        // The ring is empty now: waiters wait until the destructor stops the queue.
        const int waiters = std::min(c.lanes, 8);
        std::atomic<int> gotAnIndex{0};
        std::vector<std::unique_ptr<TimedThread>> waiting;
        BufferSetQueue* raw = queue.get();
        for (int w = 0; w < waiters; ++w)
            waiting.push_back(std::make_unique<TimedThread>([&, raw] {
                uint32_t s = kUnset;
                if (raw->pop(s)) ++gotAnIndex;
            }));
        ASSERT_TRUE(eventually([&] { return raw->waiting() == std::size_t(waiters); }));
        TimedThread destroyer([&] { queue.reset(); });
        ASSERT_TRUE(destroyer.joinWithin());
        for (auto& w : waiting) ASSERT_TRUE(w->joinWithin());
        EXPECT_EQ(gotAnIndex, 0);
    }
}

}  // namespace
