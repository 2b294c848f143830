#pragma once

// A deployment in temporary folders: its own HOME, XDG folders and TMPDIR, a real
// SQLite file, a real git repository with one commit, and an event loop run by a
// few threads. Fake agents and scripts are small shell scripts.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "db/models/chat.hpp"
#include "db/models/execution_process.hpp"
#include "db/models/execution_process_logs.hpp"
#include "db/models/project.hpp"
#include "db/models/task.hpp"
#include "executors/actions.hpp"
#include "executors/profile.hpp"
#include "local_deployment/local_deployment.hpp"
#include "support/temp_env.hpp"
#include "support/wait.hpp"
#include "utils/port_file.hpp"
#include "utils/process.hpp"

namespace orvanta::testing {

namespace models = db::models;
using utils::Uuid;

/// Runs `cmd` through /bin/sh in `cwd`; fails the test on a non-zero exit.
inline std::string sh(const std::string& cmd, const std::filesystem::path& cwd = {}) {
    utils::process::Command c{"/bin/sh", {"-c", cmd}, std::nullopt, {}};
    if (!cwd.empty()) c.cwd = cwd;
    auto r = utils::process::run_capture(c, std::chrono::seconds(60));
    EXPECT_TRUE(r.success()) << cmd << "\n" << r.stdout_bytes << r.stderr_bytes;
    return r.stdout_bytes;
}

inline void write_script(const std::filesystem::path& p, const std::string& body) {
    write_file(p, "#!/bin/bash\n" + body);
    ::chmod(p.c_str(), 0755);
}

/// An event loop on four threads.
class Loop {
public:
    Loop() { start(); }
    ~Loop() { stop(); }
    /// Runs the loop again after a stop (the next repetition of the test program).
    void start() {
        if (!threads_.empty()) return;
        io_.restart();
        guard_.emplace(io_.get_executor());
        for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    void stop() {
        if (threads_.empty()) return;
        guard_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
        threads_.clear();
    }
    boost::asio::any_io_executor executor() { return io_.get_executor(); }

    /// Runs the coroutine on the loop and waits for its result (at most `limit`).
    template <class T>
    T run(boost::asio::awaitable<T> op, std::chrono::seconds limit = std::chrono::seconds(120)) {
        auto fut = boost::asio::co_spawn(io_, std::move(op), boost::asio::use_future);
        if (fut.wait_for(limit) != std::future_status::ready) throw std::runtime_error("operation timed out");
        return fut.get();
    }

private:
    boost::asio::io_context io_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
    std::vector<std::thread> threads_;
};

/// Stops a loop once every test has run: its threads may still be running a
/// deployment's background work, which must not outlive the program's static
/// objects (the loggers among them) that exit destroys. A repeated run
/// (--gtest_repeat) starts it again for each repetition after the first.
class LoopEnd final : public ::testing::Environment {
public:
    explicit LoopEnd(Loop& loop) : loop_(loop) {}
    void SetUp() override { loop_.start(); }
    void TearDown() override { loop_.stop(); }

private:
    Loop& loop_;
};

/// The loop every deployment of this test program runs on. It is not stopped
/// before the last test has ended: a deployment's background tasks (the clean-up
/// loop, a blocking call that is still running when its test ends) must never
/// find their loop gone.
inline Loop& shared_loop() {
    static Loop* loop = [] {
        auto* made = new Loop();
        ::testing::AddGlobalTestEnvironment(new LoopEnd(*made));
        return made;
    }();
    return *loop;
}

/// Fast timings for tests that do not measure the stop's own timing.
inline local_deployment::ContainerTimings fast_timings() {
    local_deployment::ContainerTimings t;
    t.child_poll = std::chrono::milliseconds(20);
    t.interrupt_wait = std::chrono::milliseconds(500);
    t.signal_grace = std::chrono::milliseconds(300);
    t.output_drain = std::chrono::milliseconds(3000);
    return t;
}

class DeploymentFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // A server child of a crash test runs in the environment its parent made.
        if (std::getenv("ORVANTA_TEST_SERVER_CHILD_DIR") == nullptr) env_.apply();
        ::setenv("SHELL", "/bin/bash", 1);
        ::setenv("GIT_AUTHOR_NAME", "Test", 1);
        ::setenv("GIT_AUTHOR_EMAIL", "test@example.com", 1);
        ::setenv("GIT_COMMITTER_NAME", "Test", 1);
        ::setenv("GIT_COMMITTER_EMAIL", "test@example.com", 1);
        ::setenv("DISABLE_AUTO_PROJECT_SETUP", "true", 1);
        ::unsetenv("ENABLE_WORKTREE_ORPHAN_CLEANUP");
        ::unsetenv("CLEANUP_INTERVAL_SECS");
        repo_ = env_.root() / "repo";
        std::filesystem::create_directories(repo_);
        sh("git init -q -b main && echo base > README.md && git add README.md && git commit -q -m init", repo_);
        initial_commit_ = trim(sh("git rev-parse HEAD", repo_));
        scripts_ = env_.root() / "scripts";
        std::filesystem::create_directories(scripts_);
    }

    void TearDown() override { deployment_.reset(); }

