// Upgrading databases left at earlier versions by this build's own scripts:
// every row survives the table rebuilds, and the data conversions hold.

#include <gtest/gtest.h>

#include "db/migrations.hpp"
#include "db/models/task.hpp"
#include "db_fixture.hpp"

namespace orvanta::testing {
namespace {

using db::sqlite::Connection;
using db::sqlite::Row;

// Upper bounds for at(), which applies each migration whose version is less than or equal to the
// number passed. A test picks the bound that leaves the conversion it cares about still to run, so
// changing one of these moves the schema its INSERT statements are written for.
constexpr std::int64_t kV2 = 20250620212427;
constexpr std::int64_t kV3 = 20250620214100;
constexpr std::int64_t kV33 = 20250813000001;
constexpr std::int64_t kV35 = 20250818150000;
constexpr std::int64_t kV38 = 20250902184501;
constexpr std::int64_t kV41 = 20250906120000;
constexpr std::int64_t kV45 = 20251008125808;
constexpr std::int64_t kV46 = 20251008163025;
constexpr std::int64_t kV54 = 20251106001000;
constexpr std::int64_t kV66 = 20251208000002;
constexpr std::int64_t kV68 = 20261226000002;

// A minimal valid executor action for runs whose action doesn't matter. It carries no profile, so
// the profile conversion must leave it alone, and OldActionProfilesBecomeProfileVariantLabels uses
// it for exactly that.
const std::string kAction = R"({"typ":{"type":"ScriptRequest","script":"echo hi"},"next_action":null})";

// Builds a database file at an old schema version, fills it with raw SQL, then migrates the same
// file and compares what comes out. The usual path is at(version) inside its own block, so that
// the connection is closed at the closing brace, then upgrade(), then checks through the service's
// pool. Both steps share file_, which is what carries the rows across. Seeding goes through plain
// INSERT statements, written for the tables and columns of the chosen version.
// FirstRebuildKeepsProcessesAndActivitiesOfAttempts instead calls at() twice, to look at a single
// stretch of migrations.
class Upgrade : public ::testing::Test {
protected:
    // GoogleTest constructs a new fixture object for each test, so env_ and file_ are set up
    // afresh and no test relies on rows left by another.
    void SetUp() override {
        env_.apply();
        file_ = env_.root() / "db.sqlite";
    }

    /// The database at `version`, open for filling with the schema of then.
    std::unique_ptr<Connection> at(std::int64_t version) {
        auto conn = Connection::open(file_);
        const auto all = db::embedded_migrations();
        // Counts the leading migrations up to and including `version`. The loop stops at the first
        // larger version, so it relies on the embedded list being in ascending order. Since n
        // never exceeds all.size(), first(n) stays in range, and a version beyond the last entry
        // simply selects the whole list.
        std::size_t n = 0;
        while (n < all.size() && all[n].version <= version) ++n;
        db::Migrator(all.first(n)).run(*conn);
        return conn;
    }

    /// Applies every remaining migration the way start-up does.
    db::DatabaseService upgrade() { return db::DatabaseService::open(file_); }

    // Collects one id column as a set, so comparisons ignore the order in which rows come back.
    // SQL can't bind table or column names as parameters, which is why they are spliced into the
    // text; pass literals here. The column argument is for tables keyed by something other than
    // id, such as execution_process_logs.
    std::set<Uuid> ids(Connection& c, const std::string& table, const std::string& column = "id") {
        auto list = c.query_all<Uuid>("SELECT " + column + " FROM " + table);
        return {list.begin(), list.end()};
    }

