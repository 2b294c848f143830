/*
 * Checks how execution processes are stored, completed, dropped and looked up, against a migrated
 * SQLite file with one project, task and chat arranged by SetUp. Many lookups depend on the order
 * in which processes were created, so the order of the process() calls is part of a test's data.
 * Sub-chats are added where a query has to stay within one chat or reach beyond it. Unknown ids
 * are tried throughout, since most lookups answer them with an empty result while load_context
 * throws.
 */
#include <gtest/gtest.h>

#include "db/models/executor_session.hpp"
#include "model_helpers.hpp"

namespace orvanta::testing {
namespace {

using R = ExecutionProcessRunReason;
using S = ExecutionProcessStatus;

// Keeps the project, task and chat as members, because tests compare looked-up rows with their
// ids.
class ProcessModel : public ModelTest {
protected:
    void SetUp() override {
        ModelTest::SetUp();
        project_ = project();
        task_ = task(project_.id);
        chat_ = chat(task_.id);
    }

    // Stores a session for the process. Without an id the row exists but its session id is never
    // set, like a turn whose executor has not reported one.
    void session(const ExecutionProcess& p, std::optional<std::string> id) {
        await(ExecutorSession::create(pool(), CreateExecutorSession(p.chat_id, p.id, "prompt"), Uuid::new_v4()));
        if (id) await(ExecutorSession::update_session_id(pool(), p.id, *id));
    }

