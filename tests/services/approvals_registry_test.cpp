// The approval registry and the executor bridge over a real database and a real
// message store, with the agent's normaliser stood in for by pushes into the store.

#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "executors/error.hpp"
#include "executors/logs/patch.hpp"
#include "services/approvals/approvals.hpp"
#include "services/approvals/bridge.hpp"
#include "services/events_db_test.hpp"
#include "support/wait.hpp"

namespace orvanta::services::approvals {
namespace {

using namespace events::testing_support;
using namespace std::chrono_literals;
namespace models = db::models;
namespace logs = executors::logs;
namespace asio = boost::asio;
using utils::approvals::ApprovalStatus;
using Json = utils::json::Json;

// The call id goes into the metadata under "tool_call_id", which is what find_matching_tool_use
// compares. The status defaults to created, the state in which a request takes an entry for its
// own; a test that wants the entry passed over hands in another one, such as success or failed.
logs::NormalizedEntry tool_use(const std::string& call_id, logs::ToolStatus status = logs::ToolStatus::created()) {
    return logs::make_entry(logs::ToolUse{"Bash", logs::OtherAction{"ls"}, std::move(status)}, "ls",
                            Json{{"tool_call_id", call_id}});
}

// Once armed, the store is answered only after the agent went on or 2 s passed: an
// answer that released the agent before it updated the entry is then caught at it.
struct LookupGate {
    // Set by the test thread once the wait shows in the entry, so the lookup that finds the entry
    // goes through undelayed. Atomic, because the lookups read it on runtime threads.
    std::atomic<bool> armed{false};
    // Set by ask_and_look after it has read the entry; it ends the hold in gated early.
    std::atomic<bool> agent_went_on{false};
};

// Store and gate are taken by value so that the coroutine's frame owns them while it is suspended.
// With the gate unarmed the store, null or not, is handed back without a pause.
asio::awaitable<MsgStorePtr> gated(MsgStorePtr store, std::shared_ptr<LookupGate> gate) {
    if (gate->armed) {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        // 200 rounds of 10 ms give the 2 s bound. It must end by itself: when the entry is updated
        // before the agent is released, the agent is waiting for this very lookup and cannot set
        // the flag.
        for (int i = 0; i < 200 && !gate->agent_went_on; ++i) {
            // The expiry is set anew in each round, since waiting on a timer that has already
            // expired completes at once and the loop would spin through its rounds.
            timer.expires_after(10ms);
            co_await timer.async_wait(asio::use_awaitable);
        }
    }
    co_return store;
}

// Each test gets its own rows, one message store for the one process, and logs that the registry's
// and the bridge's callbacks write to. The callbacks hold those logs by shared pointer and not
// through the fixture, so one that runs late still has a live log to write to.
class ApprovalsTest : public HookedDbTest {
protected:
    // The rows are built from the top down, as each needs the id of the one before: project, task,
    // chat, process. The lambdas in registry() and bridge() copy process_.id, so both may be
    // called only after this.
    void SetUp() override {
        HookedDbTest::SetUp();
        auto p = project(plain_.pool());
        task_ = task(plain_.pool(), p.id);
        // A request moves the task to InReview from this status; a task that is Done stays as it
        // is, as OnlyAnInProgressTaskMovesToReview checks. Without this line the status checks in
        // the other tests would have nothing to start from.
        run(models::Task::update_status(plain_.pool(), task_.id, models::TaskStatus::InProgress));
        auto c = chat(plain_.pool(), task_.id);
        process_ = process(plain_.pool(), c.id);
        agent_store_ = std::make_shared<utils::msg_store::MsgStore>();
        store_present_ = std::make_shared<std::atomic<bool>>(true);
        config_ = std::make_shared<config::SharedConfig>(config::Config{}, env_.root() / "config.json");
    }

    // Timeouts set by the caller are kept, but recalculate is always replaced by one that just
    // notes the task and the reason in recalcs_.
    std::shared_ptr<Approvals> registry(ApprovalsOptions options = {}) {
        options.recalculate = [log = recalcs_](db::DatabaseService, config::Config, Uuid task_id, std::string reason) {
            std::lock_guard lock(log->mu);
            log->calls.emplace_back(task_id, std::move(reason));
        };
        // Answers for process_.id alone, and for that one while store_present_ holds true;
        // otherwise the result is null, as for a process whose store is gone. The flag is read at
        // each lookup, so a test can take the store away after the registry is built.
        MsgStoreLookup lookup = [store = agent_store_, present = store_present_, id = process_.id,
                                 gate = gate_](Uuid asked) {
            // The choice between store and null is made here, before gated starts to wait, so a
            // change of the flag during the hold does not alter an answer already under way.
            return gated(asked == id && *present ? store : nullptr, gate);
        };
        return Approvals::create(utils::runtime::rt().executor(), std::move(lookup), std::move(options));
    }

    // Each call builds a new bridge for process_ over the given registry. Its notifications end up
    // in notices_, where a test can count them.
    std::shared_ptr<ExecutorApprovalBridge> bridge(std::shared_ptr<Approvals> approvals) {
        Notifier notify = [log = notices_](config::NotificationConfig, std::string title, std::string message) {
            return record_notice(log, std::move(title), std::move(message));
        };
        return ExecutorApprovalBridge::create(std::move(approvals), plain_, config_, process_.id, std::move(notify));
    }

