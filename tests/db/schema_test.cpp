// The schema after all migrations: tables, columns, keys, indexes, trigger and
// the seeded rows.

#include <gtest/gtest.h>

#include <set>
#include <tuple>

#include "db/migrations.hpp"
#include "db_fixture.hpp"

namespace orvanta::testing {
namespace {

using db::sqlite::Connection;
using db::sqlite::Row;

struct Col {
    std::string name;
    std::string type;
    bool notnull;
    std::optional<std::string> dflt;
    bool pk;
};

struct Fk {
    std::string from;
    std::string table;
    std::string to;
    std::string on_delete;
    // Orders by column and target table only, so a std::set keeps one of two keys that agree in
    // both. Comparing two sets uses operator== on the elements, which covers the four fields, so a
    // wrong on_delete or target column still shows up as a difference.
    bool operator<(const Fk& o) const { return std::tie(from, table) < std::tie(o.from, o.table); }
    bool operator==(const Fk& o) const = default;
};

// The default is compared as text, so this has to match the spelling and spacing SQLite reports,
// not merely mean the same.
const std::string kNow = "datetime('now', 'subsec')";
const std::optional<std::string> kNone;

const std::map<std::string, std::vector<Col>>& expected_tables() {
    // Built on the first call, which comes from a running test, so kNow and kNone are already
    // initialised when they are copied in.
    static const std::map<std::string, std::vector<Col>> t = {
        {"projects",
         {{"id", "BLOB", false, kNone, true},
          {"name", "TEXT", true, kNone, false},
          {"git_repo_path", "TEXT", true, "''", false},
          {"setup_script", "TEXT", false, "''", false},
          {"created_at", "TEXT", true, kNow, false},
          {"updated_at", "TEXT", true, kNow, false},
          {"dev_script", "TEXT", false, "''", false},
          {"cleanup_script", "TEXT", false, kNone, false},
          {"copy_files", "TEXT", false, kNone, false},
          {"icon", "TEXT", true, "'\xF0\x9F\x93\x81'", false},
          {"rule_folders", "TEXT", false, kNone, false},
          {"always_included_rules", "TEXT", false, kNone, false},
          {"workflows_folder", "TEXT", false, "'.orvanta/workflows'", false}}},
        {"tasks",
         {{"id", "BLOB", false, kNone, true},
          {"project_id", "BLOB", true, kNone, false},
          {"title", "TEXT", true, kNone, false},
          {"description", "TEXT", false, kNone, false},
          {"status", "TEXT", true, "'todo'", false},
          {"actions_required_count", "INTEGER", true, "0", false},
          {"parent_chat_id", "BLOB", false, kNone, false},
          {"auto_start_next_step", "BOOLEAN", true, "FALSE", false},
          {"default_executor_profile_id", "TEXT", false, kNone, false},
          {"archived_at", "TEXT", false, kNone, false},
          {"created_at", "TEXT", true, kNow, false},
          {"updated_at", "TEXT", true, kNow, false}}},
        {"chats",
         {{"id", "BLOB", false, kNone, true},
          {"task_id", "BLOB", true, kNone, false},
          {"executor", "TEXT", false, kNone, false},
          {"created_at", "TEXT", true, kNow, false},
          {"updated_at", "TEXT", true, kNow, false},
          {"base_branch", "TEXT", true, "'main'", false},
          {"worktree_deleted", "BOOLEAN", true, "FALSE", false},
          {"setup_completed_at", "DATETIME", false, kNone, false},
          {"container_ref", "TEXT", false, kNone, false},
          {"branch", "TEXT", false, kNone, false},
          {"initial_prompt", "TEXT", false, kNone, false},
          {"hidden_prompt", "TEXT", false, kNone, false},
          {"is_plan_container", "BOOLEAN", true, "FALSE", false},
          {"executor_profile_id", "TEXT", false, kNone, false},
          {"main_chat_id", "BLOB", false, kNone, false},
          {"chat_role", "TEXT", true, "'main'", false}}},
        {"execution_processes",
         {{"id", "BLOB", false, kNone, true},
          {"chat_id", "BLOB", true, kNone, false},
          {"status", "TEXT", true, "'running'", false},
          {"exit_code", "INTEGER", false, kNone, false},
          {"started_at", "TEXT", true, kNow, false},
          {"completed_at", "TEXT", false, kNone, false},
          {"created_at", "TEXT", true, kNow, false},
          {"updated_at", "TEXT", true, kNow, false},
          {"executor_action", "TEXT", true, "''", false},
          {"executor_action_type", "TEXT", false, kNone, false},
          {"dropped", "BOOLEAN", true, "0", false},
          {"after_head_commit", "TEXT", false, kNone, false},
          {"before_head_commit", "TEXT", false, kNone, false},
          {"run_reason", "TEXT", true, "'setupscript'", false},
          {"process_group_id", "INTEGER", false, kNone, false},
          {"process_group_leader", "TEXT", false, kNone, false}}},
        {"execution_process_logs",
         {{"execution_id", "BLOB", false, kNone, true},
          {"logs", "TEXT", true, kNone, false},
          {"byte_size", "INTEGER", true, kNone, false},
          {"inserted_at", "TEXT", true, kNow, false}}},
        {"executor_sessions",
         {{"id", "BLOB", false, kNone, true},
          {"chat_id", "BLOB", true, kNone, false},
          {"execution_process_id", "BLOB", true, kNone, false},
          {"session_id", "TEXT", false, kNone, false},
          {"prompt", "TEXT", false, kNone, false},
          {"created_at", "TEXT", true, kNow, false},
          {"updated_at", "TEXT", true, kNow, false},
          {"summary", "TEXT", false, kNone, false}}},
        {"pending_worktree_removals",
         {{"id", "BLOB", false, kNone, true},
          {"task_id", "BLOB", true, kNone, false},
          {"chat_id", "BLOB", true, kNone, false},
          {"worktree_path", "TEXT", true, kNone, false},
          {"git_repo_path", "TEXT", false, kNone, false},
          {"created_at", "TEXT", true, kNow, false}}},
        {"follow_up_drafts",
         {{"id", "TEXT", false, kNone, true},
          {"chat_id", "TEXT", true, kNone, false},
          {"prompt", "TEXT", true, "''", false},
          {"queued", "INTEGER", true, "0", false},
          {"sending", "INTEGER", true, "0", false},
          {"version", "INTEGER", true, "0", false},
          {"variant", "TEXT", false, kNone, false},
          {"image_ids", "TEXT", false, kNone, false},
          {"created_at", "DATETIME", true, "CURRENT_TIMESTAMP", false},
          {"updated_at", "DATETIME", true, "CURRENT_TIMESTAMP", false},
          {"sent_version", "INTEGER", false, kNone, false}}},
        {"merges",
         {{"id", "BLOB", false, kNone, true},
          {"chat_id", "BLOB", true, kNone, false},
          {"merge_type", "TEXT", true, kNone, false},
          {"merge_commit", "TEXT", false, kNone, false},
          {"pr_number", "INTEGER", false, kNone, false},
          {"pr_url", "TEXT", false, kNone, false},
          {"pr_status", "TEXT", false, kNone, false},
          {"pr_merged_at", "TEXT", false, kNone, false},
          {"pr_merge_commit_sha", "TEXT", false, kNone, false},
          {"created_at", "TEXT", true, kNow, false},
          {"target_branch_name", "TEXT", true, kNone, false}}},
        {"images",
         {{"id", "BLOB", false, kNone, true},
          {"file_path", "TEXT", true, kNone, false},
          {"original_name", "TEXT", true, kNone, false},
          {"mime_type", "TEXT", false, kNone, false},
          {"size_bytes", "INTEGER", false, kNone, false},
          {"hash", "TEXT", true, kNone, false},
          {"created_at", "TEXT", true, kNow, false},
          {"updated_at", "TEXT", true, kNow, false}}},
        {"task_images",
         {{"id", "BLOB", false, kNone, true},
          {"task_id", "BLOB", true, kNone, false},
          {"image_id", "BLOB", true, kNone, false},
          {"created_at", "TEXT", true, kNow, false}}},
        {"task_templates",
         {{"id", "BLOB", false, kNone, true},
          {"project_id", "BLOB", false, kNone, false},
          {"title", "TEXT", true, kNone, false},
          {"description", "TEXT", false, kNone, false},
          {"template_name", "TEXT", true, kNone, false},
          {"created_at", "TEXT", true, kNow, false},
          {"updated_at", "TEXT", true, kNow, false}}},
        {"workflows",
         {{"id", "TEXT", false, kNone, true},
          {"name", "TEXT", true, kNone, false},
          {"content", "TEXT", true, kNone, false},
          {"content_hash", "TEXT", true, kNone, false},
          {"is_custom", "BOOLEAN", true, "FALSE", false},
          {"source_path", "TEXT", false, kNone, false},
          {"project_id", "BLOB", false, kNone, false},
          {"created_at", "TEXT", true, kNow, false},
          {"updated_at", "TEXT", true, kNow, false}}},
        {"chat_applied_rules",
         {{"id", "TEXT", false, "lower(hex(randomblob(16)))", true},
          {"chat_id", "BLOB", true, kNone, false},
          {"rule_path", "TEXT", true, kNone, false},
          {"applied_at", "TIMESTAMP", true, "CURRENT_TIMESTAMP", false}}},
        {"custom_migrations",
         {{"id", "INTEGER", false, kNone, true},
          {"name", "TEXT", true, kNone, false},
          {"applied_at", "TEXT", true, kNow, false}}},
        {"task_activity",
         {{"task_id", "BLOB", true, kNone, true},
          {"latest_chat_id", "BLOB", false, kNone, false},
          {"latest_branch", "TEXT", false, kNone, false},
          {"latest_base_branch", "TEXT", false, kNone, false},
          {"running_runs", "INTEGER", true, "0", false},
          {"last_run_status", "TEXT", false, kNone, false},
          {"unfinished_processes", "INTEGER", true, "0", false},
          {"last_activity", "REAL", false, kNone, false},
          {"archivable", "INTEGER", true, "0", false},
          {"project_id", "BLOB", false, kNone, false},
          {"listed", "INTEGER", true, "0", false}}},
    };
    return t;
}

// The expected foreign keys, by the table that holds them. A table is checked only if it is
// listed, so projects, images, custom_migrations and task_activity carry an empty set, which makes
// an unexpected key on them fail. The CASCADE entries form the chain from projects through tasks,
// chats and execution_processes to their logs. parent_chat_id is the exception: SET NULL lets a
// task outlive the chat it came from. follow_up_drafts.chat_id is declared TEXT but refers to a
// BLOB id; SQLite stores a blob in a TEXT column unchanged, so the two still match.
const std::map<std::string, std::set<Fk>>& expected_foreign_keys() {
    static const std::map<std::string, std::set<Fk>> f = {
        {"projects", {}},
        {"tasks", {{"project_id", "projects", "id", "CASCADE"}, {"parent_chat_id", "chats", "id", "SET NULL"}}},
        {"chats", {{"task_id", "tasks", "id", "CASCADE"}, {"main_chat_id", "chats", "id", "CASCADE"}}},
        {"execution_processes", {{"chat_id", "chats", "id", "CASCADE"}}},
        {"execution_process_logs", {{"execution_id", "execution_processes", "id", "CASCADE"}}},
        {"executor_sessions",
         {{"chat_id", "chats", "id", "CASCADE"}, {"execution_process_id", "execution_processes", "id", "CASCADE"}}},
        {"follow_up_drafts", {{"chat_id", "chats", "id", "CASCADE"}}},
        {"merges", {{"chat_id", "chats", "id", "CASCADE"}}},
        {"images", {}},
        {"task_images", {{"task_id", "tasks", "id", "CASCADE"}, {"image_id", "images", "id", "CASCADE"}}},
        {"task_templates", {{"project_id", "projects", "id", "CASCADE"}}},
        {"workflows", {{"project_id", "projects", "id", "CASCADE"}}},
        {"chat_applied_rules", {{"chat_id", "chats", "id", "CASCADE"}}},
        {"custom_migrations", {}},
        {"task_activity", {}},
    };
    return f;
}

struct Idx {
    std::string table;
    std::vector<std::string> columns;  // "name" or "name DESC"
    bool unique;
    std::string where;                 // partial condition, empty when none
};

// The expected indexes by name. The name itself is checked, so
// idx_task_attempts_task_id_created_at must keep it even though the index lies on chats. Template
// names need two unique indexes: a unique index treats NULLs as distinct, so the one over
// project_id and template_name could not stop two global templates from sharing a name, and the
// second covers the rows where project_id IS NULL.
const std::map<std::string, Idx>& expected_indexes() {
    static const std::map<std::string, Idx> i = {
        {"idx_tasks_project_id", {"tasks", {"project_id"}, false, ""}},
        {"idx_tasks_parent_chat_id", {"tasks", {"parent_chat_id"}, false, ""}},
        {"idx_tasks_status", {"tasks", {"status"}, false, ""}},
        {"idx_tasks_actions_required_count", {"tasks", {"actions_required_count"}, false, ""}},
        {"idx_tasks_archived", {"tasks", {"project_id", "archived_at DESC"}, false, ""}},
        {"idx_chats_task_id", {"chats", {"task_id"}, false, ""}},
        {"idx_chats_created_at", {"chats", {"created_at"}, false, ""}},
        {"idx_chats_worktree_deleted", {"chats", {"worktree_deleted"}, false, ""}},
        {"idx_chats_task_worktree", {"chats", {"task_id", "worktree_deleted", "created_at DESC"}, false, ""}},
        {"idx_chats_container_ref", {"chats", {"container_ref"}, false, "container_ref IS NOT NULL"}},
        {"idx_chats_is_plan_container", {"chats", {"is_plan_container"}, false, "is_plan_container = FALSE"}},
        {"idx_chats_task_created", {"chats", {"task_id", "created_at"}, false, ""}},
        {"idx_chats_main_chat_id", {"chats", {"main_chat_id"}, false, "main_chat_id IS NOT NULL"}},
        {"idx_task_attempts_task_id_created_at", {"chats", {"task_id", "created_at DESC"}, false, ""}},
        {"idx_execution_processes_status", {"execution_processes", {"status"}, false, ""}},
        {"idx_execution_processes_chat_id", {"execution_processes", {"chat_id"}, false, ""}},
        {"idx_execution_processes_task_attempt_created_at",
         {"execution_processes", {"chat_id", "created_at"}, false, ""}},
        {"idx_execution_processes_task_attempt_type_created",
         {"execution_processes", {"chat_id", "executor_action_type", "created_at DESC"}, false, ""}},
        {"idx_execution_processes_chat_status", {"execution_processes", {"chat_id", "status"}, false, ""}},
        {"idx_execution_processes_chat_status_reason",
         {"execution_processes", {"chat_id", "status", "run_reason"}, false, ""}},
        {"idx_execution_processes_type", {"execution_processes", {"run_reason"}, false, ""}},
        {"idx_execution_process_logs_inserted_at", {"execution_process_logs", {"inserted_at"}, false, ""}},
        {"idx_executor_sessions_chat_id", {"executor_sessions", {"chat_id"}, false, ""}},
        {"idx_executor_sessions_execution_process_id", {"executor_sessions", {"execution_process_id"}, false, ""}},
        {"idx_executor_sessions_session_id", {"executor_sessions", {"session_id"}, false, ""}},
        {"idx_follow_up_drafts_task_attempt_id", {"follow_up_drafts", {"chat_id"}, false, ""}},
        {"idx_merges_chat_id", {"merges", {"chat_id"}, false, ""}},
        {"idx_merges_open_pr", {"merges", {"chat_id", "pr_status"}, false, "pr_status IS NOT NULL"}},
        {"idx_images_hash", {"images", {"hash"}, false, ""}},
        {"idx_task_images_task_id", {"task_images", {"task_id"}, false, ""}},
        {"idx_task_images_image_id", {"task_images", {"image_id"}, false, ""}},
        {"idx_task_templates_project_id", {"task_templates", {"project_id"}, false, ""}},
        {"idx_task_templates_unique_name_project",
         {"task_templates", {"project_id", "template_name"}, true, "project_id IS NOT NULL"}},
        {"idx_task_templates_unique_name_global", {"task_templates", {"template_name"}, true, "project_id IS NULL"}},
        {"idx_workflows_content_hash", {"workflows", {"content_hash"}, false, ""}},
        {"idx_workflows_project_id", {"workflows", {"project_id"}, false, ""}},
        {"idx_workflows_is_custom", {"workflows", {"is_custom"}, false, ""}},
        {"idx_chat_applied_rules_chat_id", {"chat_applied_rules", {"chat_id"}, false, ""}},
        {"idx_task_activity_idle",
         {"task_activity", {"last_activity"}, false, "archivable = 1 AND unfinished_processes = 0"}},
        {"idx_tasks_project_active_created", {"tasks", {"project_id", "created_at DESC"}, false, "archived_at IS NULL"}},
        {"idx_task_activity_board",
         {"task_activity",
          {"project_id", "task_id", "running_runs", "last_run_status", "latest_branch", "latest_base_branch"},
          false,
          "listed = 1"}},
        {"idx_execution_processes_missing_before_head",
         {"execution_processes", {"chat_id"}, false, "before_head_commit IS NULL AND after_head_commit IS NOT NULL"}},
    };
    return i;
}

// Turns newlines and tabs into spaces and shrinks each run to one space, so that stored SQL can be
// searched whatever its line breaks: "a\n\t b" becomes "a b". A run at the start or the end leaves
// one space, and quoted text inside the SQL is collapsed as well.
std::string collapse_spaces(std::string s) {
    std::string out;
    for (char c : s) {
        if (c == '\n' || c == '\t') c = ' ';
        // The empty check must come first, because back() on an empty string is undefined.
        if (c == ' ' && !out.empty() && out.back() == ' ') continue;
        out += c;
    }
    return out;
}

class Schema : public DbTest {};

// Set equality works in both directions: a table that is missing fails, and so does a new one that
// nobody added to expected_tables.
TEST_F(Schema, TablesAndColumnsMatch) {
    with_conn([](Connection& c) {
        // In LIKE a bare underscore matches any character, so it is escaped to mean itself. This
        // leaves out names that begin with an underscore, such as _schema_migrations.
        auto tables = c.query_all<std::string>(
            "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE '\\_%' ESCAPE '\\' ORDER BY name");
        // SQLite creates sqlite_sequence itself once a table uses AUTOINCREMENT. It is expected by
        // name only, as its columns are not part of this schema.
        std::set<std::string> want{"sqlite_sequence"};
        for (const auto& [name, cols] : expected_tables()) want.insert(name);
        EXPECT_EQ(std::set<std::string>(tables.begin(), tables.end()), want);

        for (const auto& [table, cols] : expected_tables()) {
            std::vector<Col> got;
            // table_xinfo is used because table_info leaves out generated columns, and
            // executor_action_type is one. "notnull" is quoted because it is an SQL keyword in
            // SQLite. The table name after the callback is the value bound to the placeholder.
            c.for_each("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_xinfo(?)",
                       [&](const Row& r) {
                           got.push_back(Col{r.get<std::string>(0), r.get<std::string>(1), r.get<bool>(2),
                                             r.get<std::optional<std::string>>(3), r.get<std::int64_t>(4) != 0});
                       },
                       table);
            // This has to be an ASSERT: the loop below indexes got by the size of cols and would
            // read past its end if columns were missing. It returns from the lambda, so tables
            // later in the map stay unchecked until this one is mended.
            ASSERT_EQ(got.size(), cols.size()) << table;
            for (std::size_t i = 0; i < cols.size(); ++i) {
                EXPECT_EQ(got[i].name, cols[i].name) << table << " column " << i;
                EXPECT_EQ(got[i].type, cols[i].type) << table << "." << cols[i].name;
                EXPECT_EQ(got[i].notnull, cols[i].notnull) << table << "." << cols[i].name;
                EXPECT_EQ(got[i].dflt, cols[i].dflt) << table << "." << cols[i].name;
                EXPECT_EQ(got[i].pk, cols[i].pk) << table << "." << cols[i].name;
            }
        }
    });
}

TEST_F(Schema, ForeignKeysMatch) {
    with_conn([](Connection& c) {
        for (const auto& [table, fks] : expected_foreign_keys()) {
            std::set<Fk> got;
            c.for_each("SELECT \"from\", \"table\", \"to\", on_delete, on_update FROM pragma_foreign_key_list(?)",
                       [&](const Row& r) {
                           got.insert(Fk{r.get<std::string>(0), r.get<std::string>(1), r.get<std::string>(2),
                                         r.get<std::string>(3)});
                           // Fk has no field for the update action, because the same one is
                           // expected of each key read here; it is checked row by row instead.
                           EXPECT_EQ(r.get<std::string>(4), "NO ACTION") << table;
                       },
                       table);
            EXPECT_EQ(got, fks) << table;
        }
        // Nothing refers to a table that does not exist.
        EXPECT_EQ(c.query_one<std::int64_t>("SELECT COUNT(*) FROM pragma_foreign_key_check"), 0);
    });
}

TEST_F(Schema, NamedIndexesMatch) {
    with_conn([](Connection& c) {
        // Indexes that SQLite makes for PRIMARY KEY and UNIQUE constraints have NULL in the sql
        // column. Filtering on it leaves those written as CREATE INDEX, which are the ones with
        // names of their own.
        auto names = c.query_all<std::string>(
            "SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY name");
        std::set<std::string> want;
        for (const auto& [name, idx] : expected_indexes()) want.insert(name);
        EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), want);
        // A repeated key in the initialiser of expected_indexes would be dropped silently, so the
        // plain number guards the list as well. Adding an index means changing both.
        EXPECT_EQ(names.size(), 42u);

        for (const auto& [name, idx] : expected_indexes()) {
            auto table = c.query_one<std::string>("SELECT tbl_name FROM sqlite_master WHERE name = ?", name);
            EXPECT_EQ(table, idx.table) << name;
            std::vector<std::string> cols;
            // index_xinfo reports the sort direction, which index_info lacks. It also lists the
            // rowid that SQLite appends to an index, with key = 0, so the filter keeps the
            // declared columns. A row of archived_at with desc 1 becomes "archived_at DESC".
            c.for_each("SELECT name, \"desc\" FROM pragma_index_xinfo(?) WHERE key = 1 ORDER BY seqno",
                       [&](const Row& r) {
                           cols.push_back(r.get<std::string>(0) + (r.get<bool>(1) ? " DESC" : ""));
                       },
                       name);
            EXPECT_EQ(cols, idx.columns) << name;
            // Uniqueness is a column of index_list, which is asked by table, so both the table and
            // the index name are bound.
            const auto unique = c.query_one<bool>("SELECT \"unique\" FROM pragma_index_list(?) WHERE name = ?",
                                                  idx.table, name);
            EXPECT_EQ(unique, idx.unique) << name;
            const auto sql = collapse_spaces(c.query_one<std::string>("SELECT sql FROM sqlite_master WHERE name = ?", name));
            const auto where = sql.find(" WHERE ");
            // 7 is the length of " WHERE ". For idx_chats_container_ref this leaves "container_ref
            // IS NOT NULL". The search is case sensitive and the rest is compared as text, so a
            // migration must spell the condition as the expected list does.
            EXPECT_EQ(where == std::string::npos ? "" : sql.substr(where + 7), idx.where) << name;
        }
    });
}