    Project project_;
    Task task_;
    Chat chat_;
};

TEST_F(ProcessModel, CreatedProcessReadsBackRunning) {
    const auto p = process(chat_.id, R::SetupScript, "abc123");
    EXPECT_EQ(p.status, S::Running);
    EXPECT_EQ(p.exit_code, std::nullopt);
    EXPECT_EQ(p.completed_at, std::nullopt);
    EXPECT_EQ(p.after_head_commit, std::nullopt);
    EXPECT_EQ(p.before_head_commit, std::optional<std::string>("abc123"));
    EXPECT_FALSE(p.dropped);
    EXPECT_EQ(p.chat_role, ChatRole::Main);
    // Creation uses one instant for all three times, so they compare equal exactly and not just
    // nearly.
    EXPECT_EQ(p.started_at, p.created_at);
    EXPECT_EQ(p.created_at, p.updated_at);
    EXPECT_EQ(p.executor_action, script_action());
    const auto stored = scalar<std::string>("SELECT created_at FROM execution_processes WHERE id = ?", p.id);
    // Times are stored as text with a UTC offset: the last six characters are "+00:00", and index
    // 10, right after the ten characters of the date, is a 'T'.
    EXPECT_EQ(stored.substr(stored.size() - 6), "+00:00") << stored;
    EXPECT_EQ(stored[10], 'T');
    EXPECT_EQ(scalar<std::string>("SELECT executor_action_type FROM execution_processes WHERE id = ?", p.id),
              "ScriptRequest");
    // Also adds a second row, which the count at the end of the test includes.
    EXPECT_EQ(process(chat_.id).before_head_commit, std::nullopt);

    // Written out instead of EXPECT_THROW because the kind of the error matters too: the unknown
    // chat must fail as a foreign key violation.
    try {
        await(ExecutionProcess::create(pool(), CreateExecutionProcess(Uuid::new_v4(), script_action(), R::Terminal),
                                       Uuid::new_v4(), std::nullopt));
        ADD_FAILURE();
    } catch (const db::SqliteError& e) {
        EXPECT_TRUE(e.is_foreign_key_violation()) << e.what();
    }
    // The two processes made above; the refused insert left nothing behind.
    EXPECT_EQ(count("SELECT COUNT(*) FROM execution_processes"), 2);
}

TEST_F(ProcessModel, CompletionSetsOrClearsTheEndTime) {
    const auto p = process(chat_.id);
    finish(p.id, S::Failed, 1);
    auto back = await(ExecutionProcess::find_by_id(pool(), p.id));
    EXPECT_EQ(back->status, S::Failed);
    EXPECT_EQ(back->exit_code, std::optional<std::int64_t>(1));
    EXPECT_TRUE(back->completed_at);
    // Completion leaves updated_at as it was at creation.
    EXPECT_EQ(back->updated_at, p.updated_at);
    // Going back to Running must take the end time away again, or a running process would look
    // finished.
    finish(p.id, S::Running, std::nullopt);
    back = await(ExecutionProcess::find_by_id(pool(), p.id));
    EXPECT_EQ(back->status, S::Running);
    EXPECT_EQ(back->completed_at, std::nullopt);
    EXPECT_FALSE(await(ExecutionProcess::was_killed(pool(), p.id)));
    finish(p.id, S::Killed, std::nullopt);
    EXPECT_TRUE(await(ExecutionProcess::was_killed(pool(), p.id)));
    // An unknown process counts as not killed.
    EXPECT_FALSE(await(ExecutionProcess::was_killed(pool(), Uuid::new_v4())));
    await(ExecutionProcess::update_completion(pool(), Uuid::new_v4(), S::Completed, 0));  // no row: no error
}

TEST_F(ProcessModel, DroppingMarksAProcessAndEveryLaterOne) {
    const auto p1 = process(chat_.id);
    const auto p2 = process(chat_.id);
    const auto p3 = process(chat_.id);
    // This run is created after p3 but in another chat, so it shows that dropping goes by chat and
    // not by time alone.
    const auto sub = await(Chat::insert_subchat(pool(), chat_.id, ChatRole::Reviewer, claude_profile(), "r"));
    const auto sub_run = process(sub.id);

    // Counts the rows changed: p2 and p3. The same call again changes none, as both are dropped
    // already, and an unknown process marks no starting point, so nothing is dropped.
    EXPECT_EQ(await(ExecutionProcess::drop_at_and_after(pool(), chat_.id, p2.id)), 2u);
    EXPECT_EQ(await(ExecutionProcess::drop_at_and_after(pool(), chat_.id, p2.id)), 0u);
    EXPECT_EQ(await(ExecutionProcess::drop_at_and_after(pool(), chat_.id, Uuid::new_v4())), 0u);
    EXPECT_FALSE(await(ExecutionProcess::find_by_id(pool(), sub_run.id))->dropped);

    // The last argument says whether dropped processes are included; without them only p1 is left.
    const auto kept = await(ExecutionProcess::find_by_chat_id(pool(), chat_.id, false));
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].id, p1.id);
    const auto all = await(ExecutionProcess::find_by_chat_id(pool(), chat_.id, true));
    // Dropped rows are still stored, and the list runs from the oldest to the newest.
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[1].id, p2.id);
    EXPECT_EQ(all[2].id, p3.id);

    const auto with_subs = await(ExecutionProcess::find_by_chat_id_with_subchats(pool(), chat_.id, true));
    // The chat's three processes and the sub-chat's one, which comes last as the newest.
    ASSERT_EQ(with_subs.size(), 4u);
    EXPECT_EQ(with_subs[3].id, sub_run.id);
    EXPECT_EQ(with_subs[3].chat_role, ChatRole::Reviewer);
    // Asked from the sub-chat, the lookup does not climb to the parent: it finds one process, not
    // four.
    EXPECT_EQ(await(ExecutionProcess::find_by_chat_id_with_subchats(pool(), sub.id, true)).size(), 1u);
    // p1 and the sub-chat's run; p2 and p3 are dropped.
    EXPECT_EQ(await(ExecutionProcess::find_by_chat_ids(pool(), {chat_.id, sub.id}, false)).size(), 2u);
    // No chats means no processes, not a missing filter that would return them all.
    EXPECT_TRUE(await(ExecutionProcess::find_by_chat_ids(pool(), {}, true)).empty());
}

