#pragma once

// The benchmarks' large board, written straight into a migrated database: one
// project of 10,000 tasks with one chat and five processes each (50,000
// processes), and a second project of 2,000 tasks with a chat each, so that
// `chats` is not all one project's. Only the ten newest tasks have a run still
// going. Tests fill smaller ones of the same shape.

#include <chrono>
#include <optional>
#include <string>

#include "db/sqlite.hpp"
#include "utils/datetime.hpp"
#include "utils/uuid.hpp"

namespace orvanta::bench {

struct BoardShape {
    int tasks = 10'000;
    int processes_per_task = 5;
    int other_tasks = 2'000;
    /// How long ago the oldest task was created and last touched.
    std::chrono::hours age{24 * 30};
    /// Time between two tasks, oldest first.
    std::chrono::seconds step{60};
};

/// Fills the board in one transaction; returns the big project's id.
inline utils::Uuid fill_board(db::sqlite::Connection& c, const BoardShape& shape = {}) {
    using utils::DateTime;
    using utils::Uuid;
    const auto project = Uuid::new_v4();
    c.execute_batch("BEGIN");
    const auto other = Uuid::new_v4();
    c.execute("INSERT INTO projects (id, name, git_repo_path) VALUES (?, 'big', '/repos/big')", project);
    c.execute("INSERT INTO projects (id, name, git_repo_path) VALUES (?, 'other', '/repos/other')", other);
    const auto start = DateTime::now() - shape.age;
    static constexpr const char* kReasons[] = {"setupscript", "codingagent", "codingagent", "devserver",
                                               "codingagent"};
    static constexpr const char* kStatuses[] = {"completed", "completed", "failed", "killed"};
    const std::string action = R"({"typ":{"type":"CodingAgentFollowUpRequest","prompt":"go"},"next_action":null})";
    for (int i = 0; i < shape.tasks + shape.other_tasks; ++i) {
        const auto task = Uuid::new_v4();
        const auto chat = Uuid::new_v4();
        const auto at = start + shape.step * i;
        const bool mine = i < shape.tasks;
        c.execute(
            "INSERT INTO tasks (id, project_id, title, description, status, created_at, updated_at) "
            "VALUES (?, ?, ?, 'a description of the work', 'inprogress', ?, ?)",
            task, mine ? project : other, "task " + std::to_string(i), at.to_sqlite(), at.to_sqlite());
        c.execute(
            "INSERT INTO chats (id, task_id, executor_profile_id, base_branch, branch, container_ref, created_at, "
            "updated_at) VALUES (?, ?, '{\"executor\":\"CLAUDE_CODE\"}', 'main', ?, ?, ?, ?)",
            chat, task, "ov/" + std::to_string(i), "/wt/" + std::to_string(i), at, at);
        if (!mine) continue;
        for (int p = 0; p < shape.processes_per_task; ++p) {
            const auto when = at + std::chrono::seconds(p);
            // Finished runs of every kind; only the ten newest tasks have a run still going.
            const bool newest = i >= shape.tasks - 10;
            const bool going = newest && p == shape.processes_per_task - 1;
            const char* status = going ? "running" : kStatuses[(i + p) % 4];
            std::optional<DateTime> completed;
            if (!going) completed = when;
            c.execute(
                "INSERT INTO execution_processes (id, chat_id, run_reason, executor_action, status, started_at, "
                "created_at, updated_at, completed_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                Uuid::new_v4(), chat, std::string(kReasons[p]), action, std::string(status), when, when, when,
                completed);
        }
    }
    c.execute_batch("COMMIT");
    return project;
}

}  // namespace orvanta::bench
