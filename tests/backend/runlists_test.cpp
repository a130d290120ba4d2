/*
 * Runs the runlists of ostrelrt::vardo_ai_vexa on the emulated device and checks the order of
 * runs, the output bytes, the waits and the error texts. The back end keeps its runs in one array,
 * set after set, so subgraph g of set s has index s * subgraphs + g, and that index appears in the
 * error messages. A set's whole list must be filled, or its partition lists built, before they are
 * run. Failures are injected into the emulator by run, list or operation just before the call that
 * is to meet them. The last test runs two sets from two threads to check that they take turns on
 * their shared context.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <vexa/emu.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "binding_fixture.h"

namespace {

namespace emu = vexa::emu;
using ostrel_test::BindingTest;
using ostrel_test::Flavour;
using ostrel_test::Members;
using ostrel_test::QxeProgram;
using std::chrono::milliseconds;

// Input at position 4, output at 5 for vardo_ai_vexa.
constexpr const char* kInOut = R"({"external_buffers": {
    "i": {"vexa_id": 1, "name": "x_ifm_ddr_0"}, "o": {"vexa_id": 2, "name": "x_ofm_ddr_0"}}})";

std::vector<uint64_t> ids(const std::vector<vexa::run>& runs) {
    std::vector<uint64_t> out;
    for (const vexa::run& r : runs) out.push_back(emu::id(r));
    return out;
}

// The runs_ ids from `first` to `first + count - 1`.
std::vector<uint64_t> runIds(ostrelrt::vardo_ai_vexa& b, std::size_t first, std::size_t count) {
    std::vector<uint64_t> out;
    // With 3 subgraphs, runIds(b, 3, 3) gives runs 3, 4 and 5, which are the runs of set 1.
    for (std::size_t i = first; i < first + count; ++i) out.push_back(emu::id(Members::runs(b)[i]));
    return out;
}

// The limits of the waits logged so far.
std::vector<int64_t> waitLimits() {
    // There is one entry for each wait, so the length also tells how many waits were made.
    std::vector<int64_t> out;
    for (const emu::event& e : emu::events("runlist::wait")) out.push_back(e.value);
    return out;
}

// The message of the std::runtime_error that `call` throws; fails the test for any other outcome.
template <class F>
std::string runtimeError(F&& call) {
    try {
        call();
    } catch (const std::runtime_error& e) {
        // The handler also catches derived classes, so the exact type is checked here. An error
        // class of the runtime that slipped through would fail the test even if its text were
        // right.
        EXPECT_EQ(typeid(e), typeid(std::runtime_error));
        return e.what();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "unexpected " << typeid(e).name() << ": " << e.what();
        return "";
    }
    ADD_FAILURE() << "no exception";
    return "";
}

// Adds a back end whose output shows which subgraphs ran, how often and for which set.
class Runlists : public BindingTest {
protected:
    // A vardo back end of `subgraphs` streams and `sets` sets: subgraph 0 copies 4 bytes from
    // the input to the output, every later one doubles them. Each set gets its own buffers.
    std::unique_ptr<ostrelrt::vardo_ai_vexa> doubling(int subgraphs, int sets) {
        // Subgraph 0 overwrites the output, so a full run starts afresh whatever an earlier one
        // left there. The later ones add the output to itself, so skipped, repeated or swapped
        // runs change the bytes.
        std::vector<QxeProgram> programs = {QxeProgram().copy(4, 0, 5, 0, 4)};
        for (int g = 1; g < subgraphs; ++g) programs.push_back(QxeProgram().addI8(5, 0, 5, 0, 5, 0, 4));
        auto backend = make(Flavour::vardoTransaction, programs, std::vector<std::string>(subgraphs, kInOut), sets);
        for (int s = 0; s < sets; ++s) {
            ins.push_back(buffer("in" + std::to_string(s), 4));
            outs.push_back(buffer("out" + std::to_string(s), 4));
            // The first byte differs by set, so the results of two sets can be told apart: set 0
            // starts from 1, 2, 3, 4 and set 1 from 2, 2, 3, 4.
            const uint8_t bytes[4] = {uint8_t(1 + s), 2, 3, 4};
            ins.back().write(bytes, 4, 0);
            ins.back().sync(VEX_BO_SYNC_BO_TO_DEVICE, 4, 0);
            // An empty buffer fills the arguments that these programs do not use. All subgraphs of
            // a set get the same input and output, which lets each one work on what the one before
            // it left.
            vexa::bo none;
            for (int g = 0; g < subgraphs; ++g) backend->bind_run_args(none, ins.back(), outs.back(), none, g, s);
        }
        return backend;
    }
    // Reads the device's copy directly, so no sync back to the host is needed first.
    std::vector<uint8_t> output(int set) { return emu::device_bytes(outs[std::size_t(set)]); }

    // Indexed by set. doubling() appends to both, so the indexes hold for one call of it in a
    // test.
    std::vector<vexa::bo> ins, outs;
};

TEST_F(Runlists, FillRunlistAddsTheSetsRunsInSubgraphOrder) {
    auto backend = make(Flavour::vardoTransaction, {QxeProgram(), QxeProgram(), QxeProgram()}, {kInOut}, 2);
    ostrelrt::vardo_ai_vexa& b = *backend;
    b.fill_runlist(1);
    // Filling set 1 must leave the list of set 0 alone.
    EXPECT_TRUE(emu::runs_of(Members::runlists(b)[0]).empty());
    EXPECT_EQ(ids(emu::runs_of(Members::runlists(b)[1])), runIds(b, 3, 3));
    b.fill_runlist(1);  // nothing is removed first
    std::vector<uint64_t> twice = runIds(b, 3, 3);
    twice.insert(twice.end(), twice.begin(), twice.end());
    EXPECT_EQ(ids(emu::runs_of(Members::runlists(b)[1])), twice);
    EXPECT_THROW(b.fill_runlist(2), std::out_of_range);
    // Sets 0 and 1 exist, so 2 is the first index past the end, and a negative index is refused in
    // the same way.
    EXPECT_THROW(b.fill_runlist(-1), std::out_of_range);
}

TEST_F(Runlists, PartitionRunlistsSplitTheSetsRunsIntoConsecutiveChunks) {
    const struct {
        int subgraphs, partitions;
        // The expected number of runs in each partition. Earlier partitions take the surplus, so 5
        // runs in 2 partitions give 3 and 2, and no partition is left empty. With INT_MAX
        // partitions, rounding up through subgraphs + partitions - 1 would overflow an int.
        std::vector<uint32_t> sizes;
    } cases[] = {
        {5, 2, {3, 2}}, {4, 2, {2, 2}},    {3, 2, {2, 1}},          {1, 2, {1}},
        {2, 1, {2}},    {3, 5, {1, 1, 1}}, {3, INT_MAX, {1, 1, 1}},  // no more partitions than runs, and no overflow on
                                                                     // the way
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.subgraphs) + " subgraphs, " + std::to_string(c.partitions) + " partitions");
        auto backend = make(Flavour::vardoTransaction, std::vector<QxeProgram>(c.subgraphs), {kInOut}, 2);
        ostrelrt::vardo_ai_vexa& b = *backend;
        EXPECT_EQ(b.build_partition_runlists(1, c.partitions), c.sizes);
        EXPECT_TRUE(Members::partitionRunlists(b)[0].empty());
        const std::vector<vexa::runlist>& lists = Members::partitionRunlists(b)[1];
        ASSERT_EQ(lists.size(), c.sizes.size());
        // Moves on by the size of each partition. For 5 subgraphs in 2 partitions, set 1 starts at
        // run 5, so partition 0 must hold runs 5 to 7 and partition 1 runs 8 and 9.
        std::size_t first = std::size_t(c.subgraphs);  // set 1's first run
        for (std::size_t p = 0; p < lists.size(); ++p) {
            EXPECT_EQ(ids(emu::runs_of(lists[p])), runIds(b, first, c.sizes[p]));
            first += c.sizes[p];
        }
        EXPECT_TRUE(emu::runs_of(Members::runlists(b)[1]).empty());  // the whole list is not filled
    }
    auto backend = make(Flavour::vardoTransaction, {QxeProgram(), QxeProgram(), QxeProgram()}, {kInOut}, 1);
    EXPECT_EQ(backend->build_partition_runlists(0, 2), (std::vector<uint32_t>{2, 1}));
    EXPECT_EQ(backend->build_partition_runlists(0, 3), (std::vector<uint32_t>{1, 1, 1}));  // appended
    // Two lists from the first call and three from the second. Partition numbers therefore go on
    // across calls: the first list of the second call is partition 2.
    EXPECT_EQ(Members::partitionRunlists(*backend)[0].size(), 5u);
    // No partitions at all is a bad argument, while an unknown set is an index out of range.
    EXPECT_THROW(backend->build_partition_runlists(0, 0), std::invalid_argument);
    EXPECT_THROW(backend->build_partition_runlists(1, 2), std::out_of_range);
}

TEST_F(Runlists, RunningExecutesTheSetsRunsInOrderAndWaits) {
    auto backend = doubling(3, 2);
    ostrelrt::vardo_ai_vexa& b = *backend;
    b.fill_runlist(0);
    b.fill_runlist(1);
    // The limits checked below are to come from run_runlist alone.
    emu::clear_events();
    b.run_runlist(1);
    // The input 2, 2, 3, 4 is copied, becomes 4, 4, 6, 8 and then 8, 8, 12, 16.
    EXPECT_EQ(output(1), (std::vector<uint8_t>{8, 8, 12, 16}));  // copied, then doubled twice
    EXPECT_EQ(output(0), (std::vector<uint8_t>{0, 0, 0, 0}));    // set 0 untouched
    EXPECT_EQ(waitLimits(), (std::vector<int64_t>{20000}));

    EXPECT_EQ(b.build_partition_runlists(0, 2), (std::vector<uint32_t>{2, 1}));
    // Partition 0 holds the copy and the first doubling, so 1, 2, 3, 4 becomes 2, 4, 6, 8.
    // Partition 1 doubles what it finds in the output, so the partitions of a set have to run in
    // order.
    b.run_partition_runlist(0, 0);
    EXPECT_EQ(output(0), (std::vector<uint8_t>{2, 4, 6, 8}));
    b.run_partition_runlist(0, 1);
    EXPECT_EQ(output(0), (std::vector<uint8_t>{4, 8, 12, 16}));
    EXPECT_THROW(b.run_partition_runlist(0, 2), std::out_of_range);
    // Set 1 exists but has no partition lists built, so even partition 0 is out of range.
    EXPECT_THROW(b.run_partition_runlist(1, 0), std::out_of_range);
    EXPECT_THROW(b.run_runlist(2), std::out_of_range);
}

TEST_F(Runlists, UnderQemuTestTheWaitHasNoLimit) {
    // Set before the back end is made, so the test holds whether the variable is read then or at
    // each run.
    setenv("QEMU_TEST", "1", 1);
    auto backend = doubling(1, 1);
    backend->fill_runlist(0);
    backend->build_partition_runlists(0, 1);
    emu::clear_events();
    backend->run_runlist(0);
    backend->run_partition_runlist(0, 0);
    // One wait from the whole list and one from the partition, both without a limit.
    EXPECT_EQ(waitLimits(), (std::vector<int64_t>{0, 0}));

    // A report of "not yet" is no failure without a limit: the wait goes on.
    emu::clear_events();
    emu::inject_wait_timeout();
    backend->run_runlist(0);
    // Here both waits belong to the single run_runlist call: the first reports the time-out, the
    // second the end.
    EXPECT_EQ(waitLimits(), (std::vector<int64_t>{0, 0}));
}

TEST_F(Runlists, AFailedCommandIsNamedByItsRunIndexAndState) {
    const struct {
        kds_cmd_state state;
        const char* name;
    } states[] = {
        {KDS_CMD_STATE_ERROR, "KDS_CMD_STATE_ERROR"},     {KDS_CMD_STATE_ABORT, "KDS_CMD_STATE_ABORT"},
        {KDS_CMD_STATE_TIMEOUT, "KDS_CMD_STATE_TIMEOUT"}, {KDS_CMD_STATE_NORESPONSE, "KDS_CMD_STATE_NORESPONSE"},
        {KDS_CMD_STATE_SUBMITTED, "UNKNOWN ERROR!"},      {KDS_CMD_STATE_QUEUED, "UNKNOWN ERROR!"},
    };
    auto backend = doubling(2, 2);
    ostrelrt::vardo_ai_vexa& b = *backend;
    b.fill_runlist(1);
    // Two subgraphs in two partitions leave one run in each list.
    b.build_partition_runlists(1, 2);
    for (const auto& c : states) {
        for (auto where : {emu::report_at::execute, emu::report_at::wait}) {
            SCOPED_TRACE(std::string(c.name) + (where == emu::report_at::execute ? " at execute" : " at wait"));
            // Set 1, subgraph 0 is run 2; in partition 1 of set 1 runs subgraph 1, run 3.
            emu::inject_command_state(Members::runs(b)[2], c.state, where, "device refused");
            EXPECT_EQ(runtimeError([&] { b.run_runlist(1); }),
                      std::string("device refused: runlist index 2 failed! Error State=") + c.name);
            // The reported index counts through all runs of the back end, not through the list
            // being run. This run is the first and only one in its list, yet the message says 3.
            emu::inject_command_state(Members::runs(b)[3], c.state, where, "device refused");
            EXPECT_EQ(runtimeError([&] { b.run_partition_runlist(1, 1); }),
                      std::string("device refused: runlist index 3 failed! Error State=") + c.name);
        }
    }
    // Nothing changed: the list runs again.
    b.run_runlist(1);
    EXPECT_EQ(output(1), (std::vector<uint8_t>{4, 4, 6, 8}));
}

TEST_F(Runlists, AProgramTheAcceleratorRejectsIsReportedTheSameWay) {
    // The zero magic makes the accelerator refuse the second program, so this failure comes from
    // running it and not from an injected state.
    auto backend = make(Flavour::vardoTransaction, {QxeProgram(), QxeProgram().magic(0)}, {kInOut}, 1);
    vexa::bo none;
    // The programs touch no buffers, so all four arguments can stay empty.
    for (int g = 0; g < 2; ++g) backend->bind_run_args(none, none, none, none, g, 0);
    backend->fill_runlist(0);
    const std::string message = runtimeError([&] { backend->run_runlist(0); });
    const std::string tail = ": runlist index 1 failed! Error State=KDS_CMD_STATE_ERROR";
    // The text before the tail comes from the runtime, so it is only required to be there. The
    // check also keeps the unsigned subtraction below from wrapping around when the message is too
    // short.
    ASSERT_GT(message.size(), tail.size());
    EXPECT_EQ(message.substr(message.size() - tail.size()), tail);
}

TEST_F(Runlists, ACommandErrorForARunOfNoSetIsSaidToMatchNone) {
    auto backend = doubling(1, 1);
    ostrelrt::vardo_ai_vexa& b = *backend;
    // Made from the fixture's kernel and put straight into the list, so the back end's own array
    // of runs does not contain it. The search for its index finds nothing, and the message then
    // gives neither index nor state.
    vexa::run stranger(context()->kernel);
    Members::runlists(b)[0].add(stranger);
    emu::inject_command_state(stranger, KDS_CMD_STATE_ERROR, emu::report_at::wait, "stranger failed");
    EXPECT_EQ(runtimeError([&] { b.run_runlist(0); }), "stranger failed: no run matched command_error!");
}

TEST_F(Runlists, OtherRuntimeFailuresKeepTheirText) {
    auto backend = doubling(1, 1);
    backend->fill_runlist(0);
    for (const char* op : {"runlist::execute", "runlist::wait"}) {
        SCOPED_TRACE(op);
        // Only command errors get an index and a state added. Any other runtime failure must come
        // out with its text unchanged, from the submission as well as from the wait.
        emu::inject_exception(op, "device lost");
        EXPECT_EQ(runtimeError([&] { backend->run_runlist(0); }), "device lost");
    }
}

TEST_F(Runlists, AWaitThatReachesItsLimitFails) {
    auto backend = doubling(2, 2);
    ostrelrt::vardo_ai_vexa& b = *backend;
    b.fill_runlist(1);
    // The partitions are built for the other set, so the two halves of the test use lists with
    // separate pending flags.
    b.build_partition_runlists(0, 2);

    emu::inject_wait_timeout(Members::runlists(b)[1]);
    EXPECT_EQ(runtimeError([&] { b.run_runlist(1); }), "Runlist of buffer set 1 did not finish within 20000 ms");
    // There is one flag for each set, and the time-out raises only that of set 1.
    EXPECT_EQ(Members::runlistPending(b), (std::vector<uint8_t>{0, 1}));
    // The next call sees the abandoned execution end, then runs the list again.
    emu::clear_events();
    b.run_runlist(1);
    EXPECT_EQ(waitLimits(), (std::vector<int64_t>{20000, 20000}));
    // Of the two waits, the first ended the abandoned execution, so the list was submitted only
    // once.
    EXPECT_EQ(emu::events("runlist::execute").size(), 1u);
    EXPECT_EQ(Members::runlistPending(b), (std::vector<uint8_t>{0, 0}));

    emu::inject_wait_timeout(Members::partitionRunlists(b)[0][1]);
    EXPECT_EQ(runtimeError([&] { b.run_partition_runlist(0, 1); }),
              "Runlist partition 1 of buffer set 0 did not finish within 20000 ms");
    // Partition lists have flags of their own, one for each list of the set, so an unfinished
    // partition 1 does not hold up partition 0.
    EXPECT_EQ(Members::partitionPending(b)[0], (std::vector<uint8_t>{0, 1}));
    b.run_partition_runlist(0, 1);
    EXPECT_EQ(Members::partitionPending(b)[0], (std::vector<uint8_t>{0, 0}));
}

TEST_F(Runlists, DebugModeIsOffUnlessEnableMlDebugIsOne) {
    auto backend = doubling(1, 1);
    ostrelrt::vardo_ai_vexa& b = *backend;
    b.fill_runlist(0);
    b.build_partition_runlists(0, 1);
    // The null pointer stands for an unset variable. Without the cast, the list would mix
    // nullptr_t with const char* and its type could not be deduced.
    for (const char* value : {static_cast<const char*>(nullptr), "0", "2"}) {
        SCOPED_TRACE(value ? value : "unset");
        if (value)
            setenv("ENABLE_ML_DEBUG", value, 1);
        else
            unsetenv("ENABLE_ML_DEBUG");
        // The debug output belongs to failed runs, so a failure is needed to show that nothing is
        // printed.
        emu::inject_command_state(Members::runs(b)[0], KDS_CMD_STATE_ABORT, emu::report_at::wait, "x");
        testing::internal::CaptureStdout();
        EXPECT_EQ(runtimeError([&] { b.run_runlist(0); }),
                  "x: runlist index 0 failed! Error State=KDS_CMD_STATE_ABORT");
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    }
    // A value that is not a number fails every call before anything is submitted.
    const struct {
        const char* value;
        const char* message;
        bool outOfRange;
    } bad[] = {{"abc", "invalid stoi argument", false}, {"99999999999", "stoi argument out of range", true}};
    for (const auto& c : bad) {
        SCOPED_TRACE(c.value);
        setenv("ENABLE_ML_DEBUG", c.value, 1);
        emu::clear_events();
        // Here -1 selects the whole list and 0 the partition list, so both ways of running meet
        // the bad value.
        for (int partition : {-1, 0}) {
            try {
                partition < 0 ? b.run_runlist(0) : b.run_partition_runlist(0, partition);
                ADD_FAILURE() << "no exception";
            } catch (const std::out_of_range& e) {
                EXPECT_TRUE(c.outOfRange);
                EXPECT_STREQ(e.what(), c.message);
            } catch (const std::invalid_argument& e) {
                EXPECT_FALSE(c.outOfRange);
                EXPECT_STREQ(e.what(), c.message);
            }
        }
        EXPECT_TRUE(emu::events("runlist::execute").empty());
    }
}

// Standard input read from a file for the life of the object.
class StdinFrom {
public:
    // Keeps a duplicate of descriptor 0 so that the destructor can put the old input back.
    explicit StdinFrom(const std::string& path) : saved_(dup(0)) {
        const int fd = open(path.c_str(), O_RDONLY);
        // An ASSERT macro cannot be used here, because it returns from the function and a
        // constructor does not allow that.
        EXPECT_GE(fd, 0);
        dup2(fd, 0);
        // Descriptor 0 now refers to the file by itself, so the extra one can go.
        close(fd);
        // An end of file or error remembered from earlier input would make the next read fail
        // without looking at the new descriptor. C and C++ streams each keep their own state, so
        // both are cleared.
        clearerr(stdin);
        std::cin.clear();
    }
    ~StdinFrom() {
        dup2(saved_, 0);
        close(saved_);
        clearerr(stdin);
        std::cin.clear();
    }

private:
    int saved_;
};

TEST_F(Runlists, DebugModeReportsTheFailedRunAndWaitsForOneCharacter) {
    // One subgraph and two sets make run 1 the only run of set 1.
    auto backend = doubling(1, 2);
    ostrelrt::vardo_ai_vexa& b = *backend;
    b.fill_runlist(1);
    setenv("ENABLE_ML_DEBUG", "1", 1);
    // Two characters, so that the test can tell a read of one from a read of the whole input.
    StdinFrom input(write("keys.txt", "xy"));

    emu::inject_command_state(Members::runs(b)[1], KDS_CMD_STATE_TIMEOUT, emu::report_at::execute, "stuck");
    testing::internal::CaptureStdout();
    EXPECT_EQ(runtimeError([&] { b.run_runlist(1); }),
              "stuck: runlist index 1 failed! Error State=KDS_CMD_STATE_TIMEOUT");
    std::ostringstream handle;
    // Streamed as the back end's message is expected to show it, so the texts agree whatever form
    // the handle takes.
    handle << context()->hwContext.get_handle();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Command State: 8\nRunning under debug mode...  Hardware context handle = " + handle.str() +
                  ", PID = " + std::to_string(getpid()) + "\nWill wait for user input.\n");
    EXPECT_EQ(std::cin.get(), 'y');  // one character was taken

    // A run that succeeds prints nothing and reads nothing.
    testing::internal::CaptureStdout();
    b.run_runlist(1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

using RunlistConcurrency = Runlists;

// The sets share one hardware context, which runs one submission at a time in the order made:
// while set 0 is held on the accelerator, set 1's runlist waits for its turn, and both end right.
TEST_F(RunlistConcurrency, ASetHeldOnTheDeviceKeepsTheOtherSetsRunlistWaiting) {
    auto backend = doubling(2, 2);
    ostrelrt::vardo_ai_vexa& b = *backend;
    b.fill_runlist(0);
    b.fill_runlist(1);
    const vexa::hw_context& hw = context()->hwContext;

    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        emu::clear_events();
        // An exception that leaves a thread's function ends the whole program, so each thread
        // stores its own in the slot of its set. The slots are read only after the joins.
        std::exception_ptr failures[2];
        auto runSet = [&](int set) {
            try {
                b.run_runlist(set);
            } catch (...) {
                failures[set] = std::current_exception();
            }
        };
        // Has to exist before the first thread starts, or run 0 could pass before there is
        // anything to hold it.
        emu::run_latch hold(Members::runs(b)[0]);
        std::thread first(runSet, 0);
        // Set 1 may start only once set 0 is on the device. Otherwise it could submit first and
        // the order checked below would be left to chance.
        ASSERT_TRUE(hold.wait_until_held(milliseconds(10000)));
        std::thread second(runSet, 1);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // The deadline turns a submission that never queues into a failed check below instead of
        // an endless loop.
        while (emu::submissions_waiting(hw) != 1 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        EXPECT_EQ(emu::submissions_waiting(hw), 1u);
        // The release comes before the joins, because both threads are waiting on the held run.
        hold.release();
        first.join();
        second.join();
        EXPECT_FALSE(failures[0]);
        EXPECT_FALSE(failures[1]);
        // The values are the same in every round, because subgraph 0 overwrites the doubled output
        // of the round before.
        EXPECT_EQ(output(0), (std::vector<uint8_t>{2, 4, 6, 8}));
        EXPECT_EQ(output(1), (std::vector<uint8_t>{4, 4, 6, 8}));
        // Set 1's first run started after set 0's last run ended.
        const std::vector<uint64_t> set0 = runIds(b, 0, 2), set1 = runIds(b, 2, 2);
        // -1 means not seen. If set 0's end was not logged the first check below fails, and if set
        // 1's start was not logged the second one does.
        int64_t set0End = -1, set1Start = -1;
        for (const emu::event& e : emu::events()) {
            if (e.op == "run::end" && e.object == set0[1]) set0End = int64_t(e.sequence);
            if (e.op == "run::start" && e.object == set1[0] && set1Start < 0) set1Start = int64_t(e.sequence);
        }
        EXPECT_GE(set0End, 0);
        EXPECT_LT(set0End, set1Start);
    }
}

}  // namespace