TEST_F(ProcessModel, PreviousAfterHeadCommit) {
    const auto p1 = process(chat_.id);
    const auto p2 = process(chat_.id);
    const auto p3 = process(chat_.id);
    EXPECT_EQ(await(ExecutionProcess::find_prev_after_head_commit(pool(), chat_.id, p1.id)), std::nullopt);
    await(ExecutionProcess::update_after_head_commit(pool(), p1.id, "c1"));
    // The process just before p3 is p2, which has no commit yet. The answer is none: the lookup
    // does not fall back to "c1" from p1.
    EXPECT_EQ(await(ExecutionProcess::find_prev_after_head_commit(pool(), chat_.id, p3.id)), std::nullopt);
    await(ExecutionProcess::update_after_head_commit(pool(), p2.id, "c2"));
    await(ExecutionProcess::drop_at_and_after(pool(), chat_.id, p2.id));
    // Dropping p2 and p3 changes nothing here, as the lookup still counts dropped processes.
    EXPECT_EQ(await(ExecutionProcess::find_prev_after_head_commit(pool(), chat_.id, p3.id)),
              std::optional<std::string>("c2"));
    EXPECT_EQ(await(ExecutionProcess::find_prev_after_head_commit(pool(), chat_.id, Uuid::new_v4())), std::nullopt);
}

TEST_F(ProcessModel, LatestSessionIdSkipsTurnsWithoutOne) {
    EXPECT_EQ(await(ExecutionProcess::find_latest_session_id_by_chat(pool(), chat_.id)), std::nullopt);
    const auto older = process(chat_.id);
    session(older, "s-old");
    // Two newer processes without a session id: this one has no session row at all, the next has a
    // row with no id. The lookup must pass over both to reach "s-old".
    process(chat_.id, R::SetupScript);
    const auto newest = process(chat_.id);
    session(newest, std::nullopt);
    EXPECT_EQ(await(ExecutionProcess::find_latest_session_id_by_chat(pool(), chat_.id)),
              std::optional<std::string>("s-old"));
    const auto sub = await(Chat::insert_subchat(pool(), chat_.id, ChatRole::Reviewer, claude_profile(), "r"));
    // Newer than "s-old", but it belongs to the sub-chat and must not be offered to the parent.
    session(process(sub.id), "s-sub");
    EXPECT_EQ(await(ExecutionProcess::find_latest_session_id_by_chat(pool(), chat_.id)),
              std::optional<std::string>("s-old"));
    // Drops the oldest process and with it the later ones of the chat, so no session is left to
    // continue.
    await(ExecutionProcess::drop_at_and_after(pool(), chat_.id, older.id));
    EXPECT_EQ(await(ExecutionProcess::find_latest_session_id_by_chat(pool(), chat_.id)), std::nullopt);
}

TEST_F(ProcessModel, ActionOfAnotherShapeStaysReadable) {
    const auto p = process(chat_.id);
    // Goes around the model to store JSON that is no known action. Such a row must still load,
    // both alone and in the chat's list.
    exec("UPDATE execution_processes SET executor_action = ? WHERE id = ?", std::string(R"({"typ":7,"b":2})"), p.id);
    const auto back = await(ExecutionProcess::find_by_id(pool(), p.id));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->executor_action.dump(), R"({"typ":7,"b":2})");  // keys kept in stored order
    EXPECT_EQ(await(ExecutionProcess::find_by_chat_id(pool(), chat_.id, false)).size(), 1u);
}

TEST_F(ProcessModel, EnumTextsAreReadExactly) {
    with_conn([](Connection& c) {
        // Decodes a text as a run reason and returns the error's reason, or an empty string if the
        // text was accepted.
        const auto reason = [&](const std::string& text) -> std::string {
            try {
                c.query_one<ExecutionProcessRunReason>("SELECT ?", text);
                return "";
            } catch (const db::ColumnDecodeError& e) {
                return e.reason();
            }
        };
        EXPECT_EQ(reason("script"), "invalid value \"script\" for enum ExecutionProcessRunReason");
        EXPECT_EQ(reason("terminal"), "");
        try {
            // Matching is case-sensitive: the capital letter alone makes the value invalid.
            c.query_one<ExecutionProcessStatus>("SELECT 'Running'");
            ADD_FAILURE();
        } catch (const db::ColumnDecodeError& e) {
            EXPECT_EQ(e.reason(), "invalid value \"Running\" for enum ExecutionProcessStatus");
        }
        try {
            c.query_one<ChatRole>("SELECT 'owner'");
            ADD_FAILURE();
        } catch (const db::ColumnDecodeError& e) {
            EXPECT_EQ(e.reason(), "invalid value \"owner\" for enum ChatRole");
        }
    });
}