    // Filled on runtime threads and read by the test thread, hence the mutex.
    struct Notices {
        std::mutex mu;
        std::vector<std::pair<std::string, std::string>> shown;
    };
    // A static function with parameters by value, so that its frame owns the log and the texts.
    // Nothing is awaited while the lock is held, so the guard is released on the thread that took
    // it.
    static asio::awaitable<void> record_notice(std::shared_ptr<Notices> log, std::string title, std::string message) {
        std::lock_guard lock(log->mu);
        log->shown.emplace_back(std::move(title), std::move(message));
        co_return;
    }

    // The agent's executor holds its bridge while it asks.
    static asio::awaitable<ApprovalStatus> ask_with(std::shared_ptr<ExecutorApprovalBridge> b, std::string call_id) {
        std::string tool = "Bash";
        Json input{{"command", "ls"}};
        // Calling the coroutine starts nothing yet; the request begins at the co_await, and the
        // bridge lives on in this frame until it ends.
        auto asking = b->request_tool_approval(std::move(tool), std::move(input), std::move(call_id));
        co_return co_await std::move(asking);
    }
    // The agent's request, which notes the entry as it stands the moment the agent is released.
    static asio::awaitable<ApprovalStatus> ask_and_look(std::shared_ptr<ExecutorApprovalBridge> b, std::string call_id,
                                                        ApprovalsTest* test) {
        auto status = co_await ask_with(std::move(b), std::move(call_id));
        // Written without a lock: the test reads it after the future of this coroutine is ready,
        // and that orders the two accesses.
        test->seen_at_release_ = test->last_entry();
        // Must follow the look above. Raised earlier, the flag would let the held lookup go on,
        // and the entry could be updated before it was read, hiding a release that came too soon.
        test->gate_->agent_went_on = true;
        co_return status;
    }
    // Starts the agent's request on the global runtime.
    std::future<ApprovalStatus> ask(std::shared_ptr<ExecutorApprovalBridge> b, const std::string& call_id) {
        // With use_future an exception thrown by the request is stored in the future and comes out
        // of get(), which is how a test sees a request fail.
        return asio::co_spawn(utils::runtime::rt().executor(), ask_with(std::move(b), call_id), asio::use_future);
    }

    // The entry's last state in the agent's store, and the approval id it shows.
    logs::NormalizedEntry last_entry() {
        // Searched from the newest message back, stopping at the first patch that holds an entry.
        // With several entries in the store this is the one pushed or updated last, whatever its
        // index.
        auto history = agent_store_->get_history();
        for (auto it = history.rbegin(); it != history.rend(); ++it) {
            if (const auto* p = it->get_if<utils::log_msg::JsonPatch>()) {
                if (auto e = logs::extract_normalized_entry_from_patch(p->patch)) return e->second;
            }
        }
        // With no entry pushed yet a default one is returned, so that wait_pending can poll from
        // the start; it checks for a tool use before it reads the status.
        return {};
    }
    // Throws std::bad_variant_access when the entry is not a tool use. The result refers into the
    // argument, so a caller that keeps it must keep the entry as well.
    static const logs::ToolStatus& status_of(const logs::NormalizedEntry& e) {
        return std::get<logs::ToolUse>(e.entry_type).status;
    }
    // Waits until the entry shows "pending_approval"; its approval id.
    std::string wait_pending() {
        std::string id;
        const bool shown = orvanta::testing::wait_until([&] {
            auto e = last_entry();
            if (!std::holds_alternative<logs::ToolUse>(e.entry_type)) return false;
            const auto* p = std::get_if<logs::StatusPendingApproval>(&status_of(e).value());
            if (p != nullptr) id = p->approval_id;
            return p != nullptr;
        });
        // ADD_FAILURE and not ASSERT, because the fatal macros return without a value and cannot
        // stand in a function that returns a string. The test goes on with an empty id.
        if (!shown) ADD_FAILURE() << "no pending approval shown";
        return id;
    }

    /// The id of the newest approval ever shown as pending, also one that has ended
    /// since: the history keeps every patch.
    std::optional<std::string> ever_shown_pending() {
        auto history = agent_store_->get_history();
        for (auto it = history.rbegin(); it != history.rend(); ++it) {
            const auto* p = it->get_if<utils::log_msg::JsonPatch>();
            if (p == nullptr) continue;
            auto e = logs::extract_normalized_entry_from_patch(p->patch);
            if (!e || !std::holds_alternative<logs::ToolUse>(e->second.entry_type)) continue;
            // For an approval that timed out the history reads created, pending, timed out. Going
            // back from the end, the timed-out patch does not match here, and the pending one
            // before it gives the id.
            if (const auto* w = std::get_if<logs::StatusPendingApproval>(&status_of(e->second).value())) {
                return w->approval_id;
            }
        }
        return std::nullopt;
    }
    // Read from the database at each call; task_ is the copy made in SetUp and does not follow
    // later changes.
    models::TaskStatus task_status() { return run(models::Task::find_by_id(plain_.pool(), task_.id))->status; }

