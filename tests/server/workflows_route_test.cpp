// The workflow store over a real local deployment: the built-in workflows
// installed at start, the list and detail routes, and the folder sync route.

#include <algorithm>
#include <chrono>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "db/models/project.hpp"
#include "db/models/workflows.hpp"
#include "local_deployment/local_deployment.hpp"
#include "server/routes/workflows.hpp"
#include "services/workflow/workflow_sync.hpp"
#include "support/http_client.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_env.hpp"

namespace orvanta::server::routes {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace models = db::models;
using Json = utils::json::Json;
using services::workflow::WorkflowSyncService;
using utils::Uuid;

// Checks the workflow routes end to end: requests go over loopback HTTP to a router mounted on a
// deployment with its own SQLite file, and results are read back both as JSON answers and as
// database rows. The server and the coroutines run on one background thread, while the test body
// blocks on futures or replies. The fixture's cases start with the built-ins installed, lay out
// real folders and links under a temporary HOME or repository, and call the sync route to see
// which rows appear, change or go. The last case calls the folder and hash helpers directly and
// needs no server.
class WorkflowsRouteTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Goes first, so that the deployment and the later syncs run with the temporary HOME that
        // home() reports.
        env_.apply();
        // The loop must be running before the first .get() below: the futures are completed on
        // this thread, and without it the test would wait forever.
        thread_ = std::thread([this] { io_.run(); });
        auto ex = io_.get_executor();
        local_deployment::LocalDeploymentOptions options;
        options.config_path = env_.root() / "config.json";
        options.database_path = env_.root() / "db.sqlite";
        deployment_ = asio::co_spawn(ex, local_deployment::LocalDeployment::create(ex, options), asio::use_future).get();
        // The built-ins are written explicitly here, before the router is served, so a test's
        // first request already finds them.
        run(WorkflowSyncService::initialize_defaults(pool()));
        auto router = std::make_shared<http::Router>();
        mount_workflows_routes(*router, deployment_);
        port_ = testing::serve_on_loopback(ex, router);
    }
    void TearDown() override {
        // work_ is still held at this point, so run() would not return by itself; stop() ends it,
        // and the join keeps the thread from outliving io_ and the other members.
        io_.stop();
        thread_.join();
    }

    // Bridges coroutines to the synchronous test body: the operation runs on the io thread, and
    // get() returns its result or rethrows its exception. Call it from the test thread only; on
    // the io thread it would block the one thread that could finish the operation.
    template <class T>
    T run(asio::awaitable<T> op) {
        return asio::co_spawn(io_.get_executor(), std::move(op), asio::use_future).get();
    }
    void run(asio::awaitable<void> op) { asio::co_spawn(io_.get_executor(), std::move(op), asio::use_future).get(); }
    db::DbPool& pool() { return deployment_->db().pool(); }

    // Creates a project for the repository and, if a workflows folder is given, sets it with a
    // second write, because the folder is passed through ProjectFields and not through the create
    // data. The update restates name, icon and path from the created row so that they keep their
    // values. The project's name is the last component of the repository path.
    models::Project project(const fs::path& repo, std::optional<std::string> workflows_folder = std::nullopt) {
        models::CreateProject data;
        data.name = repo.filename().string();
        data.icon = std::string(models::DEFAULT_PROJECT_ICON);
        data.git_repo_path = repo.string();
        auto created = run(models::Project::create(pool(), data, Uuid::new_v4()));
        if (!workflows_folder) return created;
        models::ProjectFields fields;
        fields.name = created.name;
        fields.icon = created.icon;
        fields.git_repo_path = created.git_repo_path.string();
        fields.workflows_folder = std::move(workflows_folder);
        return run(models::Project::update(pool(), created.id, fields));
    }
    testing::HttpReply call(const std::string& method, const std::string& target) {
        return testing::http_request(port_, method, target);
    }
    // Unwraps the "data" member of a successful answer. It throws if the body is not JSON or has
    // no such member, so check the status first to get a readable failure.
    Json data(const testing::HttpReply& r) { return Json::parse(r.body).at("data"); }
    fs::path home() const { return fs::path(env_.vars().at("HOME")); }

    testing::TestEnv env_;
    asio::io_context io_;
    // Keeps run() from returning while there is nothing to do between two requests; it is declared
    // after io_ because it is built from its executor.
    asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
    std::thread thread_;
    std::shared_ptr<local_deployment::LocalDeployment> deployment_;
    std::uint16_t port_ = 0;
};

