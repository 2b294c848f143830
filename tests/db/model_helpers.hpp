/*
 * Gives model tests the rows they work on: each factory fills a creation request with usable
 * defaults, stores it through its model and returns the stored record. The rows depend on one
 * another, so a test calls project, task, chat and process in that order and passes each id on to
 * the next. The remaining helpers run plain SQL on the same database.
 */
#pragma once

// Small factories for the model tests.

#include <string>

#include "db/models/chat.hpp"
#include "db/models/execution_process.hpp"
#include "db/models/project.hpp"
#include "db/models/task.hpp"
#include "db_fixture.hpp"

namespace orvanta::testing {

using namespace orvanta::db::models;
using db::sqlite::Connection;
using db::sqlite::Row;
using Json = utils::json::Json;

inline Json claude_profile() { return Json::parse(R"({"executor":"CLAUDE_CODE"})"); }
// The script is pasted into the JSON text as it stands, so quotes, backslashes and line breaks in
// it must already be escaped.
inline Json script_action(const std::string& script = "echo hi") {
    return Json::parse(R"({"typ":{"type":"ScriptRequest","script":")" + script + R"("},"next_action":null})");
}

class ModelTest : public DbTest {
protected:
    Project project(const std::string& path = "/repos/app") {
        CreateProject data;
        data.name = "app";
        data.icon = std::string(DEFAULT_PROJECT_ICON);
        data.git_repo_path = path;
        return await(Project::create(pool(), data, Uuid::new_v4()));
    }

    Task task(Uuid project_id, const std::string& title = "task", std::optional<Uuid> parent_chat = std::nullopt) {
        CreateTask data;
        data.project_id = project_id;
        data.title = title;
        data.parent_chat_id = parent_chat;
        data.workflow_id = "default-auto-workflow";
        return await(Task::create(pool(), data, Uuid::new_v4()));
    }

    Chat chat(Uuid task_id) {
        CreateChat data{claude_profile(), "main", std::nullopt, std::nullopt};
        return await(Chat::create(pool(), data, task_id));
    }

    ExecutionProcess process(Uuid chat_id, ExecutionProcessRunReason reason = ExecutionProcessRunReason::CodingAgent,
                             std::optional<std::string> before = std::nullopt) {
        // The action is a script request whatever the reason, so a process with the default
        // CodingAgent reason carries one too.
        CreateExecutionProcess data{chat_id, script_action(), reason};
        return await(ExecutionProcess::create(pool(), data, Uuid::new_v4(), before));
    }

    // The exit code defaults to 0 for failed statuses as well; pass std::nullopt to record none.
    void finish(Uuid process_id, ExecutionProcessStatus status, std::optional<std::int64_t> code = 0) {
        await(ExecutionProcess::update_completion(pool(), process_id, status, code));
    }

    std::int64_t count(const std::string& sql) {
        return with_conn([&](Connection& c) { return c.query_one<std::int64_t>(sql); });
    }

    template <class... A>
    void exec(const std::string& sql, const A&... args) {
        with_conn([&](Connection& c) { c.execute(sql, args...); });
    }

    template <class T, class... A>
    T scalar(const std::string& sql, const A&... args) {
        return with_conn([&](Connection& c) { return c.query_one<T>(sql, args...); });
    }
};

}  // namespace orvanta::testing