// The draft trigger, and the ones that keep `task_activity` current (what they
// keep is held against the full statements in task_list_test).
TEST_F(Schema, TriggersKeepDraftTimesAndTaskActivityCurrent) {
    with_conn([](Connection& c) {
        auto triggers = c.query_all<std::string>("SELECT name FROM sqlite_master WHERE type = 'trigger' ORDER BY name");
        // The vectors are compared in order, so a new trigger goes at its place by name. The
        // parentheses around the vector keep the macro from splitting its arguments at the commas
        // in the braces.
        ASSERT_EQ(triggers, (std::vector<std::string>{
                                "trg_follow_up_drafts_updated_at", "trg_task_activity_chat_branch", "trg_task_activity_chat_delete",
                                "trg_task_activity_chat_insert", "trg_task_activity_chat_update",
                                "trg_task_activity_process_delete", "trg_task_activity_process_insert",
                                "trg_task_activity_process_update", "trg_task_activity_task_delete",
                                "trg_task_activity_task_insert", "trg_task_activity_task_update"}));
        // The trigger is judged by its stored text and is not fired here. CURRENT_TIMESTAMP counts
        // whole seconds, so two edits of a draft within one second leave the same updated_at.
        const auto sql = collapse_spaces(
            c.query_one<std::string>("SELECT sql FROM sqlite_master WHERE name = 'trg_follow_up_drafts_updated_at'"));
        EXPECT_NE(sql.find("AFTER UPDATE ON follow_up_drafts FOR EACH ROW"), std::string::npos) << sql;
        // This updates the table the trigger itself watches. SQLite does not fire a trigger again
        // from its own action unless recursive_triggers is turned on, so the update does not loop.
        EXPECT_NE(sql.find("UPDATE follow_up_drafts SET updated_at = CURRENT_TIMESTAMP WHERE id = OLD.id"),
                  std::string::npos)
            << sql;
        // The generated column is virtual (hidden = 2 in table_xinfo).
        EXPECT_EQ(c.query_one<std::int64_t>(
                      "SELECT hidden FROM pragma_table_xinfo('execution_processes') WHERE name = 'executor_action_type'"),
                  2);
        const auto ep = collapse_spaces(
            c.query_one<std::string>("SELECT sql FROM sqlite_master WHERE name = 'execution_processes'"));
        // A virtual column is worked out from executor_action whenever it is read. The path ties
        // the schema to the JSON layout of actions: if typ or type were renamed there,
        // json_extract would find nothing and the column would turn NULL without an error.
        EXPECT_NE(ep.find("GENERATED ALWAYS AS (json_extract(executor_action, '$.typ.type')) VIRTUAL"),
                  std::string::npos);
    });
}