TEST_F(WorkflowsRouteTest, BuiltInsAreInstalledAndRewrittenAtEveryStart) {
    const auto r = call("GET", "/api/workflows");
    ASSERT_EQ(r.status, 200) << r.body;
    std::vector<std::string> names;
    for (const auto& w : data(r)) {
        names.push_back(w.at("name"));
        EXPECT_FALSE(w.at("is_custom").get<bool>());
        EXPECT_TRUE(w.at("project_id").is_null());
    }
    // The comparison is on the whole vector, so it fixes the order of the list as well as its
    // content: the names come back alphabetically.
    EXPECT_EQ(names, (std::vector<std::string>{"Fix bug", "Full SDD workflow", "Quick change", "Spec and build"}));

    // The automatic workflow's placeholder text from the migrations is replaced.
    auto before = *run(models::Workflow::find_by_id(pool(), "default-auto-workflow"));
    EXPECT_EQ(before.content, *WorkflowSyncService::get_workflow_content_from_assets("auto-workflow"));
    // A built-in's text can be asked for by its row id or by its bare name: the "default-" prefix
    // makes no difference to the result.
    EXPECT_EQ(WorkflowSyncService::get_workflow_content_from_assets("default-fix-bug"),
              WorkflowSyncService::get_workflow_content_from_assets("fix-bug"));
    // An unknown name gives an empty optional, not an exception.
    EXPECT_FALSE(WorkflowSyncService::get_workflow_content_from_assets("default-none"));

    // A hand edit is undone at the next start; created_at and the hash stay; a
    // row of a built-in no longer shipped is left alone.
    run(models::Workflow::upsert_default(pool(), "default-fix-bug", "Edited", "# Edited\n"));
    // Stands in for a built-in that was dropped: it has the "default-" prefix, but no shipped text
    // belongs to it.
    run(models::Workflow::upsert_default(pool(), "default-old", "Old", "# Old\n"));
    // Read after the edit and before the restart, so the created_at comparison below spans exactly
    // the rewrite done by initialize_defaults.
    const auto fix_before = *run(models::Workflow::find_by_id(pool(), "default-fix-bug"));
    run(WorkflowSyncService::initialize_defaults(pool()));
    const auto fix_after = *run(models::Workflow::find_by_id(pool(), "default-fix-bug"));
    EXPECT_EQ(fix_after.name, "Fix bug");
    EXPECT_EQ(fix_after.created_at, fix_before.created_at);
    // Recomputing the hash from the stored text shows that text and hash were restored together; a
    // hash left over from "# Edited" would differ.
    EXPECT_EQ(fix_after.content_hash, models::calculate_content_hash(fix_after.content));
    EXPECT_EQ(run(models::Workflow::find_by_id(pool(), "default-old"))->name, "Old");

    // A start that finds the built-ins as shipped writes them all the same: each
    // row's `updated_at` moves to the start, its text and `created_at` stay.
    run(pool().run([](db::sqlite::Connection& c) {
        // Backdating makes the rewrite visible without sleeping: a row that is written again jumps
        // from 2000 to the present. The pattern also matches default-old, which the last check of
        // this test relies on.
        c.execute("UPDATE workflows SET updated_at = '2000-01-01 00:00:00.000' WHERE id LIKE 'default-%'");
    }));
    run(WorkflowSyncService::initialize_defaults(pool()));
    for (const char* id : {"default-auto-workflow", "default-feature-development", "default-fix-bug",
                           "default-spec-and-build"}) {
        SCOPED_TRACE(id);
        const auto row = *run(models::Workflow::find_by_id(pool(), id));
        // 946684800 is 2000-01-01 00:00:00 UTC in Unix seconds, the backdated value, so anything
        // greater means that the row was written after the UPDATE.
        EXPECT_GT(row.updated_at.unix_seconds(), 946684800);
        if (std::string_view(id) == "default-fix-bug") {
            EXPECT_EQ(row.content, fix_after.content);
            EXPECT_EQ(row.created_at, fix_before.created_at);
        }
    }
    // A row of a built-in no longer shipped is not written.
    EXPECT_LT(run(models::Workflow::find_by_id(pool(), "default-old"))->updated_at.unix_seconds(), 946684801);
}