    TestEnv env_;
    std::filesystem::path file_;
};

// Seeds a full tree and expects the same ids back: 2 projects, 6 tasks, 12 attempts and 24
// processes, with a log and a session per process, a merge and a draft per attempt, an image link
// per task and a template per project. Comparing id sets rather than counts also catches a row
// that was replaced by another.
TEST_F(Upgrade, FromVersion45EveryRowSurvivesTheRebuilds) {
    std::set<Uuid> projects, tasks, attempts, processes, sessions, merges, drafts, links, templates;
    std::map<Uuid, Uuid> parent_of_task;  // sub-task -> the attempt it came from
    std::map<Uuid, std::string> log_of;
    {
        // This connection lives until the end of the block, so it is gone before upgrade() opens
        // the same file.
        auto c = at(kV45);
        // The three versions of wf differ in content, so c3 turning up afterwards proves that the
        // newest one was taken. The definition of bad isn't JSON and has no name to read, which
        // makes the conversion fall back to the workflow id.
        c->execute("INSERT INTO workflow_versions (workflow_id, version_number, content, definition, content_hash) "
                   "VALUES ('wf', 1, 'c1', '{\"name\":\"Three Steps\"}', 'h1'), "
                   "('wf', 2, 'c2', '{\"name\":\"Three Steps\"}', 'h2'), "
                   "('wf', 3, 'c3', '{\"name\":\"Three Steps\"}', 'h3'), "
                   "('bad', 1, 'b1', 'not json', 'hb')");
        // The database assigns this id, so it has to be read back. Tasks are tied to the middle
        // version rather than the newest, so the upgrade meets a reference to a version whose
        // content doesn't become the workflow's.
        const auto version_2 = c->query_one<std::int64_t>("SELECT id FROM workflow_versions WHERE content = 'c2'");
        const auto image = Uuid::new_v4();
        c->execute("INSERT INTO images (id, file_path, original_name, size_bytes, hash) VALUES (?, 'a.png', 'a.png', 3, 'h')",
                   image);
        // Holds the very first attempt made, in project 0. It serves as the parent for the third
        // task of both projects, so the sub-task in project 1 points at an attempt that belongs to
        // another project.
        std::optional<Uuid> first_attempt;
        for (int p = 0; p < 2; ++p) {
            const auto pid = Uuid::new_v4();
            projects.insert(pid);
            // The icon is left NULL on purpose: both projects must come out with the default icon,
            // which is checked by count further down.
            c->execute("INSERT INTO projects (id, name, git_repo_path, icon) VALUES (?, ?, ?, NULL)", pid,
                       "project " + std::to_string(p), "/repos/" + std::to_string(p));
            const auto tid_template = Uuid::new_v4();
            templates.insert(tid_template);
            c->execute("INSERT INTO task_templates (id, project_id, title, template_name) VALUES (?, ?, 't', 'mine')",
                       tid_template, pid);
            for (int t = 0; t < 3; ++t) {
                const auto tid = Uuid::new_v4();
                tasks.insert(tid);
                std::optional<Uuid> parent;
                // By the time t reaches 2 in the first project, the attempts of tasks 0 and 1
                // exist, so the parent is already in the table when the sub-task refers to it.
                // parent_of_task ends up with two entries.
                if (t == 2 && first_attempt) parent = first_attempt;
                if (parent) parent_of_task[tid] = *parent;
                // The first task of each project gets a workflow version and the other two get
                // NULL, so the conversion sees both kinds.
                c->execute("INSERT INTO tasks (id, project_id, title, status, parent_task_attempt, workflow_version_id) "
                           "VALUES (?, ?, ?, 'inprogress', ?, ?)",
                           tid, pid, "task " + std::to_string(t), parent, t == 0 ? std::optional<std::int64_t>(version_2)
                                                                                : std::nullopt);
                const auto link = Uuid::new_v4();
                links.insert(link);
                c->execute("INSERT INTO task_images (id, task_id, image_id) VALUES (?, ?, ?)", link, tid, image);
                for (int a = 0; a < 2; ++a) {
                    const auto aid = Uuid::new_v4();
                    attempts.insert(aid);
                    if (!first_attempt) first_attempt = aid;
                    c->execute("INSERT INTO task_attempts (id, task_id, executor, container_ref, branch) "
                               "VALUES (?, ?, 'CLAUDE_CODE', ?, ?)",
                               aid, tid, "/wt/" + aid.to_string(), "b-" + aid.to_string());
                    const auto did = Uuid::new_v4();
                    drafts.insert(did);
                    c->execute("INSERT INTO follow_up_drafts (id, task_attempt_id, prompt) VALUES (?, ?, 'next')", did,
                               aid);
                    const auto mid = Uuid::new_v4();
                    merges.insert(mid);
                    c->execute("INSERT INTO merges (id, task_attempt_id, merge_type, merge_commit, target_branch_name) "
                               "VALUES (?, ?, 'direct', 'abc', 'main')",
                               mid, aid);
                    for (int e = 0; e < 2; ++e) {
                        const auto eid = Uuid::new_v4();
                        processes.insert(eid);
                        c->execute("INSERT INTO execution_processes (id, task_attempt_id, run_reason, executor_action) "
                                   "VALUES (?, ?, 'codingagent', ?)",
                                   eid, aid, kAction);
                        // The process id is part of the text, so a log that ended up attached to
                        // the wrong process would fail the comparison after the upgrade, even
                        // though the set of execution ids would still match.
                        const std::string log = "{\"Stdout\":\"line of " + eid.to_string() + "\"}\n";
                        log_of[eid] = log;
                        c->execute("INSERT INTO execution_process_logs (execution_id, logs, byte_size) VALUES (?, ?, ?)",
                                   eid, log, static_cast<std::int64_t>(log.size()));
                        const auto sid = Uuid::new_v4();
                        sessions.insert(sid);
                        c->execute("INSERT INTO executor_sessions (id, task_attempt_id, execution_process_id, session_id) "
                                   "VALUES (?, ?, ?, 's')",
                                   sid, aid, eid);
                    }
                }
            }
        }
    }

    auto db = upgrade();
    db.pool().run_blocking([&](Connection& c) {
        // The total covers the migrations applied by at() as well as those applied by upgrade(),
        // so it has to change together with the embedded list.
        EXPECT_EQ(c.query_one<std::int64_t>("SELECT COUNT(*) FROM _schema_migrations"), 72);
        EXPECT_EQ(ids(c, "projects"), projects);
        EXPECT_EQ(ids(c, "tasks"), tasks);
        // Attempts live on in the chats table under their old ids. That is also why parent_chat_id
        // can be compared below with the attempt ids stored in parent_of_task.
        EXPECT_EQ(ids(c, "chats"), attempts);
        EXPECT_EQ(ids(c, "execution_processes"), processes);
        EXPECT_EQ(ids(c, "execution_process_logs", "execution_id"), processes);
        EXPECT_EQ(ids(c, "executor_sessions"), sessions);
        EXPECT_EQ(ids(c, "merges"), merges);
        EXPECT_EQ(ids(c, "follow_up_drafts"), drafts);
        EXPECT_EQ(ids(c, "task_images"), links);
        // The migrated database holds three templates that weren't seeded here, so the sets can't
        // be equal. Each seeded id is looked up and the size is checked separately: 2 seeded plus
        // 3 gives 5.
        auto all_templates = ids(c, "task_templates");
        for (const auto& t : templates) EXPECT_TRUE(all_templates.count(t));
        EXPECT_EQ(all_templates.size(), templates.size() + 3);

        for (const auto& [task, attempt] : parent_of_task) {
            EXPECT_EQ(c.query_one<std::optional<Uuid>>("SELECT parent_chat_id FROM tasks WHERE id = ?", task), attempt);
        }
        for (const auto& [process, log] : log_of) {
            EXPECT_EQ(c.query_one<std::string>("SELECT logs FROM execution_process_logs WHERE execution_id = ?", process),
                      log);
        }
        EXPECT_EQ(c.query_one<std::int64_t>("SELECT COUNT(*) FROM projects WHERE icon = '\xF0\x9F\x93\x81'"), 2);
        // foreign_key_check lists rows whose parent is missing, whether or not enforcement is on,
        // so zero means that no reference was left dangling by the rebuilds.
        EXPECT_EQ(c.query_one<std::int64_t>("SELECT COUNT(*) FROM pragma_foreign_key_check"), 0);
        // SQLite keeps this setting per connection. A table rebuild may need it switched off for a
        // while, so this makes sure that a connection from the pool has enforcement on after the
        // upgrade.
        EXPECT_EQ(c.query_one<std::int64_t>("PRAGMA foreign_keys"), 1);

        // Workflows: one row per workflow from its newest version, plus the automatic one.
        std::map<std::string, std::pair<std::string, std::string>> workflows;
        c.for_each("SELECT id, name, content FROM workflows", [&](const Row& r) {
            workflows[r.get<std::string>(0)] = {r.get<std::string>(1), r.get<std::string>(2)};
        });
        // The size is checked before the lookups because operator[] on a map inserts a missing
        // key, which would change the count. The three are wf, bad and default-auto-workflow.
        EXPECT_EQ(workflows.size(), 3u);
        EXPECT_EQ(workflows["wf"], std::make_pair(std::string("Three Steps"), std::string("c3")));
        EXPECT_EQ(workflows["bad"].first, "bad");
        EXPECT_EQ(workflows.count("default-auto-workflow"), 1u);
    });
}

// Covers just the migrations after kV2 up to kV3. In SQLite, dropping a table while foreign keys
// are enforced first deletes its rows, and that can cascade into child tables. Here one activity
// and one process hang from an attempt, and all three rows must still be there after the rebuild.
TEST_F(Upgrade, FirstRebuildKeepsProcessesAndActivitiesOfAttempts) {
    const auto project = Uuid::new_v4(), task = Uuid::new_v4(), attempt = Uuid::new_v4(), process = Uuid::new_v4();
    {
        auto c = at(kV2);
        c->execute("INSERT INTO projects (id, name, git_repo_path) VALUES (?, 'p', '/r')", project);
        c->execute("INSERT INTO tasks (id, project_id, title) VALUES (?, ?, 't')", task, project);
        c->execute("INSERT INTO task_attempts (id, task_id, worktree_path, stdout) VALUES (?, ?, '/wt', 'out')", attempt,
                   task);
        c->execute("INSERT INTO task_attempt_activities (id, task_attempt_id) VALUES (?, ?)", Uuid::new_v4(), attempt);
        c->execute("INSERT INTO execution_processes (id, task_attempt_id, command, working_directory) "
                   "VALUES (?, ?, 'echo', '/wt')",
                   process, attempt);
    }
    // The second at() works on the file left by the first, so the Migrator continues from kV2 and
    // the rows inserted above go through the steps in between.
    auto c = at(kV3);
    EXPECT_EQ(c->query_one<std::int64_t>("SELECT COUNT(*) FROM task_attempts"), 1);
    EXPECT_EQ(c->query_one<std::int64_t>("SELECT COUNT(*) FROM task_attempt_activities"), 1);
    EXPECT_EQ(c->query_one<std::int64_t>("SELECT COUNT(*) FROM execution_processes WHERE id = ?", process), 1);
    EXPECT_EQ(c->query_one<std::int64_t>("PRAGMA foreign_keys"), 1);
}

// The old status becomes a plain status plus a counter: actionrequired turns into inprogress with
// a count of 1. The inreview task is the control and must keep its status with a count of 0.
TEST_F(Upgrade, ActionRequiredBecomesInProgressWithOneRequiredAction) {
    const auto project = Uuid::new_v4(), waiting = Uuid::new_v4(), review = Uuid::new_v4();
    {
        auto c = at(kV54);
        c->execute("INSERT INTO projects (id, name, git_repo_path) VALUES (?, 'p', '/r')", project);
        // Numbered parameters let the project id, ?3, be bound once and used in both rows.
        c->execute("INSERT INTO tasks (id, project_id, title, status, workflow_id) VALUES "
                   "(?1, ?3, 'a', 'actionrequired', 'default-auto-workflow'), "
                   "(?2, ?3, 'b', 'inreview', 'default-auto-workflow')",
                   waiting, review, project);
    }
    auto db = upgrade();
    db.pool().run_blocking([&](Connection& c) {
        // If no row matches, the pair stays at an empty string and 0, which equals neither
        // expected value, so a lost task fails here too. The id comes after the callback because
        // for_each takes the bound values last.
        const auto row = [&](Uuid id) {
            std::pair<std::string, std::int64_t> out;
            c.for_each("SELECT status, actions_required_count FROM tasks WHERE id = ?",
                       [&](const Row& r) { out = {r.get<std::string>(0), r.get<std::int64_t>(1)}; }, id);
            return out;
        };
        EXPECT_EQ(row(waiting), std::make_pair(std::string("inprogress"), std::int64_t{1}));
        EXPECT_EQ(row(review), std::make_pair(std::string("inreview"), std::int64_t{0}));
    });
}

// Four attempts cover the ways merge data could sit on an attempt: a direct merge together with a
// pull request, a pull request with an unknown status, a merged pull request, and none at all.
TEST_F(Upgrade, MergeAndPullRequestDataMoveIntoMerges) {
    const auto project = Uuid::new_v4(), task = Uuid::new_v4();
    const auto both = Uuid::new_v4(), odd_status = Uuid::new_v4(), merged = Uuid::new_v4(), neither = Uuid::new_v4();
    {
        auto c = at(kV35);
        c->execute("INSERT INTO projects (id, name, git_repo_path) VALUES (?, 'p', '/r')", project);
        c->execute("INSERT INTO tasks (id, project_id, title) VALUES (?, ?, 't')", task, project);
        // This attempt must split into two rows, one direct with commit c0ffee and one pr with
        // number 7, both targeting dev. Its NULL pr_status has to be stored as open.
        c->execute("INSERT INTO task_attempts (id, task_id, base_branch, merge_commit, pr_number, pr_url, pr_status) "
                   "VALUES (?, ?, 'dev', 'c0ffee', 7, 'https://pr/7', NULL)",
                   both, task);
        // A status outside the known set must also come out as open instead of being copied
        // through or making the upgrade fail.
        c->execute("INSERT INTO task_attempts (id, task_id, pr_number, pr_url, pr_status) VALUES (?, ?, 8, 'u8', 'weird')",
                   odd_status, task);
        // The merge time given here must become the created_at of the new row, so the record keeps
        // its real date rather than the time of the upgrade.
        c->execute("INSERT INTO task_attempts (id, task_id, pr_number, pr_url, pr_status, pr_merged_at) "
                   "VALUES (?, ?, 9, 'u9', 'merged', '2025-08-01 10:00:00')",
                   merged, task);
        c->execute("INSERT INTO task_attempts (id, task_id) VALUES (?, ?)", neither, task);
    }
    auto db = upgrade();
    db.pool().run_blocking([&](Connection& c) {
        // A multimap, because one attempt can produce more than one row. Each value holds merge
        // type, commit, pull request number, status and target branch, in that order, so index 3
        // below is the status. The number is cast to text in the query so that all fields fit one
        // vector type.
        std::multimap<Uuid, std::vector<std::optional<std::string>>> rows;
        c.for_each("SELECT chat_id, merge_type, merge_commit, CAST(pr_number AS TEXT), pr_status, target_branch_name, "
                   "created_at FROM merges",
                   [&](const Row& r) {
                       rows.emplace(r.get<Uuid>(0),
                                    std::vector<std::optional<std::string>>{
                                        r.get<std::string>(1), r.get<std::optional<std::string>>(2),
                                        r.get<std::optional<std::string>>(3), r.get<std::optional<std::string>>(4),
                                        r.get<std::string>(5)});
                       // created_at is compared for this attempt alone, as it is the one seeded
                       // with a merge time.
                       if (r.get<Uuid>(0) == merged) {
                           EXPECT_EQ(r.get<std::string>(6), "2025-08-01 10:00:00");
                       }
                   });
        EXPECT_EQ(rows.count(both), 2u);
        EXPECT_EQ(rows.count(neither), 0u);
        using V = std::vector<std::optional<std::string>>;
        // The query has no ORDER BY, so the two rows are compared as a set. The count of 2 checked
        // above means that a duplicate can't hide in it.
        std::set<V> of_both;
        for (auto [it, end] = rows.equal_range(both); it != end; ++it) of_both.insert(it->second);
        EXPECT_EQ(of_both, (std::set<V>{{"direct", "c0ffee", std::nullopt, std::nullopt, "dev"},
                                        {"pr", std::nullopt, "7", "open", "dev"}}));
        EXPECT_EQ(rows.find(odd_status)->second[3], "open");
        EXPECT_EQ(rows.find(merged)->second[3], "merged");
    });
}

TEST_F(Upgrade, ExecutorNamesBecomeProfileIds) {
    const auto project = Uuid::new_v4(), task = Uuid::new_v4(), lonely = Uuid::new_v4();
    // Maps an old executor name to the expected executor column and profile JSON. Names are split
    // at word starts and upper-cased: ClaudeCode gives CLAUDE_CODE, while in HTTPServer the run of
    // capitals stays one word and gives HTTP_SERVER. A hyphen is kept, so claude-code becomes
    // CLAUDE-CODE. NULL and the empty string stay as they are in the executor column, but the
    // profile falls back to CLAUDE_CODE.
    const std::vector<std::pair<std::optional<std::string>, std::pair<std::optional<std::string>, std::string>>> cases = {
        {"ClaudeCode", {"CLAUDE_CODE", R"({"executor":"CLAUDE_CODE"})"}},
        {"HTTPServer", {"HTTP_SERVER", R"({"executor":"HTTP_SERVER"})"}},
        {"CursorAgent", {"CURSOR_AGENT", R"({"executor":"CURSOR_AGENT"})"}},
        {"claude-code", {"CLAUDE-CODE", R"({"executor":"CLAUDE-CODE"})"}},
        {"codex", {"CODEX", R"({"executor":"CODEX"})"}},
        {std::nullopt, {std::nullopt, R"({"executor":"CLAUDE_CODE"})"}},
        {"", {"", R"({"executor":"CLAUDE_CODE"})"}},
    };
    std::vector<Uuid> chats;
    {
        auto c = at(kV38);
        c->execute("INSERT INTO projects (id, name, git_repo_path) VALUES (?, 'p', '/r')", project);
        c->execute("INSERT INTO tasks (id, project_id, title) VALUES (?1, ?3, 't'), (?2, ?3, 'no chats')", task, lonely,
                   project);
        int i = 0;
        for (const auto& [executor, expected] : cases) {
            chats.push_back(Uuid::new_v4());
            // The counter supplies the last digit of the seconds, so the chats run from 10:00:00
            // to 10:00:06 in the order of the cases. One digit is enough for ten cases at most.
            // chats keeps that same order, which lets the checks pair chats[i] with cases[i].
            c->execute("INSERT INTO task_attempts (id, task_id, executor, created_at) VALUES (?, ?, ?, ?)", chats.back(),
                       task, executor, "2025-09-01 10:00:0" + std::to_string(i++));
        }
    }
    auto db = upgrade();
    db.pool().run_blocking([&](Connection& c) {
        for (std::size_t i = 0; i < cases.size(); ++i) {
            c.for_each("SELECT executor, executor_profile_id FROM chats WHERE id = ?",
                       [&](const Row& r) {
                           EXPECT_EQ(r.get<std::optional<std::string>>(0), cases[i].second.first) << i;
                           EXPECT_EQ(r.get<std::string>(1), cases[i].second.second) << i;
                       },
                       chats[i]);
        }
        // The task takes its default profile from its chats. The earliest and the latest case both
        // map to CLAUDE_CODE, so a new case put at either end may change what is expected here.
        // The task without chats has nothing to take and stays NULL.
        EXPECT_EQ(c.query_one<std::optional<std::string>>("SELECT default_executor_profile_id FROM tasks WHERE id = ?", task),
                  std::optional<std::string>(R"({"executor":"CLAUDE_CODE"})"));
        EXPECT_EQ(c.query_one<std::optional<std::string>>("SELECT default_executor_profile_id FROM tasks WHERE id = ?",
                                                          lonely),
                  std::nullopt);
    });
}

// Each run should start from the commit at which the previous run of the attempt ended. With after
// commits a1, a2 and a3 in order of creation, the before commits become NULL, a1 and a2, since the
// first run has no predecessor.
TEST_F(Upgrade, BeforeHeadCommitsComeFromThePreviousProcess) {
    const auto project = Uuid::new_v4(), task = Uuid::new_v4(), attempt = Uuid::new_v4();
    std::vector<Uuid> p(4);
    {
        auto c = at(kV41);
        c->execute("INSERT INTO projects (id, name, git_repo_path) VALUES (?, 'p', '/r')", project);
        c->execute("INSERT INTO tasks (id, project_id, title) VALUES (?, ?, 't')", task, project);
        c->execute("INSERT INTO task_attempts (id, task_id) VALUES (?, ?)", attempt, task);
        // created_at rises by one second per run, which gives the conversion a clear order for
        // finding the previous process.
        for (int i = 0; i < 3; ++i) {
            p[i] = Uuid::new_v4();
            c->execute("INSERT INTO execution_processes (id, task_attempt_id, executor_action, after_head_commit, created_at) "
                       "VALUES (?, ?, ?, ?, ?)",
                       p[i], attempt, kAction, "a" + std::to_string(i + 1), "2025-09-05 10:00:0" + std::to_string(i));
        }
        p[3] = Uuid::new_v4();
        // This run is the latest and follows one that ended at a3, yet its before commit must stay
        // NULL, because it has no after commit of its own.
        c->execute("INSERT INTO execution_processes (id, task_attempt_id, executor_action, after_head_commit, created_at) "
                   "VALUES (?, ?, ?, NULL, '2025-09-05 10:00:09')",
                   p[3], attempt, kAction);
    }
    auto db = upgrade();
    db.pool().run_blocking([&](Connection& c) {
        const auto before = [&](Uuid id) {
            return c.query_one<std::optional<std::string>>("SELECT before_head_commit FROM execution_processes WHERE id = ?",
                                                           id);
        };
        EXPECT_EQ(before(p[0]), std::nullopt);
        EXPECT_EQ(before(p[1]), std::optional<std::string>("a1"));
        EXPECT_EQ(before(p[2]), std::optional<std::string>("a2"));
        EXPECT_EQ(before(p[3]), std::nullopt);  // no after-run commit: left alone
    });
}

// An action with the plain string profile claude-code must come out with profile_variant_label
// holding that profile and a null variant. The old key has to disappear and the rest of the
// action, such as the prompt, has to stay.
TEST_F(Upgrade, OldActionProfilesBecomeProfileVariantLabels) {
    const auto project = Uuid::new_v4(), task = Uuid::new_v4(), attempt = Uuid::new_v4();
    const auto old_style = Uuid::new_v4(), new_style = Uuid::new_v4();
    {
        auto c = at(kV33);
        c->execute("INSERT INTO projects (id, name, git_repo_path) VALUES (?, 'p', '/r')", project);
        c->execute("INSERT INTO tasks (id, project_id, title) VALUES (?, ?, 't')", task, project);
        c->execute("INSERT INTO task_attempts (id, task_id) VALUES (?, ?)", attempt, task);
        c->execute("INSERT INTO execution_processes (id, task_attempt_id, executor_action) VALUES (?, ?, ?)", old_style,
                   attempt,
                   std::string(R"({"typ":{"type":"CodingAgentInitialRequest","prompt":"p","profile":"claude-code"},"next_action":null})"));
        c->execute("INSERT INTO execution_processes (id, task_attempt_id, executor_action) VALUES (?, ?, ?)", new_style,
                   attempt, kAction);
    }
    auto db = upgrade();
    db.pool().run_blocking([&](Connection& c) {
        const auto action = [&](Uuid id) {
            return c.query_one<db::sqlite::Json>("SELECT executor_action FROM execution_processes WHERE id = ?", id);
        };
        // The stored text is compared as parsed JSON, so differences in spacing after the rewrite
        // don't matter.
        const auto old_action = action(old_style);
        EXPECT_FALSE(old_action["typ"].contains("profile"));
        EXPECT_EQ(old_action["typ"]["profile_variant_label"],
                  db::sqlite::Json::parse(R"({"profile":"claude-code","variant":null})"));
        EXPECT_EQ(old_action["typ"]["prompt"], "p");
        EXPECT_EQ(action(new_style), db::sqlite::Json::parse(kAction));
    });
}

TEST_F(Upgrade, IconBecomesRequiredWithTheFolderDefault) {
    const auto project = Uuid::new_v4();
    {
        // at() includes the version it is given, so subtracting one keeps the kV46 migration
        // itself out and leaves it for upgrade(). The NULL below can be inserted only while the
        // column still allows it.
        auto c = at(kV46 - 1);  // just before "make icon not null"
        c->execute("INSERT INTO projects (id, name, git_repo_path, icon) VALUES (?, 'p', '/r', NULL)", project);
    }
    auto db = upgrade();
    db.pool().run_blocking([&](Connection& c) {
        EXPECT_EQ(c.query_one<std::string>("SELECT icon FROM projects WHERE id = ?", project), "\xF0\x9F\x93\x81");
    });
}

// A board from before the task activity rows: the upgrade fills them from the
// chats and runs already there, so lists and the inactivity scan read the same
// as when they walked the chats themselves.
TEST_F(Upgrade, TaskActivityIsFilledFromExistingChatsAndRuns) {
    const auto project = Uuid::new_v4();
    // The default member initialiser runs per object, so the five constants declared below each
    // get their own id without naming it.
    struct Made {
        Uuid id = Uuid::new_v4();
    };
    // Five situations, dated from January to May 2020 in this order: finished long ago, last run
    // failed, still running, no chats at all, and a sub-task. The inactivity scan is expected to
    // return its ids in that same order, without the running task and the sub-task.
    const Made idle, failed, running, bare, sub;
    {
        auto c = at(kV66);
        c->execute("INSERT INTO projects (id, name, git_repo_path) VALUES (?, 'p', '/r')", project);
        const auto add_task = [&](const Made& t, const char* updated, std::optional<Uuid> parent = std::nullopt) {
            c->execute("INSERT INTO tasks (id, project_id, title, parent_chat_id, created_at, updated_at) "
                       "VALUES (?, ?, 't', ?, ?, ?)",
                       t.id, project, parent, std::string(updated), std::string(updated));
        };
        // Returns the new id so that runs, or a sub-task, can be attached to the chat. The
        // parameter named at is a timestamp and hides the fixture's at() inside this lambda and
        // the next.
        const auto add_chat = [&](const Made& t, const char* at, const std::string& branch) {
            const auto id = Uuid::new_v4();
            c->execute("INSERT INTO chats (id, task_id, executor_profile_id, base_branch, branch, created_at) "
                       "VALUES (?, ?, '{\"executor\":\"CLAUDE_CODE\"}', 'dev', ?, ?)",
                       id, t.id, branch, std::string(at));
            return id;
        };
        const auto add_run = [&](Uuid chat, const char* reason, const char* status, const char* at,
                                 std::optional<std::string> completed) {
            c->execute("INSERT INTO execution_processes (id, chat_id, run_reason, executor_action, status, created_at, "
                       "completed_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
                       Uuid::new_v4(), chat, std::string(reason), kAction, std::string(status), std::string(at),
                       completed);
        };
        // The completion time is written with a T and an offset, unlike the other times here. It
        // is a day later than the task's own time, so the activity must be read from it, which the
        // last check of this test confirms.
        add_task(idle, "2020-01-01 00:00:00");
        add_run(add_chat(idle, "2020-01-01 00:00:01", "old"), "codingagent", "completed", "2020-01-01 00:00:02",
                "2020-01-02T00:00:00+00:00");
        add_task(failed, "2020-02-01 00:00:00");
        const auto first = add_chat(failed, "2020-02-01 00:00:01", "older");
        add_run(first, "codingagent", "completed", "2020-02-01 00:00:02", "2020-02-01 00:00:03");
        // The newer chat has to win: its branch is the one listed, and its killed run makes the
        // task count as failed although the older chat completed. The dev server run that follows
        // is later still and completed, but it must not hide that failure.
        const auto second = add_chat(failed, "2020-02-01 00:00:05", "newest");
        add_run(second, "cleanupscript", "killed", "2020-02-01 00:00:06", "2020-02-01 00:00:07");
        add_run(second, "devserver", "completed", "2020-02-01 00:00:08", "2020-02-01 00:00:09");
        add_task(running, "2020-03-01 00:00:00");
        add_run(add_chat(running, "2020-03-01 00:00:01", "r"), "setupscript", "running", "2020-03-01 00:00:02",
                std::nullopt);
        add_task(bare, "2020-04-01 00:00:00");
        // The parent is a chat of another task, which makes this a sub-task. It still appears in
        // the project's list, so five entries are expected there.
        add_task(sub, "2020-05-01 00:00:00", first);
    }
    auto db = upgrade();
    auto& pool = db.pool();
    const auto list = run_sync(db::models::Task::find_by_project_id_with_chat_status(pool, project));
    // An ASSERT, since the lookups with by_id.at() below would throw if a task were missing.
    ASSERT_EQ(list.size(), 5u);
    std::map<Uuid, db::models::TaskWithChatStatus> by_id;
    for (const auto& e : list) by_id[e.task.id] = e;
    // Without chats, branch is an empty optional while the base branch is an empty string, so the
    // two fields differ in type here as they do in the expected values.
    struct Want {
        Uuid id;
        bool in_progress, last_failed, started;
        std::optional<std::string> branch;
        std::string base;
    };
    for (const auto& w : std::vector<Want>{{idle.id, false, false, true, "old", "dev"},
                                           {failed.id, false, true, true, "newest", "dev"},
                                           {running.id, true, false, true, "r", "dev"},
                                           {bare.id, false, false, false, std::nullopt, ""},
                                           {sub.id, false, false, false, std::nullopt, ""}}) {
        const auto& e = by_id.at(w.id);
        EXPECT_EQ(e.has_in_progress_chat, w.in_progress) << w.id.to_string();
        EXPECT_EQ(e.last_chat_failed, w.last_failed) << w.id.to_string();
        EXPECT_EQ(e.is_started, w.started) << w.id.to_string();
        EXPECT_EQ(e.branch, w.branch) << w.id.to_string();
        EXPECT_EQ(e.base_branch, w.base) << w.id.to_string();
    }
    // Judged by the later of its own time and its runs' completion, in either form;
    // the running one and the sub-task never.
    EXPECT_EQ(run_sync(db::models::Task::find_inactive_task_ids(pool, "+0 seconds")),
              (std::vector<Uuid>{idle.id, failed.id, bare.id}));
    // last_activity is stored as a Julian day number. Letting SQLite compute the expected value
    // from the other time format shows that both spellings give the same instant, 2 January rather
    // than the task's own 1 January.
    pool.run_blocking([&](Connection& c) {
        EXPECT_EQ(c.query_one<double>("SELECT last_activity FROM task_activity WHERE task_id = ?", idle.id),
                  c.query_one<double>("SELECT julianday('2020-01-02 00:00:00')"));
    });
}

// The activity rows of a database from before the board index learn their
// task's project and whether it is listed, and follow later changes.
TEST_F(Upgrade, TaskActivityLearnsProjectAndListing) {
    // One task is on the board, one is archived in the same project, and one belongs to another
    // project, so a wrong project and a wrong listed flag would each show up.
    const auto mine = Uuid::new_v4(), other = Uuid::new_v4();
    const auto listed = Uuid::new_v4(), archived = Uuid::new_v4(), elsewhere = Uuid::new_v4();
    {
        auto c = at(kV68);
        for (const auto& p : {mine, other}) {
            c->execute("INSERT INTO projects (id, name, git_repo_path) VALUES (?, 'p', ?)", p, "/r/" + p.to_string());
        }
        c->execute("INSERT INTO tasks (id, project_id, title, created_at) VALUES (?, ?, 'a', '2020-01-02 00:00:00')",
                   listed, mine);
        c->execute("INSERT INTO tasks (id, project_id, title, archived_at, created_at) "
                   "VALUES (?, ?, 'b', '2020-01-03 00:00:00', '2020-01-01 00:00:00')",
                   archived, mine);
        c->execute("INSERT INTO tasks (id, project_id, title) VALUES (?, ?, 'c')", elsewhere, other);
        const auto chat = Uuid::new_v4();
        c->execute("INSERT INTO chats (id, task_id, executor_profile_id, base_branch, branch) "
                   "VALUES (?, ?, '{\"executor\":\"CLAUDE_CODE\"}', 'dev', 'feature')",
                   chat, listed);
        c->execute("INSERT INTO execution_processes (id, chat_id, run_reason, executor_action, status) "
                   "VALUES (?, ?, 'codingagent', ?, 'running')",
                   Uuid::new_v4(), chat, kAction);
    }
    auto db = upgrade();
    auto& pool = db.pool();
    pool.run_blocking([&](Connection& c) {
        // An archived task still gets an activity row with its project; just its listed flag is
        // false.
        for (const auto& [task, project, is_listed] :
             std::vector<std::tuple<Uuid, Uuid, bool>>{{listed, mine, true}, {archived, mine, false}, {elsewhere, other, true}}) {
            EXPECT_EQ(c.query_one<Uuid>("SELECT project_id FROM task_activity WHERE task_id = ?", task), project);
            EXPECT_EQ(c.query_one<bool>("SELECT listed FROM task_activity WHERE task_id = ?", task), is_listed);
        }
    });
    // Flattens a board into one string per task, so order and content are compared at once.
    // Missing parts leave their separators: a task without chats gives the title, a dash for the
    // branch and an empty base, as in "c - " with its trailing space.
    const auto board = [&](Uuid project) {
        std::vector<std::string> out;
        for (const auto& e : run_sync(db::models::Task::find_by_project_id_with_chat_status(pool, project))) {
            out.push_back(e.task.title + (e.has_in_progress_chat ? " running" : "") + (e.is_started ? " started" : "") +
                          " " + e.branch.value_or("-") + " " + e.base_branch);
        }
        return out;
    };
    EXPECT_EQ(board(mine), (std::vector<std::string>{"a running started feature dev"}));
    EXPECT_EQ(board(other), (std::vector<std::string>{"c - "}));

    // Restored, archived and moved after the upgrade.
    run_sync(db::models::Task::unarchive_many(pool, {archived}));
    // This task still has a run marked as running, and archiving must take it off the board all
    // the same.
    run_sync(db::models::Task::archive_many(pool, {listed}));
    // The move is done with bare SQL rather than through a Task method, so the board has to follow
    // a change made directly to the tasks table.
    pool.run_blocking([&](Connection& c) { c.execute("UPDATE tasks SET project_id = ? WHERE id = ?", mine, elsewhere); });
    // The newest task comes first: c was inserted without created_at and takes the column's
    // default, while b is dated 1 January 2020. The other project is left with an empty board, as
    // its single task moved away.
    EXPECT_EQ(board(mine), (std::vector<std::string>{"c - ", "b - "}));
    EXPECT_EQ(board(other), std::vector<std::string>{});
}

}  // namespace
}  // namespace orvanta::testing
