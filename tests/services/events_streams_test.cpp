// The filtered streams over the global store, fed by a real hooked pool.

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "services/events_db_test.hpp"
#include "services/model_json/task.hpp"
#include "utils/json/record.hpp"

namespace orvanta::services::events {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;
namespace models = db::models;
namespace asio = boost::asio;
using utils::msg_store::LogItem;

// Reads the streams that EventService opens over the shared store while the tests change rows
// through the hooked pool. A stream's first item is a snapshot of its view, and live patches
// follow, so tests take the snapshot off with next_patch() before they look at changes. Setup rows
// go through the plain pool and reach a stream only by way of its snapshot. next_within() puts a
// time limit on every read, so a stream with nothing to say cannot block a test.
class EventsStreamsTest : public HookedDbTest {
protected:
    // The stream's next item within `limit`, or nothing.
    std::optional<LogItem> next_within(LogStream& stream, std::chrono::milliseconds limit = 3000ms) {
        // The lambda refers to the stream and the limit by reference. That holds because run()
        // below waits for the coroutine to end before this method returns.
        auto op = [&]() -> asio::awaitable<std::optional<LogItem>> {
            using namespace asio::experimental::awaitable_operators;
            asio::steady_timer timer(co_await asio::this_coro::executor, limit);
            auto next = stream.next();
            auto expiry = timer.async_wait(asio::use_awaitable);
            // The || operator waits for whichever finishes first and cancels the other. The
            // result's index tells which it was: 0 is the stream's item, 1 is the timer. With a
            // limit of 300 ms, an item after 10 ms gives index 0, and no item at all gives index 1
            // and so nullopt.
            auto first = co_await (std::move(next) || std::move(expiry));
            if (first.index() == 1) co_return std::nullopt;
            co_return std::move(std::get<0>(first));
        };
        return run(op());
    }

    // The next item's patch (the item must be one).
    Json next_patch(LogStream& stream, std::chrono::milliseconds limit = 3000ms) {
        auto item = next_within(stream, limit);
        // A timeout, an error item and a message that is no patch all come back as a null Json.
        // Callers that must tell a patch from these check is_array() before they index into it.
        if (!item || !item->ok()) return nullptr;
        const auto* p = item->value().get_if<utils::log_msg::JsonPatch>();
        return p ? p->patch : Json(nullptr);
    }

    // Passing takes the full 300 ms, since silence can only be shown by waiting it out. An error
    // item counts as noise too; the text of a message that did arrive is printed to show what
    // slipped through the filter.
    void expect_quiet(LogStream& stream) {
        auto item = next_within(stream, 300ms);
        EXPECT_FALSE(item.has_value()) << (item && item->ok() ? item->value().to_json_text() : std::string());
    }

    // Each call makes a new service over the same pool and store. In run(events().stream_...) the
    // temporary lives until the whole expression ends, which covers the coroutine's run. A
    // coroutine that runs on after its statement needs a named service instead.
    EventService events() { return EventService(plain_, store_); }