TEST_F(WorkflowsRouteTest, DetailAndListAnswers) {
    const auto fix = call("GET", "/api/workflows/default-fix-bug");
    ASSERT_EQ(fix.status, 200) << fix.body;
    const Json d = data(fix);
    EXPECT_EQ(d.at("id"), "default-fix-bug");
    EXPECT_EQ(d.at("name"), "Fix bug");
    ASSERT_EQ(d.at("steps").size(), 2u);
    EXPECT_EQ(d.at("steps")[0].at("name"), "Investigation and Planning");
    EXPECT_EQ(d.at("steps")[1].at("name"), "Implementation");
    EXPECT_FALSE(d.at("steps")[1].at("instructions").get<std::string>().empty());

    // The row is stored directly, past the sync, because it must hold text that cannot be parsed.
    // With no project id it is a global row, and it counts in the list size at the end of this
    // test.
    run(models::Workflow::upsert_custom(pool(), "custom-broken-00000000", "Broken", "no heading\n", "/x/broken.md",
                                        std::nullopt));
    const auto broken = call("GET", "/api/workflows/custom-broken-00000000");
    // The row exists but its text has no h1, so the detail route answers 409 with the parser's
    // message. An id with no row at all gives 500 instead.
    EXPECT_EQ(broken.status, 409);
    EXPECT_EQ(Json::parse(broken.body).at("message"), "Missing workflow name (h1 header)");
    EXPECT_EQ(call("GET", "/api/workflows/nope").status, 500);

    for (const char* bad : {"/api/workflows?project_id=abc", "/api/workflows?project_id=",
                            "/api/workflows/sync?project_id=abc", "/api/workflows/sync?project_id="}) {
        // "/api/workflows" is 14 characters long, so index 14 holds '?' or '/' and index 15 holds
        // 'p' of project_id or 's' of sync. That character picks the method, since sync is a POST
        // route.
        const auto r = call(bad[15] == 's' ? "POST" : "GET", bad);
        EXPECT_EQ(r.status, 400) << bad;
        // rfind with start position 0 can match only at the beginning, so this is a prefix test;
        // the rest of the message, which depends on the bad value, is left open.
        EXPECT_EQ(Json::parse(r.body).at("message").get<std::string>().rfind("Invalid project_id: ", 0), 0u) << r.body;
    }
    // A well-formed id of no project sees the global rows only.
    const auto global = call("GET", "/api/workflows?project_id=" + Uuid::new_v4().to_string());
    ASSERT_EQ(global.status, 200);
    // Four built-ins plus the broken custom row stored above: listing does not fail on a text that
    // the detail route rejects.
    EXPECT_EQ(data(global).size(), 5u);
}

