// Runs the pinned Codex app server itself through the whole system, offline: its calls
// of the Responses API go to the loopback stand-in of the model APIs. A turn runs a shell
// command that the user approves through the approvals route; a follow-up resumes the
// session from a fork of its rollout file, and a denial with a reason reaches Codex as
// the user's feedback. Skipped when the package is not in the cache (scripts/setup).

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "db/models/chat.hpp"
#include "db/models/execution_process.hpp"
#include "db/models/executor_session.hpp"
#include "db/models/project.hpp"
#include "db/models/task.hpp"
#include "executors/command.hpp"
#include "executors/logs/patch.hpp"
#include "executors/profile.hpp"
#include "local_deployment/local_deployment.hpp"
#include "local_deployment/service_wiring.hpp"
#include "server/routes/approvals.hpp"
#include "server/routes/events.hpp"
#include "support/http_client.hpp"
#include "support/loopback_server.hpp"
#include "support/model_api_stand_in.hpp"
#include "support/temp_env.hpp"
#include "utils/json/writer.hpp"
#include "utils/port_file.hpp"
#include "utils/process.hpp"
#include "support/wait.hpp"

namespace orvanta::server::routes {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace models = db::models;
namespace logs = executors::logs;
using namespace std::chrono_literals;
using Json = utils::json::Json;
using utils::Uuid;
using testing::ModelApiStandIn;

// The path comes from the source folder compiled into the test, so the package is found whatever
// the working directory is. SetUp skips the test when nothing is there.
const fs::path kCodexJs = fs::path(ORVANTA_SOURCE_DIR) / ".cache" / "agents" / "codex" / "node_modules" / "@openai" /
                          "codex" / "bin" / "codex.js";

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

// The text goes to `/bin/sh -c`, so `&&` chains and redirections work, with 60 seconds to finish.
// A failing command records a test failure but does not stop the test: the output so far is still
// returned, and a caller that compares it may then report a second failure.
std::string sh(const std::string& cmd, const fs::path& cwd) {
    utils::process::Command c{"/bin/sh", {"-c", cmd}, std::nullopt, {}};
    c.cwd = cwd;
    auto r = utils::process::run_capture(c, std::chrono::seconds(60));
    EXPECT_TRUE(r.success()) << cmd << "\n" << r.stdout_bytes << r.stderr_bytes;
    return r.stdout_bytes;
}

class CodexItself : public ::testing::Test {
protected:
    // A skip returns from here at once, yet GoogleTest still calls TearDown, which therefore has
    // to cope with a fixture that is only partly built.
    void SetUp() override {
        if (!fs::exists(kCodexJs)) GTEST_SKIP() << "the pinned Codex is not installed (scripts/setup): " << kCodexJs;
        if (std::system("command -v node >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
        // The environment is changed before this fixture starts its loop thread, because setenv
        // may not run beside a getenv in another thread. Child processes started later inherit
        // these values.
        env_.apply();
        ::setenv("SHELL", "/bin/bash", 1);
        // Git refuses to commit without an identity. Setting it here lets commits work on a
        // machine that has no git settings of its own.
        for (const char* v : {"GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME"}) ::setenv(v, "Test", 1);
        for (const char* v : {"GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"}) ::setenv(v, "test@example.com", 1);
        ::setenv("DISABLE_AUTO_PROJECT_SETUP", "true", 1);
        repo_ = env_.root() / "repo";
        fs::create_directories(repo_);
        // The chat below names "main" as its branch, so the repository needs that branch with at
        // least one commit on it. The subject "init" is compared with the log later.
        sh("git init -q -b main && echo base > README.md && git add README.md && git commit -q -m init", repo_);

        // Codex's own settings: its model provider is the stand-in, reached with no key.
        testing::write_file(env_.home() / ".codex" / "config.toml",
                            "model = \"stand-in-model\"\nmodel_provider = \"standin\"\n\n[model_providers.standin]\n"
                            "name = \"standin\"\nbase_url = \"" + model_api_.base_url() +
                                "/v1\"\nwire_api = \"responses\"\nrequires_openai_auth = false\n");
        Json codex = {{"base_command_override", "node " + executors::shell_word(kCodexJs.string())},
                      {"ask_for_approval", "unless-trusted"},
                      {"sandbox", "workspace-write"}};
        Json profiles = {{"executors", {{"CODEX", {{"DEFAULT", {{"CODEX", codex}}}}}}}};
        // The file has to be written before the reload, and both come before the deployment is
        // created. The profile cache belongs to the whole process and would otherwise still hold
        // what an earlier test left there.
        testing::write_file(env_.data_dir() / "profiles.json", utils::json::to_compact(profiles));
        executors::ExecutorConfigs::reload();
        utils::port_file::write_port_file_sync(1);

        // The loop has to run before the first `use_future` wait below, since nothing else would
        // drive the coroutine and `get()` would block for good. `work_` keeps `run()` from
        // returning while nothing is queued yet.
        thread_ = std::thread([this] { io_.run(); });
        auto ex = io_.get_executor();
        local_deployment::LocalDeploymentOptions options;
        options.config_path = env_.root() / "config.json";
        options.database_path = env_.root() / "db.sqlite";
        options.hooks.events = std::make_shared<local_deployment::EventServiceWiring>(ex);
        deployment_ = asio::co_spawn(ex, local_deployment::LocalDeployment::create(ex, options), asio::use_future).get();
        auto router = std::make_shared<http::Router>();
        mount_approvals_routes(*router, deployment_, deployment_->approvals());
        port_ = testing::serve_on_loopback(ex, router);
    }
    void TearDown() override {
        // The thread is not joinable when SetUp skipped before starting it. `deployment_` is then
        // null as well, so `pool()` below must not be reached.
        if (!thread_.joinable()) return;
        // All connections must stay idle for 100 ms on end, not just at one glance, because a
        // coroutine may give one back and take another right after. The loop is still running
        // here, so that work can finish before `stop()` cuts it off.
        EXPECT_TRUE(orvanta::testing::wait_until_held_for([&] { return pool().idle() == pool().size(); }, 100ms, 5s))
            << "the database pool is still busy";
        io_.stop();
        thread_.join();
        // Removing the file without a reload would leave the Codex override in the process-wide
        // cache for the next test.
        fs::remove(env_.data_dir() / "profiles.json");
        executors::ExecutorConfigs::reload();
    }

    // Runs a coroutine on the loop thread and blocks the caller until it ends; an exception from
    // it is thrown again here. Call it from the test thread only: on the loop thread it would wait
    // for the very thread it blocks.
    template <class T>
    T run(asio::awaitable<T> op) {
        return asio::co_spawn(io_.get_executor(), std::move(op), asio::use_future).get();
    }
    db::DbPool& pool() { return deployment_->db().pool(); }

    // Every entry of the process's conversation, each in its latest form.
    std::map<std::uint64_t, logs::NormalizedEntry> conversation(Uuid process) {
        // The map is keyed by entry index. A later patch for the same index replaces the earlier
        // one, so a tool call first shown as pending ends up with its newest status. When the
        // store is already gone the map is simply empty.
        std::map<std::uint64_t, logs::NormalizedEntry> out;
        if (auto store = run(deployment_->msg_stores()->get(process))) {
            for (const auto& m : (*store)->get_history()) {
                const auto* patch = m.get_if<utils::log_msg::JsonPatch>();
                // Both a message that is not a patch and a patch that carries no entry come out as
                // nullopt and are passed over.
                if (auto e = patch ? logs::extract_normalized_entry_from_patch(patch->patch) : std::nullopt)
                    out.insert_or_assign(e->first, e->second);
            }
        }
        return out;
    }

    // The conversation rebuilt from the stored log of an ended process.
    std::map<std::uint64_t, logs::NormalizedEntry> stored_conversation(Uuid process) {
        std::map<std::uint64_t, logs::NormalizedEntry> out;
        auto stream = run(deployment_->container().stream_normalized_logs(process));
        EXPECT_TRUE(stream);
        if (!stream) return out;
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        // Reading stops at the Finished message, at the end of the stream, at an error item or
        // once 20 seconds have gone by. Whatever was collected until then is returned, so a log
        // cut short shows up in the caller's own checks.
        while (std::chrono::steady_clock::now() < deadline) {
            auto item = run(stream->next());
            if (!item || !item->ok()) break;
            const auto& m = item->value();
            if (m.is<utils::log_msg::Finished>()) break;
            const auto* patch = m.get_if<utils::log_msg::JsonPatch>();
            if (auto e = patch ? logs::extract_normalized_entry_from_patch(patch->patch) : std::nullopt)
                out.insert_or_assign(e->first, e->second);
        }
        return out;
    }

    // The approval the conversation shows as waiting, once it does.
    std::string wait_pending_approval(Uuid process) {
        // Filled by the lambda when it finds a waiting tool call. It stays empty on a timeout or
        // when the run ended first, and callers must assert on that before using it.
        std::string approval_id;
        bool ended = false;
        const auto shown_or_ended = [&] {
            for (const auto& [index, entry] : conversation(process)) {
                const auto* tool = std::get_if<logs::ToolUse>(&entry.entry_type);
                if (!tool) continue;
                if (const auto* w = std::get_if<logs::StatusPendingApproval>(&tool->status.value())) {
                    approval_id = w->approval_id;
                    return true;
                }
            }
            // The row is looked at after the conversation, so an approval that is already visible
            // wins. A run that ended without asking stops the wait at once instead of using up the
            // whole 120 seconds.
            const auto row = run(models::ExecutionProcess::find_by_id(pool(), process));
            ended = row && row->status != models::ExecutionProcessStatus::Running;
            return ended;
        };
        // The wait also succeeds when the run has ended, so its result alone does not prove that
        // an approval was found; the empty id tells the two apart.
        if (!orvanta::testing::wait_until(shown_or_ended, 120s, 50ms) || approval_id.empty()) {
            ADD_FAILURE() << "no pending approval in the conversation" << (ended ? " before the run ended" : "");
        }
        return approval_id;
    }

    // Any status other than Running counts as finished, failures included, so callers compare the
    // returned status themselves. A row that is not found counts as still running.
    models::ExecutionProcess wait_finished(Uuid process) {
        std::optional<models::ExecutionProcess> row;
        EXPECT_TRUE(orvanta::testing::wait_until(
            [&] {
                row = run(models::ExecutionProcess::find_by_id(pool(), process));
                return row && row->status != models::ExecutionProcessStatus::Running;
            },
            120s, 50ms));
        EXPECT_TRUE(row);
        return *row;
    }

    // The row can show the end while the store is still held. Tests wait for this second step
    // before they look at the worktree or read the stored log.
    void wait_released(Uuid process) {
        EXPECT_TRUE(
            orvanta::testing::wait_until([&] { return !run(deployment_->msg_stores()->contains(process)); }, 30s, 20ms))
            << "the message store of " << process.to_string() << " is still held";
    }

    int respond(const std::string& approval, Uuid process, const std::string& status) {
        // `status` is put in as raw JSON, without quotes of its own. For example
        // `{"status":"approved"}` gives
        // `{"execution_process_id":"...","status":{"status":"approved"}}`.
        const std::string body = R"({"execution_process_id":")" + process.to_string() + R"(","status":)" + status + "}";
        return testing::http_request(port_, "POST", "/api/approvals/" + approval + "/respond", body,
                                     "Content-Type: application/json\r\n")
            .status;
    }

    testing::TestEnv env_;
    ModelApiStandIn model_api_;
    fs::path repo_;
    // `io_` is declared before the guard, the thread and the deployment, because the guard is
    // built from its executor. Members are destroyed in reverse, so the deployment is released
    // while the loop object still exists.
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
    std::thread thread_;
    std::shared_ptr<local_deployment::LocalDeployment> deployment_;
    std::uint16_t port_ = 0;
};

TEST_F(CodexItself, ApprovedCommandThenFollowUpWithADenial) {
    models::CreateProject pdata;
    pdata.name = "demo";
    pdata.icon = "x";
    pdata.git_repo_path = repo_.string();
    auto project = run(models::Project::create(pool(), pdata, Uuid::new_v4()));
    models::CreateTask tdata;
    tdata.project_id = project.id;
    tdata.title = "Write out.txt";
    tdata.workflow_id = "default-auto-workflow";
    auto task = run(models::Task::create(pool(), tdata, Uuid::new_v4()));
    // The prompt becomes the write marker followed by " please". The same text is searched for in
    // the last model call at the end, to show that the resumed session still knows it.
    models::CreateChat cdata(Json::parse(R"({"executor":"CODEX"})"), "main",
                            std::string(ModelApiStandIn::kWriteMarker) + " please");
    auto chat = run(models::Chat::create(pool(), cdata, task.id));
    const executors::ExecutorProfileId codex{executors::BaseCodingAgent::Codex, std::nullopt};

    // The first turn: the command waits for the user, who approves it.
    auto first = run(deployment_->local_container().start_chat(chat, codex));
    // `start_chat` hands back the process while the run goes on, so the approval has to be waited
    // for. An empty id would turn the route into `/api/approvals//respond`, hence the assertion
    // before the call.
    const std::string approval = wait_pending_approval(first.id);
    ASSERT_FALSE(approval.empty());
    EXPECT_EQ(respond(approval, first.id, R"({"status":"approved"})"), 200);
    auto done = wait_finished(first.id);
    EXPECT_EQ(done.status, models::ExecutionProcessStatus::Completed);
    // The commit follows the recorded end; the store goes once it is done.
    wait_released(first.id);

    // The chat is read again because `chat` was taken before the run started; the worktree path is
    // expected in the stored row.
    auto fresh = *run(models::Chat::find_by_id(pool(), chat.id));
    ASSERT_TRUE(fresh.container_ref);
    const fs::path worktree = *fresh.container_ref;
    EXPECT_EQ(testing::read_file(worktree / "out.txt"), "written\n");
    // An empty porcelain status means that nothing is modified or untracked, so `out.txt` has been
    // committed. The next check agrees: a log with just the first commit would read exactly
    // "init\n".
    EXPECT_EQ(sh("git status --porcelain", worktree), "");
    EXPECT_NE(sh("git log --format=%s -n 5", worktree), "init\n");

    // The contents come from the stored log, since `wait_released` has just seen the live message
    // store go.
    std::vector<std::string> contents;
    for (const auto& [index, entry] : stored_conversation(first.id)) contents.push_back(entry.content);
    auto has = [&](std::string_view s) {
        return std::find_if(contents.begin(), contents.end(), [&](const std::string& c) {
                   return c.find(s) != std::string::npos;
               }) != contents.end();
    };
    EXPECT_TRUE(has(ModelApiStandIn::kWriteCommand)) << joined(contents);
    EXPECT_TRUE(has(ModelApiStandIn::kAnswerText)) << joined(contents);
    auto session = run(models::ExecutorSession::find_by_execution_process_id(pool(), first.id));
    ASSERT_TRUE(session && session->session_id);
    const std::string first_session = *session->session_id;

    // The follow-up resumes a fork of the first session; the user denies its command
    // with a reason, which reaches Codex as feedback.
    executors::ExecutorAction follow(
        executors::ExecutorActionType(executors::CodingAgentFollowUpRequest{std::string(ModelApiStandIn::kRemoveMarker) + " next", first_session, codex}));
    // `fresh` is passed rather than `chat` because it carries the worktree path, and the later
    // README check looks in that same worktree.
    auto second = run(deployment_->local_container().start_execution(fresh, follow,
                                                                models::ExecutionProcessRunReason::CodingAgent));
    const std::string denial = wait_pending_approval(second.id);
    ASSERT_FALSE(denial.empty());
    // The reason is sent with spaces around it on purpose. The checks below expect "keep the
    // readme" without them, both in the model call and in the conversation.
    EXPECT_EQ(respond(denial, second.id, R"({"status":"denied","reason":"  keep the readme "})"), 200);
    auto done2 = wait_finished(second.id);
    // A denied command does not fail the run: Codex gets the feedback, carries on and ends
    // normally.
    EXPECT_EQ(done2.status, models::ExecutionProcessStatus::Completed);
    wait_released(second.id);
    EXPECT_TRUE(fs::exists(worktree / "README.md"));

    // The bodies cover both runs in one list. The last one belongs to the follow-up after the
    // denial, which is why `back()` must hold both the feedback and the first prompt.
    const auto calls = model_api_.model_call_bodies();
    ASSERT_FALSE(calls.empty());
    EXPECT_NE(calls.back().find("User feedback: keep the readme"), std::string::npos);
    // The resumed session carries the first turn's history.
    EXPECT_NE(calls.back().find(std::string(ModelApiStandIn::kWriteMarker) + " please"), std::string::npos);

    auto session2 = run(models::ExecutorSession::find_by_execution_process_id(pool(), second.id));
    ASSERT_TRUE(session2 && session2->session_id);
    // A fork has an id of its own; an equal id would mean that the first session had been
    // continued in place.
    EXPECT_NE(*session2->session_id, first_session);
    bool forked = false;
    // The walk also meets the date folders and the first session's file. Only names that contain
    // the new id are checked, and `forked` proves that at least one was found.
    for (const auto& e : fs::recursive_directory_iterator(env_.home() / ".codex" / "sessions")) {
        const std::string name = e.path().filename().string();
        if (name.find(*session2->session_id) == std::string::npos) continue;
        forked = true;
        // sessions/Y/M/D/rollout-...-<id>.jsonl
        const auto rel = fs::relative(e.path(), env_.home() / ".codex" / "sessions");
        // The distance counts path parts: year, month, day and file name make 4.
        EXPECT_EQ(std::distance(rel.begin(), rel.end()), 4) << rel;
    }
    EXPECT_TRUE(forked);
    bool denied_shown = false;
    for (const auto& [index, entry] : stored_conversation(second.id))
        if (std::holds_alternative<logs::UserFeedback>(entry.entry_type) && entry.content == "keep the readme")
            denied_shown = true;
    EXPECT_TRUE(denied_shown);
    // The exit monitors let go of their children last, before the loop may stop.
    EXPECT_TRUE(orvanta::testing::wait_until(
        [&] { return run(deployment_->local_container().children().size()) == 0; }, 30s, 20ms))
        << "a run's child is still held after its end";
}

}  // namespace
}  // namespace orvanta::server::routes