    // A missing path, or one that is not a string, gives an empty text, so a prefix check on it
    // fails with a message and does not throw.
    static std::string text_of_path(const Json& op) {
        return op.contains("path") && op["path"].is_string() ? op["path"].get<std::string>() : std::string();
    }
};

TEST_F(EventsStreamsTest, ProjectTasksSnapshotThenOnlyThatProject) {
    auto a = project(plain_.pool(), "/repos/a");
    auto b = project(plain_.pool(), "/repos/b");
    auto ta = task(plain_.pool(), a.id, "a");
    auto tb = task(plain_.pool(), b.id, "b");

    auto stream = run(events().stream_project_tasks(a.id));
    Json snapshot = next_patch(stream);
    ASSERT_TRUE(snapshot.is_array());
    EXPECT_EQ(op0(snapshot)["op"], "replace");
    EXPECT_EQ(op0(snapshot)["path"], "/tasks");
    EXPECT_EQ(op0(snapshot)["value"].size(), 1u);
    EXPECT_TRUE(op0(snapshot)["value"].contains(ta.id.to_string()));

    // The other project's change goes into the same store, so the silence that follows is the
    // stream's filter at work. The stream must then still deliver its own project's update.
    run(models::Task::update_status(hooked(), tb.id, models::TaskStatus::InProgress));
    expect_quiet(stream);

    run(models::Task::update_status(hooked(), ta.id, models::TaskStatus::InProgress));
    Json own = next_patch(stream);
    EXPECT_EQ(op0(own)["op"], "replace");
    EXPECT_EQ(op0(own)["path"], task_path(ta.id));

    // Removals carry no project: every project stream gets them.
    run(models::Task::delete_(hooked(), tb.id));
    Json removed = next_patch(stream);
    EXPECT_EQ(op0(removed)["op"], "remove");
    EXPECT_EQ(op0(removed)["path"], task_path(tb.id));
}

TEST_F(EventsStreamsTest, TaskSnapshotIsEveryListedRecordNewestFirstInOneReplace) {
    auto a = project(plain_.pool());
    task(plain_.pool(), a.id, "one");
    // The quotes in the title have to be escaped in the snapshot's text, and the chat gives this
    // task's entry chat fields that differ from its neighbours'.
    auto with_chat = task(plain_.pool(), a.id, "two \"quoted\"");
    chat(plain_.pool(), with_chat.id);
    task(plain_.pool(), a.id, "three");
    const auto listed = run(models::Task::find_by_project_id_with_chat_status(plain_.pool(), a.id));
    ASSERT_EQ(listed.size(), 3u);
    // Json keeps keys in the order they were added, so filling the map in the list's order also
    // fixes the order of the tasks in the dumped text.
    Json map = Json::object();
    for (const auto& entry : listed) map[entry.task.id.to_string()] = utils::json::to_json(entry);
    const Json expected = {{"JsonPatch", Json::array({Json{{"op", "replace"}, {"path", "/tasks"}, {"value", map}}})}};

    // The database holds a single project here, so the stream of all tasks and the project's own
    // stream must give the same text.
    for (bool all : {false, true}) {
        auto stream = run(all ? events().stream_all_tasks() : events().stream_project_tasks(a.id));
        auto item = next_within(stream, 3000ms);
        ASSERT_TRUE(item && item->ok());
        // The very text the list's records make, keys and tasks in their order.
        EXPECT_EQ(item->value().to_ws_message_unchecked(), expected.dump()) << (all ? "all tasks" : "project");
    }
}

TEST_F(EventsStreamsTest, EmptyProjectSnapshotIsAnEmptyObject) {
    auto a = project(plain_.pool());
    auto stream = run(events().stream_project_tasks(a.id));
    Json snapshot = next_patch(stream);
    // The value must be an empty object and not null: a later "add" at /tasks/<id> needs an
    // existing parent to put the entry into.
    EXPECT_EQ(op0(snapshot)["value"], Json::object());
}

TEST_F(EventsStreamsTest, ArchivedTaskUpdateReachesItsProjectAsGenericEntry) {
    auto a = project(plain_.pool());
    auto t = task(plain_.pool(), a.id);
    run(models::Task::archive_many(plain_.pool(), {t.id}));
    auto stream = run(events().stream_project_tasks(a.id));
    // Takes the snapshot off the stream, or the read below would return it in place of the update.
    next_patch(stream);
    run(models::Task::update_status(hooked(), t.id, models::TaskStatus::Done));
    Json entry = next_patch(stream);
    EXPECT_EQ(op0(entry)["path"], "/entries/1");
    EXPECT_EQ(op0(entry)["value"]["record"]["type"], "TASK");
}

// The snapshot is written as text, record by record: it must be the very text of
// the task map as a document, in the list's order (newest first), whatever the titles hold.
TEST_F(EventsStreamsTest, SnapshotIsTheTaskMapInTheListsOrder) {
    auto a = project(plain_.pool());
    // The titles hold a quote, a backslash, letters outside ASCII and a line break. Text written
    // by hand must escape or keep each of them exactly as dump() does.
    for (const char* title : {"first", "quote \" back \\ ünï ✓", "third", "line\nbreak"}) {
        task(plain_.pool(), a.id, title);
    }
    auto stream = run(events().stream_project_tasks(a.id));
    auto item = next_within(stream);
    ASSERT_TRUE(item && item->ok());
    const std::string text(item->value().to_ws_message_unchecked());

    const auto tasks = run(models::Task::find_by_project_id_with_chat_status(plain_.pool(), a.id));
    ASSERT_EQ(tasks.size(), 4u);
    Json map = Json::object();
    for (const auto& t : tasks) map[t.task.id.to_string()] = utils::json::to_json(t);
    // The envelope is spelled out as literal text around the dumped map, so a change in the order
    // of op, path and value would fail here too.
    const std::string expected = R"({"JsonPatch":[{"op":"replace","path":"/tasks","value":)" + map.dump() + "}]}";
    EXPECT_EQ(text, expected);
    // The same item must also give its patch as parsed JSON, with all four tasks, for readers that
    // do not use the text.
    EXPECT_EQ(op0(item->value().get_if<utils::log_msg::JsonPatch>()->patch)["value"].size(), 4u);
}

TEST_F(EventsStreamsTest, AllTasksStreamSeesEveryProject) {
    auto a = project(plain_.pool(), "/repos/a");
    auto b = project(plain_.pool(), "/repos/b");
    auto ta = task(plain_.pool(), a.id);
    auto stream = run(events().stream_all_tasks());
    EXPECT_EQ(op0(next_patch(stream))["value"].size(), 1u);
    // This project had no task when the stream was opened, so its first one shows that the stream
    // is not bound to the projects seen in the snapshot.
    auto tb = task(hooked(), b.id);
    Json added = next_patch(stream);
    EXPECT_EQ(op0(added)["op"], "add");
    EXPECT_EQ(op0(added)["path"], task_path(tb.id));
    (void)ta;
}

TEST_F(EventsStreamsTest, ChangeMadeWhileTheSnapshotIsReadIsNotLost) {
    auto a = project(plain_.pool());
    // The stream opens on a loop of its own, which the test holds up right after the
    // snapshot query has gone out: a change committed and published meanwhile is in
    // neither the snapshot nor (were the subscription taken after it) the live part.
    asio::io_context loop;
    // The guard keeps loop.run() from returning while the loop has nothing queued, as happens when
    // the coroutine is waiting for the pool.
    auto guard = asio::make_work_guard(loop);
    std::thread runner([&] { loop.run(); });
    // The service outlives the coroutine, which runs after this statement.
    auto service = events();
    // The coroutine is queued on the loop before the gate is posted, and one thread runs the loop.
    // The stream therefore gets as far as its first wait before the gate blocks that thread.
    auto opened = asio::co_spawn(loop, service.stream_project_tasks(a.id), asio::use_future);
    std::promise<void> release;
    std::promise<void> gate_reached;
    // Until release is set, the gate occupies the loop's only thread, so the stream cannot resume
    // even when its query result is ready.
    asio::post(loop, [&gate_reached, gate = release.get_future().share()] {
        gate_reached.set_value();
        gate.wait();
    });
    // The gate runs after the stream has handed its query to the pool; once the pool
    // is done with it, the query has run and its resumption waits behind the gate.
    gate_reached.get_future().wait();
    EXPECT_TRUE(orvanta::testing::wait_until([&] { return plain_.pool().jobs_in_flight() == 0; }));

    auto m = mark();
    auto made = task(hooked(), a.id, "meanwhile");
    ASSERT_EQ(patches_since(m, 1).size(), 1u);  // published before the stream resumes
    release.set_value();
    // Waits for the coroutine to finish and hands over the stream, or throws again what the
    // coroutine threw. It must come after the release, since the coroutine cannot end while the
    // gate is closed.
    auto stream = opened.get();
    // Dropping the guard lets loop.run() return once no work is left. Without it the join on the
    // next line would wait forever.
    guard.reset();
    runner.join();

    Json snapshot = next_patch(stream);
    // The two checks belong together: the task is missing from the snapshot, so the query ran
    // before it was made, and it follows as a live patch, so the subscription was already in place
    // by then.
    EXPECT_FALSE(op0(snapshot)["value"].contains(made.id.to_string()));
    Json live = next_patch(stream);
    ASSERT_TRUE(live.is_array());
    EXPECT_EQ(op0(live)["op"], "add");
    EXPECT_EQ(op0(live)["path"], task_path(made.id));
}

TEST_F(EventsStreamsTest, ChatProcessesStreamFollowsTheChatAndDropsSoftDeleted) {
    auto p = project(plain_.pool());
    auto t = task(plain_.pool(), p.id);
    auto c = chat(plain_.pool(), t.id);
    // The second chat belongs to the same task, so the silence below shows that the stream filters
    // by chat and not by task.
    auto other = chat(plain_.pool(), t.id);
    auto first = process(plain_.pool(), c.id);

    auto stream = run(events().stream_chat_execution_processes(c.id, false, false));
    Json snapshot = next_patch(stream);
    EXPECT_EQ(op0(snapshot)["path"], "/execution_processes");
    EXPECT_TRUE(op0(snapshot)["value"].contains(first.id.to_string()));

    process(hooked(), other.id);
    expect_quiet(stream);

    // A process insert also puts a refresh of its task into the store. The next item read after
    // this one is the removal further down, so that refresh must not reach a stream of processes.
    auto second = process(hooked(), c.id);
    Json added = next_patch(stream);
    EXPECT_EQ(op0(added)["op"], "add");
    EXPECT_EQ(op0(added)["path"], process_path(second.id));

    // Soft-deleting leaves the view: each replace of a dropped process becomes a remove.
    EXPECT_EQ(run(models::ExecutionProcess::drop_at_and_after(hooked(), c.id, second.id)), 1u);
    Json dropped = next_patch(stream);
    EXPECT_EQ(op0(dropped)["op"], "remove");
    EXPECT_EQ(op0(dropped)["path"], process_path(second.id));
}

TEST_F(EventsStreamsTest, SubChatsCreatedLaterAreShownOnlyWithSubchats) {
    auto p = project(plain_.pool());
    auto t = task(plain_.pool(), p.id);
    auto c = chat(plain_.pool(), t.id);
    // Both streams are opened before the sub-chat exists, so the first cannot know its id from the
    // snapshot and has to recognise it later. The two calls differ only in the last flag.
    auto with = run(events().stream_chat_execution_processes(c.id, false, true));
    auto without = run(events().stream_chat_execution_processes(c.id, false, false));
    next_patch(with);
    next_patch(without);

    // The sub-chat is made through the plain pool and gives no patch. The first sign of it in the
    // store is the process inserted below.
    auto sub = run(models::Chat::insert_subchat(plain_.pool(), c.id, models::ChatRole::Reviewer, claude_profile(),
                                                "review it"));
    auto ep = process(hooked(), sub.id);
    Json seen = next_patch(with);
    EXPECT_EQ(op0(seen)["path"], process_path(ep.id));
    expect_quiet(without);
}

TEST_F(EventsStreamsTest, FollowUpDraftStreamStartsWithAFreshDraftAndFollowsChanges) {
    auto p = project(plain_.pool());
    auto t = task(plain_.pool(), p.id);
    auto c = chat(plain_.pool(), t.id);
    // The chat has no draft row yet. The snapshot still holds a complete draft for it, with an
    // empty prompt and version 0, so a reader need not treat a missing draft as a special case.
    auto stream = run(events().stream_chat_follow_up_draft(c.id));
    Json snapshot = next_patch(stream);
    EXPECT_EQ(op0(snapshot)["op"], "replace");
    EXPECT_EQ(op0(snapshot)["path"], "/");
    const Json& fresh = op0(snapshot)["value"]["follow_up_draft"];
    EXPECT_EQ(fresh["chat_id"], c.id.to_string());
    EXPECT_EQ(fresh["prompt"], "");
    EXPECT_EQ(fresh["version"], 0);
    // The keys are collected in the order they are written, so the comparison covers their order
    // as well as their names.
    std::vector<std::string> keys;
    for (auto it = fresh.begin(); it != fresh.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "chat_id", "prompt", "queued", "sending", "variant", "image_ids",
                                              "created_at", "updated_at", "version"}));

    const Uuid draft_id = Uuid::new_v4();
    // The test chooses the id, so it can tell the stored draft from the made-up one in the
    // snapshot. The store carries this insert as a numbered entry, and the stream rewrites it as a
    // replace of /follow_up_draft.
    run(models::FollowUpDraft::create_empty(hooked(), c.id, draft_id));
    Json created = next_patch(stream);
    EXPECT_EQ(op0(created)["op"], "replace");
    EXPECT_EQ(op0(created)["path"], "/follow_up_draft");
    EXPECT_EQ(op0(created)["value"]["id"], draft_id.to_string());

    hooked().run_blocking(
        [&](db::sqlite::Connection& conn) { conn.execute("DELETE FROM follow_up_drafts WHERE chat_id = ?", c.id); });
    Json deleted = next_patch(stream);
    EXPECT_EQ(op0(deleted)["path"], "/follow_up_draft");
    // Deleting the draft does not give a remove. The stream sends a blank draft again, with
    // another id and version 0, as it did before any row existed.
    EXPECT_NE(op0(deleted)["value"]["id"], draft_id.to_string());
    EXPECT_EQ(op0(deleted)["value"]["version"], 0);
}

