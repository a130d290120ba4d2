/*
 * Tests ostrelrt::execute_and_wait on the emulated device, which can be told to report a time-out,
 * a failed command or an exception at a chosen step. The function's memory between calls is the
 * pending byte that the fixture owns. It is 1 while an execution was submitted but its end was not
 * seen, and the next call then waits for that execution before it submits the list again. The
 * tests call the function one or more times, then compare the exception, the pending byte and the
 * logged order of submissions and waits.
 */
#include "backend/runlist_wait.h"

#include <gtest/gtest.h>
#include <vexa/emu.h>
#include <vexa/vexa.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/temp_dir.h"
#include "fixtures/qxe_program.h"

namespace {

using std::chrono::milliseconds;
using vexa::emu::events;

// A runlist of one run of an empty program: it completes at once unless a failure is injected.
class RunlistWait : public ::testing::Test {
protected:
    // The steps depend on each other: the context needs the registered container's uuid, the
    // kernel needs the context and the instruction buffer needs the kernel's group id. The log is
    // cleared last, so a test sees only the events of its own calls.
    RunlistWait() {
        vexa::emu::reset();
        vexa::emu::set_event_log(true);
        vexa::vexbin container(dir.write("c.vexbin", "runlist wait").string());
        device.register_vexbin(container);
        context = vexa::hw_context(device, container.get_uuid(), {});
        vexa::kernel kernel(context, "KPX");
        run = vexa::run(kernel);
        const std::string stream = ostrel_test::instructionStream(ostrel_test::QxeProgram().transactionBinary());
        instructions = vexa::bo(context, stream.size(), vexa::bo_flag_instruction, kernel.group_id(1));
        instructions.write(stream.data(), stream.size(), 0);
        instructions.sync(VEX_BO_SYNC_BO_TO_DEVICE, stream.size(), 0);
        // The third argument counts 4-byte words, not bytes: a stream of 64 bytes is passed as 16.
        const uint64_t operation = 2, words = stream.size() / 4;
        run.set_arg_at_index(0, &operation, sizeof operation);
        run.set_arg_at_index(1, instructions);
        run.set_arg_at_index(2, &words, sizeof words);
        list = vexa::runlist(context);
        list.add(run);
        vexa::emu::clear_events();
    }

    // The limits of the waits logged so far, and their outcomes.
    static std::vector<std::string> waits() {
        // Submissions are kept among the waits so that a test can check their order, for example
        // "execute" followed by "20000 timeout".
        std::vector<std::string> seen;
        for (const auto& e : events()) {
            if (e.op == "runlist::execute") seen.push_back("execute");
            if (e.op == "runlist::wait") seen.push_back(std::to_string(e.value) + " " + e.text);
        }
        return seen;
    }

    // A command_error is caught apart from the plain runtime_error, so a failed command cannot
    // pass for a time-out.
    void expectTimedOut(milliseconds limit, int set, int partition, const std::string& message) {
        try {
            ostrelrt::execute_and_wait(list, pending, limit, set, partition);
            ADD_FAILURE() << "no time-out reported";
        } catch (const vexa::runlist::command_error&) {
            ADD_FAILURE() << "a command error";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), message);
        }
    }

    // Members are destroyed in reverse order, so the list and the run go before the context and
    // device they were made from, and the directory goes last.
    ostrel_test::TempDir dir;
    vexa::device device{0};
    vexa::hw_context context;
    vexa::bo instructions;
    vexa::run run;
    vexa::runlist list;
    // Must be the same variable for all calls on this list, since it carries an unfinished
    // execution over to the next one.
    uint8_t pending = 0;
};

TEST_F(RunlistWait, LimitIs20SecondsOrNoneUnderQemu) {
    EXPECT_EQ(ostrelrt::runlist_wait_limit(false), milliseconds(20000));
    // Zero stands for no limit, not for an immediate time-out.
    EXPECT_EQ(ostrelrt::runlist_wait_limit(true), milliseconds(0));
    // Partition -1 means the whole list and drops the partition from the text.
    EXPECT_EQ(ostrelrt::runlist_description(3, -1), "Runlist of buffer set 3");
    EXPECT_EQ(ostrelrt::runlist_description(3, 1), "Runlist partition 1 of buffer set 3");
}

TEST_F(RunlistWait, AFinishedRunlistReturns) {
    ostrelrt::execute_and_wait(list, pending, milliseconds(20000), 0, -1);
    EXPECT_EQ(waits(), (std::vector<std::string>{"execute", "20000 no_timeout"}));
    EXPECT_EQ(pending, 0);
}

