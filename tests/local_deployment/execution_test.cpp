// One execution from the row to the exit: spawn, logs, exit record, auto-commit,
// next action, and the ways a start can fail.

#include "local_deployment/fixture.hpp"

#include "db/database_service.hpp"
#include "db/models/executor_session.hpp"
#include "db/sqlite.hpp"
#include "deployment/container_error.hpp"
#include "utils/log_msg.hpp"
#include "utils/prompt.hpp"

namespace orvanta::testing {
namespace {

using models::ExecutionProcessRunReason;
using models::ExecutionProcessStatus;
using utils::log_msg::LogMsg;
using utils::log_msg::Stderr;
using utils::log_msg::Stdout;

// Leaves every task's status as the container service itself writes it.
class NoRecalculation final : public deployment::TaskStatusRecalculator {
public:
    // Drops the request, so nothing but the container service's own write can change a task's
    // status while this hook is installed.
    void spawn_recalculation(Uuid, std::string_view) override {}
    // Finishes at once without touching a row, so a caller that awaits its turn simply carries on.
    boost::asio::awaitable<void> recalculate_in_turn(std::vector<Uuid>, std::string) override { co_return; }
};

class ExecutionTest : public DeploymentFixture {};

// Follows one cleanup script from the returned row through its exit, stored log and commit to the
// replayed stream. The checks run in that order because the later ones need the run to be over.
TEST_F(ExecutionTest, ScriptRunIsRecordedStoredAndCommitted) {
    start();
    auto project = make_project();
    auto task = make_task(project);
    auto chat = chat_with_worktree(task);
    ASSERT_TRUE(chat.container_ref);
    ASSERT_TRUE(chat.branch);
    // The branch ends in the first four characters of the task id: an id starting with 3f2a gives
    // "add-search-page-3f2a".
    EXPECT_EQ(*chat.branch, "add-search-page-" + task.id.to_string().substr(0, 4));

    // The script leaves one trace for each thing checked later: its environment on standard
    // output, a word on standard error, and an uncommitted file in the worktree.
    auto p = loop_.run(container().start_execution(
        chat,
        script("echo \"task=$OV_TASK_ID chat=$OV_CHAT_ID branch=$OV_CHAT_BRANCH project=$OV_PROJECT_NAME\"\n"
               "echo oops >&2\n"
               "echo changed > new.txt\n",
               executors::ScriptContext::CleanupScript),
        ExecutionProcessRunReason::CleanupScript));
    // This looks at the row as start_execution returned it, not at a fresh read, so a script that
    // has already ended cannot upset the check.
    EXPECT_EQ(p.status, ExecutionProcessStatus::Running);
    // The worktree has no commits of its own yet, so the commit noted before the run is the
    // repository's first one.
    EXPECT_EQ(p.before_head_commit, initial_commit_);
    // Starting a cleanup script moves the task to InProgress; the dev server test further down
    // shows a run reason that does not.
    EXPECT_EQ(loop_.run(models::Task::find_by_id(pool(), task.id))->status, models::TaskStatus::InProgress);

    auto done = wait_finished(p.id);
    EXPECT_EQ(done.status, ExecutionProcessStatus::Completed);
    EXPECT_EQ(done.exit_code, 0);
    EXPECT_TRUE(done.completed_at);
    // A final status in the row does not yet mean the service has let go of the run, so the log
    // and the commit are read only after this second wait.
    wait_released(p.id);

    const auto out = stored_stdout(p.id);
    EXPECT_NE(out.find("task=" + task.id.to_string() + " chat=" + chat.id.to_string() + " branch=" + *chat.branch +
                       " project=demo"),
              std::string::npos)
        << out;
    bool saw_stderr = false;
    for (const auto& m : stored_log(p.id)) {
        // The stored log holds output messages only. The end marker seen in the replay below is
        // therefore added when the log is streamed, not read from it.
        ASSERT_TRUE(m.is<Stdout>() || m.is<Stderr>());
        // The flag is carried from message to message, since "oops" may be in any of them and
        // later ones must not clear it.
        if (auto* e = m.get_if<Stderr>()) saw_stderr = saw_stderr || e->text.find("oops") != std::string::npos;
    }
    EXPECT_TRUE(saw_stderr);

    // The cleanup script's change is committed with its message and recorded as the after-run commit.
    const auto subject = trim(sh("git log -1 --format=%s", *chat.container_ref));
    EXPECT_EQ(subject, "Cleanup script changes for task chat " + chat.id.to_string());
    const auto head = trim(sh("git rev-parse HEAD", *chat.container_ref));
    // The row is polled because the after-run commit may be written a little later than the commit
    // itself appears in the worktree.
    EXPECT_TRUE(wait_until([&] { return process(p.id)->after_head_commit == head; }));
    // Empty porcelain output means that new.txt, untracked until then, went into the commit and
    // nothing else was left lying about.
    EXPECT_EQ(trim(sh("git status --porcelain", *chat.container_ref)), "");

    // The live stream is gone, the stored one replays the log and ends with one end marker.
    auto raw = loop_.run(container().stream_raw_logs(p.id));
    ASSERT_TRUE(raw);
    std::vector<LogMsg> replay;
    // Reads until the stream itself gives nothing more instead of stopping at the end marker, so a
    // second marker or output after the first would be noticed.
    for (;;) {
        auto item = loop_.run(raw->next());
        if (!item) break;
        replay.push_back(item->value());
    }
    ASSERT_FALSE(replay.empty());
    EXPECT_TRUE(replay.back().is<utils::log_msg::Finished>());
    // Together with the check on the last message this fixes the marker's place and number: one,
    // at the very end.
    EXPECT_EQ(std::count_if(replay.begin(), replay.end(), [](const LogMsg& m) { return m.is<utils::log_msg::Finished>(); }), 1);
}

// A run that made a repository of its own inside the worktree: the rest is
// committed, and the log says what was left out.
TEST_F(ExecutionTest, ANestedRepositoryIsLeftOutOfTheCommitWithANotice) {
    start();
    auto project = make_project();
    auto task = make_task(project);
    auto chat = chat_with_worktree(task);
    ASSERT_TRUE(chat.container_ref);
    auto p = loop_.run(container().start_execution(
        chat,
        script("git init -q nested\necho inner > nested/inner.txt\necho top > top.txt\n",
               executors::ScriptContext::CleanupScript),
        ExecutionProcessRunReason::CleanupScript));
    auto done = wait_finished(p.id);
    EXPECT_EQ(done.status, ExecutionProcessStatus::Completed);
    wait_released(p.id);

    EXPECT_EQ(trim(sh("git log -1 --format=%s", *chat.container_ref)),
              "Cleanup script changes for task chat " + chat.id.to_string());
    // The empty format drops the commit header, so the output is just the list of changed files
    // and must be exactly top.txt.
    EXPECT_EQ(trim(sh("git show --name-only --format= HEAD", *chat.container_ref)), "top.txt");
    // The nested repository stays in the worktree as untracked; leaving it out of the commit must
    // not delete it.
    EXPECT_EQ(trim(sh("git status --porcelain", *chat.container_ref)), "?? nested/");
    bool noticed = false, failed = false;
    // The whole log is scanned for two texts: the notice must be there, and a commit failure must
    // not, since leaving out the nested repository is not an error.
    for (const auto& m : stored_log(p.id)) {
        if (auto* e = m.get_if<Stderr>()) {
            noticed = noticed || e->text.find("The nested repository nested/ was left out of the commit") !=
                                     std::string::npos;
            failed = failed || e->text.find("Failed to commit") != std::string::npos;
        }
    }
    EXPECT_TRUE(noticed);
    EXPECT_FALSE(failed);
}

TEST_F(ExecutionTest, FinalStatusWaitsOutADatabaseBusyPastItsTimeout) {
    // A long log append holds the write lock this way; the run must still end recorded.
    start();
    auto project = make_project();
    auto task = make_task(project);
    auto chat = chat_with_worktree(task);
    // The script loops until this file exists, which lets the test take the database lock first
    // and only then allow the run to end.
    const auto go = env_.root() / "go";
    auto p = loop_.run(container().start_execution(
        chat, script("while [ ! -e '" + go.string() + "' ]; do sleep 0.05; done\necho done\n",
                     executors::ScriptContext::CleanupScript),
        ExecutionProcessRunReason::CleanupScript));
    {
        db::sqlite::OpenOptions options;
        // Opens the database the deployment already uses; without this flag off, a wrong path
        // could give a new, empty file whose lock blocks nobody.
        options.create = false;
        auto holder = db::sqlite::Connection::open(db::DatabaseService::default_path(), options);
        // IMMEDIATE takes the write lock right away. A plain BEGIN would wait for the first write,
        // and this connection makes none. Other connections can still read, which the status
        // polling below relies on.
        holder->execute_batch("BEGIN IMMEDIATE");
        // Lets the script finish now that the lock is held, so the write of the final status is
        // sure to meet a busy database.
        write_file(go, "");
        // Longer than the pool's busy timeout of 5 s: a single try would give up here.
        EXPECT_TRUE(holds_for([&] { return process(p.id)->status == ExecutionProcessStatus::Running; },
                              std::chrono::milliseconds(6500), std::chrono::milliseconds(250)));
        // Releases the lock, after which the waiting status write can go through.
        holder->execute_batch("COMMIT");
    }
    // The row must still get its real outcome, Completed with code 0, and not be lost or turned
    // into a failure by the long wait.
    const auto done = wait_finished(p.id, std::chrono::seconds(30));
    EXPECT_EQ(done.status, ExecutionProcessStatus::Completed);
    EXPECT_EQ(done.exit_code, 0);
}

TEST_F(ExecutionTest, SetupScriptSuccessStartsTheNextActionAndFailureStopsTheChain) {
    start();
    auto project = make_project();
    auto task = make_task(project);
    auto chat = chat_with_worktree(task);

    // A setup script chained to a cleanup-script step: success starts the next link.
    auto chain = script("echo setup", executors::ScriptContext::SetupScript,
                        std::make_unique<executors::ExecutorAction>(
                            script("echo second > second.txt", executors::ScriptContext::CleanupScript)));
    auto first = loop_.run(container().start_execution(chat, chain, ExecutionProcessRunReason::SetupScript));
    EXPECT_EQ(wait_finished(first.id).status, ExecutionProcessStatus::Completed);
    std::vector<models::ExecutionProcess> all;
    // The second row appears only after the first run has ended, so it is polled for. The
    // assertion also guards the use of all[1] below.
    ASSERT_TRUE(wait_until([&] {
        all = loop_.run(models::ExecutionProcess::find_by_chat_id(pool(), chat.id, false));
        return all.size() == 2;
    }));
    EXPECT_EQ(all[1].run_reason, ExecutionProcessRunReason::CodingAgent);  // the link after a setup script
    wait_finished(all[1].id);
    // The second link must be over before the next chain starts in the same worktree, so that the
    // two do not overlap and the row count at the end is settled.
    wait_released(all[1].id);

    // A failing setup script records its code, and nothing follows it.
    auto failing = script("exit 3", executors::ScriptContext::SetupScript,
                          std::make_unique<executors::ExecutorAction>(script("echo never")));
    auto p = loop_.run(container().start_execution(chat, failing, ExecutionProcessRunReason::SetupScript));
    auto done = wait_finished(p.id);
    EXPECT_EQ(done.status, ExecutionProcessStatus::Failed);
    EXPECT_EQ(done.exit_code, 3);
    wait_released(p.id);
    // Two rows from the first chain plus the failed setup script make 3; a started "echo never"
    // would make it 4.
    EXPECT_EQ(loop_.run(models::ExecutionProcess::find_by_chat_id(pool(), chat.id, false)).size(), 3u);
}

TEST_F(ExecutionTest, ARunEndedByASignalNamesItInItsLog) {
    start();
    auto chat = chat_with_worktree(make_task(make_project()));
    // The shell kills itself with a signal it cannot catch, so the run ends without an exit code
    // of its own.
    auto p = loop_.run(container().start_execution(chat, script("kill -KILL $$", executors::ScriptContext::CleanupScript),
                                                   ExecutionProcessRunReason::CleanupScript));
    auto done = wait_finished(p.id);
    EXPECT_EQ(done.status, ExecutionProcessStatus::Failed);
    // The row's format has the marker of a signal death, not the signal.
    EXPECT_EQ(done.exit_code, -1);
    wait_released(p.id);
    std::string err;
    // Standard error is joined before the search, so the text is found even if it is spread over
    // several messages.
    for (const auto& m : stored_log(p.id)) {
        if (auto* s = m.get_if<utils::log_msg::Stderr>()) err += s->text;
    }
    EXPECT_NE(err.find("Killed by signal 9 (SIGKILL)"), std::string::npos) << err;
}

TEST_F(ExecutionTest, SetupScriptWithoutNextActionIsAnError) {
    start();
    auto task = make_task(make_project());
    auto chat = chat_with_worktree(task);
    // The script succeeds but has no next action. The run itself still ends normally; the error
    // appears only when the next step is asked for directly below.
    auto p = loop_.run(container().start_execution(chat, script("true"), ExecutionProcessRunReason::SetupScript));
    wait_finished(p.id);
    wait_released(p.id);
    // The context is loaded after the run has ended, so it carries the finished row.
    auto ctx = loop_.run(models::ExecutionProcess::load_context(pool(), p.id));
    try {
        loop_.run(container().try_start_next_action(ctx));
        FAIL() << "expected an error";
    } catch (const deployment::ContainerError& e) {
        EXPECT_STREQ(e.what(), "No next action configured for SetupScript");
    }
}

TEST_F(ExecutionTest, SpawnFailureEndsTheRowFailedAndTheLogFinished) {
    start();
    auto task = make_task(make_project());
    auto chat = chat_with_worktree(task);
    // Terminals are started elsewhere: the executor refuses to spawn one.
    executors::ExecutorAction terminal(executors::TerminalRequest{"bash"});
    // Kept outside the try block because the stored log is compared with this text later; if it is
    // still empty, nothing was thrown.
    std::string error;
    try {
        loop_.run(container().start_execution(chat, terminal, ExecutionProcessRunReason::Terminal));
    } catch (const deployment::ContainerError& e) {
        EXPECT_EQ(e.kind(), deployment::ContainerError::Kind::Executor);
        error = e.what();
    }
    ASSERT_FALSE(error.empty());
    auto rows = loop_.run(models::ExecutionProcess::find_by_chat_id(pool(), chat.id, false));
    // The row is there although the start threw: it is written before the spawn is tried, and so
    // has to be closed when that fails.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].status, ExecutionProcessStatus::Failed);
    EXPECT_TRUE(rows[0].completed_at);
    // No process ever ran, so there is no exit code to record, unlike the -1 of a run ended by a
    // signal.
    EXPECT_FALSE(rows[0].exit_code);
    // Nothing is left registered, and the failure is part of the stored log.
    EXPECT_FALSE(loop_.run(deployment_->msg_stores()->contains(rows[0].id)));
    EXPECT_EQ(loop_.run(container().children().size()), 0u);
    auto log = stored_log(rows[0].id);
    // The log holds the failure message and nothing else, with the same text that the caller got
    // in the exception.
    ASSERT_EQ(log.size(), 1u);
    ASSERT_TRUE(log[0].is<Stderr>());
    EXPECT_EQ(log[0].get_if<Stderr>()->text, "Failed to start execution: " + error);
}

TEST_F(ExecutionTest, ChatWithoutWorktreeFailsWithItsText) {
    start();
    auto task = make_task(make_project());
    // Made without a worktree, so the chat has no container reference for the start to use.
    auto chat = make_chat(task);
    try {
        loop_.run(container().start_execution(chat, script("true"), ExecutionProcessRunReason::SetupScript));
        FAIL() << "expected an error";
    } catch (const deployment::ContainerError& e) {
        EXPECT_STREQ(e.what(), "Container ref not found for task chat");
    }
    auto rows = loop_.run(models::ExecutionProcess::find_by_chat_id(pool(), chat.id, false));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].status, ExecutionProcessStatus::Failed);
    // There is no worktree whose HEAD could be read, so the commit before the run stays empty in
    // the failed row.
    EXPECT_FALSE(rows[0].before_head_commit);
    EXPECT_FALSE(loop_.run(deployment_->msg_stores()->contains(rows[0].id)));
}

