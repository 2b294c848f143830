// The project routes through the real listener: registration and its form
// helpers, update, deletion with a running agent, branches, commits and the
// file search, over real git repositories.

#include "server/route_fixture.hpp"
#include "server/routes/projects.hpp"
#include "support/wait.hpp"
#include "utils/log_capture.hpp"
#include "utils/text.hpp"

namespace orvanta::testing {
namespace {

using namespace std::chrono_literals;

class ProjectRoutesTest : public RouteFixture {
protected:
    HttpReply create(const std::filesystem::path& path, bool use_existing, Json extra = Json::object()) {
        Json body = {{"name", "p"}, {"icon", "x"}, {"git_repo_path", path.string()}, {"use_existing_repo", use_existing}};
        body.update(extra);
        return call("POST", "/api/projects", body.dump());
    }
    std::size_t project_count() { return body_of(call("GET", "/api/projects"))["data"].size(); }
};

TEST_F(ProjectRoutesTest, RegistrationRefusesWithTheTextsOfEachCase) {
    const auto plain = env_.root() / "plain";
    std::filesystem::create_directories(plain);
    auto ok = create(repo_, true);
    ASSERT_EQ(ok.status, 200) << ok.body;
    const Json project = body_of(ok)["data"];
    EXPECT_EQ(project["git_repo_path"], repo_.string());
    EXPECT_EQ(project["workflows_folder"], ".orvanta/workflows");
    EXPECT_EQ(project["rule_folders"], std::string(server::routes::kDefaultRuleFolders));

    struct Case {
        std::filesystem::path path;
        bool use_existing;
        const char* message;
    };
    for (const Case& c : {Case{repo_, true, "A project with this git repository path already exists"},
                          Case{repo_.string() + "/./", false, "A project with this git repository path already exists"},
                          Case{plain, true, "The specified directory is not a git repository"},
                          Case{env_.root() / "missing", true, "The specified path does not exist"},
                          Case{repo_ / "README.md", true, "The specified path is not a directory"}}) {
        SCOPED_TRACE(c.path.string());
        auto reply = create(c.path, c.use_existing);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(body_of(reply)["success"], false);
        EXPECT_EQ(body_of(reply)["message"], c.message);
    }
    auto empty = create("", true);
    EXPECT_EQ(empty.status, 500);
    EXPECT_EQ(body_of(empty)["message"], "IoError: IO error: cannot make an empty path absolute");
    EXPECT_EQ(project_count(), 1u);
}

TEST_F(ProjectRoutesTest, NewRepositoryIsPreparedAndAnExistingOneKept) {
    const auto fresh = env_.root() / "code" / "fresh";
    auto reply = create(fresh, false, {{"rule_folders", ""}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(body_of(reply)["data"]["rule_folders"], "");
    EXPECT_EQ(trim(sh("git rev-parse --abbrev-ref HEAD", fresh)), "main");
    EXPECT_EQ(trim(sh("git rev-list --count HEAD", fresh)), "1");

    const auto before = trim(sh("git rev-parse HEAD", repo_));
    ASSERT_EQ(create(repo_, false).status, 200);
    EXPECT_EQ(trim(sh("git rev-parse HEAD", repo_)), before);
}

TEST_F(ProjectRoutesTest, FolderFormHelpers) {
    const auto parent = env_.root() / "parent";
    std::filesystem::create_directories(parent / "my-app");
    std::filesystem::create_directories(parent / "my-app-2");
    std::filesystem::create_directories(parent / "linked");
    write_file(parent / "linked" / ".git", "gitdir: elsewhere\n");
    write_file(parent / "file.txt", "x");

    struct Validation {
        std::filesystem::path path;
        bool is_valid, has_git, exists;
    };
    for (const Validation& v : {Validation{parent / "nothing", true, false, false}, Validation{repo_, true, true, true},
                                Validation{parent / "linked", true, false, true},
                                Validation{parent / "file.txt", false, false, true}}) {
        SCOPED_TRACE(v.path.string());
        const Json data = body_of(call("GET", "/api/projects/validate-folder?path=" + v.path.string()))["data"];
        EXPECT_EQ(data["is_valid"], v.is_valid);
        EXPECT_EQ(data["has_git"], v.has_git);
        EXPECT_EQ(data["exists"], v.exists);
        EXPECT_EQ(data["error"].is_null(), v.is_valid);
    }
    EXPECT_EQ(call("GET", "/api/projects/validate-folder").status, 400);

    const std::string q = "/api/projects/suggest-path?parentDir=" + parent.string() + "&baseName=";
    const Json numbered = body_of(call("GET", q + "My%20App"))["data"];
    EXPECT_EQ(numbered["folderName"], "my-app-3");
    EXPECT_EQ(numbered["projectName"], "My App 3");
    EXPECT_EQ(numbered["path"], (parent / "my-app-3").string());
    const Json bangs = body_of(call("GET", q + "!!!"))["data"];
    EXPECT_EQ(bangs["folderName"], "new-project");
    EXPECT_EQ(bangs["projectName"], "!!!");
    deployment_->config()->write([](services::config::Config& c) { c.default_projects_location.reset(); });
    const Json none = body_of(call("GET", "/api/projects/suggest-path?baseName=x"));
    EXPECT_EQ(none["message"], "No parent directory provided and no default projects location set");

    struct Name {
        const char* in;
        const char* out;
    };
    for (const Name& n : {Name{"My Cool_App!", "my-cool-app"}, Name{"  --Hello   World-- ", "hello-world"},
                          Name{"!!!", ""}, Name{"Über\xC2\xA0" "Café 2", "über-café-2"}}) {
        EXPECT_EQ(server::routes::sanitize_folder_name(n.in), n.out) << n.in;
    }
}

TEST_F(ProjectRoutesTest, UpdateKeepsNameAndPathAndClearsOmittedSettings) {
    const Json created = body_of(create(repo_, true, {{"setup_script", "make"}}))["data"];
    const std::string url = "/api/projects/" + created["id"].get<std::string>();

    const Json same = body_of(call("PUT", url, "{}"))["data"];
    EXPECT_EQ(same["name"], "p");
    EXPECT_EQ(same["git_repo_path"], repo_.string());
    EXPECT_TRUE(same["setup_script"].is_null());
    EXPECT_TRUE(same["workflows_folder"].is_null());

    const Json slash = body_of(call("PUT", url, Json{{"git_repo_path", repo_.string() + "/"}}.dump()))["data"];
    EXPECT_EQ(slash["git_repo_path"], repo_.string());

    auto to_file = body_of(call("PUT", url, Json{{"git_repo_path", (repo_ / "README.md").string()}}.dump()));
    EXPECT_EQ(to_file["message"], "The specified path is not a directory");

    const auto moved = env_.root() / "moved";
    const Json after = body_of(call("PUT", url, Json{{"git_repo_path", moved.string()}}.dump()))["data"];
    EXPECT_EQ(after["git_repo_path"], moved.string());
    EXPECT_EQ(trim(sh("git rev-list --count main", moved)), "1");
}

// The workflows folder is the user's own setting: an absolute one, or one that goes
// up out of the repository, is kept as given.
TEST_F(ProjectRoutesTest, UpdateKeepsAnyWorkflowsFolderAsGiven) {
    const Json created = body_of(create(repo_, true))["data"];
    const std::string url = "/api/projects/" + created["id"].get<std::string>();
    for (const char* folder : {"../outside/wf", "/etc/flows", "a/../../b", "docs/flows", "./flows/", ""}) {
        const auto reply = call("PUT", url, Json{{"name", "renamed"}, {"workflows_folder", folder}}.dump());
        ASSERT_EQ(reply.status, 200) << folder << " " << reply.body;
        EXPECT_EQ(body_of(reply)["data"]["workflows_folder"], folder);
        EXPECT_EQ(body_of(call("GET", url))["data"]["workflows_folder"], folder);
    }
}

TEST_F(ProjectRoutesTest, DeletingAProjectStopsItsRunningAgentsFirst) {
    auto project = registered_project();
    const Json task = created_task(project);
    ASSERT_EQ(call("POST", "/api/tasks/" + task["id"].get<std::string>() + "/start", "{}").status, 200);
    ASSERT_TRUE(wait_until([&] { return !agent_pids().empty(); }, 30s));
    const auto [agent, helper] = agent_pids().front();

    auto reply = call("DELETE", "/api/projects/" + project.id.to_string());
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_TRUE(wait_until([&] { return !process_alive(agent) && !process_alive(helper); }, 10s));
    EXPECT_FALSE(loop_.run(models::Task::find_by_id(pool(), uuid_of(task["id"].get<std::string>()))));
    EXPECT_EQ(call("DELETE", "/api/projects/" + project.id.to_string()).status, 404);
}

TEST_F(ProjectRoutesTest, BranchesPutTheCurrentOneFirstAndCommitsStopAtOneHundred) {
    sh("git checkout -q -b feature && for i in $(seq 1 120); do echo $i > n.txt; git add n.txt; "
       "git commit -q -m \"c$i\"; done && git checkout -q main && git commit -q --allow-empty -m newer && "
       "git checkout -q feature",
       repo_);
    const auto clone = env_.root() / "clone";
    sh("git clone -q " + repo_.string() + " " + clone.string() + " && git -C " + clone.string() +
       " checkout -q -b local-only");
    auto project = registered_project();
    const std::string url = "/api/projects/" + project.id.to_string();

    const Json branches = body_of(call("GET", url + "/branches"))["data"];
    ASSERT_GE(branches.size(), 2u);
    EXPECT_EQ(branches[0]["name"], "feature");
    EXPECT_EQ(branches[0]["is_current"], true);

    const Json capped = body_of(call("GET", url + "/commits?branch=feature"))["data"];
    ASSERT_EQ(capped.size(), 100u);
    EXPECT_EQ(capped[0]["subject"], "c120");
    // Commits of one second come in any order; the walk from c21 holds c21 .. c1.
    const std::string sha = trim(sh("git rev-parse feature~99", repo_));
    const Json rest = body_of(call("GET", url + "/commits?branch=feature&sha=" + sha))["data"];
    EXPECT_EQ(rest.size(), 21u);
    EXPECT_EQ(rest[0]["sha"], sha);
    EXPECT_TRUE(body_of(call("GET", url + "/commits?branch=main&base_branch=main"))["data"].empty());
    auto missing = call("GET", url + "/commits?branch=nope");
    EXPECT_EQ(missing.status, 500);
    EXPECT_EQ(body_of(missing)["message"].get<std::string>().rfind("GitServiceError: ", 0), 0u);
    EXPECT_EQ(call("GET", url + "/commits").status, 400);

    // A clone lists its remote-tracking branches after the local ones, without origin/HEAD.
    auto cloned = body_of(create(clone, true))["data"];
    const Json cloned_branches =
        body_of(call("GET", "/api/projects/" + cloned["id"].get<std::string>() + "/branches"))["data"];
    EXPECT_EQ(cloned_branches[0]["name"], "local-only");
    for (const auto& b : cloned_branches) EXPECT_NE(b["name"], "origin/HEAD");
}

TEST_F(ProjectRoutesTest, SearchWalksTheFolderHonouringIgnoreRulesInTaskMode) {
    write_file(repo_ / ".gitignore", "build/\n*.log\n");
    std::filesystem::create_directories(repo_ / "build");
    std::filesystem::create_directories(repo_ / "src" / "widget");
    write_file(repo_ / "build" / "widget.o", "");
    write_file(repo_ / "debug-widget.log", "");
    write_file(repo_ / "src" / "widget" / "main.cpp", "");
    for (int i = 0; i < 12; ++i) write_file(repo_ / "src" / ("widget" + std::to_string(i) + ".cpp"), "");
    auto project = registered_project();
    const std::string url = "/api/projects/" + project.id.to_string() + "/search?q=";

    auto paths = [&](const std::string& query) {
        std::vector<std::string> out;
        const Json reply = body_of(call("GET", url + query));
        for (const auto& hit : reply["data"]) out.push_back(hit["path"]);
        return out;
    };
    const auto task_mode = paths("%20%20main.cpp%20");
    EXPECT_EQ(task_mode, std::vector<std::string>{"src/widget/main.cpp"});
    EXPECT_EQ(paths("widget.o").size(), 0u);
    // Settings mode shows ignored files too, but never what lies under a build folder.
    EXPECT_EQ(paths("widget.o&mode=settings").size(), 0u);
    EXPECT_EQ(paths("debug-widget&mode=settings"), std::vector<std::string>{"debug-widget.log"});
    EXPECT_EQ(paths("debug-widget").size(), 0u);
    EXPECT_EQ(paths("WIDGET").size(), 10u);
    EXPECT_EQ(paths("git/").size(), 0u);

    const Json dir_hit = body_of(call("GET", url + "widget/main"))["data"][0];
    EXPECT_EQ(dir_hit["match_type"], "FullPath");
    // Blank is blank in Unicode's sense too: no-break and ideographic spaces.
    for (const char* blank : {"%20%20", "%C2%A0%E3%80%80"}) {
        EXPECT_EQ(body_of(call("GET", url + blank))["message"], "Query parameter 'q' is required and cannot be empty")
            << blank;
    }
    EXPECT_EQ(call("GET", url + "x&chat_id=" + Uuid::new_v4().to_string()).status, 500);
    EXPECT_EQ(call("GET", url + "x&mode=other").status, 400);
}

TEST_F(ProjectRoutesTest, SearchSaysWhetherTheCacheAnsweredAndHowTheFolderWasSearched) {
    write_file(repo_ / "src" / "gadget.cpp", "");
    auto project = registered_project();
    const std::string url = "/api/projects/" + project.id.to_string() + "/search?q=gadget";
    auto logs = LogCapture::install();
    auto lines = [&](const std::string& start) {
        std::vector<std::string> out;
        for (const auto& e : logs->events())
            if (e.level == spdlog::level::debug && e.message.rfind(start, 0) == 0) out.push_back(e.message);
        return out;
    };
    const auto& cache = deployment_->file_search_cache();
    ASSERT_TRUE(cache);
    const std::string shown = utils::text::debug_quoted(repo_.string());

    // A folder never indexed: the live walk answers, and an index is queued.
    ASSERT_EQ(body_of(call("GET", url + "&mode=settings"))["data"].size(), 1u);
    EXPECT_EQ(lines("Cache miss"),
              std::vector<std::string>{"Cache miss for repo " + shown + ", query: gadget, mode: Settings"});
    EXPECT_TRUE(lines("Cache hit").empty());
    ASSERT_TRUE(wait_until([&] { return cache->has_entry(repo_.string()); }));

    ASSERT_EQ(body_of(call("GET", url))["data"].size(), 1u);
    EXPECT_EQ(lines("Cache hit"),
              std::vector<std::string>{"Cache hit for repo " + shown + ", query: gadget, mode: TaskForm"});
    utils::set_log_forwarder(nullptr);
}

}  // namespace
}  // namespace orvanta::testing
