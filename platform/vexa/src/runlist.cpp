// Runlists: execute runs the list in its context's turn and keeps the outcome; wait hands it
// over, as a command_error when a run did not complete.

#include "accelerator.h"
#include "context_turn.h"
#include "event_log.h"
#include "latch.h"
#include "objects.h"
#include "registry.h"

namespace vexa {

using detail::access;
using phase = detail::runlist_impl::phase;

runlist::command_error::command_error(const run& failed, kds_cmd_state state, const std::string& message)
    : std::runtime_error(message), run_(failed), state_(state) {}

runlist::runlist(const hw_context& context) {
    const char* op = "runlist::runlist";
    detail::check_injected(op);
    const auto& owner = access::impl(context);
    if (!owner) detail::fail(op, "empty hw_context");
    auto object = std::make_shared<detail::runlist_impl>();
    object->context = owner;
    detail::runlist_registry().add(object->tag.id(), object);
    detail::log_event(detail::make_event(op, object->tag.id(), owner->tag.id()));
    impl_ = std::move(object);
}

// The list takes runs only while idle. It does not look for duplicates, so a run added twice is
// started twice.
void runlist::add(const run& r) {
    const char* op = "runlist::add";
    const auto& self = detail::enter(*this, op);
    const auto& item = access::impl(r);
    if (!item) detail::fail(op, "empty run");
    if (item->kernel->context != self->context) detail::fail(op, "the run's kernel belongs to another hw_context");
    {
        // The phase test and the push share one lock, so execute cannot take its copy of the list
        // between them.
        std::lock_guard<std::mutex> lock(self->mutex);
        if (self->state != phase::idle) detail::fail(op, "the runlist is executing or not yet waited for");
        self->runs.push_back(item);
    }
    detail::log_event(detail::make_event(op, self->tag.id(), item->tag.id()));
}

namespace {

// What runAll hands back to execute. The outcome stays as default-made when every run completes;
// reportAtExecute makes execute throw the failure itself instead of leaving it for wait.
struct run_failure {
    detail::runlist_impl::outcome outcome;
    bool reportAtExecute = false;
};

// Runs the list in order until a run does not complete.
run_failure runAll(const detail::runlist_impl& list, const std::vector<std::shared_ptr<detail::run_impl>>& runs) {
    run_failure result;
    for (const auto& item : runs) {
        if (detail::log_enabled()) detail::log_event(detail::make_event("run::start", item->tag.id(), list.tag.id()));
        detail::hold_if_latched(item->tag.id());
        detail::run_result ran;
        if (auto injected = detail::take_injected_state(item->tag.id())) {
            ran = {injected->state, injected->message};
            result.reportAtExecute = injected->where == emu::report_at::execute;
        } else {
            ran = detail::execute_run(item);
            if (ran.state != KDS_CMD_STATE_COMPLETED) {
                ran.detail = "vexa::runlist::execute: run " + std::to_string(item->tag.id()) + " of kernel " +
                             item->kernel->name + " failed: " + ran.detail;
            }
        }
        if (detail::log_enabled()) {
            emu::event e = detail::make_event("run::end", item->tag.id(), list.tag.id());
            e.value = ran.state;
            e.text = ran.detail;
            detail::log_event(std::move(e));
        }
        if (ran.state != KDS_CMD_STATE_COMPLETED) {
            result.outcome = {ran.state, item, ran.detail};
            return result;
        }
        result.reportAtExecute = false;
    }
    return result;
}

}  // namespace

void runlist::execute() {
    const char* op = "runlist::execute";
    const auto& self = detail::enter(*this, op);
    {
        std::lock_guard<std::mutex> lock(self->mutex);
        if (self->state != phase::idle) detail::fail(op, "the previous execution was not waited for");
        self->state = phase::executing;
    }
    // add() refuses while the list is not idle, so the runs stay as they are until the end.
    const std::vector<std::shared_ptr<detail::run_impl>>& runs = self->runs;
    if (detail::log_enabled()) {
        emu::event begin = detail::make_event(op, self->tag.id());
        begin.value = static_cast<int64_t>(runs.size());
        detail::log_event(std::move(begin));
    }

    run_failure ran;
    auto work = [&] { ran = runAll(*self, runs); };
    detail::run_in_turn(*self->context, work);

    if (detail::log_enabled()) {
        emu::event end = detail::make_event("runlist::execute_end", self->tag.id());
        end.value = ran.outcome.state;
        detail::log_event(std::move(end));
    }
    std::lock_guard<std::mutex> lock(self->mutex);
    if (ran.reportAtExecute) {
        self->state = phase::idle;
        self->finished.notify_all();
        throw command_error(access::make<run>(ran.outcome.run), ran.outcome.state, ran.outcome.message);
    }
    self->result = std::move(ran.outcome);
    self->state = phase::finished;
    self->finished.notify_all();
}

// Takes the outcome once and makes the list idle again. A timeout changes nothing in the list, so
// the caller can wait again for the same execution. A timeout of zero or less waits without limit.
std::cv_status runlist::wait(std::chrono::milliseconds timeout) {
    const char* op = "runlist::wait";
    const auto& self = detail::enter(*this, op);
    emu::event e = detail::make_event(op, self->tag.id());
    e.value = timeout.count();
    std::unique_lock<std::mutex> lock(self->mutex);
    // Refused before any waiting, since an idle list has no execution that could ever finish.
    if (self->state == phase::idle) detail::fail(op, "nothing was executed");
    // A forced timeout skips the wait altogether, even when the list is already finished; the
    // outcome stays for the next call.
    bool done = !detail::take_wait_timeout(self->tag.id());
    if (done) {
        auto isFinished = [&] { return self->state == phase::finished; };
        if (timeout.count() > 0) {
            done = self->finished.wait_for(lock, timeout, isFinished);
        } else {
            self->finished.wait(lock, isFinished);
        }
    }
    if (!done) {
        lock.unlock();
        e.text = "timeout";
        detail::log_event(std::move(e));
        return std::cv_status::timeout;
    }
    // Taking the result and going idle happen under one lock, so just one wait reports a given
    // execution, and add and execute are allowed again from here.
    detail::runlist_impl::outcome outcome = std::move(self->result);
    self->result = {};
    self->state = phase::idle;
    lock.unlock();
    e.text = "no_timeout";
    // The target names the run that did not complete, or 0 when there is none.
    e.target = outcome.run ? outcome.run->tag.id() : 0;
    detail::log_event(std::move(e));
    // Thrown after the list is idle and the event is logged, so a caller that catches the error
    // can execute the list again.
    if (outcome.state != KDS_CMD_STATE_COMPLETED) {
        throw command_error(access::make<run>(outcome.run), outcome.state, outcome.message);
    }
    return std::cv_status::no_timeout;
}

}  // namespace vexa