    // The reasons of the recalculations started, in any order (each runs on its own,
    // so an extra one can only be watched for).
    // The ask's creation has run to its end: past its last look for the agent's store,
    // which ends the approval when the store is gone by then. A test that takes the
    // store away waits for this first, or its own removal races that look.
    void wait_created(std::size_t asks) {
        // Counts the creations of the whole test so far, so a test that asks twice passes 2 the
        // second time. Recalculations for other reasons are left out.
        auto created = [&] {
            std::lock_guard lock(recalcs_->mu);
            return static_cast<std::size_t>(std::count_if(recalcs_->calls.begin(), recalcs_->calls.end(),
                                                          [](const auto& c) { return c.second == "approval_created"; }));
        };
        // A failed ASSERT leaves this helper but not the test that called it.
        ASSERT_TRUE(orvanta::testing::wait_until([&] { return created() >= asks; }, 30s));
    }

    // Waits up to 30 s for the expected number, then watches 100 ms more for extra ones. A
    // multiset drops the order, which is not fixed, but keeps repeats: two "approval_created" do
    // not equal one.
    std::multiset<std::string> recalc_reasons(std::size_t expected) {
        auto count = [&] {
            std::lock_guard lock(recalcs_->mu);
            return recalcs_->calls.size();
        };
        orvanta::testing::wait_until([&] { return count() >= expected; }, 30s);
        // The result is not checked here. An extra recalculation seen in this time is in the copy
        // made below, so the caller's comparison fails and names its reason.
        orvanta::testing::holds_for([&] { return count() <= expected; }, 100ms);
        std::lock_guard lock(recalcs_->mu);
        std::multiset<std::string> out;
        for (const auto& [id, reason] : recalcs_->calls) {
            EXPECT_EQ(id, task_.id);
            out.insert(reason);
        }
        return out;
    }

    // Blocks until the registry has dealt with the answer. A refusal comes out as the
    // ApprovalError that respond throws, which the tests catch around this call.
    RespondOutcome answer(Approvals& a, const std::string& id, ApprovalStatus status) {
        ApprovalResponse response;
        response.execution_process_id = Uuid::new_v4();  // read but never used
        response.status = std::move(status);
        return run(a.respond(plain_, config::Config{}, id, response));
    }

    // The next patch of a pending-approvals stream within `limit`; null when none came.
    Json next_patch(utils::msg_store::LogStream& stream, std::chrono::milliseconds limit = 3000ms) {
        // Captures by reference, which holds because run() below finishes the coroutine before
        // this function returns.
        auto op = [&]() -> asio::awaitable<Json> {
            using namespace asio::experimental::awaitable_operators;
            asio::steady_timer timer(co_await asio::this_coro::executor, limit);
            auto next = stream.next();
            auto expiry = timer.async_wait(asio::use_awaitable);
            // The operator waits for whichever ends first and cancels the other, so a limit that
            // runs out leaves no read pending on the stream.
            auto first = co_await (std::move(next) || std::move(expiry));
            // Index 1 means the timer won. An ended stream, an error and a message that is no
            // patch give null as well, so a null result does not tell these cases apart.
            if (first.index() == 1) co_return Json(nullptr);
            auto item = std::move(std::get<0>(first));
            if (!item || !item->ok()) co_return Json(nullptr);
            const auto* p = item->value().get_if<utils::log_msg::JsonPatch>();
            if (!p) co_return Json(nullptr);
            co_return p->patch;
        };
        return run(op());
    }

