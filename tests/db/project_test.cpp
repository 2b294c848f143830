/*
 * Exercises the Project model against an SQLite pool, from creation through lookup, listing,
 * update and upsert to deletion. Helpers such as project, task and chat insert rows, awaited model
 * calls act on them, and raw SQL forces states or reads back stored text. Several tests compare
 * absolute row counts, so they rely on starting without projects and with just the rows the
 * migrations seed. Where the details of an exception matter, a test catches it by hand, and
 * ADD_FAILURE flags a call that did not throw.
 */
#include <gtest/gtest.h>

#include "db/models/task_template.hpp"
#include "db/models/workflows.hpp"
#include "model_helpers.hpp"

namespace orvanta::testing {
namespace {

class ProjectModel : public ModelTest {};

TEST_F(ProjectModel, EmptyTable) {
    EXPECT_EQ(await(Project::count(pool())), 0);
    EXPECT_TRUE(await(Project::find_all(pool())).empty());
    EXPECT_TRUE(await(Project::find_most_active(pool(), 3)).empty());
    EXPECT_FALSE(await(Project::exists(pool(), Uuid::new_v4())));
}

TEST_F(ProjectModel, DefaultsOfANewProject) {
    EXPECT_EQ(DEFAULT_RULE_FOLDERS.size(), 88u);
    EXPECT_EQ(DEFAULT_ALWAYS_INCLUDED_RULES.size(), 64u);
    const auto p = project();
    EXPECT_EQ(p.icon, "\xF0\x9F\x93\x81");
    // An optional holding an empty string would count as set here, so these must be NULL, although
    // the columns setup_script and dev_script default to ''.
    EXPECT_FALSE(p.setup_script || p.dev_script || p.cleanup_script || p.copy_files || p.rule_folders ||
                 p.always_included_rules);
    EXPECT_EQ(p.workflows_folder, std::optional<std::string>(".orvanta/workflows"));
    EXPECT_EQ(p.created_at, p.updated_at);
    const auto stored = scalar<std::string>("SELECT created_at FROM projects WHERE id = ?", p.id);
    EXPECT_EQ(stored.size(), 23u) << stored;  // YYYY-MM-DD HH:MM:SS.SSS
    EXPECT_EQ(await(Project::count(pool())), 1);
    EXPECT_TRUE(await(Project::exists(pool(), p.id)));
}

TEST_F(ProjectModel, ListsNewestFirstAndMostActiveByChats) {
    const auto a = project("/a");
    const auto b = project("/b");
    const auto idle = project("/idle");
    // Only the place of a is checked below: b and idle are created so close together that their
    // timestamps could be equal.
    exec("UPDATE projects SET created_at = '2020-01-01 00:00:00.000' WHERE id = ?", a.id);
    const auto all = await(Project::find_all(pool()));
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all.back().id, a.id);