TEST_F(ProcessModel, ContextAndLookups) {
    const auto p = process(chat_.id);
    const auto ctx = await(ExecutionProcess::load_context(pool(), p.id));
    EXPECT_EQ(ctx.execution_process.id, p.id);
    EXPECT_EQ(ctx.chat.id, chat_.id);
    EXPECT_EQ(ctx.task.id, task_.id);
    // A context needs the process, its chat and its task, so an unknown id throws here, while
    // find_task_id below returns an empty optional.
    EXPECT_THROW(await(ExecutionProcess::load_context(pool(), Uuid::new_v4())), db::RowNotFound);
    EXPECT_EQ(await(ExecutionProcess::find_task_id(pool(), p.id)), std::optional<Uuid>(task_.id));
    EXPECT_EQ(await(ExecutionProcess::find_task_id(pool(), Uuid::new_v4())), std::nullopt);
    EXPECT_EQ(await(ExecutionProcess::parent_chat(pool(), p))->id, chat_.id);
    const auto rowid = scalar<std::int64_t>("SELECT rowid FROM execution_processes WHERE id = ?", p.id);
    EXPECT_EQ(await(ExecutionProcess::find_by_rowid(pool(), rowid))->id, p.id);

    const auto dev = process(chat_.id, R::DevServer);
    const auto devs = await(ExecutionProcess::find_running_dev_servers_by_project(pool(), project_.id));
    ASSERT_EQ(devs.size(), 1u);
    EXPECT_EQ(devs[0].id, dev.id);
    EXPECT_TRUE(await(ExecutionProcess::find_running_dev_servers_by_project(pool(), Uuid::new_v4())).empty());
    // Neither process was finished, so p and the dev server both count as running.
    EXPECT_EQ(await(ExecutionProcess::find_running(pool())).size(), 2u);
    const auto latest = await(ExecutionProcess::find_latest_by_chat_and_run_reason(pool(), chat_.id, R::CodingAgent));
    // The dev server is newer, but the run reason filters before the latest is picked.
    EXPECT_EQ(latest->id, p.id);
    EXPECT_EQ(await(ExecutionProcess::find_by_task_id_and_run_reason(pool(), task_.id, R::DevServer)).size(), 1u);
}

TEST_F(ProcessModel, BackfillRowsNameThePreviousCommit) {
    const auto first = process(chat_.id);
    const auto second = process(chat_.id);
    // Has its commit from before the run already, so it needs no backfill and must not be listed.
    const auto both = process(chat_.id, R::CodingAgent, "b");
    await(ExecutionProcess::update_after_head_commit(pool(), first.id, "a1"));
    await(ExecutionProcess::update_after_head_commit(pool(), second.id, "a2"));
    await(ExecutionProcess::update_after_head_commit(pool(), both.id, "a3"));
    // Has no commit after the run either, and is left out as well: the two rows expected are first
    // and second.
    process(chat_.id);  // neither commit
    auto rows = await(ExecutionProcess::find_missing_before_head_commits(pool()));
    ASSERT_EQ(rows.size(), 2u);
    // The order of the result is not relied on; sorting by commit puts "a1" before "a2" and so
    // first before second.
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.after_head_commit < b.after_head_commit; });
    EXPECT_EQ(rows[0].id, first.id);
    // Nothing ran before it in the chat, so there is no earlier commit to name. For the second row
    // it is the "a1" that the first one ended at.
    EXPECT_EQ(rows[0].prev_after_head_commit, std::nullopt);
    EXPECT_EQ(rows[1].prev_after_head_commit, std::optional<std::string>("a1"));
    // The branch and the repository path come along in the row, so a caller can work out a start
    // commit where no previous one exists.
    EXPECT_EQ(rows[1].base_branch, "main");
    EXPECT_EQ(rows[1].git_repo_path, "/repos/app");
    await(ExecutionProcess::update_before_head_commit(pool(), first.id, "base"));
    // Filling in the commit takes the process off the list, which leaves the second one.
    EXPECT_EQ(await(ExecutionProcess::find_missing_before_head_commits(pool())).size(), 1u);
}

}  // namespace
}  // namespace orvanta::testing
