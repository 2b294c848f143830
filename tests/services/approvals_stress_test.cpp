// Many approvals on the multi-threaded runtime, each answered close to the moment it
// times out: every one ends once, and the agent, the registry and the answerer agree
// on how.

#include <random>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "executors/logs/patch.hpp"
#include "services/approvals/approvals.hpp"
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

// A lookup that completes without suspending. It stands in where the tests need no delay and no
// store that disappears.
asio::awaitable<MsgStorePtr> ready(MsgStorePtr store) { co_return store; }

using Asked = std::pair<ApprovalRequest, ApprovalWaiter>;

// Creates the approval and hands back its request and waiter without waiting for the answer, so
// the caller decides when to answer and when to look. The registry is held by value and lives
// until the creation ends.
asio::awaitable<std::optional<Asked>> ask(std::shared_ptr<Approvals> approvals, ApprovalRequest request,
                                          db::DatabaseService db) {
    config::Config config;
    auto creating = approvals->create_with_waiter(std::move(request), std::move(db), std::move(config));
    co_return co_await std::move(creating);
}

// Keeps just the process: these tests drive the registry directly, without a bridge, and look at
// approvals and not at the task.
class ApprovalsStressTest : public HookedDbTest {
protected:
    void SetUp() override {
        HookedDbTest::SetUp();
        auto p = project(plain_.pool());
        auto t = task(plain_.pool(), p.id);
        auto c = chat(plain_.pool(), t.id);
        process_ = process(plain_.pool(), c.id);
    }
    models::ExecutionProcess process_;
};