TEST_F(ExecutionTest, DevServerLeavesTheTaskStatusAlone) {
    // The container service's own status write is under test, not the recalculation
    // (which counts a running dev server like any other process).
    deployment::DeploymentHooks hooks;
    // Without this replacement the recalculation could also write the status, and the check below
    // could not tell whose write it saw.
    hooks.task_status = std::make_shared<NoRecalculation>();
    start(std::move(hooks));
    auto task = make_task(make_project());
    auto chat = chat_with_worktree(task);
    auto p = loop_.run(container().start_execution(chat, script("true", executors::ScriptContext::DevServer),
                                                   ExecutionProcessRunReason::DevServer));
    EXPECT_EQ(loop_.run(models::Task::find_by_id(pool(), task.id))->status, models::TaskStatus::Todo);
    wait_finished(p.id);
    wait_released(p.id);
}

TEST_F(ExecutionTest, ScriptsWriteNoExecutorSession) {
    start();
    auto task = make_task(make_project());
    auto chat = chat_with_worktree(task);
    auto p = loop_.run(container().start_execution(chat, script("true"), ExecutionProcessRunReason::DevServer));
    wait_finished(p.id);
    wait_released(p.id);
    // Executor sessions belong to coding agent runs; a script run must finish without leaving one
    // behind.
    EXPECT_FALSE(loop_.run(models::ExecutorSession::find_by_execution_process_id(pool(), p.id)));
}

}  // namespace
}  // namespace orvanta::testing