    // Each recalculation may come from a different runtime thread, so the calls are appended and
    // read under the mutex.
    struct Recalcs {
        std::mutex mu;
        std::vector<std::pair<Uuid, std::string>> calls;
    };
    models::Task task_;
    models::ExecutionProcess process_;
    // The one store of process_: the tests push the agent's entries into it, the registry writes
    // its updates there, and the helpers read both back from its history.
    MsgStorePtr agent_store_;
    // Clearing it hides the store from lookups while agent_store_ itself lives on, so a test can
    // still push into it and read its history.
    std::shared_ptr<std::atomic<bool>> store_present_;
    std::shared_ptr<config::SharedConfig> config_;
    std::shared_ptr<Recalcs> recalcs_ = std::make_shared<Recalcs>();
    std::shared_ptr<Notices> notices_ = std::make_shared<Notices>();
    // Unarmed unless a test arms it, so lookups are not delayed elsewhere.
    std::shared_ptr<LookupGate> gate_ = std::make_shared<LookupGate>();
    logs::NormalizedEntry seen_at_release_;
};

TEST_F(ApprovalsTest, ApprovedRequestReleasesTheAgentAndRestoresTheTask) {
    auto approvals = registry();
    agent_store_->push_patch(logs::ConversationPatch::add_normalized_entry(0, tool_use("call-1")));
    // The entry is already in the store, so the request finds it without having to follow the
    // store. The temporary bridge lives on in the coroutine's frame.
    auto pending = ask(bridge(approvals), "call-1");
    const std::string id = wait_pending();

    auto shown = last_entry();
    const auto& wait = std::get<logs::StatusPendingApproval>(status_of(shown).value());
    // With default options an approval lasts one hour, and the entry shows exactly that span
    // between its two times.
    EXPECT_EQ(wait.timeout_at - wait.requested_at, std::chrono::nanoseconds(3600s));
    // Read once, without polling: the task has to be in InReview by the time the entry shows the
    // wait.
    EXPECT_EQ(task_status(), models::TaskStatus::InReview);
    EXPECT_TRUE(approvals->is_pending(id));
    EXPECT_TRUE(approvals->has_pending_for({process_.id}));
    // An empty list of processes has nothing pending, even while an approval is open.
    EXPECT_FALSE(approvals->has_pending_for({}));
    EXPECT_FALSE(approvals->has_pending_for({Uuid::new_v4()}));

    auto outcome = answer(*approvals, id, ApprovalStatus::approved());
    EXPECT_EQ(outcome.status, ApprovalStatus::approved());
    EXPECT_EQ(outcome.tool_name, "Bash");
    // The answer carried a random process id, so this one comes from the approval itself.
    EXPECT_EQ(outcome.execution_process_id, process_.id);
    // Bounded, so that an agent that is not released fails the test here; get() alone would block
    // for good.
    ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(pending.get(), ApprovalStatus::approved());
    // Approval puts the entry back to created, the status it had before the request, and the task
    // back to InProgress.
    EXPECT_TRUE(status_of(last_entry()).is<logs::StatusCreated>());
    EXPECT_EQ(task_status(), models::TaskStatus::InProgress);
    EXPECT_EQ(approvals->completed_status(id), ApprovalStatus::approved());
    EXPECT_EQ(recalc_reasons(2), (std::multiset<std::string>{"approval_created", "approval_responded"}));
    std::lock_guard lock(notices_->mu);
    ASSERT_EQ(notices_->shown.size(), 1u);
    EXPECT_EQ(notices_->shown[0], (std::pair<std::string, std::string>{"Approval Needed", "Tool 'Bash' requires approval"}));
}

// The gate makes the order visible. If the agent is released first, it reads the entry while the
// lookup of the answer is still held, and finds the wait there. If the entry is updated first, the
// hold runs its 2 s, and the agent then finds the answer.
TEST_F(ApprovalsTest, TheEntryShowsTheAnswerBeforeTheAgentIsReleased) {
    struct Case {
        const char* name;
        ApprovalStatus answer;
        // Tells whether a tool status is the one that this answer should leave in the entry.
        bool (*shown)(const logs::ToolStatus&);
    };
    const Case cases[] = {
        {"approved", ApprovalStatus::approved(), [](const logs::ToolStatus& s) { return s.is<logs::StatusCreated>(); }},
        {"denied", ApprovalStatus::denied("not now"),
         [](const logs::ToolStatus& s) { return s.is<logs::StatusDenied>(); }},
        {"timed out", ApprovalStatus::timed_out(),
         [](const logs::ToolStatus& s) { return s.is<logs::StatusTimedOut>(); }},
    };
    auto approvals = registry();
    std::size_t index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string call_id = std::string("call-") + c.name;
        // The index grows across the cases, 0, 1, 2, so each case adds an entry of its own and
        // does not write over the one before.
        agent_store_->push_patch(logs::ConversationPatch::add_normalized_entry(index++, tool_use(call_id)));
        // Both flags are reset before the request starts. A gate still armed would hold up the
        // creation, and a leftover agent_went_on would end the hold at once and hide a wrong
        // order.
        gate_->armed = false;
        gate_->agent_went_on = false;
        auto released = asio::co_spawn(utils::runtime::rt().executor(),
                                       ask_and_look(bridge(approvals), call_id, this), asio::use_future);
        const std::string id = wait_pending();
        // Armed between the shown wait and the answer, so that the lookup made for the answer is
        // held.
        gate_->armed = true;
        answer(*approvals, id, c.answer);
        ASSERT_EQ(released.wait_for(30s), std::future_status::ready);
        EXPECT_EQ(released.get(), c.answer);
        // Checked first because status_of throws on an entry that is not a tool use, as when the
        // look was not taken.
        ASSERT_TRUE(std::holds_alternative<logs::ToolUse>(seen_at_release_.entry_type));
        EXPECT_TRUE(c.shown(status_of(seen_at_release_))) << "the agent went on while its entry still showed the wait";
    }
}

TEST_F(ApprovalsTest, RepeatAndUnknownAnswersFail) {
    auto approvals = registry();
    agent_store_->push_patch(logs::ConversationPatch::add_normalized_entry(0, tool_use("call-1")));
    auto pending = ask(bridge(approvals), "call-1");
    const std::string id = wait_pending();
    answer(*approvals, id, ApprovalStatus::denied("no"));
    EXPECT_EQ(pending.get(), ApprovalStatus::denied("no"));
    auto denied = std::get<logs::StatusDenied>(status_of(last_entry()).value());
    // The reason of the denial goes to the entry as well as to the agent.
    EXPECT_EQ(denied.reason, "no");

    try {
        answer(*approvals, id, ApprovalStatus::approved());
        // Reached only if the call above did not throw, so an accepted second answer cannot pass
        // unseen.
        ADD_FAILURE() << "a second answer was taken";
    } catch (const ApprovalError& e) {
        EXPECT_EQ(e.kind(), ApprovalError::Kind::AlreadyCompleted);
        EXPECT_STREQ(e.what(), "approval request already completed");
    }
    try {
        answer(*approvals, "no-such-approval", ApprovalStatus::approved());
        ADD_FAILURE() << "an unknown approval was answered";
    } catch (const ApprovalError& e) {
        EXPECT_STREQ(e.what(), "approval request not found");
    }
}

// An answer is taken out of the pending list before it is checked: "pending" as an
// answer completes the approval and releases the agent (whose request then fails),
// and only the entry's update refuses it, where the agent's store is still there.
TEST_F(ApprovalsTest, PendingAsAnAnswerCompletesTheApprovalAndReleasesTheAgent) {
    auto approvals = registry();
    int call = 0;
    // Both rounds share one registry and one recalculation log, so call counts on: round one waits
    // for one creation, round two for two.
    for (bool store : {true, false}) {
        SCOPED_TRACE(store ? "store present" : "store gone");
        const std::string call_id = "call-" + std::to_string(++call);
        agent_store_->push_patch(logs::ConversationPatch::add_normalized_entry(call - 1, tool_use(call_id)));
        auto pending = ask(bridge(approvals), call_id);
        const std::string id = wait_pending();
        wait_created(static_cast<std::size_t>(call));
        *store_present_ = store;
        if (store) {
            try {
                answer(*approvals, id, ApprovalStatus::pending());
                ADD_FAILURE() << "an entry took pending as its tool status";
            } catch (const ApprovalError& e) {
                EXPECT_EQ(e.kind(), ApprovalError::Kind::Custom);
                EXPECT_STREQ(e.what(), "Invalid approval status");
            }
        } else {
            // With no store there is no entry to update, so nothing refuses the status and the
            // call returns it as the outcome.
            EXPECT_EQ(answer(*approvals, id, ApprovalStatus::pending()).status, ApprovalStatus::pending());
        }
        *store_present_ = true;
        EXPECT_FALSE(approvals->is_pending(id));
        EXPECT_EQ(approvals->completed_status(id), ApprovalStatus::pending());
        ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
        // The agent is let go with "pending", which its request cannot return as a decision; the
        // error it throws comes out of the future.
        EXPECT_THROW(pending.get(), std::exception);
        try {
            // Even where the first answer threw, the approval counts as completed, so a proper
            // answer comes too late.
            answer(*approvals, id, ApprovalStatus::approved());
            ADD_FAILURE() << "a second answer was taken";
        } catch (const ApprovalError& e) {
            EXPECT_EQ(e.kind(), ApprovalError::Kind::AlreadyCompleted);
        }
    }
}

// A null store at the time of the answer means there is no entry to mark. The agent still gets the
// answer, and the recalculation for it still runs.
TEST_F(ApprovalsTest, AnswerWithoutTheStoreStillCompletes) {
    auto approvals = registry();
    agent_store_->push_patch(logs::ConversationPatch::add_normalized_entry(0, tool_use("call-1")));
    auto pending = ask(bridge(approvals), "call-1");
    const std::string id = wait_pending();
    wait_created(1);
    *store_present_ = false;
    answer(*approvals, id, ApprovalStatus::timed_out());
    EXPECT_EQ(pending.get(), ApprovalStatus::timed_out());
    // "timed_out" leaves the task's status to the recalculation.
    EXPECT_EQ(task_status(), models::TaskStatus::InReview);
    EXPECT_EQ(recalc_reasons(2), (std::multiset<std::string>{"approval_created", "approval_responded"}));
}

TEST_F(ApprovalsTest, ShortTimeoutYieldsTimedOut) {
    ApprovalsOptions options;
    // Replaces the hour, so that the approval runs out with nobody answering.
    options.approval_timeout = 200ms;
    auto approvals = registry(options);
    agent_store_->push_patch(logs::ConversationPatch::add_normalized_entry(0, tool_use("call-1")));
    auto pending = ask(bridge(approvals), "call-1");
    // However late this thread looks, the answer is the time-out, and the pending
    // state it ended stays in the history.
    ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(pending.get(), ApprovalStatus::timed_out());
    // Polled, because the ready future alone is not taken to mean that the entry is already
    // marked.
    ASSERT_TRUE(orvanta::testing::wait_until([&] { return status_of(last_entry()).is<logs::StatusTimedOut>(); }));
    const auto shown = ever_shown_pending();
    ASSERT_TRUE(shown);
    const std::string id = *shown;
    EXPECT_FALSE(approvals->is_pending(id));
    EXPECT_EQ(approvals->completed_status(id), ApprovalStatus::timed_out());
    // The time-out has completed the approval, so a late answer is refused and the recorded
    // outcome stays.
    EXPECT_THROW(answer(*approvals, id, ApprovalStatus::approved()), ApprovalError);
}

TEST_F(ApprovalsTest, PendingStreamCarriesApprovalsAloneFromSnapshotToAnswer) {
    auto approvals = registry();
    auto before = approvals->stream_pending();
    // A stream opens with a snapshot that replaces the whole map, here an empty one. Reading it
    // off now makes the next patch the one for the new approval.
    EXPECT_EQ(next_patch(before), Json::parse(R"([{"op":"replace","path":"/","value":{"approvals":{}}}])"));

    // The agent's own conversation goes on beside it: none of it reaches the stream.
    agent_store_->push_patch(logs::ConversationPatch::add_normalized_entry(0, tool_use("call-0")));
    agent_store_->push_patch(logs::ConversationPatch::add_normalized_entry(1, tool_use("call-1")));
    auto pending = ask(bridge(approvals), "call-1");
    const std::string id = wait_pending();

    // The two conversation entries were pushed before the request, so if they reached this stream
    // they would turn up here ahead of the approval.
    Json added = next_patch(before);
    ASSERT_TRUE(added.is_array() && added.size() == 1u) << added.dump();
    EXPECT_EQ(added[0]["op"], "add");
    EXPECT_EQ(added[0]["path"], "/approvals/" + id);
    const Json& view = added[0]["value"];
    EXPECT_EQ(view["id"], id);
    EXPECT_EQ(view["execution_process_id"], process_.id.to_string());
    EXPECT_EQ(view["task_id"], task_.id.to_string());
    EXPECT_EQ(view["task_title"], task_.title);
    EXPECT_EQ(view["tool_name"], "Bash");
    EXPECT_EQ(view["content"], "ls");

    // A page that opens now finds it in its snapshot.
    auto after = approvals->stream_pending();
    Json snapshot = next_patch(after);
    // The snapshot holds the same object as the earlier add, keyed by the id, so a page that opens
    // late and one that followed along show the same thing.
    EXPECT_EQ(snapshot[0]["value"]["approvals"][id], view);

    answer(*approvals, id, ApprovalStatus::approved());
    const Json removed = Json::parse(R"([{"op":"remove","path":"/approvals/)" + id + R"("}])");
    EXPECT_EQ(next_patch(before), removed);
    EXPECT_EQ(next_patch(after), removed);
    // Nothing may follow the removal. The limit is short because this wait is expected to run out
    // in full.
    EXPECT_EQ(next_patch(before, 200ms), Json(nullptr));
    EXPECT_EQ(pending.get(), ApprovalStatus::approved());
}

TEST_F(ApprovalsTest, PendingStreamDropsATimedOutApproval) {
    ApprovalsOptions options;
    options.approval_timeout = 200ms;
    auto approvals = registry(options);
    auto stream = approvals->stream_pending();
    // Takes the opening snapshot off the stream, so that the add and then the remove are what
    // comes next.
    next_patch(stream);
    agent_store_->push_patch(logs::ConversationPatch::add_normalized_entry(0, tool_use("call-1")));
    auto pending = ask(bridge(approvals), "call-1");
    const std::string id = wait_pending();
    EXPECT_EQ(next_patch(stream)[0]["op"], "add");
    // A time-out sends the same removal as an answer, so a page needs no rule of its own for it.
    EXPECT_EQ(next_patch(stream), Json::parse(R"([{"op":"remove","path":"/approvals/)" + id + R"("}])"));
    EXPECT_EQ(pending.get(), ApprovalStatus::timed_out());
    auto later = approvals->stream_pending();
    EXPECT_EQ(next_patch(later), Json::parse(R"([{"op":"replace","path":"/","value":{"approvals":{}}}])"));
}

TEST_F(ApprovalsTest, EntryThatArrivesAfterTheRequestIsWaitedFor) {
    auto approvals = registry();
    auto pending = ask(bridge(approvals), "call-late");
    // One store being followed means the request has looked through the history in vain and now
    // listens for new entries. Without this wait the pushes below could come first, and the test
    // would take the plain path.
    ASSERT_TRUE(orvanta::testing::wait_until([&] { return approvals->following_stores() == 1; }, 30s));
    // The normaliser pushes the tool use only now, and an unrelated one first.
    agent_store_->push_patch(logs::ConversationPatch::add_normalized_entry(0, tool_use("other")));
    // Taken after the request began and before its entry exists, so a requested_at that is not
    // earlier than this cannot be the time of the request.
    const auto pushed = utils::DateTime::now();
    agent_store_->push_patch(logs::ConversationPatch::add_normalized_entry(1, tool_use("call-late")));
    const std::string id = wait_pending();
    // Once its entry is found, the request stops following the store.
    EXPECT_TRUE(orvanta::testing::wait_until([&] { return approvals->following_stores() == 0; }, 30s));
    auto wait = std::get<logs::StatusPendingApproval>(status_of(last_entry()).value());
    // Timed from when it was shown, not from when the agent asked.
    EXPECT_GE(wait.requested_at, pushed);
    // Showing the entry does not release the agent; the request must still be waiting for an
    // answer.
    EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout);
    answer(*approvals, id, ApprovalStatus::approved());
    EXPECT_EQ(pending.get(), ApprovalStatus::approved());
}

