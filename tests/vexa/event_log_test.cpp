#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "accelerator_fixture.h"

namespace vexa_test {
namespace {

using EventLogTest = Accelerator;
using ostrel_test::QxeProgram;

// Reduces events to their operation names, so that a whole call sequence can be compared in one
// expectation and a mismatch prints readably.
std::vector<std::string> opsOf(const std::vector<vexa::emu::event>& events) {
    std::vector<std::string> ops;
    for (const auto& e : events) ops.push_back(e.op);
    return ops;
}

TEST_F(EventLogTest, TheLogRecordsEveryCallInOrderWithItsDetails) {
    vexa::emu::clear_events();
    vexa::ext::bo buffer(device, 32);
    vexa::bo sub(buffer, 8, 16);
    sub.write("12345678", 8, 0);
    sub.sync(VEX_BO_SYNC_BO_TO_DEVICE, 4, 2);
    vexa::run r = programRun(QxeProgram());
    uint64_t value = 7;
    r.set_arg_at_index(3, &value, sizeof value);
    r.set_arg_at_index(4, sub);
    vexa::runlist list(context);
    list.add(r);
    list.execute();
    list.wait(std::chrono::milliseconds(20000));
    vexa::ini::set("Debug.ml_timeline", "true");

    const std::vector<vexa::emu::event> all = vexa::emu::events();
    EXPECT_EQ(opsOf(all),
              (std::vector<std::string>{"ext::bo::bo", "bo::sub_buffer", "bo::write", "bo::sync",
                                        // programRun: the run, its instruction buffer and the upload, then
                                        // the operation code, the stream and its word count
                                        "run::run", "kernel::group_id", "bo::bo", "bo::write", "bo::sync",
                                        "run::set_arg_at_index", "run::set_arg_at_index", "run::set_arg_at_index",
                                        "run::set_arg_at_index", "run::set_arg_at_index", "runlist::runlist",
                                        "runlist::add", "runlist::execute", "run::start", "run::end",
                                        "runlist::execute_end", "runlist::wait", "ini::set"}));
    for (std::size_t i = 1; i < all.size(); ++i) EXPECT_EQ(all[i].sequence, all[i - 1].sequence + 1);

    const auto& created = all[1];
    EXPECT_EQ(created.object, vexa::emu::id(sub));
    EXPECT_EQ(created.target, vexa::emu::id(buffer));
    EXPECT_EQ(created.address, buffer.address() + 16);
    EXPECT_EQ(created.size, 8u);
    const auto& synced = all[3];
    EXPECT_EQ(synced.value, VEX_BO_SYNC_BO_TO_DEVICE);
    EXPECT_EQ(synced.size, 4u);
    EXPECT_EQ(synced.offset, 2u);
    EXPECT_EQ(synced.address, sub.address());
    const auto& instruction = all[6];
    EXPECT_EQ(instruction.value, static_cast<int64_t>(vexa::bo_flag_instruction));
    EXPECT_EQ(instruction.index, 17);
    const auto& raw = all[12];
    EXPECT_EQ(raw.index, 3);
    EXPECT_EQ(raw.bytes, (std::vector<uint8_t>{7, 0, 0, 0, 0, 0, 0, 0}));
    const auto& bound = all[13];
    EXPECT_EQ(bound.target, vexa::emu::id(sub));
    EXPECT_EQ(bound.index, 4);
    EXPECT_EQ(all[15].target, vexa::emu::id(r));
    EXPECT_EQ(all[16].value, 1);  // runs in the list
    EXPECT_EQ(all[18].value, KDS_CMD_STATE_COMPLETED);
    EXPECT_EQ(all[20].value, 20000);
    EXPECT_EQ(all[20].text, "no_timeout");
    EXPECT_EQ(all[21].text, "Debug.ml_timeline=true");
}

TEST_F(EventLogTest, SubBuffersAreReleasedBeforeTheirParent) {
    uint64_t parentId = 0, subId = 0;
    {
        vexa::ext::bo parent(device, 8);
        // Locals are destroyed in reverse order, so this handle goes before its parent's. The ids
        // are saved because the handles are gone when the log is read.
        vexa::bo sub(parent, 4, 0);
        parentId = vexa::emu::id(parent);
        subId = vexa::emu::id(sub);
    }
    auto released = vexa::emu::events("bo::release");
    ASSERT_GE(released.size(), 2u);
    // Only the last two releases are compared, since the log may hold earlier ones from the setup.
    EXPECT_EQ(released[released.size() - 2].object, subId);
    EXPECT_EQ(released.back().object, parentId);
}

TEST_F(EventLogTest, LiveCountersFollowCreationAndRelease) {
    // The fixture already owns one device, container, context and kernel; what the block adds is
    // measured against this snapshot.
    const auto before = vexa::emu::live();
    EXPECT_EQ(before.devices, 1u);
    EXPECT_EQ(before.vexbins, 1u);
    EXPECT_EQ(before.hw_contexts, 1u);
    EXPECT_EQ(before.kernels, 1u);
    {
        vexa::ext::bo a(device, 100);
        vexa::bo b(a, 10, 0);
        vexa::run r(kernel);
        vexa::runlist l(context);
        l.add(r);
        const auto during = vexa::emu::live();
        EXPECT_EQ(during.buffers, before.buffers + 2);
        // The sub-buffer counts as a buffer but takes no memory of its own: two buffers more, yet
        // only the parent's 100 bytes.
        EXPECT_EQ(during.device_memory, before.device_memory + 100);
        EXPECT_EQ(during.runs, before.runs + 1);
        EXPECT_EQ(during.runlists, before.runlists + 1);
        EXPECT_EQ(vexa::emu::live_runs().size(), during.runs);
        // The lists of live objects put the newest last.
        EXPECT_TRUE(vexa::emu::live_runlists().back() == l);
        EXPECT_TRUE(vexa::emu::live_buffers().back() == b);
    }
    const auto after = vexa::emu::live();
    EXPECT_EQ(after.buffers, before.buffers);
    EXPECT_EQ(after.device_memory, before.device_memory);
    EXPECT_EQ(after.runs, before.runs);
    EXPECT_EQ(after.runlists, before.runlists);
}

// In a process of its own, which runs only this test: earlier tests of this process may have
// turned the log on.
TEST(EventLogSwitch, TheLogIsOffAtProcessStart) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(vexa::emu::event_log_on() ? 1 : 0), ::testing::ExitedWithCode(0), "");
}

