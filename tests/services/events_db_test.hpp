#pragma once

// A real SQLite file opened twice, plainly and with the change hook, as the
// deployment does; helpers to make rows and to wait for the store's patches.

#include <chrono>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "db/database_service.hpp"
#include "db/models/chat.hpp"
#include "db/models/execution_process.hpp"
#include "db/models/follow_up_draft.hpp"
#include "db/models/project.hpp"
#include "db/models/task.hpp"
#include "services/events/event_service.hpp"
#include "support/temp_env.hpp"
#include "support/wait.hpp"
#include "utils/runtime.hpp"

namespace orvanta::services::events::testing_support {

namespace models = db::models;
using db::sqlite::Connection;
using utils::msg_store::MsgStore;
using namespace std::chrono_literals;

inline Json claude_profile() { return Json::parse(R"({"executor":"CLAUDE_CODE"})"); }
inline Json script_action() {
    return Json::parse(R"({"typ":{"type":"ScriptRequest","script":"echo hi"},"next_action":null})");
}

// A migrated database file, made once and copied for each test.
inline const std::filesystem::path& migrated_template() {
    static testing::TempDir dir;
    static const std::filesystem::path file = [] {
        auto path = dir.path() / "template.sqlite";
        db::DatabaseService::open(path);
        return path;
    }();
    return file;
}

class HookedDbTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto& tmpl = migrated_template();
        env_.apply();
        file_ = env_.root() / "db.sqlite";
        std::filesystem::copy_file(tmpl, file_);
        plain_ = db::DatabaseService::open(file_);
        store_ = std::make_shared<MsgStore>();
        counter_ = std::make_shared<std::atomic<std::uint64_t>>(0);
        hooked_ = db::DatabaseService::open(
            file_, EventService::create_hook(store_, counter_, plain_, utils::runtime::rt().executor()));
    }

    template <class T>
    T run(boost::asio::awaitable<T> op) {
        return utils::runtime::block_on(std::move(op));
    }

    db::DbPool& hooked() { return hooked_.pool(); }

    std::size_t mark() const { return store_->get_history().size(); }

    // The patches pushed after `from`: waits for `expected` of them, then watches a
    // while longer, so that an extra one would be seen. Each change is handled on its
    // own, so no later patch can show that an earlier one is not coming.
    std::vector<Json> patches_since(std::size_t from, std::size_t expected) {
        orvanta::testing::wait_until([&] { return store_->get_history().size() >= from + expected; }, 30s);
        orvanta::testing::holds_for([&] { return store_->get_history().size() <= from + expected; }, 150ms);
        std::vector<Json> out;
        auto history = store_->get_history();
        for (std::size_t i = from; i < history.size(); ++i) {
            const auto* p = history[i].get_if<utils::log_msg::JsonPatch>();
            EXPECT_NE(p, nullptr);
            if (p) out.push_back(p->patch);
        }
        return out;
    }

    models::Project project(db::DbPool& pool, const std::string& path = "/repos/app") {
        models::CreateProject data;
        data.name = "app";
        data.icon = std::string(models::DEFAULT_PROJECT_ICON);
        data.git_repo_path = path;
        return run(models::Project::create(pool, data, Uuid::new_v4()));
    }
    models::Task task(db::DbPool& pool, Uuid project_id, const std::string& title = "task") {
        models::CreateTask data;
        data.project_id = project_id;
        data.title = title;
        data.workflow_id = "default-auto-workflow";
        return run(models::Task::create(pool, data, Uuid::new_v4()));
    }
    models::Chat chat(db::DbPool& pool, Uuid task_id) {
        models::CreateChat data(claude_profile(), "main");
        return run(models::Chat::create(pool, data, task_id));
    }
    models::ExecutionProcess process(db::DbPool& pool, Uuid chat_id) {
        models::CreateExecutionProcess data(chat_id, script_action(), models::ExecutionProcessRunReason::SetupScript);
        return run(models::ExecutionProcess::create(pool, data, Uuid::new_v4(), std::nullopt));
    }

    testing::TestEnv env_;
    std::filesystem::path file_;
    db::DatabaseService plain_;
    MsgStorePtr store_;
    EntryCounter counter_;
    db::DatabaseService hooked_;
};

inline const Json& op0(const Json& patch) { return patch.at(0); }
inline std::string task_path(const Uuid& id) { return "/tasks/" + id.to_string(); }
inline std::string process_path(const Uuid& id) { return "/execution_processes/" + id.to_string(); }

}  // namespace orvanta::services::events::testing_support
