#include <gtest/gtest.h>

#include <string>

#include "accelerator_fixture.h"

namespace vexa_test {
namespace {

using RunlistTest = Accelerator;
using ostrel_test::QxeProgram;
using std::chrono::milliseconds;

TEST_F(RunlistTest, ALaterArgumentReplacesTheEarlierOne) {
    vexa::run r(kernel);
    vexa::ext::bo a(device, 8);
    vexa::ext::bo b(device, 8);
    uint64_t two = 2;
    uint32_t zero = 0;
    r.set_arg_at_index(0, &two, sizeof two);
    r.set_arg_at_index(3, a);
    r.set_arg_at_index(3, b);
    r.set_arg_at_index(5, &zero, sizeof zero);
    r.set_arg_at_index(6, vexa::bo());
    auto args = vexa::emu::run_args(r);
    // The list reaches up to the highest index set, 6, and indexes skipped on the way are reported
    // as unset.
    ASSERT_EQ(args.size(), 7u);
    EXPECT_EQ(args[0].kind, vexa::emu::arg_kind::bytes);
    EXPECT_EQ(args[0].value(), 2u);
    EXPECT_EQ(args[0].bytes.size(), 8u);
    EXPECT_EQ(args[1].kind, vexa::emu::arg_kind::unset);
    EXPECT_EQ(args[3].kind, vexa::emu::arg_kind::buffer);
    EXPECT_TRUE(args[3].buffer == b);
    EXPECT_EQ(args[3].address, b.address());
    EXPECT_EQ(args[5].bytes.size(), 4u);
    EXPECT_EQ(args[6].kind, vexa::emu::arg_kind::empty_buffer);

    // Index 64, a negative index, sizes 0 and 65 and a null pointer are refused. For 65 bytes this
    // must happen before reading, as `two` has only 8.
    EXPECT_THROW(r.set_arg_at_index(64, &two, 8), std::runtime_error);
    EXPECT_THROW(r.set_arg_at_index(-1, a), std::runtime_error);
    EXPECT_THROW(r.set_arg_at_index(0, &two, 0), std::runtime_error);
    EXPECT_THROW(r.set_arg_at_index(0, &two, 65), std::runtime_error);
    EXPECT_THROW(r.set_arg_at_index(0, nullptr, 8), std::runtime_error);
}

TEST_F(RunlistTest, ARunDoesNotKeepItsBuffersAlive) {
    vexa::run r(kernel);
    uint64_t id = 0;
    {
        vexa::ext::bo gone(device, 8);
        id = vexa::emu::id(gone);
        r.set_arg_at_index(4, gone);
    }
    auto args = vexa::emu::run_args(r);
    // The handle is empty once the buffer is released, but the id stays, so an error can still say
    // which buffer was meant.
    EXPECT_FALSE(args[4].buffer);
    EXPECT_EQ(args[4].buffer_id, id);
}

TEST_F(RunlistTest, RunsExecuteInTheOrderAdded) {
    // Each run appends its own byte behind what the previous runs wrote: the result spells
    // the execution order.
    vexa::bo out = deviceBuffer(std::string(4, '.'));
    vexa::bo letters = deviceBuffer("abcd");
    std::vector<vexa::run> runs;
    // Each run moves the text right by one and puts its letter in front, so the last run's letter
    // comes first: "c...", "ac..", "dac.", "bdac". The shift overlaps within one buffer and relies
    // on COPY working like memmove.
    for (uint32_t i : {2u, 0u, 3u, 1u}) {
        vexa::run r = programRun(QxeProgram().copy(3, 0, 4, 1, 3).copy(5, i, 4, 0, 1));
        r.set_arg_at_index(3, out);  // shift the previous result right by one first
        r.set_arg_at_index(4, out);
        r.set_arg_at_index(5, letters);
        runs.push_back(r);
    }
    runAll(runs);
    EXPECT_EQ(text(vexa::emu::device_bytes(out)), "bdac");
    auto starts = vexa::emu::events("run::start");
    ASSERT_EQ(starts.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(starts[i].object, vexa::emu::id(runs[i]));
}

TEST_F(RunlistTest, TheSameRunMayBeAddedTwice) {
    vexa::bo counter = deviceBuffer(std::string(1, '\x01'));
    // Adds the byte to itself, so three executions double 1 to 2, 4 and 8; a dropped repeat would
    // leave a smaller value.
    vexa::run r = programRun(QxeProgram().addI8(4, 0, 4, 0, 4, 0, 1));
    r.set_arg_at_index(4, counter);
    runAll({r, r, r});
    EXPECT_EQ(vexa::emu::device_bytes(counter)[0], 8);
}

TEST_F(RunlistTest, ExecuteAndWaitMustAlternate) {
    vexa::runlist list(context);
    vexa::run r = programRun(QxeProgram());
    list.add(r);
    EXPECT_THROW(
        {
            try {
                list.wait(milliseconds(0));
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "vexa::runlist::wait: nothing was executed");
                throw;
            }
        },
        std::runtime_error);
    list.execute();
    try {
        list.execute();
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "vexa::runlist::execute: the previous execution was not waited for");
    }
    EXPECT_THROW(list.add(r), std::runtime_error);
    EXPECT_EQ(list.wait(milliseconds(20000)), std::cv_status::no_timeout);
    list.execute();  // waited: may run again
    EXPECT_EQ(list.wait(milliseconds(0)), std::cv_status::no_timeout);
}

TEST_F(RunlistTest, AnEmptyRunlistCompletes) {
    vexa::runlist list(context);
    list.execute();
    EXPECT_EQ(list.wait(milliseconds(1)), std::cv_status::no_timeout);
}

TEST_F(RunlistTest, RunsOfAnotherContextAreRefused) {
    // Same device and same container, yet a different context: the runlist compares contexts, not
    // what they were made from.
    vexa::hw_context other(device, container.get_uuid(), {});
    vexa::runlist list(other);
    try {
        list.add(vexa::run(kernel));
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "vexa::runlist::add: the run's kernel belongs to another hw_context");
    }
    list.add(vexa::run(vexa::kernel(other, "KPX")));
    // Exactly one run shows that the refused one was not stored.
    EXPECT_EQ(vexa::emu::runs_of(list).size(), 1u);
}