TEST(EventLogSwitch, TheLogIsOffUntilATestTurnsItOnAndKeepsWhatItHadWhenTurnedOff) {
    vexa::emu::set_event_log(false);
    vexa::emu::clear_events();
    vexa::device device(0);
    vexa::ext::bo b(device, 8);
    b.write("abcd", 4, 0);
    b.sync(VEX_BO_SYNC_BO_TO_DEVICE, 4, 0);
    EXPECT_TRUE(vexa::emu::events().empty());

    vexa::emu::set_event_log(true);
    b.size();
    vexa::emu::reset();  // leaves the switch on
    EXPECT_TRUE(vexa::emu::event_log_on());
    b.read(nullptr, 0, 0);
    vexa::emu::set_event_log(false);
    b.address();
    const std::vector<vexa::emu::event> kept = vexa::emu::events();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].op, "bo::read");
}

TEST_F(EventLogTest, TheLogKeepsTheLatestEventsWithinItsCapacity) {
    vexa::ext::bo b(device, 1);
    // Ten logged calls follow with room for three events, so the oldest must be dropped. The kept
    // ones are consecutive, and the third is numbered two above the first.
    vexa::emu::set_event_capacity(3);
    for (int i = 0; i < 10; ++i) b.size();
    auto kept = vexa::emu::events();
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[2].sequence, kept[0].sequence + 2);
    // The capacity is raised again so that the small limit does not outlast this test.
    vexa::emu::set_event_capacity(100000);
}

// Threads working on their own buffers, runs and runlists at once leave a consistent log and
// counters (run under the thread sanitizer as well).
TEST_F(EventLogTest, IndependentObjectsMayBeUsedFromManyThreads) {
    const auto before = vexa::emu::live();
    vexa::emu::clear_events();
    constexpr int kThreads = 4, kRounds = 50;
    std::vector<std::thread> threads;
    std::vector<std::string> results(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            vexa::bo counter = deviceBuffer(std::string(1, '\x01'));
            vexa::run r = vexa::run(kernel);
            std::string stream =
                ostrel_test::instructionStream(QxeProgram().addI8(4, 0, 5, 0, 4, 0, 1).transactionBinary());
            vexa::bo instr(context, stream.size(), vexa::bo_flag_instruction, 17);
            instr.write(stream.data(), stream.size(), 0);
            instr.sync(VEX_BO_SYNC_BO_TO_DEVICE, stream.size(), 0);
            vexa::bo one = deviceBuffer(std::string(1, '\x01'));
            bindTransaction(r, instr, stream.size() / 4);
            r.set_arg_at_index(4, counter);
            r.set_arg_at_index(5, one);
            vexa::runlist list(context);
            list.add(r);
            for (int i = 0; i < kRounds; ++i) {
                list.execute();
                list.wait(std::chrono::milliseconds(0));
            }
            counter.sync(VEX_BO_SYNC_BO_FROM_DEVICE, 1, 0);
            char c;
            counter.read(&c, 1, 0);
            results[static_cast<std::size_t>(t)] = std::to_string(static_cast<int>(c));
        });
    }
    for (auto& th : threads) th.join();
    for (const auto& r : results) EXPECT_EQ(r, "51");
    auto all = vexa::emu::events();
    for (std::size_t i = 1; i < all.size(); ++i) ASSERT_EQ(all[i].sequence, all[i - 1].sequence + 1);
    EXPECT_EQ(vexa::emu::events("run::end").size(), static_cast<std::size_t>(kThreads * kRounds));
    const auto after = vexa::emu::live();
    EXPECT_EQ(after.buffers, before.buffers);
    EXPECT_EQ(after.runs, before.runs);
    EXPECT_EQ(after.device_memory, before.device_memory);
}

}  // namespace
}  // namespace vexa_test