TEST_F(EventsStreamsTest, MessagesThatAreNoPatchesPassUnchanged) {
    auto a = project(plain_.pool());
    auto stream = run(events().stream_project_tasks(a.id));
    next_patch(stream);
    store_->push(utils::log_msg::Stdout{"hello"});
    store_->push_patch(Json::array());  // no operation: skipped
    store_->push_finished();
    // The items are read in the order pushed. Stdout comes first and Finished right after it,
    // which shows that the empty patch between them gave no item at all.
    auto out = next_within(stream);
    ASSERT_TRUE(out && out->ok());
    EXPECT_EQ(out->value(), utils::msg_store::LogMsg(utils::log_msg::Stdout{"hello"}));
    auto fin = next_within(stream);
    ASSERT_TRUE(fin && fin->ok());
    EXPECT_TRUE(fin->value().is<utils::log_msg::Finished>());
}

// A reader that falls behind what its subscription holds, while changes of its view
// go by, is given a fresh snapshot of the view (the same as a stream opened now
// starts with) instead of the patches after a hole, then follows live again.
TEST_F(EventsStreamsTest, ALaggingStreamIsGivenAFreshSnapshotThenGoesOn) {
    auto p = project(plain_.pool());
    auto t = task(plain_.pool(), p.id, "shown");
    auto c = chat(plain_.pool(), t.id);
    process(plain_.pool(), c.id);
    // The view is opened by a function because each case opens it twice: once for the reader that
    // lags, and once at the end to get the snapshot that reader should have been given.
    struct Case {
        const char* name;
        std::function<LogStream()> open;
        // A change of the view, made while the reader lags, and one made after.
        std::function<void()> change;
        std::function<void()> later;
        std::string later_path;
    };
    // The cases share one database and run in order, so each builds on the rows the earlier ones
    // left. The task's status goes from InProgress to InReview in the first case and to Done in
    // the second, so each update sets a new value.
    const Uuid draft_id = Uuid::new_v4();
    const std::vector<Case> cases{
        {"project tasks", [&] { return run(events().stream_project_tasks(p.id)); },
         [&] { run(models::Task::update_status(hooked(), t.id, models::TaskStatus::InProgress)); },
         [&] { run(models::Task::update_status(hooked(), t.id, models::TaskStatus::InReview)); }, task_path(t.id)},
        {"all tasks", [&] { return run(events().stream_all_tasks()); },
         [&] { task(hooked(), p.id, "made while behind"); },
         [&] { run(models::Task::update_status(hooked(), t.id, models::TaskStatus::Done)); }, task_path(t.id)},
        {"chat processes", [&] { return run(events().stream_chat_execution_processes(c.id, false, false)); },
         [&] { process(hooked(), c.id); }, [&] { process(hooked(), c.id); }, "/execution_processes/"},
        {"follow-up draft", [&] { return run(events().stream_chat_follow_up_draft(c.id)); },
         [&] { run(models::FollowUpDraft::create_empty(hooked(), c.id, draft_id)); },
         [&] {
             // The row exists by now, because this case's change created it. The update raises the
             // version together with the prompt.
             hooked().run_blocking([&](db::sqlite::Connection& conn) {
                 conn.execute("UPDATE follow_up_drafts SET prompt = 'later', version = version + 1 WHERE chat_id = ?",
                              c.id);
             });
         },
         "/follow_up_draft"},
    };
    // The burst is kCapacity + 10, or 16394 messages, and must be more than a subscription holds.
    // With a smaller burst the reader would lose nothing and would get the change's patch where
    // the test expects a fresh snapshot, so the two limits have to move together.
    constexpr int kCapacity = 16384;
    for (const auto& kase : cases) {
        SCOPED_TRACE(kase.name);
        auto stream = kase.open();
        const Json before = next_patch(stream);
        ASSERT_TRUE(before.is_array());
        // The count is taken before the change, so the wait below ends only when something newer
        // has been pushed.
        const auto from = store_->pushed();
        kase.change();
        // The change's patches are in the store before the burst that buries them.
        ASSERT_TRUE(orvanta::testing::wait_until([&] { return store_->pushed() > from; }, 30s));
        // One change can give more than one patch, as a process insert does. The loop goes on
        // until the count has stood still for 300 ms: if it moves from 5 to 7, seen becomes 7 and
        // the wait starts over. A patch arriving after the burst could otherwise be taken for the
        // later change.
        for (auto seen = store_->pushed(); !orvanta::testing::holds_for([&] { return store_->pushed() == seen; }, 300ms);) {
            seen = store_->pushed();
        }
        for (int i = 0; i < kCapacity + 10; ++i) store_->push(utils::log_msg::Stdout{std::to_string(i)});
        const Json fresh = next_patch(stream);
        // A stream opened now serves as the measure: its snapshot must equal the one given to the
        // lagging reader. The comparison with the earlier snapshot makes sure that the change is
        // really in it.
        auto reopened = kase.open();
        const Json expected = next_patch(reopened);
        ASSERT_TRUE(fresh.is_array());
        EXPECT_EQ(op0(fresh)["op"], "replace");
        EXPECT_NE(fresh, before);
        EXPECT_EQ(fresh, expected);
        // Live again: nothing of the burst, then the next change of the view.
        kase.later();
        // next_patch() gives null for a Stdout message, so a single leftover of the burst would
        // fail the array check below.
        Json next = next_patch(stream);
        ASSERT_TRUE(next.is_array()) << next.dump();
        // rfind with position 0 tests whether the path starts with the given text. A prefix is
        // enough for the process case, where the new process's id is not known in advance.
        EXPECT_EQ(text_of_path(op0(next)).rfind(kase.later_path, 0), 0u) << next.dump();
    }
}

TEST_F(EventsStreamsTest, SnapshotFailureIsAnEventError) {
    // Without the table the snapshot query must fail. The error is thrown while the stream is
    // being opened, as an EventError, and does not arrive as an item of a stream.
    plain_.pool().run_blocking([](db::sqlite::Connection& conn) { conn.execute_batch("DROP TABLE follow_up_drafts"); });
    EXPECT_THROW(run(events().stream_chat_follow_up_draft(Uuid::new_v4())), EventError);
}

}  // namespace
}  // namespace orvanta::services::events