TEST_F(WorkflowsRouteTest, SyncMirrorsUserAndProjectFolders) {
    // Posts a sync and returns its counts in the order added, updated, removed. It uses EXPECT
    // because ASSERT returns from the enclosing function without a value, which does not compile
    // in a lambda that returns an array.
    auto sync = [&](const std::string& query = "") {
        const auto r = call("POST", "/api/workflows/sync" + query);
        EXPECT_EQ(r.status, 200) << r.body;
        const Json d = data(r);
        return std::array<std::uint64_t, 3>{d.at("added"), d.at("updated"), d.at("removed")};
    };
    using Counts = std::array<std::uint64_t, 3>;
    // Neither of the user's folders exists yet: missing folders are no error, and the installed
    // built-ins are not counted as added or removed.
    EXPECT_EQ(sync(), (Counts{0, 0, 0}));

    const fs::path user_dir = home() / ".orvanta" / "workflows";
    fs::create_directories(user_dir);
    fs::create_directories(home() / ".palvirex" / "workflows");
    testing::write_file(user_dir / "review.md", "# Review\n- [ ] A\n");
    testing::write_file(home() / ".palvirex" / "workflows" / "review.md", "# Review too\n- [ ] A\n");
    testing::write_file(user_dir / ".draft.md", "# Draft\n");
    testing::write_file(user_dir / "Notes.MD", "# Ignored\n");
    testing::write_file(user_dir / "readme.txt", "# Ignored\n");
    testing::write_file(user_dir / "broken.md", "no heading\n");
    fs::create_directories(user_dir / "sub");
    testing::write_file(user_dir / "sub" / "deep.md", "# Ignored\n");
    // The three are both review.md files and .draft.md. The upper-case extension, the .txt file,
    // the file in the subfolder and the one without a heading add nothing.
    EXPECT_EQ(sync(), (Counts{3, 0, 0}));
    // Files whose content is unchanged count neither as added nor as updated, so repeating a sync
    // is harmless to the counts.
    EXPECT_EQ(sync(), (Counts{0, 0, 0}));

    const std::string review_path = (user_dir / "review.md").string();
    // The id is "custom-", the file's stem and a hash of its path. The hash keeps the two
    // review.md files apart, and it ties the row to the place of the file, not to its content.
    const std::string id = "custom-review-" + WorkflowSyncService::compute_path_hash(user_dir / "review.md");
    auto row = run(models::Workflow::find_by_id(pool(), id));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->name, "Review");
    EXPECT_TRUE(row->is_custom);
    EXPECT_EQ(row->source_path, review_path);
    EXPECT_FALSE(row->project_id);

    testing::write_file(user_dir / "review.md", "# Review\n- [ ] B\n");
    // Only the step changed, not the path, so the same row is updated in place: the id and
    // created_at stay, and the content hash moves.
    EXPECT_EQ(sync(), (Counts{0, 1, 0}));
    const auto edited = run(models::Workflow::find_by_id(pool(), id));
    EXPECT_EQ(edited->created_at, row->created_at);
    EXPECT_NE(edited->content_hash, row->content_hash);
    fs::rename(user_dir / "review.md", user_dir / "audit.md");
    // A rename changes both stem and path hash and therefore the id. The sync sees one new file
    // and one vanished one, although the text is the same.
    EXPECT_EQ(sync(), (Counts{1, 0, 1}));

    // A project's folders: its own rows, never the global ones.
    testing::TempDir repo;
    fs::create_directories(repo / ".orvanta/workflows");
    testing::write_file(repo / ".orvanta/workflows" / "ship.md", "# Ship\n- [ ] A\n");
    // Lies in the repository root, outside the workflow folders. It would be picked up if the
    // "./.orvanta/workflows/" setting were resolved to the root.
    testing::write_file(repo.path() / "top.md", "# Top\n- [ ] A\n");
    const auto p = project(repo.path(), std::string("./.orvanta/workflows/"));
    // The setting is another spelling of a folder that is searched anyway, and ship.md still
    // counts once. The user's folders were synced before and have not changed, so they add
    // nothing.
    EXPECT_EQ(sync("?project_id=" + p.id.to_string()), (Counts{1, 0, 0}));
    const auto listed = data(call("GET", "/api/workflows?project_id=" + p.id.to_string()));
    bool found = false;
    for (const auto& w : listed) {
        if (w.at("name") == "Ship") {
            found = true;
            EXPECT_EQ(w.at("project_id"), p.id.to_string());
            // A project's rows carry the project id between "custom-" and the stem, so the same
            // file name in two projects cannot give the same id.
            EXPECT_EQ(w.at("id").get<std::string>().rfind("custom-" + p.id.to_string() + "-ship-", 0), 0u);
        }
    }
    EXPECT_TRUE(found);
    EXPECT_EQ(data(call("GET", "/api/workflows")).size(), 7u);  // four built-ins and three global

    fs::remove(repo / ".orvanta/workflows" / "ship.md");
    EXPECT_EQ(sync("?project_id=" + p.id.to_string()), (Counts{0, 0, 1}));
    // Removing the user's folder removes its rows and no built-in.
    fs::remove_all(user_dir);
    // The two rows are those of audit.md and .draft.md. The review.md below .palvirex has its own
    // folder and stays, which leaves four built-ins and one custom row.
    EXPECT_EQ(sync(), (Counts{0, 0, 2}));
    EXPECT_EQ(data(call("GET", "/api/workflows")).size(), 5u);
}

