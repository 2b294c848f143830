// The deployment's start-up helpers: error-report scope, automatic projects, recovery.

#include "local_deployment/fixture.hpp"

#include "db/models/execution_process_logs.hpp"
#include "db/models/follow_up_draft.hpp"
#include "db/models/pending_worktree_removal.hpp"
#include "executors/process_group.hpp"
#include "services/worktree_manager.hpp"
#include "utils/log_capture.hpp"
#include "utils/path.hpp"
#include "utils/shell.hpp"
#include "utils/text.hpp"

#include <map>
#include <mutex>

namespace orvanta::testing {
namespace {

class RecordingScope final : public deployment::ErrorScope {
public:
    void set_user(const std::string& id) override { user = id; }
    void set_tag(const std::string& key, const std::string& value) override { tags[key] = value; }
    void remove_tag(const std::string& key) override { tags.erase(key); }
    std::string user;
    std::map<std::string, std::string> tags;
};

class FixedRepos final : public deployment::RepositoryFinder {
public:
    explicit FixedRepos(std::vector<deployment::FoundRepository> r) : repos(std::move(r)) {}
    boost::asio::awaitable<std::vector<deployment::FoundRepository>> list_common_git_repos(
        std::optional<std::size_t>, std::chrono::milliseconds, std::chrono::milliseconds) override {
        ++calls;
        co_return repos;
    }
    std::vector<deployment::FoundRepository> repos;
    int calls = 0;
};

class StartupHelpersTest : public DeploymentFixture {};

TEST_F(StartupHelpersTest, UserScopeCarriesTheAnonymousIdAndDropsTheUserWhenSignedOut) {
    auto scope = std::make_shared<RecordingScope>();
    deployment::DeploymentHooks hooks;
    hooks.error_scope = scope;
    start(hooks);
    scope->tags["user_id"] = "stale";
    loop_.run(deployment_->set_sentry_user_scope());
    const auto anon = deployment_->config()->read([](const auto& c) { return c.anonymous_id; });
    EXPECT_EQ(scope->user, anon);
    EXPECT_EQ(scope->tags["anonymous_id"], anon);
    EXPECT_EQ(scope->tags.count("user_id"), 0u);
}

TEST_F(StartupHelpersTest, AutoProjectSetupTakesTheFirstThreeRepositoriesWithAMainBranch) {
    std::vector<deployment::FoundRepository> repos;
    for (int i = 0; i < 5; ++i) {
        const auto dir = env_.root() / ("found" + std::to_string(i));
        std::filesystem::create_directories(dir);
        // The first is not a repository: its main branch cannot be ensured.
        if (i > 0) sh("git init -q -b main && git commit -q --allow-empty -m init", dir);
        repos.push_back({"found" + std::to_string(i), dir});
    }
    auto finder = std::make_shared<FixedRepos>(repos);
    deployment::DeploymentHooks hooks;
    hooks.repository_finder = finder;
    start(hooks);

    ::setenv("DISABLE_AUTO_PROJECT_SETUP", "TRUE", 1);
    loop_.run(deployment_->trigger_auto_project_setup());
    EXPECT_EQ(finder->calls, 0);

    ::setenv("DISABLE_AUTO_PROJECT_SETUP", "1", 1);
    loop_.run(deployment_->trigger_auto_project_setup());
    EXPECT_EQ(finder->calls, 1);
    auto projects = loop_.run(models::Project::find_all(pool()));
    ASSERT_EQ(projects.size(), 2u);
    for (const auto& p : projects) {
        EXPECT_TRUE(p.name == "found1" || p.name == "found2") << p.name;
        EXPECT_EQ(p.icon, std::string(models::DEFAULT_PROJECT_ICON));
        EXPECT_EQ(p.rule_folders, std::string(models::DEFAULT_RULE_FOLDERS));
    }
    // With projects registered, nothing is searched again.
    loop_.run(deployment_->trigger_auto_project_setup());
    EXPECT_EQ(finder->calls, 1);
    ::setenv("DISABLE_AUTO_PROJECT_SETUP", "true", 1);
}

TEST_F(StartupHelpersTest, RecoveryClosesLeftoverRowsAndBackfillsBeforeCommits) {
    start();
    auto task = make_task(make_project());
    auto chat = chat_with_worktree(task);
    executors::ExecutorAction action(executors::ScriptRequest{"true", executors::ScriptRequestLanguage::Bash,
                                                              executors::ScriptContext::DevServer});
    // A row an earlier run left "running", and a finished one without its before-run commit.
    auto left = loop_.run(models::ExecutionProcess::create(
        pool(), models::CreateExecutionProcess{chat.id, utils::json::to_json(action), models::ExecutionProcessRunReason::DevServer},
        Uuid::new_v4(), std::nullopt));
    loop_.run(container().cleanup_orphaned_worktrees());
    loop_.run(deployment_->cleanup_orphan_executions());
    auto row = *process(left.id);
    EXPECT_EQ(row.status, models::ExecutionProcessStatus::Failed);
    EXPECT_EQ(row.after_head_commit, initial_commit_);
    EXPECT_FALSE(row.before_head_commit);
    // Its stored log ends with the reason, so that the rebuilt conversation tells it.
    auto stored = loop_.run(models::ExecutionProcessLogs::find_by_execution_id(pool(), left.id));
    ASSERT_TRUE(stored);
    const auto messages = models::ExecutionProcessLogs::parse_logs(*stored);
    ASSERT_FALSE(messages.empty());
    const auto* last = messages.back().get_if<utils::log_msg::Stderr>();
    ASSERT_TRUE(last);
    const auto notice = utils::log_msg::read_notice(last->text);
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->kind, utils::log_msg::Notice::Kind::Error);
    EXPECT_NE(notice->text.find("The server restarted"), std::string::npos) << notice->text;
    loop_.run(deployment_->backfill_before_head_commits());
    EXPECT_EQ(process(left.id)->before_head_commit, initial_commit_);
}

TEST_F(StartupHelpersTest, RecoveryClosesEveryLeftoverRowInOnePassAndRecountsTheirTasks) {
    start();
    const auto project = make_project();
    executors::ExecutorAction action(executors::ScriptRequest{"true", executors::ScriptRequestLanguage::Bash,
                                                              executors::ScriptContext::SetupScript});
    auto create = [&](const models::Chat& chat) {
        return loop_.run(models::ExecutionProcess::create(
            pool(),
            models::CreateExecutionProcess{chat.id, utils::json::to_json(action),
                                           models::ExecutionProcessRunReason::CodingAgent},
            Uuid::new_v4(), std::nullopt));
    };
    // Three tasks whose runs an earlier server left going: in a live worktree, with no
    // worktree at all, and in a worktree folder that is gone.
    const auto live_task = make_task(project, "live");
    const auto live_chat = chat_with_worktree(live_task);
    const auto bare_task = make_task(project, "bare");
    const auto bare_chat = make_chat(bare_task);
    const auto gone_task = make_task(project, "gone");
    const auto gone_chat = make_chat(gone_task);
    const auto gone_folder = (env_.root() / "vanished").string();
    loop_.run(pool().run([&](db::sqlite::Connection& c) {
        c.execute("UPDATE chats SET container_ref = ?1 WHERE id = ?2", gone_folder, gone_chat.id);
    }));
    const auto finished = create(live_chat);
    loop_.run(models::ExecutionProcess::update_completion(pool(), finished.id,
                                                          models::ExecutionProcessStatus::Completed, 0));
    const auto finished_before = *process(finished.id);
    const std::vector<Uuid> left{create(live_chat).id, create(bare_chat).id, create(gone_chat).id};
    // A follow-up an earlier run was sending when it ended.
    loop_.run(models::FollowUpDraft::create_empty(pool(), bare_chat.id, Uuid::new_v4()));
    loop_.run(pool().run([&](db::sqlite::Connection& c) {
        c.execute("UPDATE follow_up_drafts SET prompt = 'go on', queued = 1, sending = 1 WHERE chat_id = ?1",
                  bare_chat.id);
    }));

    loop_.run(deployment_->cleanup_orphan_executions());

    std::vector<models::ExecutionProcess> rows;
    for (const auto& id : left) rows.push_back(*process(id));
    for (const auto& row : rows) {
        EXPECT_EQ(row.status, models::ExecutionProcessStatus::Failed) << row.id.to_string();
        EXPECT_EQ(row.exit_code, std::nullopt) << row.id.to_string();
        ASSERT_TRUE(row.completed_at) << row.id.to_string();
        EXPECT_EQ(row.completed_at, rows.front().completed_at) << "closed in one pass";
        EXPECT_FALSE(row.before_head_commit) << row.id.to_string();
    }
    EXPECT_EQ(rows[0].after_head_commit, initial_commit_);
    EXPECT_EQ(rows[1].after_head_commit, std::nullopt);
    EXPECT_EQ(rows[2].after_head_commit, std::nullopt);
    // A run that had ended is left as it was.
    const auto finished_after = *process(finished.id);
    EXPECT_EQ(finished_after.status, models::ExecutionProcessStatus::Completed);
    EXPECT_EQ(finished_after.exit_code, std::optional<std::int64_t>(0));
    EXPECT_EQ(finished_after.completed_at, finished_before.completed_at);
    const auto draft = *loop_.run(models::FollowUpDraft::find_by_chat_id(pool(), bare_chat.id));
    EXPECT_FALSE(draft.sending);
    EXPECT_TRUE(draft.queued);
    // Nothing runs any more in these tasks: each is recounted into review.
    for (const auto& task : {live_task, bare_task, gone_task}) {
        EXPECT_TRUE(wait_until([&] {
            return loop_.run(models::Task::find_by_id(pool(), task.id))->status == models::TaskStatus::InReview;
        }, std::chrono::seconds(5)))
            << task.title;
    }
    // A second start finds nothing left to close.
    loop_.run(deployment_->cleanup_orphan_executions());
    EXPECT_EQ(process(left[0])->completed_at, rows[0].completed_at);
}

// The restart notices are stored together, after the closes: one log that refuses its
// notice keeps neither a close nor the other runs' notices back, and a later start,
// with nothing left to close, notes nothing again.
TEST_F(StartupHelpersTest, RecoveryNotesTheRestartInEveryLogThatTakesIt) {
    start();
    const auto project = make_project();
    executors::ExecutorAction action(executors::ScriptRequest{"true", executors::ScriptRequestLanguage::Bash,
                                                              executors::ScriptContext::SetupScript});
    std::vector<Uuid> left;
    for (const char* title : {"first", "second", "third"}) {
        const auto chat = make_chat(make_task(project, title));
        left.push_back(loop_.run(models::ExecutionProcess::create(
                                     pool(),
                                     models::CreateExecutionProcess{chat.id, utils::json::to_json(action),
                                                                    models::ExecutionProcessRunReason::CodingAgent},
                                     Uuid::new_v4(), std::nullopt))
                           .id);
    }
    const auto notices_of = [&](const Uuid& id) {
        const auto stored = loop_.run(models::ExecutionProcessLogs::find_by_execution_id(pool(), id));
        int notices = 0;
        if (!stored) return notices;
        for (const auto& msg : models::ExecutionProcessLogs::parse_logs(*stored)) {
            const auto* err = msg.get_if<utils::log_msg::Stderr>();
            if (!err) continue;
            const auto notice = utils::log_msg::read_notice(err->text);
            if (notice && notice->text.find("The server restarted") != std::string::npos) ++notices;
        }
        return notices;
    };

    // The second run's log refuses every line, as a full disk would.
    loop_.run(pool().run([&](db::sqlite::Connection& c) {
        c.execute_batch("CREATE TABLE refused_logs (id BLOB PRIMARY KEY)");
        c.execute("INSERT INTO refused_logs (id) VALUES (?1)", left[1]);
        c.execute_batch(
            "CREATE TRIGGER refuse_log BEFORE INSERT ON execution_process_logs "
            "WHEN NEW.execution_id IN (SELECT id FROM refused_logs) BEGIN SELECT RAISE(ABORT, 'no room'); END");
    }));
    loop_.run(deployment_->cleanup_orphan_executions());
    const std::vector<int> expected{1, 0, 1};
    for (std::size_t i = 0; i < left.size(); ++i) {
        EXPECT_EQ(process(left[i])->status, models::ExecutionProcessStatus::Failed) << left[i].to_string();
        EXPECT_EQ(notices_of(left[i]), expected[i]) << left[i].to_string();
    }

    // The log takes lines again; a start after that finds nothing to close and writes
    // no notice again.
    loop_.run(pool().run([&](db::sqlite::Connection& c) { c.execute_batch("DROP TRIGGER refuse_log"); }));
    loop_.run(deployment_->cleanup_orphan_executions());
    for (std::size_t i = 0; i < left.size(); ++i) EXPECT_EQ(notices_of(left[i]), expected[i]) << left[i].to_string();
}

// The start closes the runs before its listener is up and recounts their tasks only
// after: held, the recounts wait for their start, and each task is recounted then.
TEST_F(StartupHelpersTest, HeldRecountsOfTheClosedRunsTasksRunWhenStarted) {
    start();
    const auto project = make_project();
    executors::ExecutorAction action(executors::ScriptRequest{"true", executors::ScriptRequestLanguage::Bash,
                                                              executors::ScriptContext::SetupScript});
    std::vector<models::Task> tasks;
    for (const char* title : {"first", "second"}) {
        tasks.push_back(make_task(project, title));
        const auto chat = make_chat(tasks.back());
        loop_.run(models::ExecutionProcess::create(
            pool(),
            models::CreateExecutionProcess{chat.id, utils::json::to_json(action),
                                           models::ExecutionProcessRunReason::CodingAgent},
            Uuid::new_v4(), std::nullopt));
    }
    const auto status_of = [&](const models::Task& task) {
        return loop_.run(models::Task::find_by_id(pool(), task.id))->status;
    };
    const auto before = status_of(tasks[0]);
    ASSERT_NE(before, models::TaskStatus::InReview);

    loop_.run(deployment_->cleanup_orphan_executions(true));
    // Time a recount started anyway would have used; held, none starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (const auto& task : tasks) EXPECT_EQ(status_of(task), before) << task.title;

    deployment_->start_held_recounts(loop_.executor());
    for (const auto& task : tasks) {
        EXPECT_TRUE(wait_until([&] { return status_of(task) == models::TaskStatus::InReview; },
                               std::chrono::seconds(5)))
            << task.title;
    }
}

TEST_F(StartupHelpersTest, RecoveryEndsTheGroupsAnEarlierRunLeftBeforeClosingTheirRows) {
    start();
    auto task = make_task(make_project());
    auto chat = chat_with_worktree(task);
    executors::ExecutorAction action(executors::ScriptRequest{"true", executors::ScriptRequestLanguage::Bash,
                                                              executors::ScriptContext::SetupScript});
    auto row = [&] {
        return loop_.run(models::ExecutionProcess::create(
            pool(),
            models::CreateExecutionProcess{chat.id, utils::json::to_json(action),
                                           models::ExecutionProcessRunReason::CodingAgent},
            Uuid::new_v4(), std::nullopt));
    };
    // What a killed server leaves: one group found by the marker its processes carry
    // (the record was never written), one by its recorded leader alone.
    auto marked = row();
    auto recorded = row();
    auto spawn = [&](std::optional<Uuid> marker) {
        auto cmd = utils::shell::get_shell_command("trap '' INT; sleep 300");
        if (marker) cmd.env.emplace_back(std::string(executors::kExecutionMarkerVar), marker->to_string());
        return executors::spawn_process_group(loop_.executor(), cmd, executors::StdinMode::Null);
    };
    auto first = spawn(marked.id);
    auto second = spawn(std::nullopt);
    loop_.run(models::ExecutionProcess::record_process_group(pool(), recorded.id, second.id(),
                                                             executors::process_identity(second.id())));
    auto alive = [](executors::ProcessGroupChild& c) { return !c.try_wait(); };
    ASSERT_TRUE(alive(first) && alive(second));

    loop_.run(deployment_->cleanup_orphan_executions());
    EXPECT_TRUE(wait_until([&] { return !alive(first) && !alive(second); }, std::chrono::seconds(30)));
    EXPECT_EQ(process(marked.id)->status, models::ExecutionProcessStatus::Failed);
    EXPECT_EQ(process(recorded.id)->status, models::ExecutionProcessStatus::Failed);
}

// Start-up no longer waits for the leftovers of an earlier run to go: a start of
// this server waits instead, so nothing new runs beside them, and nothing new is
// taken for theirs.
TEST_F(StartupHelpersTest, AStartAfterRecoveryWaitsUntilTheLeftGroupsAreGoneAndIsNotEndedByTheirEnd) {
    auto timings = fast_timings();
    timings.signal_grace = std::chrono::milliseconds(3000);
    start({}, timings);
    auto task = make_task(make_project());
    auto chat = chat_with_worktree(task);
    executors::ExecutorAction action(executors::ScriptRequest{"true", executors::ScriptRequestLanguage::Bash,
                                                              executors::ScriptContext::SetupScript});
    auto left = loop_.run(models::ExecutionProcess::create(
        pool(),
        models::CreateExecutionProcess{chat.id, utils::json::to_json(action),
                                       models::ExecutionProcessRunReason::CodingAgent},
        Uuid::new_v4(), std::nullopt));
    // It outlives SIGINT and SIGTERM: only the SIGKILL after two graces ends it.
    auto cmd = utils::shell::get_shell_command("trap '' INT TERM; while :; do sleep 0.05; done");
    cmd.env.emplace_back(std::string(executors::kExecutionMarkerVar), left.id.to_string());
    auto leftover = executors::spawn_process_group(loop_.executor(), cmd, executors::StdinMode::Null);
    const auto leftover_pid = leftover.id();

    loop_.run(deployment_->cleanup_orphan_executions());
    // Two graces pass before the SIGKILL: the recovery did not wait for them, since the
    // group it leaves is still there.
    EXPECT_FALSE(leftover.try_wait().has_value());
    EXPECT_EQ(process(left.id)->status, models::ExecutionProcessStatus::Failed);

    // What the new run sees of the leftover when it starts: a zombie or nothing.
    const auto seen = env_.root() / "seen";
    auto p = loop_.run(container().start_execution(
        chat,
        script("s=$(cut -d' ' -f3 /proc/" + std::to_string(leftover_pid) + "/stat 2>/dev/null); echo ${s:-gone} > " +
               seen.string() + "; sleep 300"),
        models::ExecutionProcessRunReason::CodingAgent));
    EXPECT_TRUE(leftover.try_wait().has_value());
    ASSERT_TRUE(wait_until([&] { return !read_file(seen).empty(); }));
    const auto state = trim(read_file(seen));
    EXPECT_TRUE(state == "Z" || state == "gone") << state;

    // The new run is nobody's leftover.
    EXPECT_TRUE(holds_for([&] { return process(p.id)->status == models::ExecutionProcessStatus::Running; },
                          std::chrono::milliseconds(300)));
    loop_.run(container().stop_execution(p));
}

TEST_F(StartupHelpersTest, WithNothingRecordedRunningAStartDoesNotWait) {
    start();
    auto task = make_task(make_project());
    auto chat = chat_with_worktree(task);
    loop_.run(deployment_->cleanup_orphan_executions());
    loop_.run(container().interrupted_groups_ended());
    auto p = loop_.run(container().start_execution(chat, script("echo started; sleep 300"),
                                                   models::ExecutionProcessRunReason::CodingAgent));
    EXPECT_TRUE(wait_until([&] { return stored_stdout(p.id) == "started\n"; }));
    loop_.run(container().stop_execution(p));
}

TEST_F(StartupHelpersTest, AStartedProcessRecordsItsGroup) {
    start();
    auto task = make_task(make_project());
    auto chat = chat_with_worktree(task);
    const auto pid_file = env_.root() / "leader.pid";
    auto p = loop_.run(container().start_execution(
        chat, script("echo $$ > " + pid_file.string() + "; echo $ORVANTA_EXECUTION_ID; sleep 300"),
        models::ExecutionProcessRunReason::CodingAgent));
    ASSERT_TRUE(wait_until([&] { return !read_file(pid_file).empty(); }));
    const auto leader = std::stoi(read_file(pid_file));
    auto groups = loop_.run(models::ExecutionProcess::find_running_process_groups(pool()));
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].id, p.id);
    EXPECT_EQ(groups[0].group_id, leader);
    EXPECT_EQ(groups[0].leader, executors::process_identity(leader));
    EXPECT_TRUE(wait_until([&] { return stored_stdout(p.id) == p.id.to_string() + "\n"; }));
    loop_.run(container().stop_execution(p));
}

