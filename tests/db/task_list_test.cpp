// The task lists and the inactivity scan read what triggers keep per task; here
// they are held against the statements that compute everything from chats and
// processes on every call, on generated boards and through every kind of change.

#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "model_helpers.hpp"
#include "support/board.hpp"
#include "support/task_list_reference.hpp"

namespace orvanta::testing {
namespace {

std::string describe(const TaskWithChatStatus& e) {
    std::ostringstream out;
    const auto& t = e.task;
    // Times are compared as parsed values printed in one form, so a row stored as SQLite text and
    // one stored as RFC 3339 both come out in the same style.
    const auto time = [](const std::optional<DateTime>& d) { return d ? d->to_rfc3339() : std::string("<none>"); };
    out << t.id.to_string() << " project=" << t.project_id.to_string() << " " << t.title
        << " description=" << t.description.value_or("<none>") << " status=" << static_cast<int>(t.status)
        << " actions=" << t.actions_required_count
        << " parent=" << (t.parent_chat_id ? t.parent_chat_id->to_string() : std::string("<none>"))
        << " auto=" << t.auto_start_next_step << " profile=" << t.default_executor_profile_id.value_or("<none>")
        << " created=" << time(t.created_at) << " updated=" << time(t.updated_at)
        << " archived=" << time(t.archived_at) << " running=" << e.has_in_progress_chat
        << " failed=" << e.last_chat_failed << " started=" << e.is_started << " merged=" << e.has_merged_chat
        << " branch=" << e.branch.value_or("<none>") << " base=" << e.base_branch;
    return out.str();
}

// Keeps the order of the list. Comparing two results therefore checks the sort order of the rows
// as well as their contents.
std::vector<std::string> describe(const std::vector<TaskWithChatStatus>& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(describe(e));
    return out;
}

class TaskLists : public ModelTest {
protected:
    // Runs a reference statement and reads its rows into the same record type the model returns.
    // The values to bind come from ids if it is not empty, else from one. With neither, nothing is
    // bound, which fits a statement without placeholders. If both are given, one is ignored.
    std::vector<TaskWithChatStatus> read_reference(const std::string& sql, const std::vector<Uuid>& ids = {},
                                              std::optional<Uuid> one = std::nullopt) {
        return with_conn([&](Connection& c) {
            std::vector<TaskWithChatStatus> out;
            auto stmt = c.prepare(sql);
            // One value is bound per id, so the statement must hold exactly ids.size()
            // placeholders; the caller builds them from the same vector.
            if (!ids.empty()) stmt.bind_all(db::sqlite::each(ids));
            else if (one) stmt.bind_all(*one);
            while (stmt.step()) out.push_back(TaskWithChatStatusRow::from_row(stmt.row()).into_record());
            return out;
        });
    }

    // Takes archived tasks too, as there is no filter. The lookup by ids is thus compared on rows
    // that the other lists leave out.
    std::vector<Uuid> all_ids() { return with_conn([](Connection& c) { return c.query_all<Uuid>("SELECT id FROM tasks"); }); }

    std::vector<Uuid> project_ids() {
        return with_conn([](Connection& c) { return c.query_all<Uuid>("SELECT id FROM projects"); });
    }