namespace orvanta::testing {
namespace {

class StartTest : public DeploymentFixture {};

// Checks the whole chain as it is stored in the first row: setup script, then the agent with its
// prompt, then the cleanup script. Only the first link has been started when the action is read.
TEST_F(StartTest, StartChatBuildsTheChainWithTheFullPrompt) {
    start();
    auto project = make_project(std::string("echo setup"), std::string("echo cleanup"));
    auto task = make_task(project);
    auto chat = make_chat(task);
    loop_.run(models::Chat::update_hidden_prompt(pool(), chat.id, "hidden rules"));
    // The update changes only the row, so the chat is read again; the old copy would go into
    // start_chat without the hidden prompt.
    chat = *loop_.run(models::Chat::find_by_id(pool(), chat.id));
    auto first = loop_.run(container().start_chat(
        chat, executors::ExecutorProfileId{executors::BaseCodingAgent::ClaudeCode, std::nullopt}));
    EXPECT_EQ(first.run_reason, models::ExecutionProcessRunReason::SetupScript);
    // Parses the action back from the row, which shows that the nested links survive being stored.
    auto action = deployment::parse_stored_action(first.executor_action);
    ASSERT_TRUE(action);
    ASSERT_TRUE(std::holds_alternative<executors::ScriptRequest>(action->typ));
    EXPECT_EQ(std::get<executors::ScriptRequest>(action->typ).script, "echo setup");
    ASSERT_TRUE(action->next_action);
    const auto* agent = std::get_if<executors::CodingAgentInitialRequest>(&action->next_action->typ);
    ASSERT_TRUE(agent);
    // The expected prompt is built with the same helper from the task text and the hidden prompt,
    // so this checks which parts are passed on, not their exact layout.
    EXPECT_EQ(agent->prompt, utils::prompt::build_full_prompt(models::Task::to_prompt(task), {"hidden rules"}));
    ASSERT_TRUE(action->next_action->next_action);
    EXPECT_EQ(std::get<executors::ScriptRequest>(action->next_action->next_action->typ).context,
              executors::ScriptContext::CleanupScript);
    wait_finished(first.id);
    wait_released(first.id);
}

TEST_F(StartTest, FailedSessionInsertLeavesNoRunningRow) {
    start();
    auto task = make_task(make_project());
    auto chat = chat_with_worktree(task);
    // A trigger makes each insert into executor_sessions fail with a known text, while the insert
    // of the execution row still works. That puts the failure between the two writes.
    loop_.run(pool().run([](db::sqlite::Connection& c) {
        c.execute_batch("CREATE TRIGGER no_sessions BEFORE INSERT ON executor_sessions BEGIN SELECT RAISE(ABORT, 'no sessions today'); END;");
    }));
    executors::ExecutorAction agent(executors::CodingAgentInitialRequest{
        "hi", executors::ExecutorProfileId{executors::BaseCodingAgent::ClaudeCode, std::nullopt}});
    try {
        loop_.run(container().start_execution(chat, agent, models::ExecutionProcessRunReason::CodingAgent));
        FAIL() << "expected an error";
    } catch (const deployment::ContainerError& e) {
        // The kind tells a failed write from a refused spawn, which is reported as Executor, and
        // the trigger's text must reach the caller.
        EXPECT_EQ(e.kind(), deployment::ContainerError::Kind::Database);
        EXPECT_NE(std::string(e.what()).find("no sessions today"), std::string::npos);
    }
    auto rows = loop_.run(models::ExecutionProcess::find_by_chat_id(pool(), chat.id, false));
    ASSERT_EQ(rows.size(), 1u);
    // The execution row was already written when the session insert failed. Left as Running, it
    // would describe a process that does not exist.
    EXPECT_EQ(rows[0].status, models::ExecutionProcessStatus::Failed);
    EXPECT_EQ(loop_.run(container().children().size()), 0u);
}

TEST_F(StartTest, PlanModeExitOfAScriptRecordsCompletedThenRefuses) {
    start();
    auto task = make_task(make_project());
    auto chat = chat_with_worktree(task);
    // The script would sleep for 300 seconds, so it cannot end by itself during the test. The run
    // reason says CodingAgent but the action is a script, and the call below goes by the action.
    auto p = loop_.run(container().start_execution(chat, script("sleep 300"), models::ExecutionProcessRunReason::CodingAgent));
    try {
        loop_.run(container().exit_plan_mode_tool(p, chat));
        FAIL() << "expected an error";
    } catch (const deployment::ContainerError& e) {
        EXPECT_STREQ(e.what(), "exit plan mode tool called on non-coding agent action");
    }
    // The throw does not mean the process was kept: it must still disappear from the registered
    // children.
    EXPECT_TRUE(wait_until([&] { return loop_.run(container().children().size()) == 0; }));
    // The exit monitor did not overwrite it (nothing it leaves behind shows that it ended).
    EXPECT_TRUE(holds_for([&] { return process(p.id)->status == models::ExecutionProcessStatus::Completed; },
                          std::chrono::milliseconds(300)));
    auto row = *process(p.id);
    EXPECT_EQ(row.status, models::ExecutionProcessStatus::Completed);
    // The script was cut short, so this 0 comes from leaving plan mode and not from the script's
    // own exit.
    EXPECT_EQ(row.exit_code, 0);
    // The refusal comes before any follow-up is created, so the first run remains the only row.
    EXPECT_EQ(loop_.run(models::ExecutionProcess::find_by_chat_id(pool(), chat.id, false)).size(), 1u);
}

TEST_F(StartTest, TaskContainerRefComesFromTheNewestMainChat) {
    start();
    auto task = make_task(make_project());
    try {
        loop_.run(container().get_task_container_ref(task.id));
        FAIL() << "expected an error";
    } catch (const deployment::ContainerError& e) {
        // With no chat at all the error is a missing row, which differs from a chat that exists
        // but has no worktree.
        EXPECT_TRUE(e.is_row_not_found());
    }
    auto with = chat_with_worktree(task);
    EXPECT_EQ(loop_.run(container().get_task_container_ref(task.id)), *with.container_ref);
    // The newer chat must carry a later creation time than the first.
    const auto first_ms = with.created_at.unix_millis();
    // Creation times are compared here in milliseconds. If both chats were made in the same one,
    // which of them is newest would not be certain, so the clock has to move past the first.
    ASSERT_TRUE(wait_until([&] { return utils::DateTime::now().unix_millis() > first_ms; }));
    // The newer chat has no worktree. The lookup must stop at it and report that, not fall back to
    // the older chat that has one.
    make_chat(task);
    try {
        loop_.run(container().get_task_container_ref(task.id));
        FAIL() << "expected an error";
    } catch (const deployment::ContainerError& e) {
        EXPECT_STREQ(e.what(), "Task has no worktree yet");
    }
}

TEST_F(StartTest, NormalizedLogOfAScriptIsNotAStream) {
    start();
    auto task = make_task(make_project());
    auto chat = chat_with_worktree(task);
    auto p = loop_.run(container().start_execution(chat, script("echo hi"), models::ExecutionProcessRunReason::DevServer));
    wait_finished(p.id);
    wait_released(p.id);
    // A script has no normalized conversation, so the result is empty even though the run exists
    // and has a stored log.
    EXPECT_FALSE(loop_.run(container().stream_normalized_logs(p.id)));
    // An id that belongs to no run also gives an empty result and not an exception.
    EXPECT_FALSE(loop_.run(container().stream_raw_logs(Uuid::new_v4())));
}

}  // namespace
}  // namespace orvanta::testing