TEST_F(ApprovalsTest, NoMatchingEntryTimesOutRightAway) {
    ApprovalsOptions options;
    // Bounds the search for the entry and not the approval itself, which keeps its default hour.
    // The result within 5 s therefore comes from the failed search.
    options.entry_wait = 100ms;
    auto approvals = registry(options);
    // The id is right but the tool has already succeeded, so the entry does not match.
    agent_store_->push_patch(
        logs::ConversationPatch::add_normalized_entry(0, tool_use("call-1", logs::ToolStatus::success())));
    auto pending = ask(bridge(approvals), "call-1");
    ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(pending.get(), ApprovalStatus::timed_out());
    // The task moves, the recalculation runs and the notification goes out although no entry was
    // found; what is missing afterwards is a pending approval.
    EXPECT_EQ(task_status(), models::TaskStatus::InReview);
    EXPECT_FALSE(approvals->has_pending_for({process_.id}));
    EXPECT_EQ(recalc_reasons(1), (std::multiset<std::string>{"approval_created"}));
    std::lock_guard lock(notices_->mu);
    EXPECT_EQ(notices_->shown.size(), 1u);
}

TEST_F(ApprovalsTest, OnlyAnInProgressTaskMovesToReview) {
    ApprovalsOptions options;
    // No wait for an entry at all, so the request ends at once as timed out.
    options.entry_wait = 0ms;
    auto approvals = registry(options);
    run(models::Task::update_status(plain_.pool(), task_.id, models::TaskStatus::Done));
    auto pending = ask(bridge(approvals), "absent");
    // get() returns after the request has ended, so the status read next is one it can no longer
    // change.
    EXPECT_EQ(pending.get(), ApprovalStatus::timed_out());
    EXPECT_EQ(task_status(), models::TaskStatus::Done);
}