    /// Every list variant and the inactivity scan against their references.
    void expect_same_answers(const std::string& when) {
        // This check runs many times within one test; the trace adds the label of the current call
        // to each failure message.
        SCOPED_TRACE(when);
        for (const auto& project : project_ids()) {
            // The board of a project is held against two references, the computed list and the
            // joined statement. Text and order must agree with both.
            const auto board = describe(await(Task::find_by_project_id_with_chat_status(pool(), project)));
            EXPECT_EQ(board, describe(read_reference(
                                 reference::list_statement(false, "WHERE t.project_id = ? AND t.archived_at IS NULL"), {},
                                 project)));
            EXPECT_EQ(board, describe(read_reference(
                                 reference::joined_list_statement("WHERE t.project_id = ? AND t.archived_at IS NULL"),
                                 {}, project)));
        }
        EXPECT_EQ(describe(await(Task::find_all_with_chat_status(pool()))),
                  describe(read_reference(reference::list_statement(false, "WHERE t.archived_at IS NULL"))));
        const auto ids = all_ids();
        // The ids are passed to the model and to the reference in the same order, and the IN list
        // gets one placeholder per id. Without tasks it would be "IN ()", which SQLite accepts and
        // which matches nothing.
        EXPECT_EQ(describe(await(Task::find_by_ids_with_chat_status(pool(), ids))),
                  describe(read_reference(reference::list_statement(true, "WHERE t.id IN (" + db::sqlite::placeholders(ids.size()) + ")"),
                                     ids)));
        // SQLite date modifiers that move the cutoff back from the current time. With "+0 seconds"
        // the cutoff is the present moment, so even activity from a few seconds ago counts as old.
        for (const char* modifier : {"-7 days", "-1 hours", "+0 seconds"}) {
            // Every statement reads the clock itself: a task whose last activity crosses
            // the line while they run changes the answer. Such a round is read again.
            const auto inactive_now = [&] {
                return with_conn([&](Connection& c) { return c.query_all<Uuid>(reference::kInactive, std::string(modifier)); });
            };
            // Each round takes the reference list, asks the model in three ways, then takes the
            // reference again. Rounds 0 to 2 may be repeated; round 3 is compared whatever the
            // second reading says, so the loop ends.
            for (int round = 0;; ++round) {
                const auto want = inactive_now();
                const auto ids = await(Task::find_inactive_task_ids(pool(), modifier));
                const auto count = await(Task::count_inactive(pool(), modifier));
                // Batches of three, each after the last task of the one before, give the same list.
                std::vector<Uuid> batched;
                std::optional<InactiveTask> after;
                // Seven inactive tasks come as batches of 3, 3 and 1, and the short one ends the
                // loop. Six come as 3, 3 and 0, so a full last batch costs one more call. The
                // first call passes an empty after and starts at the beginning.
                for (;;) {
                    auto batch = await(Task::find_inactive_batch(pool(), modifier, after, 3));
                    for (const auto& b : batch) batched.push_back(b.id);
                    if (batch.size() < 3) break;
                    after = batch.back();
                }
                // Nothing writes during a round, so only the passing of time can change the list,
                // by adding tasks to it. If it is the same before and after the three calls, it
                // was also the same while they ran, and a difference is then a real one.
                if (inactive_now() != want && round < 3) continue;
                EXPECT_EQ(ids, want) << modifier;
                EXPECT_EQ(count, static_cast<std::int64_t>(want.size())) << modifier;
                EXPECT_EQ(batched, want) << modifier;
                break;
            }
        }
    }
};

// Three days lie between the ten-day start and the seven-day cutoff. In steps of 1200 seconds that
// is 216 steps, out of 400 tasks whose steps cover about five and a half days. Both sides of the
// cutoff are thus well filled.
TEST_F(TaskLists, BenchmarkBoardGivesTheSameAnswers) {
    bench::BoardShape shape;
    shape.tasks = 400;
    shape.other_tasks = 80;
    shape.age = std::chrono::hours(24 * 10);
    shape.step = std::chrono::seconds(1200);  // the older half lies past seven days
    with_conn([&](Connection& c) { bench::fill_board(c, shape); });
    expect_same_answers("as generated");
    // Two empty lists would also compare as equal. This makes sure that the comparison above had
    // rows to work on.
    const auto in_project = await(Task::find_by_project_id_with_chat_status(pool(), project_ids().front()));
    ASSERT_FALSE(in_project.empty());
}

// Random chats and runs with times in both stored forms, then a random sequence
// of every change the triggers must follow, compared after each round.
TEST_F(TaskLists, EveryKindOfChangeKeepsTheSameAnswers) {
    // The fixed seed gives the same stream of numbers on each run, though ids and clock times
    // still differ. An additional draw anywhere shifts all later ones and so changes the whole
    // sequence of operations.
    std::mt19937 rng(17);
    // Gives an index from 0 to n - 1. n must not be 0, as that would divide by zero, hence the
    // checks for empty vectors before drawing from chats or processes.
    const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    // The literal bounds passed to pick below, 5 for the reasons and 4 for the statuses, have to
    // follow the lengths of these arrays.
    const char* reasons[] = {"setupscript", "cleanupscript", "codingagent", "devserver", "terminal"};
    const char* statuses[] = {"running", "completed", "failed", "killed"};
    const std::string action = script_action().dump();
    // Distinct times, so that no ordering depends on ties; every third one in RFC 3339 form.
    int tick = 0;
    // The counter adds one more second on each call: calls 1 and 2 give SQLite text, call 3 gives
    // RFC 3339. With days_ago at 0 the result lies tick seconds ahead of the clock, so such a row
    // is newer than anything written with the current time and is not yet inactive even at "+0
    // seconds".
    const auto next_time = [&](int days_ago) {
        const auto t = DateTime::now() - std::chrono::hours(24 * days_ago) + std::chrono::seconds(++tick);
        return tick % 3 == 0 ? t.to_rfc3339() : t.to_sqlite();
    };

    std::vector<Uuid> projects{project("/repos/a").id, project("/repos/b").id};
    // Ids that later steps draw their targets from. Steps that add or remove rows also adjust
    // these vectors, since an insert that refers to a deleted task or chat would break its
    // reference.
    std::vector<Uuid> tasks, chats, processes;
    with_conn([&](Connection& c) {
        for (int i = 0; i < 60; ++i) {
            const auto id = Uuid::new_v4();
            // A task shares its age with its chats and runs, so they fall on the same side of a
            // cutoff. Ages 8 to 19 are past seven days and 0 to 6 are not. Age 7 starts on the
            // recent side by only tick seconds and can cross while the test runs.
            const int age = static_cast<int>(pick(20));
            const auto at = next_time(age);
            std::optional<Uuid> parent;
            // Only chats of tasks made earlier can be drawn, so the first task is a root and the
            // generated tree has no cycles. About one in five of the later tasks becomes a
            // sub-task.
            if (!chats.empty() && pick(5) == 0) parent = chats[pick(chats.size())];
            std::optional<std::string> description, profile;
            if (pick(2)) description = "what \"task\" " + std::to_string(i) + " is for";
            if (pick(3) == 0) profile = R"({"executor":"CLAUDE_CODE","variant":"PLAN"})";
            static constexpr const char* kTaskStatuses[] = {"todo", "inprogress", "inreview", "done", "cancelled"};
            // Written in plain SQL so that the times and their stored form can be chosen.
            // archived_at is left out, so the tasks start unarchived, and both times of a task
            // begin equal.
            c.execute("INSERT INTO tasks (id, project_id, title, description, status, actions_required_count, "
                      "parent_chat_id, auto_start_next_step, default_executor_profile_id, created_at, updated_at) "
                      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                      id, projects[pick(2)], "task " + std::to_string(i), description, std::string(kTaskStatuses[pick(5)]),
                      static_cast<std::int64_t>(pick(3)), parent, pick(2) == 0, profile, at, at);
            tasks.push_back(id);
            // A task gets 0 to 3 chats and each chat 0 to 4 runs, so tasks without chats and chats
            // without runs occur as well.
            for (std::size_t k = pick(4); k > 0; --k) {
                const auto chat = Uuid::new_v4();
                const auto chat_at = next_time(age);
                c.execute("INSERT INTO chats (id, task_id, executor_profile_id, base_branch, branch, created_at, updated_at) "
                          "VALUES (?, ?, '{\"executor\":\"CLAUDE_CODE\"}', ?, ?, ?, ?)",
                          chat, id, pick(2) ? "main" : "dev", "b-" + chat.to_string(), chat_at, chat_at);
                chats.push_back(chat);
                for (std::size_t p = pick(5); p > 0; --p) {
                    const auto process = Uuid::new_v4();
                    const std::string status = statuses[pick(4)];
                    // Stays empty for a running process and is stored as NULL; the other three
                    // statuses get an end time.
                    std::optional<std::string> completed;
                    if (status != "running") completed = next_time(age);
                    c.execute("INSERT INTO execution_processes (id, chat_id, run_reason, executor_action, status, "
                              "created_at, completed_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
                              process, chat, std::string(reasons[pick(5)]), action, status, next_time(age), completed);
                    processes.push_back(process);
                }
            }
        }
    });
    // Compared once before any change, so that a fault in how inserts are followed is told apart
    // from one in the updates and deletes below.
    expect_same_answers("as generated");

    // 12 rounds of 6 steps make 72 changes. The comparison runs once per round, so a failure names
    // the round, and the cause is one of its six steps or their combination.
    for (int round = 0; round < 12; ++round) {
        with_conn([&](Connection& c) {
            for (int step = 0; step < 6; ++step) {
                // The bound must equal the number of cases, 0 to 11; a case added without raising
                // it would never be drawn.
                switch (pick(12)) {
                case 0:  // a run ends or starts again
                    if (!processes.empty()) {
                        const std::string status = statuses[pick(4)];
                        std::optional<std::string> completed;
                        if (status != "running") completed = next_time(0);
                        // Going back to "running" also clears completed_at, since completed is
                        // then empty.
                        c.execute("UPDATE execution_processes SET status = ?, completed_at = ? WHERE id = ?", status,
                                  completed, processes[pick(processes.size())]);
                    }
                    break;
                case 1:  // a new run in some chat
                    if (!chats.empty()) {
                        const auto process = Uuid::new_v4();
                        // The status column is not given, so this insert also covers a run that
                        // starts with the default of the table.
                        c.execute("INSERT INTO execution_processes (id, chat_id, run_reason, executor_action, created_at) "
                                  "VALUES (?, ?, ?, ?, ?)",
                                  process, chats[pick(chats.size())], std::string(reasons[pick(5)]), action,
                                  next_time(0));
                        processes.push_back(process);
                    }
                    break;
                case 2:  // a run removed
                    if (!processes.empty()) {
                        // Drawn once and kept, because the same index must name both the deleted
                        // row and the vector entry.
                        const auto i = pick(processes.size());
                        c.execute("DELETE FROM execution_processes WHERE id = ?", processes[i]);
                        processes.erase(processes.begin() + static_cast<std::ptrdiff_t>(i));
                    }
                    break;
                case 3:  // a chat removed, with its runs; sub-tasks of it become root tasks
                    if (!chats.empty()) {
                        const auto i = pick(chats.size());
                        // Ids of the runs that go with the chat stay in processes until case 9
                        // reloads it. An UPDATE or DELETE with such an id matches no row and
                        // changes nothing.
                        c.execute("DELETE FROM chats WHERE id = ?", chats[i]);
                        chats.erase(chats.begin() + static_cast<std::ptrdiff_t>(i));
                    }
                    break;
                case 4:  // a chat moved to another task, with its runs
                    if (!chats.empty()) {
                        // The draw can hit the task that already owns the chat; the statement then
                        // writes the same value again.
                        c.execute("UPDATE chats SET task_id = ? WHERE id = ?", tasks[pick(tasks.size())],
                                  chats[pick(chats.size())]);
                    }
                    break;
                case 5: {  // a new newest chat
                    const auto chat = Uuid::new_v4();
                    // Later than all earlier times from next_time, as the counter has grown, which
                    // is what makes this chat the newest of its task.
                    const auto at = next_time(0);
                    c.execute("INSERT INTO chats (id, task_id, executor_profile_id, branch, created_at, updated_at) "
                              "VALUES (?, ?, '{\"executor\":\"CLAUDE_CODE\"}', ?, ?, ?)",
                              chat, tasks[pick(tasks.size())], "new-" + chat.to_string(), at, at);
                    chats.push_back(chat);
                    break;
                }
                case 6:  // archived or restored, the way the model writes it
                    // The state of the task is not looked at first, so an archived task may be
                    // archived again and an active one restored. CURRENT_TIMESTAMP writes whole
                    // seconds in SQLite form.
                    c.execute(pick(2) ? "UPDATE tasks SET archived_at = CURRENT_TIMESTAMP, updated_at = CURRENT_TIMESTAMP WHERE id = ?"
                                      : "UPDATE tasks SET archived_at = NULL, updated_at = CURRENT_TIMESTAMP WHERE id = ?",
                              tasks[pick(tasks.size())]);
                    break;
                case 7:  // touched long ago or just now
                    c.execute("UPDATE tasks SET updated_at = ? WHERE id = ?", next_time(static_cast<int>(pick(20))),
                              tasks[pick(tasks.size())]);
                    break;
                case 8:  // made a sub-task, or a root task again
                    if (!chats.empty()) {
                        // Left empty in about half of the cases, which writes NULL and makes the
                        // task a root. Otherwise any chat can be drawn, even one of the task
                        // itself or of its sub-tasks, so cycles can arise here.
                        std::optional<Uuid> parent;
                        if (pick(2)) parent = chats[pick(chats.size())];
                        c.execute("UPDATE tasks SET parent_chat_id = ? WHERE id = ?", parent, tasks[pick(tasks.size())]);
                    }
                    break;
                case 10:  // a branch renamed or rebased onto another base
                    if (!chats.empty()) {
                        // Using the counter in the name keeps branch names distinct. "release" is
                        // not used by the generated chats, so a stale base branch would show up.
                        c.execute("UPDATE chats SET branch = ?, base_branch = ? WHERE id = ?",
                                  "renamed-" + std::to_string(tick++), pick(2) ? "main" : "release",
                                  chats[pick(chats.size())]);
                    }
                    break;
                case 11:  // moved to the other project
                    c.execute("UPDATE tasks SET project_id = ? WHERE id = ?", projects[pick(2)],
                              tasks[pick(tasks.size())]);
                    break;
                case 9: {  // a task removed with everything below it
                    // Which chats and runs vanish with the task is not known here, so both vectors
                    // are read back from the tables. Otherwise a later step could insert a run
                    // into a chat that is gone.
                    const auto i = pick(tasks.size());
                    c.execute("DELETE FROM tasks WHERE id = ?", tasks[i]);
                    tasks.erase(tasks.begin() + static_cast<std::ptrdiff_t>(i));
                    chats = c.query_all<Uuid>("SELECT id FROM chats");
                    processes = c.query_all<Uuid>("SELECT id FROM execution_processes");
                    break;
                }
                }
            }
        });
        expect_same_answers("after round " + std::to_string(round));
    }
}

// Tasks of one creation time come in the order the joined statement gave them,
// and a task whose activity row is missing reads as the join's NULLs did.
TEST_F(TaskLists, BoardKeepsTheJoinedStatementsOrderAndNulls) {
    const auto p = project().id;
    const auto at = DateTime::now().to_sqlite();
    // Ids in insertion order, so that the index i of the loop finds a task again below.
    std::vector<Uuid> made;
    with_conn([&](Connection& c) {
        // Odd i take the current time, 2, 6 and 10 the one from 2020, and 0, 4 and 8 the one from
        // 2021. That makes groups of six, three and three equal times, whose inner order only a
        // tie rule decides. The ids are random, so id order is unlikely to match insertion order.
        for (int i = 0; i < 12; ++i) {
            const auto id = Uuid::new_v4();
            // Half of them share one time, the others two.
            const std::string created = i % 2 ? at : (i % 4 ? "2020-01-01 00:00:00" : "2021-06-01T10:00:00.5+00:00");
            c.execute("INSERT INTO tasks (id, project_id, title, created_at, updated_at) VALUES (?, ?, ?, ?, ?)", id,
                      p, "tie " + std::to_string(i), created, created);
            made.push_back(id);
        }
        // With its activity row in place, made[3] would read as running and started, on branch "b"
        // with base "dev". These values differ from what a missing row gives.
        const auto chat_id = Uuid::new_v4();
        c.execute("INSERT INTO chats (id, task_id, executor_profile_id, base_branch, branch) "
                  "VALUES (?, ?, '{\"executor\":\"CLAUDE_CODE\"}', 'dev', 'b')",
                  chat_id, made[3]);
        c.execute("INSERT INTO execution_processes (id, chat_id, run_reason, executor_action, status) "
                  "VALUES (?, ?, 'codingagent', '{}', 'running')",
                  Uuid::new_v4(), chat_id);
        // Comes after the inserts, so that triggers fired by them cannot write to the rows once
        // they are gone. made[3] has a chat and a run, made[4] has neither.
        c.execute("DELETE FROM task_activity WHERE task_id IN (?, ?)", made[3], made[4]);
    });
    const auto board = await(Task::find_by_project_id_with_chat_status(pool(), p));
    // Tasks without an activity row must still be listed, so all twelve are expected.
    ASSERT_EQ(board.size(), made.size());
    EXPECT_EQ(describe(board),
              describe(read_reference(reference::joined_list_statement("WHERE t.project_id = ? AND t.archived_at IS NULL"),
                                      {}, p)));
    // Spells out the values for made[3], so the test does not rest on the reference alone. made[4]
    // is covered by the comparison above.
    for (const auto& e : board) {
        if (e.task.id != made[3]) continue;
        EXPECT_FALSE(e.has_in_progress_chat);
        EXPECT_FALSE(e.is_started);
        EXPECT_EQ(e.branch, std::nullopt);
        EXPECT_EQ(e.base_branch, "");
    }
}

// The first count shows that creating a task adds its row and that a project adds none. The chat
// is there so that the delete also has to remove a chat, after which no activity row may be left
// behind or made anew.
TEST_F(TaskLists, EveryTaskHasOneActivityRowForItsLife) {
    const auto a = task(project().id);
    EXPECT_EQ(count("SELECT COUNT(*) FROM task_activity"), 1);
    chat(a.id);
    EXPECT_EQ(await(Task::delete_(pool(), a.id)), 1u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM task_activity"), 0);
}

}  // namespace
}  // namespace orvanta::testing