    const auto ta = task(a.id);
    chat(ta.id);
    chat(ta.id);
    const auto tb = task(b.id);
    const auto cb = chat(tb.id);
    task(idle.id);  // a task without chats does not count
    // a has two chats and b has one, so b can only come first if the latest chat update decides
    // the rank, not the number of chats.
    exec("UPDATE chats SET updated_at = '2099-01-01T00:00:00+00:00' WHERE id = ?", cb.id);
    const auto active = await(Project::find_most_active(pool(), 3));
    ASSERT_EQ(active.size(), 2u);
    EXPECT_EQ(active[0].id, b.id);
    EXPECT_EQ(active[1].id, a.id);
    // Two projects qualify at this point, so the empty result comes from the limit alone.
    EXPECT_TRUE(await(Project::find_most_active(pool(), 0)).empty());
}

TEST_F(ProjectModel, UpdateWritesEveryValueAndKeepsUpdatedAt) {
    CreateProject data;
    data.name = "app";
    data.icon = "x";
    data.git_repo_path = "/repo";
    data.setup_script = "setup";
    data.dev_script = "dev";
    data.copy_files = "a,b";
    const auto p = await(Project::create(pool(), data, Uuid::new_v4()));
    ProjectFields fields;
    fields.name = "renamed";
    fields.icon = "y";
    fields.git_repo_path = "/repo2";
    fields.dev_script = "dev2";
    fields.copy_files = "c";
    fields.workflows_folder = "wf";
    const auto changed = await(Project::update(pool(), p.id, fields));
    EXPECT_EQ(changed.name, "renamed");
    EXPECT_EQ(changed.git_repo_path, "/repo2");
    // The row held "setup" and fields leaves setup_script unset: update writes the missing value
    // as NULL instead of keeping the old one.
    EXPECT_EQ(changed.setup_script, std::nullopt);
    EXPECT_EQ(changed.workflows_folder, std::optional<std::string>("wf"));
    EXPECT_EQ(changed.updated_at, p.updated_at);
    try {
        // An id without a row raises RowNotFound; update does not create the project.
        await(Project::update(pool(), Uuid::new_v4(), fields));
        ADD_FAILURE();
    } catch (const db::RowNotFound& e) {
        EXPECT_STREQ(e.what(), "no rows returned by a query that expected to return at least one row");
    }
}

TEST_F(ProjectModel, UpsertMergesListsAndReplacesScripts) {
    const auto id = Uuid::new_v4();
    ProjectFields first;
    first.name = "app";
    first.icon = "x";
    first.git_repo_path = "/repo";
    first.setup_script = "s";
    first.dev_script = "d";
    first.cleanup_script = "c";
    first.copy_files = "copy";
    first.rule_folders = "rules";
    first.always_included_rules = "always";
    const auto inserted = await(Project::upsert(pool(), id, first));
    EXPECT_EQ(inserted.workflows_folder, std::nullopt);  // an insert stores exactly what is given

    ProjectFields second;
    second.name = "app2";
    second.icon = std::string(DEFAULT_PROJECT_ICON);
    second.git_repo_path = "/repo";
    second.setup_script = "s2";
    // The id exists now, so this call merges: unset copy_files and rule_folders keep their old
    // values, while an unset dev_script clears "d".
    const auto merged = await(Project::upsert(pool(), id, second));
    EXPECT_EQ(merged.name, "app2");
    EXPECT_EQ(merged.copy_files, std::optional<std::string>("copy"));
    EXPECT_EQ(merged.rule_folders, std::optional<std::string>("rules"));
    EXPECT_EQ(merged.dev_script, std::nullopt);
    EXPECT_EQ(merged.created_at, inserted.created_at);
    // Nineteen characters hold a time to the second, without the .SSS that create stores, so both
    // lengths occur in this table.
    EXPECT_EQ(scalar<std::string>("SELECT updated_at FROM projects WHERE id = ?", id).size(), 19u);

    // A new id with a path another row holds fails on the path's uniqueness.
    EXPECT_THROW(await(Project::upsert(pool(), Uuid::new_v4(), second)), db::SqliteError);
}

TEST_F(ProjectModel, PathsMatchByteForByte) {
    const auto p = project("/repos/app");
    EXPECT_TRUE(await(Project::find_by_git_repo_path(pool(), "/repos/app")));
    EXPECT_FALSE(await(Project::find_by_git_repo_path(pool(), "/repos/app/")));
    EXPECT_FALSE(await(Project::find_by_git_repo_path(pool(), "/Repos/app")));
    // The only project with this path is the excluded one, so a project does not collide with
    // itself.
    EXPECT_FALSE(await(Project::find_by_git_repo_path_excluding_id(pool(), "/repos/app", p.id)));
    EXPECT_TRUE(await(Project::find_by_git_repo_path_excluding_id(pool(), "/repos/app", Uuid::new_v4())));
    try {
        project("/repos/app");
        ADD_FAILURE();
    } catch (const db::SqliteError& e) {
        EXPECT_TRUE(e.is_unique_violation()) << e.what();
    }
}

TEST_F(ProjectModel, DeleteTakesEverythingUnderTheProject) {
    const auto p = project("/a");
    const auto other = project("/b");
    const auto t = task(p.id);
    const auto c = chat(t.id);
    const auto ep = process(c.id);
    // This task belongs to the other project but has a chat of the doomed one as parent, so it
    // must survive with that link cleared.
    const auto foreign_task = task(other.id, "child", c.id);
    await(TaskTemplate::create(pool(), CreateTaskTemplate(p.id, "t", std::nullopt, "mine")));
    await(Workflow::upsert_custom(pool(), "custom", "Custom", "# x", "/a/wf.md", p.id));
    exec("INSERT INTO execution_process_logs (execution_id, logs, byte_size) VALUES (?, 'x', 1)", ep.id);

    // The result counts the project row itself, not the rows removed by cascade; a repeated delete
    // returns 0 and does not throw.
    EXPECT_EQ(await(Project::delete_(pool(), p.id)), 1u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM tasks"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM chats"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM execution_processes"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM execution_process_logs"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM task_templates"), 3);  // the global ones stay
    EXPECT_EQ(count("SELECT COUNT(*) FROM workflows"), 1);       // the built-in one stays
    const auto orphaned = await(Task::find_by_id(pool(), foreign_task.id));
    ASSERT_TRUE(orphaned);
    EXPECT_EQ(orphaned->parent_chat_id, std::nullopt);
    EXPECT_EQ(await(Project::delete_(pool(), p.id)), 0u);
}

TEST_F(ProjectModel, UnreadableRowFailsTheWholeList) {
    project("/a");
    // One undecodable value makes the whole call throw; the row is not skipped, and the error
    // names the column.
    exec("UPDATE projects SET created_at = 'yesterday'");
    try {
        await(Project::find_all(pool()));
        ADD_FAILURE();
    } catch (const db::ColumnDecodeError& e) {
        EXPECT_EQ(e.column(), "created_at");
    }
}

}  // namespace
}  // namespace orvanta::testing