// A workflows folder is the user's own setting: an absolute one, or one that goes
// up out of the repository, is read where it names. A folder of the repository that
// a committed link leads out of, and a file that is a link out of its folder, are
// not read; and no stored row is ever removed for where its folder is.
TEST_F(WorkflowsRouteTest, WorkflowFoldersAreReadWhereTheyNameAndNoRowIsLostForWhereItsFolderIs) {
    testing::TempDir outside;
    fs::create_directories(outside / "wf");
    testing::write_file(outside / "wf" / "leak.md", "# Leak\n- [ ] secret\n");
    testing::TempDir repo;
    fs::create_directories(repo / ".orvanta");
    // The whole default folder is a link out of the repository, so leak.md can be reached through
    // it by path; it must not be read this way.
    fs::create_symlink(outside / "wf", repo / ".orvanta/workflows");
    fs::create_directories(repo / ".palvirex/workflows");
    testing::write_file(repo / ".palvirex/workflows" / "ok.md", "# Ok\n- [ ] A\n");
    // Here the folder itself is real and just one file in it links out, so ok.md next to it has to
    // be read while this one is skipped.
    fs::create_symlink(outside / "wf" / "leak.md", repo / ".palvirex/workflows" / "linked.md");
    fs::create_directories(repo / "flows");
    fs::create_symlink(outside / "wf", repo / "flows" / "nested");

    using Names = std::vector<std::string>;
    // The first two settings name the outside folder directly, once absolute and once through
    // "..", which works because both temporary directories share a parent; Leak is read. The third
    // stays inside the repository by its spelling but passes a link that leads out, so Leak is
    // missing. Ok and both stale rows are expected in all three.
    const std::pair<std::string, Names> cases[] = {
        {(outside / "wf").string(), {"Leak", "Ok", "Stale folder", "Stale link"}},
        {"../" + outside.path().filename().string() + "/wf", {"Leak", "Ok", "Stale folder", "Stale link"}},
        {"flows/nested", {"Ok", "Stale folder", "Stale link"}},
    };
    for (const auto& [folder, expected] : cases) {
        SCOPED_TRACE(folder);
        const auto p = project(repo.path(), folder);
        // Rows stored before from the folder behind the committed link and from the
        // linked file: both stay.
        run(models::Workflow::upsert_custom(pool(), "custom-" + p.id.to_string() + "-leak-00000000", "Stale folder",
                                            "# Stale folder\n", (repo / ".orvanta/workflows/leak.md").string(), p.id));
        run(models::Workflow::upsert_custom(pool(), "custom-" + p.id.to_string() + "-linked-00000000", "Stale link",
                                            "# Stale link\n", (repo / ".palvirex/workflows/linked.md").string(), p.id));
        const auto r = call("POST", "/api/workflows/sync?project_id=" + p.id.to_string());
        ASSERT_EQ(r.status, 200) << r.body;
        // Skipping a folder or a file must not look like its deletion: the sync finds no readable
        // source for the two stale rows and still reports nothing removed.
        EXPECT_EQ(data(r).at("removed"), 0u);
        Names names;
        for (const auto& w : data(call("GET", "/api/workflows?project_id=" + p.id.to_string()))) {
            // The list also holds the global rows, so it is narrowed to the project's own before
            // comparing.
            if (w.at("project_id") == p.id.to_string()) names.push_back(w.at("name"));
        }
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, expected);
        // The cases share one repository; deleting the project lets the next case create a fresh
        // one for the same path.
        run(models::Project::delete_(pool(), p.id));
    }
}