TEST_F(ApprovalsStressTest, AnswersRacingTimeoutsEndEachApprovalOnce) {
    // 64 approvals spread over the 8 threads below make 8 answers for each thread.
    constexpr int kApprovals = 64;
    constexpr auto kTimeout = 30ms;
    auto store = std::make_shared<utils::msg_store::MsgStore>();
    // All entries are in the store before the first request, so no request has to wait for its own
    // and the deadlines lie close together.
    for (int i = 0; i < kApprovals; ++i) {
        auto entry = logs::make_entry(logs::ToolUse{"Bash", logs::OtherAction{"ls"}, logs::ToolStatus::created()},
                                      "ls", Json{{"tool_call_id", "call-" + std::to_string(i)}});
        store->push_patch(logs::ConversationPatch::add_normalized_entry(i, std::move(entry)));
    }
    ApprovalsOptions options;
    options.approval_timeout = kTimeout;
    options.recalculate = [](db::DatabaseService, config::Config, Uuid, std::string) {};
    MsgStoreLookup lookup = [store, id = process_.id](Uuid asked) { return ready(asked == id ? store : nullptr); };
    auto approvals = Approvals::create(utils::runtime::rt().executor(), std::move(lookup), std::move(options));

    // All creations are started before any is collected, so they overlap on the runtime.
    std::vector<std::future<std::optional<Asked>>> asked;
    for (int i = 0; i < kApprovals; ++i) {
        utils::approvals::CreateApprovalRequest create;
        create.tool_name = "Bash";
        create.tool_input = Json{{"command", "ls"}};
        create.tool_call_id = "call-" + std::to_string(i);
        auto request = ApprovalRequest::from_create(std::move(create), process_.id);
        asked.push_back(asio::co_spawn(utils::runtime::rt().executor(), ask(approvals, std::move(request), plain_),
                                       asio::use_future));
    }
    std::vector<Asked> created;
    // Collected in the order of the requests, so created[i] belongs to "call-i" whichever finished
    // first.
    for (auto& f : asked) created.push_back(*f.get());

    // Answers land from before to after each deadline, from several threads at once.
    enum class Answer { Unsent, Taken, Refused };
    // Slot i is written by thread i % 8 alone and read after the threads are joined, so the vector
    // needs no lock.
    std::vector<Answer> answers(kApprovals, Answer::Unsent);
    std::vector<std::thread> answerers;
    constexpr int kThreads = 8;
    for (int t = 0; t < kThreads; ++t) {
        answerers.emplace_back([&, t] {
            // The seed differs by thread and is the same in each run: 1 for thread 0, 7920 for
            // thread 1. Each pause stays under 5 ms, so a thread's eight pauses add up to about 20
            // ms on average and less than 40 ms, on both sides of the 30 ms time-out.
            std::mt19937 rng(static_cast<unsigned>(t) * 7919u + 1u);
            // Thread 3, for example, takes 3, 11, 19 and so on up to 59.
            for (int i = t; i < kApprovals; i += kThreads) {
                // Scattered moments, so that answers cross each other and the time-outs.
                std::this_thread::sleep_for(std::chrono::microseconds(rng() % 5000));
                ApprovalResponse response;
                response.execution_process_id = process_.id;
                // Odd numbers approve and even ones deny. The check after the join works out the
                // sent status by the same rule, so an answer that reached the wrong approval could
                // show.
                response.status = (i % 2) ? ApprovalStatus::approved() : ApprovalStatus::denied();
                std::promise<bool> done;
                auto outcome = done.get_future();
                // Captures nothing and takes all it needs by value, so the coroutine's frame owns
                // its state whatever happens to the lambda.
                auto op = [](std::shared_ptr<Approvals> a, db::DatabaseService db, std::string id,
                             ApprovalResponse r, std::promise<bool> p) -> asio::awaitable<void> {
                    try {
                        config::Config config;
                        auto answering = a->respond(std::move(db), std::move(config), std::move(id), std::move(r));
                        co_await std::move(answering);
                        p.set_value(true);
                    } catch (const ApprovalError&) {
                        // A refusal is an expected outcome here: the time-out got there first.
                        p.set_value(false);
                    }
                };
                asio::co_spawn(utils::runtime::rt().executor(),
                               op(approvals, plain_, created[i].first.id, std::move(response), std::move(done)),
                               asio::detached);
                // Blocks until this answer is settled, so a thread has one answer under way at a
                // time and up to eight of them race.
                answers[i] = outcome.get() ? Answer::Taken : Answer::Refused;
            }
        });
    }
    for (auto& t : answerers) t.join();

    int taken = 0;
    int timed_out = 0;
    for (int i = 0; i < kApprovals; ++i) {
        SCOPED_TRACE(i);
        const auto& [request, waiter] = created[i];
        std::optional<ApprovalStatus> seen;
        // Named, not bound: clang 14 cannot capture a structured binding.
        const auto& waiting = waiter;
        const auto& id = request.id;
        // Stores the result and tests it in one step. try_get does not block, so an approval that
        // is left open fails after 30 s and does not hang the test.
        ASSERT_TRUE(orvanta::testing::wait_until([&] { return (seen = waiting.try_get()).has_value(); }, 30s, 1ms));
        const ApprovalStatus sent = (i % 2) ? ApprovalStatus::approved() : ApprovalStatus::denied();
        // An answer that was taken must be what the agent saw. A refused one leaves the time-out
        // as the one other way this approval can have ended, so any other status means that two
        // sides disagree.
        if (answers[i] == Answer::Taken) {
            ++taken;
            EXPECT_EQ(*seen, sent);
        } else {
            ++timed_out;
            EXPECT_EQ(*seen, ApprovalStatus::timed_out());
        }
        // The registry's record of the outcome settles on what the agent saw.
        std::optional<ApprovalStatus> recorded;
        (void)orvanta::testing::wait_until([&] { return (recorded = approvals->completed_status(id)) == seen; }, 30s,
                                           1ms);
        EXPECT_EQ(recorded, seen);
        EXPECT_FALSE(approvals->is_pending(request.id));
    }
    // How the 64 split between the two outcomes changes from run to run, so the sum is what is
    // checked.
    EXPECT_EQ(taken + timed_out, kApprovals);
}