TEST_F(ApprovalsTest, TwoRequestsAreTwoApprovals) {
    auto approvals = registry();
    agent_store_->push_patch(logs::ConversationPatch::add_normalized_entry(0, tool_use("a")));
    // Both requests go through one bridge, so they differ by their call ids alone.
    auto b = bridge(approvals);
    auto first = ask(b, "a");
    const std::string first_id = wait_pending();
    agent_store_->push_patch(logs::ConversationPatch::add_normalized_entry(1, tool_use("b")));
    auto second = ask(b, "b");
    std::string second_id;
    ASSERT_TRUE(orvanta::testing::wait_until([&] {
        auto e = last_entry();
        if (const auto* p = std::get_if<logs::StatusPendingApproval>(&status_of(e).value())) {
            // An id counts only when it is not the first one's, so the first approval cannot be
            // taken for the second.
            if (p->approval_id != first_id) second_id = p->approval_id;
        }
        return !second_id.empty();
    }));
    // Answered in reverse order: the second answer must release the second request and leave the
    // first one waiting.
    answer(*approvals, second_id, ApprovalStatus::approved());
    EXPECT_EQ(second.get(), ApprovalStatus::approved());
    EXPECT_EQ(first.wait_for(50ms), std::future_status::timeout);
    answer(*approvals, first_id, ApprovalStatus::denied());
    EXPECT_EQ(first.get(), ApprovalStatus::denied());
}

