#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "accelerator_fixture.h"

namespace vexa_test {
namespace {

using InjectionTest = Accelerator;
using ostrel_test::QxeProgram;
using std::chrono::milliseconds;

// A thread that is joined when it goes out of scope.
class JoinedThread {
public:
    // Takes over the callable and runs it at once. Call it once per object: assigning to a
    // std::thread that is still joinable ends the program.
    template <class F>
    void start(F f) {
        thread_ = std::thread(std::move(f));
    }
    // Destroying a joinable std::thread terminates the program, so the join is needed on early
    // returns as well. The check covers an object that was never started.
    ~JoinedThread() {
        if (thread_.joinable()) thread_.join();
    }

private:
    std::thread thread_;
};

TEST_F(InjectionTest, AnInjectedStateIsReportedAtExecuteOrAtWait) {
    // The same failure is tried at both places where it can surface: thrown by execute itself, or
    // held back until wait.
    for (auto where : {vexa::emu::report_at::execute, vexa::emu::report_at::wait}) {
        SCOPED_TRACE(where == vexa::emu::report_at::execute ? "execute" : "wait");
        vexa::bo out = deviceBuffer("..");
        vexa::bo letters = deviceBuffer("AB");
        // Copies one byte at offset 0 from argument 5 to argument 4; the second run does the same
        // at offset 1. The output therefore shows which of the two has run.
        vexa::run first = programRun(QxeProgram().copy(5, 0, 4, 0, 1));
        vexa::run second = programRun(QxeProgram().copy(5, 1, 4, 1, 1));
        for (vexa::run* r : {&first, &second}) {
            r->set_arg_at_index(4, out);
            r->set_arg_at_index(5, letters);
        }
        vexa::runlist list(context);
        list.add(first);
        list.add(second);
        // The injection is tied to the first run, so the error must name that run although the
        // list holds two.
        vexa::emu::inject_command_state(first, KDS_CMD_STATE_TIMEOUT, where, "device timed out");
        bool thrownAtExecute = false;
        try {
            list.execute();
            list.wait(milliseconds(20000));
            FAIL() << "no exception";
        } catch (const vexa::runlist::command_error& e) {
            thrownAtExecute = where == vexa::emu::report_at::execute;
            EXPECT_STREQ(e.what(), "device timed out");
            EXPECT_EQ(e.get_command_state(), KDS_CMD_STATE_TIMEOUT);
            EXPECT_TRUE(e.get_run() == first);
        }
        // The failed run did nothing and stopped the list; the injection was taken once.
        EXPECT_EQ(text(vexa::emu::device_bytes(out)), "..");
        // An execute that throws leaves nothing pending, so a wait after it is an error. In the
        // other round the failing wait has already ended the execution.
        if (thrownAtExecute) {
            EXPECT_THROW(list.wait(milliseconds(0)), std::runtime_error);  // not pending
        }
        // The list keeps its runs after a failure and can be executed again without adding them.
        // With the injection spent, both letters arrive.
        list.execute();
        EXPECT_EQ(list.wait(milliseconds(0)), std::cv_status::no_timeout);
        EXPECT_EQ(text(vexa::emu::device_bytes(out)), "AB");
    }
}

TEST_F(InjectionTest, TheNamedOperationThrowsOnceAfterTheGivenSkips) {
    vexa::ext::bo buffer(device, 8);
    vexa::run r = programRun(QxeProgram());
    vexa::runlist list(context);
    char byte = 0;
    std::string elfPath = dir.write("a.elf", ostrel_test::elfFile("")).string();
    const struct {
        const char* op;
        std::function<void()> call;
    } cases[] = {
        {"device::device", [] { vexa::device{0}; }},
        {"device::register_vexbin", [&] { device.register_vexbin(container); }},
        {"vexbin::vexbin", [&] { vexa::vexbin{containerPath}; }},
        {"vexbin::get_uuid", [&] { container.get_uuid(); }},
        {"hw_context::hw_context", [&] { vexa::hw_context(device, container.get_uuid(), {}); }},
        {"kernel::kernel", [&] { vexa::kernel(context, "KPX"); }},
        {"kernel::group_id", [&] { kernel.group_id(1); }},
        {"elf::elf", [&] { vexa::elf{elfPath}; }},
        {"module::module", [&] { vexa::module{vexa::elf(elfPath)}; }},
        {"ext::kernel::kernel", [&] { vexa::ext::kernel(context, vexa::module(vexa::elf(elfPath)), "KPX"); }},
        {"bo::bo", [&] { vexa::bo(context, 8, 0, 0); }},
        {"ext::bo::bo", [&] { vexa::ext::bo(device, 8); }},
        {"bo::sub_buffer", [&] { vexa::bo(buffer, 4, 0); }},
        {"bo::write", [&] { buffer.write(&byte, 1, 0); }},
        {"bo::read", [&] { buffer.read(&byte, 1, 0); }},
        {"bo::sync", [&] { buffer.sync(VEX_BO_SYNC_BO_TO_DEVICE, 1, 0); }},
        {"bo::size", [&] { buffer.size(); }},
        {"bo::address", [&] { buffer.address(); }},
        {"bo::map", [&] { buffer.map(); }},
        {"run::run", [&] { vexa::run{kernel}; }},
        {"run::set_arg_at_index", [&] { r.set_arg_at_index(9, &byte, 1); }},
        {"runlist::runlist", [&] { vexa::runlist{context}; }},
        {"runlist::add", [&] { list.add(r); }},
        {"runlist::execute",
         [&] {
             list.execute();
             list.wait(milliseconds(0));
         }},
        {"runlist::wait",
         [&] {
             try {
                 list.wait(milliseconds(0));
             } catch (...) {
                 list.wait(milliseconds(0));  // the execution stays pending after a failed wait
                 throw;
             }
         }},
        {"ini::set", [] { vexa::ini::set("k", "v"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op);
        vexa::emu::inject_exception(c.op, std::string("injected ") + c.op, 1);
        if (std::string(c.op) == "runlist::wait") list.execute();
        c.call();  // skipped once
        if (std::string(c.op) == "runlist::wait") list.execute();
        try {
            c.call();
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), std::string("injected ") + c.op);
        }
        if (std::string(c.op) == "runlist::wait") list.execute();
        c.call();  // taken: works again
    }
}

TEST_F(InjectionTest, AnInjectedExceptionComesBeforeAnyEffect) {
    vexa::ext::bo buffer(device, 4);
    // Taken after the first buffer exists, so a refused second one must leave both numbers
    // unchanged.
    const auto counts = vexa::emu::live();
    // Without a skip count the very next call throws.
    vexa::emu::inject_exception("ext::bo::bo", "no memory");
    EXPECT_THROW(vexa::ext::bo(device, 4), std::runtime_error);
    EXPECT_EQ(vexa::emu::live().buffers, counts.buffers);
    EXPECT_EQ(vexa::emu::live().device_memory, counts.device_memory);
    vexa::emu::inject_exception("bo::write", "refused");
    EXPECT_THROW(buffer.write("abcd", 4, 0), std::runtime_error);
    // A new buffer starts as zeros, and four zeros here show that no byte of the refused write
    // arrived.
    EXPECT_EQ(text(vexa::emu::host_bytes(buffer)), std::string(4, '\0'));
    // The refused call is not logged either.
    EXPECT_TRUE(vexa::emu::events("bo::write").empty());
}

TEST_F(InjectionTest, AnInjectedWaitTimeoutLeavesTheExecutionPending) {
    vexa::bo out = deviceBuffer(".");
    // Source and target are the same byte; only the course of the execution matters here, not its
    // result.
    vexa::run r = programRun(QxeProgram().copy(4, 0, 4, 0, 1));
    r.set_arg_at_index(4, out);
    vexa::runlist list(context);
    list.add(r);
    vexa::runlist other(context);
    vexa::emu::inject_wait_timeout(list);
    // This list holds no runs. It can still be executed and waited for, which makes it a handy
    // bystander.
    other.execute();
    EXPECT_EQ(other.wait(milliseconds(20000)), std::cv_status::no_timeout);  // only `list` times out
    list.execute();
    EXPECT_EQ(list.wait(milliseconds(20000)), std::cv_status::timeout);
    EXPECT_THROW(list.execute(), std::runtime_error);  // still pending
    // The injected timeout is spent, and the second wait collects the execution that was still
    // pending.
    EXPECT_EQ(list.wait(milliseconds(20000)), std::cv_status::no_timeout);

    vexa::emu::inject_wait_timeout();  // the next wait of any runlist
    other.execute();
    EXPECT_EQ(other.wait(milliseconds(0)), std::cv_status::timeout);
    EXPECT_EQ(other.wait(milliseconds(0)), std::cv_status::no_timeout);

    auto waits = vexa::emu::events("runlist::wait");
    // The five waits in order: other succeeds, list times out, list succeeds, other times out,
    // other succeeds. Indexes 1 to 3 below follow from that.
    ASSERT_EQ(waits.size(), 5u);
    EXPECT_EQ(waits[1].value, 20000);
    EXPECT_EQ(waits[1].text, "timeout");
    EXPECT_EQ(waits[2].text, "no_timeout");
    EXPECT_EQ(waits[3].value, 0);
}

TEST_F(InjectionTest, AKernelHookReplacesTheInterpreter) {
    vexa::bo in = deviceBuffer("abc");
    vexa::bo out = deviceBuffer("...");
    std::vector<std::string> seen;
    // The hook is found by kernel name and runs in place of the run's program. It reaches the
    // buffers by argument index, offset and size, and the state it returns becomes the state of
    // the command.
    vexa::emu::set_kernel_hook("KPX", [&](const vexa::emu::kernel_call& call) {
        seen.push_back(call.kernel_name());
        std::vector<uint8_t> bytes = call.read(3, 0, 3);
        std::reverse(bytes.begin(), bytes.end());
        call.write(4, 0, bytes.data(), bytes.size());
        return KDS_CMD_STATE_COMPLETED;
    });
    // The program would copy; the hook reverses instead.
    vexa::run r = programRun(QxeProgram().copy(3, 0, 4, 0, 3));
    bindAddress(r, 3, in);
    r.set_arg_at_index(4, out);
    runAll({r});
    EXPECT_EQ(text(vexa::emu::device_bytes(out)), "cba");
    EXPECT_EQ(seen, std::vector<std::string>{"KPX"});

    vexa::emu::set_kernel_hook("KPX", [](const vexa::emu::kernel_call& call) {
        // Three bytes from offset 1 would end at 4, beyond the 3 bytes of the buffer. The
        // exception thrown inside the hook reaches the caller as a command_error in the ERROR
        // state.
        call.read(3, 1, 3);  // outside: throws
        return KDS_CMD_STATE_COMPLETED;
    });
    try {
        runAll({r});
        FAIL() << "no exception";
    } catch (const vexa::runlist::command_error& e) {
        EXPECT_EQ(e.get_command_state(), KDS_CMD_STATE_ERROR);
        // Only part of the message is compared, so the text around it is left open.
        EXPECT_NE(std::string(e.what()).find("argument 3: 3 bytes at offset 1 outside its 3 bytes"), std::string::npos)
            << e.what();
    }
    // A state other than COMPLETED is reported as a command_error carrying that same state.
    vexa::emu::set_kernel_hook("KPX", [](const vexa::emu::kernel_call&) { return KDS_CMD_STATE_ABORT; });
    try {
        runAll({r});
        FAIL() << "no exception";
    } catch (const vexa::runlist::command_error& e) {
        EXPECT_EQ(e.get_command_state(), KDS_CMD_STATE_ABORT);
    }
    // A null hook removes the current one. The output still holds "cba" from the first hook, so
    // "abc" proves that the program itself ran.
    vexa::emu::set_kernel_hook("KPX", nullptr);
    runAll({r});
    EXPECT_EQ(text(vexa::emu::device_bytes(out)), "abc");
}

TEST_F(InjectionTest, ResetForgetsInjectionsHooksSettingsAndTheLog) {
    vexa::run r = programRun(QxeProgram());
    vexa::emu::inject_command_state(r, KDS_CMD_STATE_ERROR, vexa::emu::report_at::wait);
    vexa::emu::inject_exception("bo::size", "x");
    vexa::emu::inject_wait_timeout();
    vexa::emu::set_kernel_hook("KPX", [](const vexa::emu::kernel_call&) { return KDS_CMD_STATE_ABORT; });
    vexa::emu::set_device_memory_limit(1);
    vexa::ini::set("a", "b");
    vexa::emu::reset();
    EXPECT_TRUE(vexa::emu::events().empty());
    EXPECT_TRUE(vexa::emu::ini_settings().empty());
    EXPECT_EQ(vexa::emu::device_memory_limit(), uint64_t{2} << 30);
    vexa::ext::bo b(device, 4);
    b.size();
    runAll({r});
}

// Proves that a run held in progress blocks only its own context, as a stuck command does on a
// device: a runlist of another context executes to the end meanwhile, and a later submission
// to the held context waits behind the held run and runs once it ends.
TEST_F(InjectionTest, ThreadsOfOneContextWaitBehindARunHeldByTheLatch) {
    vexa::hw_context otherContext(device, container.get_uuid(), {});
    vexa::kernel otherKernel(otherContext, "KPX");
    vexa::bo out = deviceBuffer("...");
    vexa::bo letters = deviceBuffer("HFQ");
    vexa::run held = programRun(QxeProgram().copy(5, 0, 4, 0, 1));
    vexa::run free = programRun(QxeProgram().copy(5, 1, 4, 1, 1), otherKernel, otherContext);
    vexa::run queued = programRun(QxeProgram().copy(5, 2, 4, 2, 1));
    for (vexa::run* r : {&held, &free, &queued}) {
        r->set_arg_at_index(4, out);
        r->set_arg_at_index(5, letters);
    }
    vexa::runlist heldList(context);
    heldList.add(held);
    vexa::runlist freeList(otherContext);
    freeList.add(free);
    vexa::runlist queuedList(context);
    queuedList.add(queued);

    // Declared before the latch: on any early exit the latch lets go first, then the threads end.
    JoinedThread heldThread, freeThread, queuedThread;
    vexa::emu::run_latch latch(held);
    auto executeAndWait = [](vexa::runlist& list, std::promise<void>& done) {
        list.execute();
        list.wait(milliseconds(0));
        done.set_value();
    };
    std::promise<void> heldDone, freeDone, queuedDone;
    std::future<void> heldFinished = heldDone.get_future(), freeFinished = freeDone.get_future(),
                      queuedFinished = queuedDone.get_future();
    heldThread.start([&] { executeAndWait(heldList, heldDone); });
    ASSERT_TRUE(latch.wait_until_held(milliseconds(10000)));

    queuedThread.start([&] { executeAndWait(queuedList, queuedDone); });
    freeThread.start([&] { executeAndWait(freeList, freeDone); });
    // The other context's runlist finishes while the held run is still in progress.
    ASSERT_EQ(freeFinished.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(text(vexa::emu::device_bytes(out)), ".F.");
    EXPECT_EQ(heldFinished.wait_for(milliseconds(0)), std::future_status::timeout);
    EXPECT_EQ(vexa::emu::submissions_waiting(otherContext), 0u);
    // The held context's later submission waits for its turn without starting its run.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (vexa::emu::submissions_waiting(context) != 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_EQ(vexa::emu::submissions_waiting(context), 1u);
    EXPECT_EQ(queuedFinished.wait_for(milliseconds(0)), std::future_status::timeout);
    // A wait from a fourth thread with a limit times out for real while the run is held.
    EXPECT_EQ(std::async(std::launch::async, [&] { return heldList.wait(milliseconds(20)); }).get(),
              std::cv_status::timeout);

    latch.release();
    ASSERT_EQ(heldFinished.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ASSERT_EQ(queuedFinished.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(text(vexa::emu::device_bytes(out)), "HFQ");
    EXPECT_EQ(vexa::emu::submissions_waiting(context), 0u);
    // In the log the free run ended between the held run's start and end, and the queued run
    // was submitted while the held run was in progress and started only after it ended.
    int64_t heldStart = -1, freeEnd = -1, heldEnd = -1, queuedSubmitted = -1, queuedStart = -1;
    for (const auto& e : vexa::emu::events()) {
        const auto seq = int64_t(e.sequence);
        if (e.op == "run::start" && e.object == vexa::emu::id(held)) heldStart = seq;
        if (e.op == "run::end" && e.object == vexa::emu::id(free)) freeEnd = seq;
        if (e.op == "run::end" && e.object == vexa::emu::id(held)) heldEnd = seq;
        if (e.op == "runlist::execute" && e.object == vexa::emu::id(queuedList)) queuedSubmitted = seq;
        if (e.op == "run::start" && e.object == vexa::emu::id(queued)) queuedStart = seq;
    }
    EXPECT_LT(heldStart, freeEnd);
    EXPECT_LT(freeEnd, heldEnd);
    EXPECT_LT(heldStart, queuedSubmitted);
    EXPECT_LT(queuedSubmitted, heldEnd);
    EXPECT_LT(heldEnd, queuedStart);
}

// A submission that has run returns to its caller whatever waits behind it: a device finishes a
// command while later ones stay queued, held ones included. Here the two later submitters have
// fallen asleep before the first list runs, and the last one's run is held.
TEST_F(InjectionTest, ARunListReturnsOnceItHasRunWhileALaterOneIsHeld) {
    vexa::bo out = deviceBuffer("...");
    vexa::bo letters = deviceBuffer("ABC");
    vexa::run first = programRun(QxeProgram().copy(5, 0, 4, 0, 1));
    vexa::run second = programRun(QxeProgram().copy(5, 1, 4, 1, 1));
    vexa::run third = programRun(QxeProgram().copy(5, 2, 4, 2, 1));
    for (vexa::run* r : {&first, &second, &third}) {
        r->set_arg_at_index(4, out);
        r->set_arg_at_index(5, letters);
    }
    vexa::runlist firstList(context), secondList(context), thirdList(context);
    firstList.add(first);
    secondList.add(second);
    thirdList.add(third);

    JoinedThread firstThread, secondThread, thirdThread;
    vexa::emu::run_latch firstLatch(first);
    vexa::emu::run_latch thirdLatch(third);
    std::promise<void> firstDone, secondDone, thirdDone;
    std::future<void> firstReturned = firstDone.get_future(), secondReturned = secondDone.get_future(),
                      thirdReturned = thirdDone.get_future();
    const auto waitFor = [&](std::size_t queued) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (vexa::emu::submissions_waiting(context) != queued && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        return vexa::emu::submissions_waiting(context) == queued;
    };
    firstThread.start([&] {
        firstList.execute();
        firstDone.set_value();
    });
    ASSERT_TRUE(firstLatch.wait_until_held(milliseconds(10000)));
    secondThread.start([&] {
        secondList.execute();
        secondDone.set_value();
    });
    ASSERT_TRUE(waitFor(1));
    thirdThread.start([&] {
        thirdList.execute();
        thirdDone.set_value();
    });
    ASSERT_TRUE(waitFor(2));
    std::this_thread::sleep_for(milliseconds(50));  // long enough for both to wait asleep

    firstLatch.release();
    ASSERT_TRUE(thirdLatch.wait_until_held(milliseconds(10000)));
    EXPECT_EQ(firstReturned.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "the first list has run, yet its execute waits behind the held one";
    EXPECT_EQ(secondReturned.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(thirdReturned.wait_for(milliseconds(0)), std::future_status::timeout);
    EXPECT_EQ(text(vexa::emu::device_bytes(out)), "AB.");

    thirdLatch.release();
    ASSERT_EQ(thirdReturned.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(text(vexa::emu::device_bytes(out)), "ABC");
    for (vexa::runlist* list : {&firstList, &secondList, &thirdList})
        EXPECT_EQ(list->wait(milliseconds(0)), std::cv_status::no_timeout);
}

// Submissions to one context from many threads never overlap on the device: each runlist's
// runs, from its first to its last, end before the next submission's first run starts.
TEST_F(InjectionTest, OneContextsRunlistsFromManyThreadsRunOneAfterAnother) {
    constexpr int kThreads = 6, kListsPerThread = 20;
    vexa::bo out = deviceBuffer("......");
    vexa::bo letters = deviceBuffer("ABCDEF");
    std::vector<vexa::runlist> lists;
    for (int t = 0; t < kThreads; ++t) {
        vexa::runlist list(context);
        for (int k = 0; k < 3; ++k) {
            vexa::run r = programRun(QxeProgram().copy(5, uint32_t(t), 4, uint32_t(t), 1));
            r.set_arg_at_index(4, out);
            r.set_arg_at_index(5, letters);
            list.add(r);
        }
        lists.push_back(list);
    }
    {
        std::vector<JoinedThread> threads(kThreads);
        for (int t = 0; t < kThreads; ++t)
            threads[t].start([&, t] {
                for (int k = 0; k < kListsPerThread; ++k) {
                    lists[t].execute();
                    lists[t].wait(milliseconds(0));
                }
            });
    }
    EXPECT_EQ(text(vexa::emu::device_bytes(out)), "ABCDEF");
    // Between a list's "runlist::execute" and its own third "run::end", no run of another list.
    std::map<uint64_t, uint64_t> listOfRun;
    for (const auto& list : lists)
        for (const auto& r : vexa::emu::runs_of(list)) listOfRun[vexa::emu::id(r)] = vexa::emu::id(list);
    uint64_t running = 0;
    int runsSeen = 0, overlaps = 0, executions = 0;
    for (const auto& e : vexa::emu::events()) {
        if (e.op != "run::start" && e.op != "run::end") continue;
        const uint64_t list = listOfRun.at(e.object);
        if (e.op == "run::start") {
            if (running == 0) {
                running = list;
                runsSeen = 0;
                ++executions;
            }
            if (list != running) ++overlaps;
        } else if (list == running && ++runsSeen == 3) {
            running = 0;
        }
    }
    EXPECT_EQ(overlaps, 0);
    EXPECT_EQ(executions, kThreads * kListsPerThread);
}

TEST_F(InjectionTest, ALatchIsSpentAfterOneHoldAndALatchNeverReachedDoesNotHold) {
    vexa::run r = programRun(QxeProgram());
    {
        vexa::emu::run_latch latch(r);
        EXPECT_FALSE(latch.wait_until_held(milliseconds(1)));
        EXPECT_THROW(vexa::emu::run_latch{r}, std::runtime_error);  // one latch per run
    }
    runAll({r});  // the ended latch holds nothing
    vexa::emu::run_latch released(r);
    released.release();
    runAll({r});
}

}  // namespace
}  // namespace vexa_test