// Apart from the malformed JSON case, which looks at the message, the rejections accept any
// SqliteError. The other values of each rejected row therefore have to be valid, or a different
// constraint could make the test pass for the wrong reason.
TEST_F(Schema, ChecksRejectValuesOutsideTheirLists) {
    with_conn([](Connection& c) {
        // These three ids form the chain of project, task and chat that the later rows hang on.
        // The parents are inserted first, because a child row needs its parent to exist.
        const auto p = Uuid::new_v4();
        const auto t = Uuid::new_v4();
        const auto ch = Uuid::new_v4();
        c.execute("INSERT INTO projects (id, name, git_repo_path) VALUES (?, 'p', '/r')", p);
        EXPECT_THROW(c.execute("INSERT INTO tasks (id, project_id, title, status) VALUES (?, ?, 'x', 'actionrequired')",
                               Uuid::new_v4(), p),
                     db::SqliteError);
        c.execute("INSERT INTO tasks (id, project_id, title) VALUES (?, ?, 't')", t, p);
        c.execute("INSERT INTO chats (id, task_id, executor_profile_id) VALUES (?, ?, '{}')", ch, t);
        // The generated column reads JSON: the default '' fails, a real action reads its kind.
        try {
            // Leaving out executor_action stores its default ''. An index covers
            // executor_action_type, so SQLite must evaluate the expression during the insert, and
            // json_extract refuses an empty string. Code that adds a process therefore has to
            // supply real JSON.
            c.execute("INSERT INTO execution_processes (id, chat_id) VALUES (?, ?)", Uuid::new_v4(), ch);
            ADD_FAILURE() << "an empty executor_action was stored";
        } catch (const db::SqliteError& e) {
            EXPECT_NE(std::string(e.what()).find("malformed JSON"), std::string::npos) << e.what();
        }
        const auto ep = Uuid::new_v4();
        c.execute("INSERT INTO execution_processes (id, chat_id, executor_action) VALUES (?, ?, ?)", ep, ch,
                  std::string(R"({"typ":{"type":"ScriptRequest","script":"x"},"next_action":null})"));
        // The value at $.typ.type comes back although no statement wrote this column; it follows
        // executor_action by itself.
        EXPECT_EQ(c.query_one<std::string>("SELECT executor_action_type FROM execution_processes WHERE id = ?", ep),
                  "ScriptRequest");
        // The row was stored with the default run_reason 'setupscript', so this also shows that
        // the check applies to updates and not just to inserts.
        EXPECT_THROW(c.execute("UPDATE execution_processes SET run_reason = 'script' WHERE id = ?", ep), db::SqliteError);
        // The row names a direct merge but leaves out merge_commit, and it is refused even though
        // that column on its own may be NULL.
        EXPECT_THROW(c.execute("INSERT INTO merges (id, chat_id, merge_type, target_branch_name) VALUES (?, ?, 'direct', 'main')",
                               Uuid::new_v4(), ch),
                     db::SqliteError);
        // The number and the URL of the pull request are given here, which leaves the status
        // 'unknown' as the value that does not fit.
        EXPECT_THROW(c.execute("INSERT INTO merges (id, chat_id, merge_type, pr_number, pr_url, pr_status, target_branch_name) "
                               "VALUES (?, ?, 'pr', 1, 'u', 'unknown', 'main')",
                               Uuid::new_v4(), ch),
                     db::SqliteError);
        // A draft's chat id must be the chat's 16 bytes, not its text form.
        EXPECT_THROW(c.execute("INSERT INTO follow_up_drafts (id, chat_id) VALUES (?, ?)", Uuid::new_v4(),
                               ch.to_string()),
                     db::SqliteError);
    });
}