// Four threads answer the same approval. One gets through, and the three others are refused with
// an ApprovalError.
TEST_F(ApprovalsTest, RacingAnswersHaveOneWinner) {
    auto approvals = registry();
    agent_store_->push_patch(logs::ConversationPatch::add_normalized_entry(0, tool_use("call-1")));
    auto pending = ask(bridge(approvals), "call-1");
    const std::string id = wait_pending();
    std::atomic<int> won{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            try {
                answer(*approvals, id, ApprovalStatus::approved());
                // Skipped when answer throws, so each thread adds to exactly one of the two
                // counters.
                ++won;
            } catch (const ApprovalError&) {
                ++refused;
            }
        });
    }
    // The threads use locals of this test by reference, so they are joined before the counters are
    // read.
    for (auto& t : threads) t.join();
    EXPECT_EQ(won.load(), 1);
    EXPECT_EQ(refused.load(), 3);
    EXPECT_EQ(pending.get(), ApprovalStatus::approved());
}

TEST_F(ApprovalsTest, EndOfTheRunEndsItsApprovalsAloneAndRefusesLaterAnswers) {
    auto approvals = registry();
    auto stream = approvals->stream_pending();
    next_patch(stream);
    agent_store_->push_patch(logs::ConversationPatch::add_normalized_entry(0, tool_use("call-1")));
    auto pending = ask(bridge(approvals), "call-1");
    const std::string id = wait_pending();
    EXPECT_EQ(next_patch(stream)[0]["op"], "add");

    // Another process's end leaves it alone.
    EXPECT_EQ(approvals->end_for_process(Uuid::new_v4()), 0u);
    EXPECT_TRUE(approvals->is_pending(id));

    EXPECT_EQ(approvals->end_for_process(process_.id), 1u);
    EXPECT_EQ(next_patch(stream), Json::parse(R"([{"op":"remove","path":"/approvals/)" + id + R"("}])"));
    EXPECT_FALSE(approvals->is_pending(id));
    EXPECT_FALSE(approvals->has_pending_for({process_.id}));
    // Kept apart from an ordinary completion, so that the later answers fail with RunEnded and not
    // with AlreadyCompleted.
    EXPECT_TRUE(approvals->ended_with_run(id));
    // Whoever still waited in the run is let go at once, not after the hour.
    ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
    // Only the kind is compared; the reason that goes with the denial is left open.
    EXPECT_EQ(pending.get().kind(), ApprovalStatus::Kind::Denied);
    for (const auto& status : {ApprovalStatus::approved(), ApprovalStatus::denied()}) {
        try {
            answer(*approvals, id, status);
            ADD_FAILURE() << "an approval of an ended run was answered";
        } catch (const ApprovalError& e) {
            EXPECT_EQ(e.kind(), ApprovalError::Kind::RunEnded);
            EXPECT_STREQ(e.what(), "the run of this approval has ended");
        }
    }
    // Ending the same run again finds nothing left to end.
    EXPECT_EQ(approvals->end_for_process(process_.id), 0u);
    auto later = approvals->stream_pending();
    EXPECT_EQ(next_patch(later), Json::parse(R"([{"op":"replace","path":"/","value":{"approvals":{}}}])"));
}

