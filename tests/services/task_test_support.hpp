#pragma once

// Shared set-up of the task service tests: a private environment with real git
// repositories (from GitFixture), a real migrated database, and a stand-in for
// the execution containers that creates real worktrees and runs a fake agent
// (a shell script) as a real child process in the chat's worktree.

#include <cstdlib>
#include <fstream>
#include <set>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "db/database_service.hpp"
#include "db/models/chat.hpp"
#include "db/models/execution_process.hpp"
#include "db/models/project.hpp"
#include "db/models/task.hpp"
#include "db/models/workflows.hpp"
#include "services/config/config.hpp"
#include "services/task/container_access.hpp"
#include "services/task/plan_manager.hpp"
#include "services/task/task_service.hpp"
#include "services/worktree_manager.hpp"
#include "support/git_fixture.hpp"
#include "utils/blocking.hpp"
#include "utils/json/record.hpp"
#include "utils/prompt.hpp"
#include "utils/text.hpp"

namespace orvanta::test {

using db::models::Chat;
using db::models::Task;
using utils::Uuid;
using Json = utils::json::Json;

template <class T>
T run_sync(boost::asio::awaitable<T> aw) {
    boost::asio::io_context io;
    auto fut = boost::asio::co_spawn(io, std::move(aw), boost::asio::use_future);
    io.run();
    return fut.get();
}

/// Pending approvals held in a set of process ids.
class FakeApprovals : public services::task::PendingApprovals {
public:
    boost::asio::awaitable<bool> has_pending_for_processes(std::vector<Uuid> ids) override {
        for (const auto& id : ids) {
            if (pending.count(id)) co_return true;
        }
        co_return false;
    }
    std::set<Uuid> pending;
};

/// The containers as the task services see them, over real worktrees and a
/// fake agent script.
class FakeContainer : public services::task::ContainerAccess {
public:
    explicit FakeContainer(db::DatabaseService db) : db_(std::move(db)) {}

    boost::asio::awaitable<std::string> create(Chat chat) override {
        auto& pool = db_.pool();
        auto task = co_await Chat::parent_task(pool, chat);
        auto project = co_await Task::parent_project(pool, *task);
        const std::string branch =
            chat.branch ? *chat.branch : utils::text::git_branch_id(task->title) + "-" + utils::text::short_uuid(task->id);
        const auto folder = services::WorktreeManager::get_worktree_base_dir() / branch;
        co_await services::WorktreeManager::create_worktree(project->git_repo_path, branch, folder, chat.base_branch,
                                                           true);
        const std::string ref = folder.string();
        co_await Chat::update_container_ref_and_branch(pool, chat.id, ref, branch);
        co_return ref;
    }

    boost::asio::awaitable<std::string> ensure_container_exists(Chat chat) override {
        auto& pool = db_.pool();
        auto task = co_await Chat::parent_task(pool, chat);
        auto project = co_await Task::parent_project(pool, *task);
        const std::filesystem::path folder(*chat.container_ref);
        co_await services::WorktreeManager::ensure_worktree_exists(project->git_repo_path, *chat.branch, folder);
        co_return *chat.container_ref;
    }

    boost::asio::awaitable<void> start_chat(Chat chat, executors::ExecutorProfileId profile) override {
        if (fail_start) throw std::runtime_error("Container ref not found");
        if (!chat.container_ref || !std::filesystem::exists(*chat.container_ref)) {
            chat.container_ref = co_await create(chat);
        }
        Started s;
        s.chat = chat;
        s.profile = profile;
        s.full_prompt = utils::prompt::build_full_prompt(chat.initial_prompt.value_or(""), {chat.hidden_prompt});
        auto& pool = db_.pool();
        Json action = Json::parse(R"({"typ":{"type":"ScriptRequest","script":"true","language":"Bash","context":"SetupScript"},"next_action":null})");
        db::models::CreateExecutionProcess data(chat.id, action, db::models::ExecutionProcessRunReason::CodingAgent);
        s.process = co_await db::models::ExecutionProcess::create(pool, std::move(data), Uuid::new_v4(), std::nullopt);
        if (agent_script) {
            // The fake agent: a real child in the worktree, given the prompt on stdin.
            const std::string dir = *chat.container_ref;
            const std::string script = *agent_script;
            const std::string prompt_file = dir + "/../" + chat.id.to_string() + ".prompt";
            {
                std::ofstream out(prompt_file, std::ios::binary | std::ios::trunc);
                out << s.full_prompt;
            }
            const std::string cmd = "cd '" + dir + "' && sh '" + script + "' < '" + prompt_file + "'";
            s.exit_code = co_await utils::spawn_blocking([&cmd] { return std::system(cmd.c_str()); });
            co_await db::models::ExecutionProcess::update_completion(
                pool, s.process.id,
                s.exit_code == 0 ? db::models::ExecutionProcessStatus::Completed
                                 : db::models::ExecutionProcessStatus::Failed,
                s.exit_code);
        }
        started.push_back(std::move(s));
    }