TEST_F(Schema, MigrationsSeedTemplatesWorkflowAndRecords) {
    with_conn([](Connection& c) {
        // Maps the template name to its title and the length of its description. The length stands
        // in for the long text: length() counts characters of a TEXT value, not bytes, and an edit
        // that changes the count must change the number below.
        std::map<std::string, std::pair<std::string, std::int64_t>> templates;
        c.for_each("SELECT template_name, title, length(description), project_id IS NULL FROM task_templates",
                   [&](const Row& r) {
                       // Seeded templates are global, which means they have no project. That is
                       // also why deleting a project leaves them in place.
                       EXPECT_TRUE(r.get<bool>(3));
                       templates[r.get<std::string>(0)] = {r.get<std::string>(1), r.get<std::int64_t>(2)};
                   });
        // With the size fixed at 3, a renamed template still shows up below: operator[] adds an
        // empty entry for the missing name, and the comparison with the expected title fails.
        ASSERT_EQ(templates.size(), 3u);
        EXPECT_EQ(templates["Bug Analysis"],
                  std::make_pair(std::string("Analyze codebase for potential bugs and issues"), std::int64_t{1396}));
        EXPECT_EQ(templates["Add Unit Tests"],
                  std::make_pair(std::string("Add unit tests for [component/function]"), std::int64_t{1029}));
        EXPECT_EQ(templates["Code Refactoring"],
                  std::make_pair(std::string("Refactor [component/module] for better maintainability"),
                                 std::int64_t{1520}));

        // The callback checks whatever rows arrive and would pass on an empty table, so the count
        // after it is needed to prove that there is exactly one.
        c.for_each("SELECT id, name, content, content_hash, is_custom, source_path IS NULL, project_id IS NULL "
                   "FROM workflows",
                   [&](const Row& r) {
                       EXPECT_EQ(r.get<std::string>(0), "default-auto-workflow");
                       EXPECT_EQ(r.get<std::string>(1), "Auto Workflow");
                       // rfind with position 0 can match only at the very start, so this tests the
                       // beginning of the content and leaves the rest open.
                       EXPECT_EQ(r.get<std::string>(2).rfind("# Auto Workflow\n\nThis is a placeholder workflow.", 0), 0u);
                       // Only the form of the hash is checked, 64 lowercase hex digits, which is
                       // 32 bytes; it is not recomputed from the content.
                       const auto hash = r.get<std::string>(3);
                       EXPECT_EQ(hash.size(), 64u);
                       EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos);
                       EXPECT_FALSE(r.get<bool>(4));
                       EXPECT_TRUE(r.get<bool>(5));
                       EXPECT_TRUE(r.get<bool>(6));
                   });
        EXPECT_EQ(c.query_one<std::int64_t>("SELECT COUNT(*) FROM workflows"), 1);

        // Every version recorded with success and the checksum of its script.
        const auto migrations = db::embedded_migrations();
        // A new migration changes three numbers in this test: this size, the version expected at
        // the back, and the row count after the loop.
        ASSERT_EQ(migrations.size(), 72u);
        EXPECT_EQ(migrations.front().version, 20250617183714);
        EXPECT_EQ(migrations.back().version, 20261230000001);
        std::size_t i = 0;
        // Rows are matched to the embedded list by position, so this order has to agree with the
        // ascending order of the list.
        c.for_each("SELECT version, description, success, checksum, execution_time FROM _schema_migrations ORDER BY version",
                   [&](const Row& r) {
                       // Guards the index when the table holds more rows than there are embedded
                       // migrations. It leaves only the callback for the current row, not the
                       // test.
                       ASSERT_LT(i, migrations.size());
                       EXPECT_EQ(r.get<std::int64_t>(0), migrations[i].version);
                       EXPECT_EQ(r.get<std::string>(1), migrations[i].description);
                       EXPECT_TRUE(r.get<bool>(2));
                       const auto sum = r.get<std::vector<std::uint8_t>>(3);
                       // With both end iterators given, std::equal also returns false when the
                       // lengths differ, so a truncated checksum does not pass.
                       EXPECT_TRUE(std::equal(sum.begin(), sum.end(), migrations[i].checksum.begin(),
                                              migrations[i].checksum.end()));
                       // The duration differs from run to run, so only its sign can be checked.
                       EXPECT_GE(r.get<std::int64_t>(4), 0);
                       ++i;
                   });
        // Catches the opposite case, a table with too few rows, in which the loop would simply end
        // early.
        EXPECT_EQ(i, 72u);
        // Pins a position in the middle of the list: a migration inserted before it would shift it
        // from index 37 to 38 and fail here. It also shows that descriptions keep their hyphens.
        EXPECT_EQ(migrations[37].description, "rename-profile-to-executor");
        EXPECT_EQ(migrations[0].description, "init");
    });
}

}  // namespace
}  // namespace orvanta::testing
