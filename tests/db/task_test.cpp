/*
 * Checks the task model by calling its static functions and looking at both the returned records
 * and the stored rows. Two plain tests need no database and cover the prompt text and the reading
 * of the executor profile. The others share a fixture that stores one project, build tasks, chats
 * and runs through helpers, and then query lists, sub-task trees and inactivity. Raw SQL sets
 * fixed times where the order of events matters, and reads stored text whose exact form the parsed
 * records would hide.
 */
#include <gtest/gtest.h>

#include "db/models/image.hpp"
#include "model_helpers.hpp"

namespace orvanta::testing {
namespace {

class TaskModel : public ModelTest {
protected:
    // The base fixture is set up first, since project() already stores a row. GoogleTest builds a
    // new fixture object for each test, so project_ is not shared between tests.
    void SetUp() override {
        ModelTest::SetUp();
        project_ = project();
    }
    Project project_;
};

// Only a missing description gives the bare title. An empty one still counts as present and keeps
// both labels, and no space follows "Description:".
TEST(TaskPrompt, TitleAloneOrLabelledWithTheDescription) {
    struct Case {
        std::optional<std::string> description;
        std::string want;
    };
    for (const auto& c : std::vector<Case>{{std::nullopt, "A"},
                                           {"B", "Title: A\n\nDescription:B"},
                                           {"", "Title: A\n\nDescription:"}}) {
        Task t;
        t.title = "A";
        t.description = c.description;
        EXPECT_EQ(Task::to_prompt(t), c.want);
    }
}

// Whitespace after the value is accepted, here a newline, but one extra character makes the whole
// text unreadable. A lone JSON string is valid JSON and still gives no profile. Bad text yields an
// empty result and no exception.
TEST(TaskProfile, StoredTextReadsWhenItIsOneJsonValue) {
    struct Case {
        std::optional<std::string> text;
        bool present;
    };
    for (const auto& c : std::vector<Case>{{std::nullopt, false},
                                           {"{\"executor\": \"CLAUDE_CODE\"}\n", true},
                                           {"{\"executor\": \"CLAUDE_CODE\"}x", false},
                                           {"not json", false},
                                           {"\"CLAUDE_CODE\"", false}}) {
        Task t;
        t.default_executor_profile_id = c.text;
        const auto id = Task::get_default_executor_profile_id(t);
        EXPECT_EQ(id.has_value(), c.present) << c.text.value_or("<none>");
        // A failed EXPECT does not stop the test, so the value is only read if it is there.
        if (id) {
            EXPECT_EQ((*id)["executor"], "CLAUDE_CODE");
        }
    }
}

TEST_F(TaskModel, CreateStoresATodoTaskAndItsProfileAsCompactText) {
    CreateTask data;
    data.project_id = project_.id;
    data.title = "t";
    // The spaces in this input are there to be lost: the stored text expected below has none, so
    // it was written out anew from the parsed value.
    data.default_executor_profile_id = Json::parse(R"({ "executor" : "CODEX", "variant": "PLAN" })");
    const auto t = await(Task::create(pool(), data, Uuid::new_v4()));
    EXPECT_EQ(t.status, TaskStatus::Todo);
    EXPECT_EQ(t.actions_required_count, 0);
    EXPECT_EQ(t.archived_at, std::nullopt);
    EXPECT_FALSE(t.auto_start_next_step);
    EXPECT_EQ(t.default_executor_profile_id, std::optional<std::string>(R"({"executor":"CODEX","variant":"PLAN"})"));
    // 23 characters is "YYYY-MM-DD HH:MM:SS" with a point and three digits, 19 + 4. Creation thus
    // stores milliseconds, which the parsed time would not show.
    EXPECT_EQ(scalar<std::string>("SELECT created_at FROM tasks WHERE id = ?", t.id).size(), 23u);
    EXPECT_EQ(await(Task::find_by_id(pool(), t.id))->title, "t");
    EXPECT_TRUE(await(Task::exists(pool(), t.id, project_.id)));
    // The same task under another project id is not found, so both ids must match.
    EXPECT_FALSE(await(Task::exists(pool(), t.id, Uuid::new_v4())));

    // The rest of data is unchanged and was accepted before, so the unknown project is what makes
    // the insert fail.
    data.project_id = Uuid::new_v4();  // no such project
    EXPECT_THROW(await(Task::create(pool(), data, Uuid::new_v4())), db::SqliteError);
}

TEST_F(TaskModel, UpdateChangesOnlyWhatIsGiven) {
    auto t = task(project_.id);
    // An UpdateTask with nothing set keeps the title.
    const auto unchanged = await(Task::update(pool(), t.id, project_.id, UpdateTask()));
    EXPECT_EQ(unchanged.title, t.title);
    // 19 characters means whole seconds, unlike the 23 that creation stores. Code that compares
    // these columns as text has to expect both lengths.
    EXPECT_EQ(scalar<std::string>("SELECT updated_at FROM tasks WHERE id = ?", t.id).size(), 19u);

    UpdateTask edit;
    edit.title = "new";
    edit.status = TaskStatus::InReview;
    const auto changed = await(Task::update(pool(), t.id, project_.id, edit));
    EXPECT_EQ(changed.title, "new");
    EXPECT_EQ(changed.status, TaskStatus::InReview);
    // The task exists, but not in this project. The update reports that as a missing row and does
    // not change a task of another project.
    EXPECT_THROW(await(Task::update(pool(), t.id, Uuid::new_v4(), edit)), db::RowNotFound);

    await(Task::update_status_and_actions_required_count(pool(), t.id, TaskStatus::InProgress, 2));
    const auto after = await(Task::find_by_id(pool(), t.id));
    EXPECT_EQ(after->status, TaskStatus::InProgress);
    EXPECT_EQ(after->actions_required_count, 2);
}

TEST_F(TaskModel, StatusTextOutsideTheFiveFailsTheRead) {
    with_conn([](Connection& c) {
        for (const std::string text : {"actionrequired", "Todo"}) {
            try {
                c.query_one<TaskStatus>("SELECT ?", text);
                ADD_FAILURE();
            } catch (const db::ColumnDecodeError& e) {
                EXPECT_EQ(e.reason(), "invalid value \"" + text + "\" for enum TaskStatus");
            }
        }
    });
}

// Builds one task per situation, with the rule to be shown in its title, then reads all of them in
// one list. The order in which chats and runs are made matters, because the failure flag depends
// on which run is the latest.
TEST_F(TaskModel, ListFlagsFollowTheRunsThatCount) {
    using R = ExecutionProcessRunReason;
    using S = ExecutionProcessStatus;
    const auto no_chats = task(project_.id, "no chats");
    const auto dev_only = task(project_.id, "dev server only");
    // This run is never finished, yet the task is expected to be neither started nor in progress,
    // so dev servers are left out of both flags.
    process(chat(dev_only.id).id, R::DevServer);
    const auto killed_last = task(project_.id, "killed last");
    {
        const auto c = chat(killed_last.id);
        finish(process(c.id, R::SetupScript).id, S::Completed);
        // A killed run counts as a failure. The terminal run started after it is newer but must
        // not hide it.
        finish(process(c.id, R::CodingAgent).id, S::Killed, std::nullopt);
        process(c.id, R::Terminal);  // does not count
    }
    const auto recovered = task(project_.id, "recovered");
    {
        const auto c = chat(recovered.id);
        // The failure is in the first chat and the later success in the second. The flag is
        // expected to be off, so the latest run over all chats decides.
        finish(process(c.id).id, S::Failed, 1);
        finish(process(chat(recovered.id).id).id, S::Completed);  // a newer run in another chat
    }
    const auto late_failure = task(project_.id, "late failure in the older chat");
    {
        const auto older = chat(late_failure.id);
        const auto newer = chat(late_failure.id);
        // The reverse case: the newer chat succeeds first, then a run in the older chat fails. The
        // flag is expected to be on, so the order of runs counts and not the order of chats.
        finish(process(newer.id).id, S::Completed);
        finish(process(older.id).id, S::Failed, 2);
    }
    const auto running = task(project_.id, "running");
    const auto running_chat = chat(running.id);
    await(Chat::update_container_ref_and_branch(pool(), running_chat.id, "/wt", "feature"));
    process(running_chat.id);

    const auto list = await(Task::find_by_project_id_with_chat_status(pool(), project_.id));
    std::map<std::string, TaskWithChatStatus> by_title;
    // operator[] adds an empty entry for an unknown title, and its flags could pass for real ones.
    // The titles used below must match those above exactly.
    for (const auto& t : list) by_title[t.task.title] = t;
    ASSERT_EQ(by_title.size(), 6u);
    EXPECT_EQ(list.front().task.id, running.id);  // newest first

    const auto& n = by_title["no chats"];
    EXPECT_FALSE(n.has_in_progress_chat || n.last_chat_failed || n.is_started || n.has_merged_chat);
    EXPECT_EQ(n.branch, std::nullopt);
    EXPECT_EQ(n.base_branch, "");
    EXPECT_FALSE(by_title["dev server only"].is_started);
    EXPECT_FALSE(by_title["dev server only"].has_in_progress_chat);
    EXPECT_TRUE(by_title["killed last"].last_chat_failed);
    EXPECT_TRUE(by_title["killed last"].is_started);
    EXPECT_FALSE(by_title["recovered"].last_chat_failed);
    EXPECT_TRUE(by_title["late failure in the older chat"].last_chat_failed);
    EXPECT_TRUE(by_title["running"].has_in_progress_chat);
    EXPECT_EQ(by_title["running"].branch, std::optional<std::string>("feature"));
    EXPECT_EQ(by_title["running"].base_branch, "main");

    // By ids the missing base branch reads "main"; archived tasks are included there only.
    await(Task::archive_many(pool(), {no_chats.id, no_chats.id}));
    // The id was given twice when archiving, which must do no harm. The lookup by ids still finds
    // the archived task.
    const auto by_ids = await(Task::find_by_ids_with_chat_status(pool(), {no_chats.id}));
    ASSERT_EQ(by_ids.size(), 1u);
    EXPECT_EQ(by_ids[0].base_branch, "main");
    // Five of the six tasks remain. The list over all projects gives the same number, as there is
    // only one project.
    EXPECT_EQ(await(Task::find_by_project_id_with_chat_status(pool(), project_.id)).size(), 5u);
    EXPECT_EQ(await(Task::find_all_with_chat_status(pool())).size(), 5u);
    const auto archived = await(Task::find_archived_by_project_id(pool(), project_.id));
    ASSERT_EQ(archived.size(), 1u);
    EXPECT_EQ(scalar<std::string>("SELECT archived_at FROM tasks WHERE id = ?", no_chats.id).size(), 19u);
    await(Task::unarchive_many(pool(), {no_chats.id}));
    EXPECT_TRUE(await(Task::find_archived_by_project_id(pool(), project_.id)).empty());
    // An empty list of ids gives an empty result, neither an error nor all tasks.
    EXPECT_TRUE(await(Task::find_by_ids_with_chat_status(pool(), {})).empty());
    EXPECT_TRUE(await(Task::find_by_ids(pool(), {})).empty());
}

// A sub-task points to a chat, and the chat belongs to the parent task, so the tree is walked from
// task to chats to tasks. Here a's chat leads to b and b's chat to c. A task with no chats, or
// with a chat that has no sub-tasks, gives an empty list.
TEST_F(TaskModel, SubtaskTreeFollowsChatsAndStopsOnCycles) {
    const auto a = task(project_.id, "a");
    EXPECT_TRUE(await(Task::find_all_subtask_ids(pool(), a.id)).empty());
    const auto a_chat = chat(a.id);
    EXPECT_TRUE(await(Task::find_all_subtask_ids(pool(), a.id)).empty());
    const auto b = task(project_.id, "b", a_chat.id);
    const auto c = task(project_.id, "c", chat(b.id).id);
    auto tree = await(Task::find_all_subtask_ids(pool(), a.id));
    // Compared as sets, so the order of the ids is left open.
    EXPECT_EQ(std::set<Uuid>(tree.begin(), tree.end()), (std::set<Uuid>{b.id, c.id}));

    // a's parent is a chat of c: a cycle. It ends, and the start is part of it.
    exec("UPDATE tasks SET parent_chat_id = ? WHERE id = ?", chat(c.id).id, a.id);
    tree = await(Task::find_all_subtask_ids(pool(), a.id));
    EXPECT_EQ(std::set<Uuid>(tree.begin(), tree.end()), (std::set<Uuid>{a.id, b.id, c.id}));
    // The set above would swallow repeated ids. The size of the list shows that the cycle returned
    // none of them twice.
    EXPECT_EQ(tree.size(), 3u);
}

TEST_F(TaskModel, InactiveRootTasksByTheirLatestActivity) {
    // Overwrites updated_at directly. It has to come after the other steps for a task, as those
    // may set the column to the current time.
    const auto stamp = [&](Uuid task_id, const char* updated) {
        exec("UPDATE tasks SET updated_at = ? WHERE id = ?", std::string(updated), task_id);
    };
    // Late in the day by its own update, early by its process: judged by the later one.
    const auto evening = task(project_.id, "evening");
    const auto evening_run = process(chat(evening.id).id);
    finish(evening_run.id, ExecutionProcessStatus::Completed);
    // The T form is chosen against the space form in the next line. Compared as plain text,
    // "2020-01-01T08" sorts after "2020-01-01 20", as T is greater than a space, and evening would
    // be judged by 08:00 and come first. Compared as times, 20:00 is the later one.
    exec("UPDATE execution_processes SET completed_at = '2020-01-01T08:00:00+00:00' WHERE id = ?", evening_run.id);
    stamp(evening.id, "2020-01-01 20:00:00");
    const auto noon = task(project_.id, "noon");
    stamp(noon.id, "2020-01-01 12:00:00");
    const auto recent = task(project_.id, "recent run");
    const auto recent_run = process(chat(recent.id).id);
    // The run has just ended, so the task is active although its own updated_at is years old.
    finish(recent_run.id, ExecutionProcessStatus::Completed);
    stamp(recent.id, "2020-01-01 00:00:00");
    const auto busy = task(project_.id, "busy");
    process(chat(busy.id).id);  // still running
    stamp(busy.id, "2020-01-01 00:00:00");
    const auto archived = task(project_.id, "archived");
    await(Task::archive_many(pool(), {archived.id}));
    stamp(archived.id, "2020-01-01 00:00:00");
    const auto sub = task(project_.id, "sub", chat(noon.id).id);
    stamp(sub.id, "2020-01-01 00:00:00");
    // Stamped again because noon has been given a chat since the first time.
    stamp(noon.id, "2020-01-01 12:00:00");
    // Archived meanwhile, its run ending while it was: judged by that run once it is back.
    const auto back = task(project_.id, "back");
    const auto back_run = process(chat(back.id).id);
    await(Task::archive_many(pool(), {back.id}));
    finish(back_run.id, ExecutionProcessStatus::Completed);
    // Set while the task is archived, so its activity has to be right after the restore although
    // the run changed in between.
    exec("UPDATE execution_processes SET completed_at = '2020-01-01T10:00:00+00:00' WHERE id = ?", back_run.id);
    await(Task::unarchive_many(pool(), {back.id}));
    stamp(back.id, "2020-01-01 00:00:00");

    const auto ids = await(Task::find_inactive_task_ids(pool(), "-1 days"));
    // Oldest activity first: back at 10:00, noon at 12:00, evening at 20:00. The others are left
    // out for a recent run, a running one, being archived, or being a sub-task.
    EXPECT_EQ(ids, (std::vector<Uuid>{back.id, noon.id, evening.id}));
}

// The link rows and chats go with the task, while the image stays, as it is a record of its own.
TEST_F(TaskModel, DeleteRemovesLinksButNotImages) {
    const auto t = task(project_.id);
    const auto image = await(Image::create(pool(), CreateImage("a.png", "a.png", "image/png", 3, "hash")));
    await(TaskImage::associate_many_dedup(pool(), t.id, {image.id}));
    chat(t.id);
    EXPECT_EQ(await(Task::delete_(pool(), t.id)), 1u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM task_images"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM chats"), 0);
    EXPECT_TRUE(await(Image::find_by_id(pool(), image.id)));
    // Deleting a task that is already gone reports 0 rows and does not throw.
    EXPECT_EQ(await(Task::delete_(pool(), t.id)), 0u);
    EXPECT_FALSE(await(Task::find_by_id(pool(), t.id)));
}

TEST_F(TaskModel, RowidReadsTheSameRow) {
    const auto t = task(project_.id);
    // rowid is the integer key SQLite keeps for a row next to the id column.
    const auto rowid = scalar<std::int64_t>("SELECT rowid FROM tasks WHERE id = ?", t.id);
    EXPECT_EQ(await(Task::find_by_rowid(pool(), rowid))->id, t.id);
    // Only one task is stored, so a number 100 higher has no row, and the result is empty.
    EXPECT_FALSE(await(Task::find_by_rowid(pool(), rowid + 100)));
    EXPECT_EQ(await(Task::parent_project(pool(), t))->id, project_.id);
}

}  // namespace
}  // namespace orvanta::testing