    /// Builds the deployment; `hooks` replace the base services.
    void start(deployment::DeploymentHooks hooks = {}, local_deployment::ContainerTimings timings = fast_timings()) {
        local_deployment::LocalDeploymentOptions options;
        options.app_version = "0.0.0-test";
        options.hooks = std::move(hooks);
        options.timings = timings;
        options.defer_periodic_cleanup = defer_periodic_cleanup_;
        if (github_settings_) options.github = *github_settings_;
        deployment_ = loop_.run(local_deployment::LocalDeployment::create(loop_.executor(), std::move(options)));
    }

    db::DbPool& pool() { return deployment_->db().pool(); }
    local_deployment::LocalContainerService& container() { return deployment_->local_container(); }

    /// Makes `script` the default Claude Code profile's command (permissions skipped),
    /// as a test that runs a fake agent through the deployment needs it; undo it with
    /// `remove_fake_claude` in TearDown.
    void install_fake_claude(const std::string& script) {
        write_script(scripts_ / "fake-claude", script);
        write_file(env_.data_dir() / "profiles.json",
                   R"({"executors":{"CLAUDE_CODE":{"DEFAULT":{"display_name":"Fake","CLAUDE_CODE":{"base_command_override":")" +
                       (scripts_ / "fake-claude").string() + R"(","dangerously_skip_permissions":true}}}}})");
        executors::ExecutorConfigs::reload();
        utils::port_file::write_port_file_sync(1);
    }

    void remove_fake_claude() {
        std::filesystem::remove(env_.data_dir() / "profiles.json");
        executors::ExecutorConfigs::reload();
    }

    models::Project make_project(std::optional<std::string> setup = std::nullopt,
                                 std::optional<std::string> cleanup = std::nullopt) {
        models::CreateProject data;
        data.name = "demo";
        data.icon = "x";
        data.git_repo_path = repo_.string();
        data.setup_script = std::move(setup);
        data.cleanup_script = std::move(cleanup);
        return loop_.run(models::Project::create(pool(), std::move(data), Uuid::new_v4()));
    }

    models::Task make_task(const models::Project& project, std::string title = "Add Search Page") {
        models::CreateTask data;
        data.project_id = project.id;
        data.title = std::move(title);
        return loop_.run(models::Task::create(pool(), std::move(data), Uuid::new_v4()));
    }

    models::Chat make_chat(const models::Task& task, std::optional<std::string> initial_prompt = std::nullopt) {
        models::CreateChat data;
        data.executor_profile_id = utils::json::Json::parse(R"({"executor":"CLAUDE_CODE"})");
        data.base_branch = "main";
        data.initial_prompt = std::move(initial_prompt);
        return loop_.run(models::Chat::create(pool(), std::move(data), task.id));
    }

    /// A chat whose worktree exists, re-read after creation.
    models::Chat chat_with_worktree(const models::Task& task) {
        auto chat = make_chat(task);
        loop_.run(container().create(chat));
        return *loop_.run(models::Chat::find_by_id(pool(), chat.id));
    }

    std::optional<models::ExecutionProcess> process(const Uuid& id) {
        return loop_.run(models::ExecutionProcess::find_by_id(pool(), id));
    }

    /// Waits until the process row leaves "running".
    models::ExecutionProcess wait_finished(const Uuid& id, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        std::optional<models::ExecutionProcess> p;
        EXPECT_TRUE(wait_until(
            [&] {
                p = process(id);
                return p && p->status != models::ExecutionProcessStatus::Running;
            },
            limit))
            << "process " << id.to_string() << " still running";
        return *p;
    }

    /// Waits until the exit monitor has let go of the process (no store in the map).
    void wait_released(const Uuid& id) {
        EXPECT_TRUE(wait_until([&] { return !loop_.run(deployment_->msg_stores()->contains(id)); }));
    }

    std::vector<utils::log_msg::LogMsg> stored_log(const Uuid& id) {
        auto rec = loop_.run(models::ExecutionProcessLogs::find_by_execution_id(pool(), id));
        if (!rec) return {};
        return models::ExecutionProcessLogs::parse_logs(*rec);
    }

    std::string stored_stdout(const Uuid& id) {
        std::string out;
        for (const auto& m : stored_log(id)) {
            if (auto* s = m.get_if<utils::log_msg::Stdout>()) out += s->text;
        }
        return out;
    }

    static executors::ExecutorAction script(std::string body,
                                            executors::ScriptContext ctx = executors::ScriptContext::SetupScript,
                                            std::unique_ptr<executors::ExecutorAction> next = nullptr) {
        return executors::ExecutorAction(executors::ScriptRequest{std::move(body), executors::ScriptRequestLanguage::Bash, ctx},
                                         std::move(next));
    }

    static std::string trim(std::string s) {
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
        return s;
    }

    TestEnv env_;
    Loop& loop_ = shared_loop();
    /// Set before start(): the periodic clean-up loop stays off, so that a test
    /// runs its passes alone.
    bool defer_periodic_cleanup_ = false;
    /// Where the deployment reaches GitHub; the environment's when unset.
    std::optional<services::github::GitHubSettings> github_settings_;
    std::shared_ptr<local_deployment::LocalDeployment> deployment_;
    std::filesystem::path repo_;
    std::filesystem::path scripts_;
    std::string initial_commit_;
};

}  // namespace orvanta::testing