TEST_F(ApprovalsTest, ApprovalWhoseRunEndsWhileItsEntryIsAwaitedIsNeverLeftPending) {
    auto approvals = registry();
    auto stream = approvals->stream_pending();
    next_patch(stream);
    auto pending = ask(bridge(approvals), "call-late");
    // The run must end while the request is following the store. If it ended before the request
    // got that far, another path would be tested.
    ASSERT_TRUE(orvanta::testing::wait_until([&] { return approvals->following_stores() == 1; }, 30s));
    // The run ends as its end does: the store leaves the map, then its approvals are ended.
    *store_present_ = false;
    // Zero, because the approval is not pending yet while its entry is awaited. Ending the run
    // therefore cannot reach it, and the creation has to notice for itself that the store is gone.
    EXPECT_EQ(approvals->end_for_process(process_.id), 0u);
    // The normaliser's last patch still reaches the request that followed the store.
    agent_store_->push_patch(logs::ConversationPatch::add_normalized_entry(0, tool_use("call-late")));
    // The approval is shown first; then the last look for the store finds none and ends it. The
    // agent is let go now and not after the hour.
    ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(pending.get().kind(), ApprovalStatus::Kind::Denied);
    const auto shown = ever_shown_pending();
    ASSERT_TRUE(shown);
    EXPECT_FALSE(approvals->is_pending(*shown));
    EXPECT_TRUE(approvals->ended_with_run(*shown));
    // A page that follows along sees the approval come and go, so none is left on it.
    EXPECT_EQ(next_patch(stream)[0]["op"], "add");
    EXPECT_EQ(next_patch(stream), Json::parse(R"([{"op":"remove","path":"/approvals/)" + *shown + R"("}])"));
}

// Entries that must not match are pushed one after another, each with a different flaw, before two
// that do.
TEST(FindMatchingToolUse, NewestCreatedEntryWithTheIdWins) {
    auto store = std::make_shared<utils::msg_store::MsgStore>();
    EXPECT_FALSE(find_matching_tool_use(store, "x"));
    // Messages that are not patches also stand in the history and are passed over.
    store->push(utils::log_msg::Stdout{"text"});
    store->push_patch(logs::ConversationPatch::add_normalized_entry(0, tool_use("x", logs::ToolStatus::failed())));
    EXPECT_FALSE(find_matching_tool_use(store, "x"));
    auto no_id = tool_use("x");
    no_id.metadata = Json{{"other", 1}};
    store->push_patch(logs::ConversationPatch::add_normalized_entry(1, no_id));
    auto number_id = tool_use("x");
    number_id.metadata = Json{{"tool_call_id", 5}};
    store->push_patch(logs::ConversationPatch::add_normalized_entry(2, number_id));
    // Three entries so far and none fits: 0 has failed, 1 has no call id, 2 has a number where a
    // string is needed.
    EXPECT_FALSE(find_matching_tool_use(store, "x"));
    store->push_patch(logs::ConversationPatch::add_normalized_entry(3, tool_use("x")));
    auto array_form = tool_use("x");
    // Metadata given as an array with the id as its element matches as well as the object form.
    array_form.metadata = Json::array({"x"});
    store->push_patch(logs::ConversationPatch::add_normalized_entry(4, array_form));
    auto found = find_matching_tool_use(store, "x");
    ASSERT_TRUE(found);
    // Entries 3 and 4 both match; 4 is newer, so its index is returned.
    EXPECT_EQ(found->first, 4u);
    // Ids are compared with regard to case.
    EXPECT_FALSE(find_matching_tool_use(store, "X"));
}

TEST(ApprovalWaiter, DroppedSenderResolvesTimedOutForEveryCopy) {
    auto [sender, waiter] = make_approval_channel();
    ApprovalWaiter copy = waiter;
    // Nothing has been sent and the sender still lives, so there is no result yet.
    EXPECT_FALSE(waiter.try_get());
    { auto gone = std::move(sender); }
    EXPECT_EQ(utils::runtime::block_on(waiter.wait()), ApprovalStatus::timed_out());
    // Copies share one result, and reading it through one waiter does not use it up for another.
    EXPECT_EQ(copy.try_get(), ApprovalStatus::timed_out());
}

TEST(ApprovalWaiter, SendReportsWhetherAnyoneWaits) {
    auto [sender, waiter] = make_approval_channel();
    // The waiter is still alive, so the send reports that someone can receive it.
    EXPECT_TRUE(sender.send(ApprovalStatus::approved()));
    EXPECT_EQ(utils::runtime::block_on(waiter.wait()), ApprovalStatus::approved());
    auto [lonely, gone] = make_approval_channel();
    { auto drop = std::move(gone); }
    // The one waiter was moved into a block and destroyed there, so nobody is left to receive the
    // answer.
    EXPECT_FALSE(lonely.send(ApprovalStatus::approved()));
}

}  // namespace
}  // namespace orvanta::services::approvals