TEST_F(RunlistWait, ReachingTheLimitFailsAndTheNextCallFinishesTheOldExecutionFirst) {
    vexa::emu::inject_wait_timeout(list);
    // An injected time-out serves one wait, which is why it is injected again for the second call
    // below.
    expectTimedOut(milliseconds(20000), 1, -1, "Runlist of buffer set 1 did not finish within 20000 ms");
    EXPECT_EQ(pending, 1);
    EXPECT_EQ(waits(), (std::vector<std::string>{"execute", "20000 timeout"}));

    // Still not finished at the next call: it fails again without submitting anything.
    vexa::emu::clear_events();
    vexa::emu::inject_wait_timeout(list);
    // Set and partition only word the message: the same list is passed as partition 0 here, and
    // the text follows this call, not the one that submitted the execution.
    expectTimedOut(milliseconds(20000), 1, 0, "Runlist partition 0 of buffer set 1 did not finish within 20000 ms");
    EXPECT_EQ(pending, 1);
    EXPECT_EQ(waits(), (std::vector<std::string>{"20000 timeout"}));

    // Then it ends, and the list runs again.
    vexa::emu::clear_events();
    ostrelrt::execute_and_wait(list, pending, milliseconds(20000), 1, -1);
    EXPECT_EQ(pending, 0);
    // The first wait belongs to the old execution. Only after its end is the list submitted again,
    // with a wait of its own.
    EXPECT_EQ(waits(), (std::vector<std::string>{"20000 no_timeout", "execute", "20000 no_timeout"}));
}

TEST_F(RunlistWait, WithoutALimitATimeOutReportMeansKeepWaiting) {
    vexa::emu::inject_wait_timeout(list);
    ostrelrt::execute_and_wait(list, pending, milliseconds(0), 0, -1);
    EXPECT_EQ(pending, 0);
    // Both waits come from one call: the first reports a time-out, and without a limit the call
    // waits again instead of throwing.
    EXPECT_EQ(waits(), (std::vector<std::string>{"execute", "0 timeout", "0 no_timeout"}));
}

TEST_F(RunlistWait, FailedRunsPassThroughAndLeaveNothingPending) {
    for (auto where : {vexa::emu::report_at::execute, vexa::emu::report_at::wait}) {
        vexa::emu::inject_command_state(run, KDS_CMD_STATE_ABORT, where, "aborted");
        EXPECT_THROW(ostrelrt::execute_and_wait(list, pending, milliseconds(20000), 0, -1),
                     vexa::runlist::command_error);
        // A reported command failure means that the execution has ended, whether it shows at
        // submission or in the wait, so the next call has nothing to wait for.
        EXPECT_EQ(pending, 0);
        ostrelrt::execute_and_wait(list, pending, milliseconds(20000), 0, -1);  // runs again
    }
    // An abandoned execution that then fails reports its failure at the next call, which
    // leaves the list ready for the one after.
    vexa::emu::inject_command_state(run, KDS_CMD_STATE_ERROR, vexa::emu::report_at::wait, "late failure");
    // The time-out is reported by the first wait and the failed state by the second, so the two
    // injections surface in two separate calls.
    vexa::emu::inject_wait_timeout(list);
    expectTimedOut(milliseconds(20000), 0, -1, "Runlist of buffer set 0 did not finish within 20000 ms");
    try {
        ostrelrt::execute_and_wait(list, pending, milliseconds(20000), 0, -1);
        ADD_FAILURE() << "the late failure was lost";
    } catch (const vexa::runlist::command_error& e) {
        EXPECT_STREQ(e.what(), "late failure");
    }
    EXPECT_EQ(pending, 0);
    ostrelrt::execute_and_wait(list, pending, milliseconds(20000), 0, -1);
}

// A wait that fails without reporting the end of the execution leaves it to the next call, as
// a time-out does: the list is not refused for ever.
TEST_F(RunlistWait, AFailedWaitLeavesTheExecutionPendingForTheNextCall) {
    vexa::emu::inject_exception("runlist::wait", "wait interrupted");
    try {
        ostrelrt::execute_and_wait(list, pending, milliseconds(20000), 0, -1);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "wait interrupted");
    }
    // The submission went through and only the wait failed, so the execution may still be running.
    EXPECT_EQ(pending, 1);

    // The waiting for the old execution fails too: still pending, nothing submitted.
    vexa::emu::clear_events();
    vexa::emu::inject_exception("runlist::wait", "still interrupted");
    EXPECT_THROW(ostrelrt::execute_and_wait(list, pending, milliseconds(20000), 0, -1), std::runtime_error);
    EXPECT_EQ(pending, 1);
    // A wait ended by an injected exception logs no wait event, so the empty list shows that
    // nothing was submitted.
    EXPECT_EQ(waits(), std::vector<std::string>{});

    vexa::emu::clear_events();
    ostrelrt::execute_and_wait(list, pending, milliseconds(20000), 0, -1);
    EXPECT_EQ(pending, 0);
    EXPECT_EQ(waits(), (std::vector<std::string>{"20000 no_timeout", "execute", "20000 no_timeout"}));
}

TEST_F(RunlistWait, RuntimeFailuresOfExecutePassThrough) {
    vexa::emu::inject_exception("runlist::execute", "no device");
    try {
        ostrelrt::execute_and_wait(list, pending, milliseconds(20000), 0, -1);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "no device");
    }
    // Nothing was submitted, so a raised flag would make the next call wait for an execution that
    // never began.
    EXPECT_EQ(pending, 0);
}

}  // namespace