// The user's own folders are read as the user keeps them: a workflow there that is
// a link to a file elsewhere (a dotfiles checkout) is read through the link. A
// repository's folder follows links that stay inside the repository, also out of
// the folder itself, and only those.
TEST_F(WorkflowsRouteTest, LinkedWorkflowsAreReadWhereTheirFolderIsTheUsersOwn) {
    testing::TempDir dotfiles;
    testing::write_file(dotfiles / "review.md", "# Linked review\n- [ ] A\n");
    testing::write_file(dotfiles / "flows" / "plan.md", "# Linked plan\n- [ ] A\n");
    const fs::path user_dir = home() / ".orvanta" / "workflows";
    fs::create_directories(user_dir);
    fs::create_symlink(dotfiles / "review.md", user_dir / "review.md");
    testing::TempDir repo;
    fs::create_directories(repo / ".orvanta/workflows");
    testing::write_file(repo / "docs" / "shared.md", "# Shared\n- [ ] A\n");
    // A relative link is resolved from the folder that holds it: two levels up from
    // .orvanta/workflows is the repository root, so this one ends at docs/shared.md, outside the
    // workflow folder but inside the repository.
    fs::create_symlink("../../docs/shared.md", repo / ".orvanta/workflows" / "shared.md");
    fs::create_symlink(dotfiles / "review.md", repo / ".orvanta/workflows" / "leak.md");
    const auto p = project(repo.path(), (dotfiles / "flows").string());
    // Same target as leak.md above, but placed in the folder that the project's setting names by
    // absolute path. One "Linked review" among the project's rows therefore comes from here; a
    // second would mean that leak.md was read.
    fs::create_symlink(dotfiles / "review.md", dotfiles / "flows" / "again.md");

    const auto r = call("POST", "/api/workflows/sync?project_id=" + p.id.to_string());
    ASSERT_EQ(r.status, 200) << r.body;
    std::vector<std::string> global;
    std::vector<std::string> own;
    for (const auto& w : data(call("GET", "/api/workflows?project_id=" + p.id.to_string()))) {
        // Built-ins also have a null project_id and would otherwise end up among the global names.
        if (!w.at("is_custom").get<bool>()) continue;
        (w.at("project_id").is_null() ? global : own).push_back(w.at("name"));
    }
    std::sort(own.begin(), own.end());
    // Syncing with a project id covers the user's own folders as well, and their rows stay global.
    EXPECT_EQ(global, std::vector<std::string>{"Linked review"});
    // The absolute workflows folder is the user's too; the committed link out is not read.
    EXPECT_EQ(own, (std::vector<std::string>{"Linked plan", "Linked review", "Shared"}));
}

// Works on path values alone: /r and the other folders need not exist, as nothing here is read
// from disk.
TEST(WorkflowFolders, ProjectFoldersAndPathHash) {
    const fs::path repo = "/r";
    using Dirs = std::vector<fs::path>;
    EXPECT_EQ(WorkflowSyncService::get_project_workflow_dirs(repo, std::nullopt),
              (Dirs{"/r/.orvanta/workflows", "/r/.palvirex/workflows"}));
    // Despite its trailing slash the setting is recognised as the first default folder and is not
    // listed twice.
    EXPECT_EQ(WorkflowSyncService::get_project_workflow_dirs(repo, std::string(".orvanta/workflows/")).size(), 2u);
    EXPECT_EQ(WorkflowSyncService::get_project_workflow_dirs(repo, std::string("")).back(), fs::path("/r"));
    // An absolute folder stands for itself; a relative one is joined as it is written.
    for (const auto& [folder, extra] : std::vector<std::pair<std::string, fs::path>>{
             {"/abs/flows", "/abs/flows"}, {"../outside/wf", "/r/../outside/wf"}, {"a/../../b", "/r/a/../../b"}}) {
        // fs::path compares component by component without resolving "..", so "/r/a/../../b" has
        // to come back as written and would not equal "/b". The order counts too: both default
        // folders come first, then the extra one.
        EXPECT_EQ(WorkflowSyncService::get_project_workflow_dirs(repo, folder),
                  (Dirs{"/r/.orvanta/workflows", "/r/.palvirex/workflows", extra}))
            << folder;
    }
    EXPECT_EQ(WorkflowSyncService::get_project_workflow_dirs(repo, std::string("docs/flows")).back(),
              fs::path("/r/docs/flows"));
    const auto hash = WorkflowSyncService::compute_path_hash("/home/u/.orvanta/workflows/review.md");
    EXPECT_EQ(hash.size(), 8u);
    EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos);
    // The same file name below two different folders: the hash covers the whole path, which is
    // what keeps the row ids distinct.
    EXPECT_NE(hash, WorkflowSyncService::compute_path_hash("/home/u/.palvirex/workflows/review.md"));
}

}  // namespace
}  // namespace orvanta::server::routes