// A client may answer the moment the question reaches the conversation: the approval
// must be registered by then, not a moment later.
TEST_F(ApprovalsStressTest, AQuestionCanBeAnsweredFromTheMomentItShows) {
    // The moment between showing and registering would be short, so one round could miss it; the
    // test repeats it.
    constexpr int kRounds = 100;
    auto store = std::make_shared<utils::msg_store::MsgStore>();
    ApprovalsOptions options;
    options.recalculate = [](db::DatabaseService, config::Config, Uuid, std::string) {};
    MsgStoreLookup lookup = [store, id = process_.id](Uuid asked) { return ready(asked == id ? store : nullptr); };
    auto approvals = Approvals::create(utils::runtime::rt().executor(), std::move(lookup), std::move(options));

    // Counted over all rounds and checked at the end, so the message can say how often it
    // happened.
    int unanswerable = 0;
    for (int i = 0; i < kRounds; ++i) {
        const std::string call_id = "call-" + std::to_string(i);
        auto entry = logs::make_entry(logs::ToolUse{"Bash", logs::OtherAction{"ls"}, logs::ToolStatus::created()},
                                      "ls", Json{{"tool_call_id", call_id}});
        // Pushed before the client starts. The history is then not empty when the client takes its
        // last message, and that message is no longer the one from the round before.
        store->push_patch(logs::ConversationPatch::add_normalized_entry(i, std::move(entry)));

        // The client: watches the newest message for the question, then looks it up at once.
        std::optional<bool> pending_when_seen;
        std::thread client([&] {
            // Ends the client's loop even if no question shows, so the join below cannot hang.
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            while (std::chrono::steady_clock::now() < deadline) {
                // The copy is kept for the whole round, since patch points into it. There is no
                // pause between rounds, so the question is caught as soon as possible after it
                // shows.
                const auto history = store->get_history();
                const auto* patch = history.back().get_if<utils::log_msg::JsonPatch>();
                if (!patch) continue;
                const auto found = logs::extract_normalized_entry_from_patch(patch->patch);
                if (!found) continue;
                const auto* tool = std::get_if<logs::ToolUse>(&found->second.entry_type);
                if (!tool) continue;
                const auto* asked = std::get_if<logs::StatusPendingApproval>(&tool->status.value());
                if (!asked) continue;
                pending_when_seen = approvals->is_pending(asked->approval_id);
                return;
            }
        });
        utils::approvals::CreateApprovalRequest create;
        create.tool_name = "Bash";
        create.tool_input = Json{{"command", "ls"}};
        create.tool_call_id = call_id;
        auto request = ApprovalRequest::from_create(std::move(create), process_.id);
        // The client watches while this creation runs, so it can see the question before
        // create_with_waiter has returned.
        auto created = asio::co_spawn(utils::runtime::rt().executor(), ask(approvals, std::move(request), plain_),
                                      asio::use_future)
                           .get();
        // Joined before the assertions: a fatal one returns from the test, and destroying a thread
        // that is still joinable ends the program.
        client.join();
        ASSERT_TRUE(created);
        ASSERT_TRUE(pending_when_seen) << "round " << i << ": the question never showed";
        if (!*pending_when_seen) ++unanswerable;

        // Answering closes the approval, so the next round starts with none left pending.
        ApprovalResponse response;
        response.execution_process_id = process_.id;
        response.status = ApprovalStatus::approved();
        auto answer = [](std::shared_ptr<Approvals> a, db::DatabaseService db, std::string id,
                         ApprovalResponse r) -> asio::awaitable<void> {
            config::Config config;
            auto answering = a->respond(std::move(db), std::move(config), std::move(id), std::move(r));
            co_await std::move(answering);
        };
        asio::co_spawn(utils::runtime::rt().executor(), answer(approvals, plain_, created->first.id, std::move(response)),
                       asio::use_future)
            .get();
        // Read once without waiting: by the time respond has finished, the agent's side must have
        // the answer.
        EXPECT_EQ(created->second.try_get(), ApprovalStatus::approved());
    }
    EXPECT_EQ(unanswerable, 0) << "of " << kRounds << " questions, seen before they could be answered";
}

}  // namespace
}  // namespace orvanta::services::approvals