// A server ended during a deletion's background removal: the deletion had listed the
// task's worktrees with its delete; one was removed before the end, though still
// listed, the other not yet. The next start removes what is left as
// `cleanup_worktree` removes it (folder and git's entry) and empties the list;
// another task's worktree and a folder no chat names stay, the orphan sweep being off.
TEST_F(StartupHelpersTest, WorktreesADeletionLeftAreRemovedAtTheNextStartAndNothingElse) {
    start();
    const auto project = make_project();
    const auto doomed = make_task(project, "Doomed");
    const auto kept = make_task(project, "Kept");
    std::vector<std::filesystem::path> doomed_worktrees;
    std::vector<models::PendingWorktreeRemoval> removals;
    for (int i = 0; i < 2; ++i) {
        const auto chat = chat_with_worktree(doomed);
        doomed_worktrees.emplace_back(*chat.container_ref);
        models::PendingWorktreeRemoval removal;
        removal.id = Uuid::new_v4();
        removal.task_id = doomed.id;
        removal.chat_id = chat.id;
        removal.worktree_path = *chat.container_ref;
        removal.git_repo_path = repo_.string();
        removals.push_back(std::move(removal));
    }
    const std::filesystem::path kept_worktree = *chat_with_worktree(kept).container_ref;
    const auto stray = kept_worktree.parent_path() / "no-chat-names-this";
    std::filesystem::create_directories(stray);
    write_file(stray / "keep.txt", "mine");

    ASSERT_EQ(loop_.run(models::PendingWorktreeRemoval::delete_task_keeping(pool(), doomed.id, removals)), 1u);
    EXPECT_EQ(loop_.run(models::PendingWorktreeRemoval::delete_task_keeping(pool(), doomed.id, removals)), 0u);
    loop_.run(services::WorktreeManager::cleanup_worktree(doomed_worktrees.front(), repo_));
    ASSERT_FALSE(std::filesystem::exists(doomed_worktrees.front()));
    deployment_.reset();

    start();
    loop_.run(deployment_->cleanup_orphan_executions());
    for (const auto& w : doomed_worktrees) {
        EXPECT_TRUE(wait_until([&] { return !std::filesystem::exists(w); }, std::chrono::seconds(30))) << w;
    }
    EXPECT_TRUE(wait_until([&] { return loop_.run(models::PendingWorktreeRemoval::find_all(pool())).empty(); },
                           std::chrono::seconds(30)));
    const auto listed = sh("git worktree list --porcelain", repo_);
    for (const auto& w : doomed_worktrees) EXPECT_EQ(listed.find(w.string()), std::string::npos) << listed;
    EXPECT_NE(listed.find(kept_worktree.string()), std::string::npos) << listed;
    EXPECT_TRUE(std::filesystem::exists(kept_worktree / "README.md"));
    EXPECT_EQ(read_file(stray / "keep.txt"), "mine");
}