    boost::asio::awaitable<void> stop_execution(db::models::ExecutionProcess process) override {
        stopped.push_back(process.id);
        co_await db::models::ExecutionProcess::update_completion(db_.pool(), process.id,
                                                                 db::models::ExecutionProcessStatus::Killed,
                                                                 std::nullopt);
    }

    boost::asio::awaitable<void> copy_project_files(std::filesystem::path source, std::filesystem::path target,
                                                    std::string copy_files) override {
        copied_files.push_back(copy_files);
        for (const auto& name : {std::string(utils::text::trim(copy_files))}) {
            std::filesystem::copy_file(source / name, target / name,
                                       std::filesystem::copy_options::overwrite_existing);
        }
        co_return;
    }

    boost::asio::awaitable<void> copy_task_images_to_worktree(std::filesystem::path worktree, Uuid) override {
        image_copies.push_back(worktree);
        if (fail_images) throw std::runtime_error("Missing cache file: /nowhere");
        co_return;
    }

    boost::asio::awaitable<void> notify(services::config::NotificationConfig, std::string title,
                                        std::string message) override {
        notices.emplace_back(title, message);
        co_return;
    }

    struct Started {
        Chat chat;
        executors::ExecutorProfileId profile;
        std::string full_prompt;
        db::models::ExecutionProcess process;
        int exit_code = 0;
    };
    std::vector<Started> started;
    std::vector<Uuid> stopped;
    std::vector<std::string> copied_files;
    std::vector<std::filesystem::path> image_copies;
    std::vector<std::pair<std::string, std::string>> notices;
    std::optional<std::string> agent_script;
    bool fail_start = false;
    bool fail_images = false;

private:
    db::DatabaseService db_;
};

class TaskFixture : public GitFixture {
protected:
    void SetUp() override {
        const auto& tmpl = migrated_template();
        GitFixture::SetUp();
        db_file_ = root_ / "db.sqlite";
        std::filesystem::copy_file(tmpl, db_file_);
        db_ = db::DatabaseService::open(db_file_);
        config_ = std::make_shared<services::config::SharedConfig>(services::config::Config::defaults(),
                                                                   root_ / "config" / "config.json");
        container_ = std::make_shared<FakeContainer>(db_);
        approvals_ = std::make_shared<FakeApprovals>();
    }

    static const std::filesystem::path& migrated_template() {
        static const std::filesystem::path file = [] {
            auto dir = std::filesystem::temp_directory_path() /
                       ("orvanta-task-template-" + std::to_string(::getpid()));
            std::filesystem::create_directories(dir);
            auto path = dir / "template.sqlite";
            std::filesystem::remove(path);
            db::DatabaseService::open(path);
            return path;
        }();
        return file;
    }

    db::DbPool& pool() { return db_.pool(); }

    template <class T>
    T await(boost::asio::awaitable<T> aw) {
        return run_sync(std::move(aw));
    }

    db::models::Project make_project(const std::filesystem::path& repo,
                                     std::optional<std::string> rule_folders = std::nullopt,
                                     std::optional<std::string> always_included = std::nullopt) {
        db::models::CreateProject data;
        data.name = "app";
        data.icon = std::string(db::models::DEFAULT_PROJECT_ICON);
        data.git_repo_path = repo.string();
        data.rule_folders = std::move(rule_folders);
        data.always_included_rules = std::move(always_included);
        return await(db::models::Project::create(pool(), data, Uuid::new_v4()));
    }

    void add_workflow(const std::string& id, const std::string& content) {
        await(db::models::Workflow::upsert_default(pool(), id, "Test workflow", content));
    }

    services::config::Config config() const { return config_->read(); }

    std::filesystem::path db_file_;
    db::DatabaseService db_;
    std::shared_ptr<services::config::SharedConfig> config_;
    std::shared_ptr<FakeContainer> container_;
    std::shared_ptr<FakeApprovals> approvals_;
};

inline Json claude() { return Json::parse(R"({"executor":"CLAUDE_CODE"})"); }

}  // namespace orvanta::test