TEST_F(RunlistTest, AFailingRunStopsTheListAndSurfacesAtWait) {
    vexa::bo out = deviceBuffer("....");
    vexa::bo letters = deviceBuffer("FN");
    vexa::run first = programRun(QxeProgram().copy(5, 0, 4, 0, 1));
    // Offset 4 is the first one behind the 4-byte buffer.
    vexa::run failing = programRun(QxeProgram().copy(5, 0, 4, 4, 1));  // one byte past the end
    vexa::run never = programRun(QxeProgram().copy(5, 1, 4, 1, 1));
    for (vexa::run* r : {&first, &failing, &never}) {
        r->set_arg_at_index(4, out);
        r->set_arg_at_index(5, letters);
    }

    vexa::runlist list(context);
    list.add(first);
    list.add(failing);
    list.add(never);
    // Does not throw, although the second run fails.
    list.execute();  // the failure is kept for wait
    try {
        list.wait(milliseconds(20000));
        FAIL() << "no exception";
    } catch (const vexa::runlist::command_error& e) {
        EXPECT_EQ(e.get_command_state(), KDS_CMD_STATE_ERROR);
        EXPECT_TRUE(e.get_run() == failing);
        EXPECT_EQ(std::string(e.what()),
                  "vexa::runlist::execute: run " + std::to_string(vexa::emu::id(failing)) +
                      " of kernel KPX failed: op 0 (COPY): argument 4: 1 bytes at offset 4 outside its 4 bytes");
    }
    EXPECT_EQ(text(vexa::emu::device_bytes(out)), "F...");  // the run after the failing one did not run
    auto ends = vexa::emu::events("run::end");
    // Two ends for three runs: the last one was never executed, so it logged nothing and its 'N'
    // is absent from `out`.
    ASSERT_EQ(ends.size(), 2u);
    EXPECT_EQ(ends[0].value, KDS_CMD_STATE_COMPLETED);
    EXPECT_EQ(ends[1].value, KDS_CMD_STATE_ERROR);
    // The failure was handed over: the list runs again.
    list.execute();
    // The runs stay in the list after a failure, so the second execution meets the same bad
    // operand and wait throws anew.
    EXPECT_THROW(list.wait(milliseconds(0)), vexa::runlist::command_error);
}

}  // namespace
}  // namespace vexa_test