// What a removal cut short by the server's end leaves: a folder whose ".git" file is
// gone while git still records the worktree (one made outside the server's worktree
// folder, so that git's record alone shows it to be ours), and one half removed in
// that folder whose record git's prune has dropped since (it drops every worktree whose
// ".git" is missing, and runs after every removal: the whole worktree listed first must
// not take the other's record with it). All go at the next start, git's records with
// them. Folders at recorded paths that are not provably the worktree (another
// repository's worktree, a clone, a plain folder outside the server's worktree folder)
// are left untouched and leave the list with one warning each, so that no later start
// tries them again; a worktree that lost its ".git" but that no deletion recorded stays.
TEST_F(StartupHelpersTest, AHalfRemovedWorktreeIsFinishedAtTheNextStartAndAStrangerAtItsPathIsLeftAlone) {
    start();
    const auto project = make_project();
    const auto doomed = make_task(project, "Doomed");
    const auto kept = make_task(project, "Kept");
    const auto base = services::WorktreeManager::get_worktree_base_dir();
    // Git's record of a worktree at `folder`; its prune takes the whole folder of them
    // with the last one.
    const auto record_of = [&](const std::filesystem::path& folder) {
        std::error_code none;
        for (const auto& entry : std::filesystem::directory_iterator(repo_ / ".git" / "worktrees", none)) {
            if (trim(read_file(entry.path() / "gitdir")) == (folder / ".git").string()) return true;
        }
        return false;
    };

    std::vector<models::PendingWorktreeRemoval> removals;
    const auto recorded = [&](const std::filesystem::path& folder, const std::filesystem::path& repo) {
        models::PendingWorktreeRemoval removal;
        removal.id = Uuid::new_v4();
        removal.task_id = doomed.id;
        removal.chat_id = Uuid::new_v4();
        removal.worktree_path = folder.string();
        removal.git_repo_path = repo.string();
        removals.push_back(std::move(removal));
    };
    const std::filesystem::path whole = *chat_with_worktree(doomed).container_ref;
    const std::filesystem::path half = *chat_with_worktree(doomed).container_ref;
    const std::filesystem::path unrecorded = *chat_with_worktree(kept).container_ref;
    const auto outside = env_.root() / "older-place" / "wt";
    sh("git worktree add -q -b older " + outside.string(), repo_);
    for (const auto& in_base : {whole, half, unrecorded}) ASSERT_TRUE(utils::path::lies_within(in_base, base)) << in_base;

    write_file(half / "src" / "work.txt", "left over");
    std::filesystem::remove(half / ".git");
    std::filesystem::remove(half / "README.md");
    sh("git worktree prune", repo_);
    ASSERT_FALSE(record_of(half));
    write_file(outside / "notes.txt", "uncommitted");
    std::filesystem::remove(outside / ".git");
    std::filesystem::remove(unrecorded / ".git");
    ASSERT_TRUE(record_of(outside));
    for (const auto& ours : {whole, half, outside}) recorded(ours, repo_);

    const auto other = env_.root() / "other";
    std::filesystem::create_directories(other);
    sh("git init -q -b main && git commit -q --allow-empty -m init", other);
    const auto others_worktree = base / "others-worktree";
    sh("git worktree add -q -b theirs " + others_worktree.string(), other);
    write_file(others_worktree / "theirs.txt", "theirs");
    const auto clone = base / "a-clone";
    sh("git clone -q " + repo_.string() + " " + clone.string());
    const auto plain = env_.root() / "plain";
    write_file(plain / "mine.txt", "mine");
    const std::vector<std::filesystem::path> strangers = {others_worktree, clone, plain};
    for (const auto& stranger : strangers) recorded(stranger, repo_);

    ASSERT_EQ(loop_.run(models::PendingWorktreeRemoval::delete_task_keeping(pool(), doomed.id, removals)), 1u);
    deployment_.reset();

    const auto left_alone = [](const LogCapture& capture, const std::filesystem::path& folder) {
        return capture.find(spdlog::level::warn, "Left " + utils::text::debug_quoted(folder.string()) + " in place");
    };
    {
        LogCaptureGuard logs;
        start();
        loop_.run(deployment_->cleanup_orphan_executions());
        EXPECT_TRUE(wait_until([&] { return loop_.run(models::PendingWorktreeRemoval::find_all(pool())).empty(); },
                               std::chrono::seconds(30)));
        for (const auto& ours : {whole, half, outside}) {
            EXPECT_FALSE(std::filesystem::exists(ours)) << ours;
            EXPECT_FALSE(record_of(ours)) << ours;
        }
        for (const auto& stranger : strangers) {
            const auto lines = left_alone(*logs.capture, stranger);
            ASSERT_EQ(lines.size(), 1u) << stranger;
            EXPECT_NE(lines[0].find(doomed.id.to_string()), std::string::npos) << lines[0];
        }
        EXPECT_NE(left_alone(*logs.capture, plain)[0].find("it holds no .git file"), std::string::npos);
        EXPECT_NE(left_alone(*logs.capture, clone)[0].find("not a worktree of this repository"), std::string::npos);
        deployment_.reset();
    }
    EXPECT_EQ(read_file(others_worktree / "theirs.txt"), "theirs");
    EXPECT_NE(sh("git worktree list --porcelain", other).find(others_worktree.string()), std::string::npos);
    EXPECT_EQ(trim(sh("git rev-parse HEAD", clone)), initial_commit_);
    EXPECT_EQ(read_file(plain / "mine.txt"), "mine");
    EXPECT_TRUE(std::filesystem::exists(unrecorded / "README.md"));

    // Nothing of theirs is tried again.
    LogCaptureGuard logs;
    start();
    loop_.run(deployment_->cleanup_orphan_executions());
    EXPECT_TRUE(holds_for([&] { return logs.capture->find(spdlog::level::warn, "Left ").empty(); },
                          std::chrono::milliseconds(500)));
    EXPECT_EQ(read_file(plain / "mine.txt"), "mine");
}

}  // namespace
}  // namespace orvanta::testing
