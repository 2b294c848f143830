// GitHub and cloud sign-in, the repository routes, pull-request creation and the
// pull-request monitor against loopback stand-ins of GitHub and the cloud.

#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "db/models/merge.hpp"
#include "db/models/task.hpp"
#include "github_stand_in.hpp"
#include "local_deployment/github_wiring.hpp"
#include "route_fixture.hpp"
#include "server/routes/auth.hpp"
#include "services/github/pr_monitor.hpp"
#include "utils/log_capture.hpp"

namespace orvanta::testing {
namespace {

using namespace std::chrono_literals;
namespace gh = services::github;

// Keeps what the routes report so that a test can look at it afterwards. Handlers record from
// other threads than the test's own, so the three methods take mu for their whole body.
class RecordingAnalytics final : public deployment::AnalyticsService {
public:
    void track(std::string event, utils::json::Json properties) override {
        std::lock_guard lock(mu);
        events.emplace_back(std::move(event), std::move(properties));
    }
    void identify(utils::json::Json traits) override {
        std::lock_guard lock(mu);
        identified.push_back(std::move(traits));
    }
    // Takes mu itself, so it must not be called while the caller already holds it: std::mutex is
    // not recursive and the thread would lock itself out.
    std::size_t identifies() {
        std::lock_guard lock(mu);
        return identified.size();
    }
    // Public so that a test can hold it across several reads of events, as the checks of the last
    // recorded event do.
    std::mutex mu;
    std::vector<std::pair<std::string, Json>> events;
    std::vector<Json> identified;
};

// A file that cannot be opened gives an empty string, so a search in the result fails its
// expectation instead of throwing.
std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Counts messages of exactly this level that contain needle; a more severe message with the same
// text is not counted. The total covers everything captured so far, so a test that looks at one
// step takes the difference of two counts.
std::size_t count_logs(const std::shared_ptr<LogCapture>& logs, spdlog::level::level_enum level,
                       const std::string& needle) {
    std::size_t n = 0;
    for (const auto& e : logs->events()) n += (e.level == level && e.message.find(needle) != std::string::npos);
    return n;
}

class GitHubRoutesTest : public RouteFixture {
protected:
    void add_hooks(deployment::DeploymentHooks& hooks) override { hooks.analytics = analytics_; }
    void SetUp() override {
        ::setenv("DISABLE_BROWSER_OPEN", "true", 1);
        stand_in_ = std::make_unique<GitHubStandIn>(loop_.executor());
        gh::GitHubSettings settings;
        settings.api_url = stand_in_->url();
        settings.web_url = stand_in_->url();
        // Keeps the pauses between repeated GitHub calls short: a listing answered with 404 is
        // tried four times, so a test sits through three pauses for it.
        settings.retry_base = 1ms;
        github_settings_ = settings;
        RouteFixture::SetUp();
        logs_ = LogCapture::install();
    }
    // The environment belongs to the whole process, so the Git variables one test sets would
    // redirect Git in the tests after it. They are removed here, where a failed ASSERT cannot skip
    // them; removing a variable that was not set does nothing.
    void TearDown() override {
        // Cleared before the base class tears down, so that messages logged while the deployment
        // shuts down no longer reach this test's capture.
        utils::set_log_forwarder(nullptr);
        RouteFixture::TearDown();
        ::unsetenv("DISABLE_BROWSER_OPEN");
        ::unsetenv("GIT_CONFIG_COUNT");
        ::unsetenv("GIT_CONFIG_KEY_0");
        ::unsetenv("GIT_CONFIG_VALUE_0");
    }
    // Changes the personal token and leaves an OAuth token in place; nullopt removes it. The value
    // is moved out inside the callback, so a second run of the same callback would store a
    // moved-from string.
    void set_token(std::optional<std::string> token) {
        deployment_->config()->write([&](services::config::Config& c) { c.github.pat = std::move(token); });
    }
    // A message that is null or otherwise not a string gives an empty string, so a comparison with
    // the expected text fails with a readable difference rather than an exception.
    std::string message_of(const HttpReply& reply) {
        const Json body = body_of(reply);
        return body["message"].is_string() ? body["message"].get<std::string>() : std::string();
    }

    // Created with the fixture object and not in SetUp, so it exists whenever the base class calls
    // add_hooks.
    std::shared_ptr<RecordingAnalytics> analytics_ = std::make_shared<RecordingAnalytics>();
    std::unique_ptr<GitHubStandIn> stand_in_;
    std::shared_ptr<LogCapture> logs_;
};

// ---- device flow ----

TEST_F(GitHubRoutesTest, DeviceFlowSignsInStoresTheLoginAndNeverAnswersATokenOrTheDeviceCode) {
    auto early = call("POST", "/api/auth/github/device/poll");
    EXPECT_EQ(early.status, 401);
    EXPECT_EQ(message_of(early), "Device flow not started");

    stand_in_->on("POST", "/login/device/code", 200,
                  R"({"device_code":"dev-123","user_code":"ABCD-1234","verification_uri":"https://gh.test/device",)"
                  R"("expires_in":900,"interval":5})");
    int polls = 0;
    // The post-increment makes the first poll see 0 and get the pending answer; later polls get
    // the token. The counter is captured by reference, which holds because this answer is replaced
    // before the test body ends.
    stand_in_->on("POST", "/login/oauth/access_token", [&polls](const SeenRequest&) {
        if (polls++ == 0) return StandInReply{200, R"({"error":"authorization_pending"})"};
        return StandInReply{200, R"({"access_token":"gho_secret","token_type":"bearer","scope":"repo,user:email"})"};
    });
    stand_in_->on("GET", "/user", 200, R"({"login":"octo"})");
    // Two addresses are marked primary to settle which one wins: a is skipped, b is the first
    // primary one and is stored, c is ignored.
    stand_in_->on("GET", "/user/emails", 200,
                  R"([{"email":"a@x.test","primary":false},{"email":"b@x.test","primary":true},)"
                  R"({"email":"c@x.test","primary":true}])");

    auto start = call("POST", "/api/auth/github/device/start");
    ASSERT_EQ(start.status, 200) << start.body;
    // Compares the whole object, so an added device_code field would fail here as well as in the
    // text search further down.
    EXPECT_EQ(body_of(start)["data"],
              Json::parse(R"({"user_code":"ABCD-1234","verification_uri":"https://gh.test/device",)"
                          R"("expires_in":900,"interval":5})"));
    EXPECT_EQ(body_of(call("POST", "/api/auth/github/device/poll"))["data"], "AUTHORIZATION_PENDING");
    auto done = call("POST", "/api/auth/github/device/poll");
    ASSERT_EQ(done.status, 200) << done.body;
    EXPECT_EQ(body_of(done)["data"], "SUCCESS");

    const auto github = deployment_->config()->read([](const services::config::Config& c) { return c.github; });
    EXPECT_EQ(github.oauth_token, "gho_secret");
    EXPECT_EQ(github.username, "octo");
    EXPECT_EQ(github.primary_email, "b@x.test");
    // Reads the configuration file itself: the token has to be on disk, not just in the
    // configuration held in memory.
    EXPECT_NE(read_text(deployment_->config()->path()).find("gho_secret"), std::string::npos);

    const auto seen = stand_in_->seen();
    // Five requests are the least a sign-in needs: one for the code, two polls, then /user and
    // /user/emails. The first two positions are fixed by the order of the calls above, which is
    // why they can be read by index.
    ASSERT_GE(seen.size(), 5u);
    const Json code_request = Json::parse(seen[0].body);
    EXPECT_EQ(code_request["scope"], "user:email,repo");
    // Checks the length alone, so replacing the client id by another of the same form does not
    // break the test.
    EXPECT_EQ(code_request["client_id"].get<std::string>().size(), 20u);
    const Json token_request = Json::parse(seen[1].body);
    EXPECT_EQ(token_request["device_code"], "dev-123");
    EXPECT_EQ(token_request["grant_type"], "urn:ietf:params:oauth:grant-type:device_code");
    // One lookup after two polls: the pending poll must not ask for the user. The path is matched
    // exactly, so /user/emails does not count.
    EXPECT_EQ(stand_in_->count("GET", "/user"), 1u);
    for (const auto& s : seen) {
        if (s.path == "/user") {
            EXPECT_EQ(s.authorization, "Bearer gho_secret");
        }
    }

    // Searches the raw text of the replies, so a secret is found under whatever key or nesting it
    // might appear.
    for (const auto* reply : {&start, &done}) {
        EXPECT_EQ(reply->body.find("dev-123"), std::string::npos);
        EXPECT_EQ(reply->body.find("gho_secret"), std::string::npos);
    }
    const auto info = call("GET", "/api/info");
    // Without this, an error reply, which has no reason to contain the token, would let the next
    // check pass without testing anything.
    ASSERT_EQ(info.status, 200);
    EXPECT_EQ(info.body.find("gho_secret"), std::string::npos);
    for (const auto& e : logs_->events()) EXPECT_EQ(e.message.find("gho_secret"), std::string::npos) << e.message;
    {
        // The surrounding block ends the lock before the next call to the server, whose handler
        // may need the same mutex to record an event.
        std::lock_guard lock(analytics_->mu);
        ASSERT_FALSE(analytics_->events.empty());
        EXPECT_EQ(analytics_->events.back().first, "github_login");
        EXPECT_EQ(analytics_->events.back().second["github_username"], "octo");
    }

    // A refused device code afterwards: the one answer the web application can act on.
    stand_in_->on("POST", "/login/oauth/access_token", 200, R"({"error":"expired_token"})");
    // The answer differs from that of the first poll in this test, which shows that the flow still
    // counts as started after a successful sign-in.
    auto expired = call("POST", "/api/auth/github/device/poll");
    EXPECT_EQ(expired.status, 401);
    EXPECT_EQ(message_of(expired), "Authorization failed. Please try again.");
}

TEST_F(GitHubRoutesTest, TokenCheckPrefersThePersonalTokenAndTellsARefusalFromAFailure) {
    EXPECT_EQ(body_of(call("GET", "/api/auth/github/check"))["data"], "INVALID");
    deployment_->config()->write([](services::config::Config& c) {
        c.github.oauth_token = "oauth";
        c.github.pat = "pat";
    });
    // Accepts one token only. With both tokens stored, VALID can come about only if the personal
    // one was sent; after the change to "other", INVALID shows that the check does not fall back
    // to the OAuth token.
    stand_in_->on("GET", "/user", [](const SeenRequest& r) {
        if (r.authorization == "Bearer pat") return StandInReply{200, R"({"login":"octo"})"};
        return StandInReply{401, R"({"message":"Bad credentials"})"};
    });
    EXPECT_EQ(body_of(call("GET", "/api/auth/github/check"))["data"], "VALID");
    set_token("other");
    EXPECT_EQ(body_of(call("GET", "/api/auth/github/check"))["data"], "INVALID");
    // A 500 says nothing about the token, so the route has to report an error; INVALID would tell
    // the user to sign in again for no reason.
    stand_in_->on("GET", "/user", 500, R"({"message":"boom"})");
    auto failed = call("GET", "/api/auth/github/check");
    EXPECT_EQ(failed.status, 500);
    // rfind with position 0 matches at the start or not at all, so this is a prefix test. The text
    // after the prefix is left open.
    EXPECT_EQ(message_of(failed).rfind("GitHubServiceError: ", 0), 0u) << failed.body;
}

// ---- repositories ----

TEST_F(GitHubRoutesTest, RepositoryListingAsksForOnePageAndAnswersEachFailureItsWay) {
    EXPECT_EQ(message_of(call("GET", "/api/github/repositories")),
              "GitHub token not configured. Please authenticate with GitHub first.");
    // The missing token is noticed before any request goes out.
    EXPECT_TRUE(stand_in_->seen().empty());
    set_token("good");
    stand_in_->on("GET", "/user/repos", 200,
                  R"([{"id":1,"name":"demo","full_name":"octo/demo","owner":{"login":"octo"},"description":"d",)"
                  R"("clone_url":"https://github.com/octo/demo.git","ssh_url":"git@github.com:octo/demo.git",)"
                  R"("default_branch":"trunk","private":true},{"id":2,"name":"bare"}])");
    auto listed = call("GET", "/api/github/repositories");
    ASSERT_EQ(listed.status, 200) << listed.body;
    const Json data = body_of(listed)["data"];
    ASSERT_EQ(data.size(), 2u);
    EXPECT_EQ(data[0]["private"], true);
    EXPECT_EQ(data[0]["default_branch"], "trunk");
    // The second repository was sent with just an id and a name. Absent texts become empty, an
    // absent description becomes null, the branch falls back to main and private to false.
    EXPECT_EQ(data[1], Json::parse(R"({"id":2,"name":"bare","full_name":"","owner":"","description":null,)"
                                   R"("clone_url":"","ssh_url":"","default_branch":"main","private":false})"));
    // Leaving out the page asks GitHub for page 1, while an explicit 0 is passed on unchanged and
    // 256 is refused by the route with a 400.
    EXPECT_EQ(stand_in_->seen().back().query, "type=all&sort=updated&direction=desc&per_page=50&page=1");
    EXPECT_EQ(call("GET", "/api/github/repositories?page=0").status, 200);
    EXPECT_EQ(stand_in_->seen().back().query, "type=all&sort=updated&direction=desc&per_page=50&page=0");
    EXPECT_EQ(call("GET", "/api/github/repositories?page=256").status, 400);

    // Attempts is the total number of requests, the first included. A 401 or 403 is final after
    // one, whereas a 404 is repeated until four have been made.
    const struct {
        unsigned status;
        const char* body;
        std::size_t attempts;
        const char* message_start;
    } failures[] = {
        {401, R"({"message":"Bad credentials"})", 1,
         "GitHub token is invalid or expired. Please re-authenticate with GitHub."},
        {403, R"({"message":"Forbidden"})", 1, "Failed to retrieve repositories: Insufficient permissions"},
        {404, R"({"message":"Not Found"})", 4,
         "Failed to retrieve repositories: Repository error: Failed to list repositories: "},
    };
    for (const auto& f : failures) {
        stand_in_->on("GET", "/user/repos", f.status, f.body);
        const auto before = stand_in_->count("GET", "/user/repos");
        const auto warns = count_logs(logs_, spdlog::level::warn, "GitHub API call failed, retrying after");
        auto reply = call("GET", "/api/github/repositories");
        // These failures are told in the message of the body; the HTTP status stays 200.
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(message_of(reply).rfind(f.message_start, 0), 0u) << reply.body;
        EXPECT_EQ(stand_in_->count("GET", "/user/repos") - before, f.attempts) << f.status;
        // Each repeat is announced by one warning: four attempts give three warnings, a single
        // attempt gives none.
        EXPECT_EQ(count_logs(logs_, spdlog::level::warn, "GitHub API call failed, retrying after") - warns,
                  f.attempts - 1)
            << f.status;
    }
}

TEST_F(GitHubRoutesTest, RepositoryInfoReadsTheRepositoryBehindTheProjectsRemote) {
    const auto project = make_project();
    sh("git remote add origin https://github.com/octo/demo.git", repo_);
    const std::string url = "/api/projects/" + project.id.to_string() + "/repository_info";
    EXPECT_EQ(message_of(call("GET", url)), "GitHub token not configured. Please authenticate with GitHub first.");
    set_token("good");
    stand_in_->on("GET", "/repos/octo/demo", 200, R"({"id":5,"name":"demo","full_name":"octo/demo"})");
    auto ok = call("GET", url);
    ASSERT_EQ(ok.status, 200) << ok.body;
    EXPECT_EQ(body_of(ok)["data"]["full_name"], "octo/demo");

    stand_in_->on("GET", "/repos/octo/demo", 404, R"({"message":"Not Found"})");
    auto missing = call("GET", url);
    EXPECT_EQ(message_of(missing).rfind("Failed to retrieve repository information: Repository error: Cannot access "
                                        "repository octo/demo: ",
                                        0),
              0u)
        << missing.body;
    // One request from the successful call plus four for the 404, which is repeated here just as
    // in the listing. The 401 below adds a single one.
    EXPECT_EQ(stand_in_->count("GET", "/repos/octo/demo"), 1u + 4u);
    stand_in_->on("GET", "/repos/octo/demo", 401, R"({"message":"Bad credentials"})");
    EXPECT_EQ(message_of(call("GET", url)), "GitHub token is invalid or expired. Please re-authenticate with GitHub.");
    EXPECT_EQ(stand_in_->count("GET", "/repos/octo/demo"), 1u + 4u + 1u);
}

// ---- pull requests ----

/// The stand-in's answers for an existing repository with both branches.
void serve_repository(GitHubStandIn& gh, const std::string& head) {
    gh.on("GET", "/repos/octo/demo", 200, R"({"id":5,"name":"demo"})");
    gh.on("GET", "/repos/octo/demo/git/ref/heads/main", 200, R"({"ref":"refs/heads/main"})");
    // The branch name goes into the path as it stands, and the lookup needs an exact match with
    // the path requested.
    gh.on("GET", "/repos/octo/demo/git/ref/heads/" + head, 200, R"({"ref":"x"})");
}

TEST_F(GitHubRoutesTest, ALostAnswerToAnOpenedPullRequestIsNotOpenedTwice) {
    serve_repository(*stand_in_, "feature");
    auto opened = std::make_shared<std::atomic<int>>(0);
    stand_in_->on("POST", "/repos/octo/demo/pulls", [opened](const SeenRequest&) {
        ++*opened;
        // GitHub opened it, but the answer did not arrive.
        return StandInReply{502, R"({"message":"Bad Gateway"})"};
    });
    stand_in_->on("GET", "/repos/octo/demo/pulls", [opened](const SeenRequest& r) {
        // The pull request shows up only after the POST, and only to a query filtered by
        // octo:feature, whose colon arrives encoded as %3A. A lookup without that filter gets an
        // empty list and cannot recover number 42.
        if (*opened == 0 || r.query.find("head=octo%3Afeature") == std::string::npos) return StandInReply{200, "[]"};
        return StandInReply{200, R"([{"number":42,"html_url":"https://github.com/octo/demo/pull/42","state":"open"}])"};
    });
    const gh::GitHubService service("good", *github_settings_);
    gh::CreatePrRequest request;
    request.title = "Add search";
    request.head_branch = "feature";
    request.base_branch = "main";
    // Calls the service directly, without the route: the 502 must lead to a search for the pull
    // request, whose result is returned as if the POST had succeeded.
    const auto pr = loop_.run(service.create_pr({"octo", "demo"}, request));
    EXPECT_EQ(pr.number, 42);
    // A plain retry of the failed POST would make this 2.
    EXPECT_EQ(*opened, 1);
    const auto seen = stand_in_->seen();
    for (const auto& s : seen) {
        if (s.method == "POST") {
            // Both sides are parsed, so key order and spacing are free, but a missing or
            // additional key fails.
            EXPECT_EQ(Json::parse(s.body), Json::parse(R"({"title":"Add search","head":"feature","base":"main","body":""})"));
        }
    }
}

TEST_F(GitHubRoutesTest, PullRequestRouteRecordsTheMergeAndTheMonitorClosesTheTaskWithGitHubsMergeTime) {
    const auto project = make_project();
    const auto task = make_task(project);
    const auto chat = chat_with_worktree(task);
    const auto worktree = std::filesystem::path(*chat.container_ref);
    all_worktrees_.push_back(worktree);
    // The project's remote names GitHub; git itself pushes to a local bare repository.
    const auto bare = env_.root() / "remote.git";
    sh("git init -q --bare " + bare.string(), env_.root());
    // The variables set below make Git replace this address by the bare repository's path when it
    // connects. The configured value of the remote is unchanged, so octo/demo can still be read
    // from it.
    sh("git remote add origin https://github.com/octo/demo.git", repo_);
    ::setenv("GIT_CONFIG_COUNT", "1", 1);
    ::setenv("GIT_CONFIG_KEY_0", ("url." + bare.string() + ".insteadOf").c_str(), 1);
    ::setenv("GIT_CONFIG_VALUE_0", "https://github.com/octo/demo.git", 1);
    write_file(worktree / "work.txt", "work\n");
    sh("git add work.txt && git commit -q -m work", worktree);
    set_token("good");
    serve_repository(*stand_in_, *chat.branch);
    // No earlier pull request exists for the branch, so the one recorded has to be number 7 from
    // the POST answer.
    stand_in_->on("GET", "/repos/octo/demo/pulls", 200, "[]");
    stand_in_->on("POST", "/repos/octo/demo/pulls", 201,
                  R"({"number":7,"html_url":"https://github.com/octo/demo/pull/7","state":"open"})");

    auto reply = call("POST", "/api/chats/" + chat.id.to_string() + "/pr", R"({"title":"Add search"})");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(body_of(reply)["data"], "https://github.com/octo/demo/pull/7");
    auto open = loop_.run(models::Merge::get_open_prs(pool()));
    ASSERT_EQ(open.size(), 1u);
    // The request carries just a title, so the target branch is one the server filled in.
    EXPECT_EQ(open[0].target_branch_name, "main");
    EXPECT_EQ(open[0].pr_info.number, 7);

    // With a period of an hour no timed pass falls into the test: after the pass at start, the
    // next one is the explicit call below.
    auto monitor = std::make_shared<gh::PrMonitorService>(deployment_->db(), deployment_->config(), 1h, *github_settings_);
    // The first pass runs at start, not a period later.
    auto run = [monitor]() -> boost::asio::awaitable<void> { co_await monitor->start(); };
    stand_in_->on("GET", "/repos/octo/demo/pulls/7", 200,
                  R"({"number":7,"html_url":"https://github.com/octo/demo/pull/7","state":"open"})");
    // The lambda itself is handed over, not the result of calling it: co_spawn keeps it alive as
    // long as the coroutine runs, and its captured pointer keeps the monitor alive too.
    boost::asio::co_spawn(loop_.executor(), std::move(run), boost::asio::detached);
    EXPECT_TRUE(wait_until([&] { return stand_in_->count("GET", "/repos/octo/demo/pulls/7") == 1; }, 10s));
    EXPECT_EQ(loop_.run(models::Task::find_by_id(pool(), task.id))->status, models::TaskStatus::Todo);

    // Replaces the earlier answer for the same path. GitHub reports a merged pull request as
    // closed, so merged_at is what tells it from one closed without merging.
    stand_in_->on("GET", "/repos/octo/demo/pulls/7", 200,
                  R"({"number":7,"html_url":"https://github.com/octo/demo/pull/7","state":"closed",)"
                  R"("merged_at":"2026-01-02T03:04:05Z","merge_commit_sha":"abc123"})");
    loop_.run(monitor->check_all_open_prs());
    EXPECT_EQ(loop_.run(models::Task::find_by_id(pool(), task.id))->status, models::TaskStatus::Done);
    // Once merged, the record leaves the list of open ones, which is what the monitor works from.
    EXPECT_TRUE(loop_.run(models::Merge::get_open_prs(pool())).empty());
    const auto merges = loop_.run(models::Merge::find_by_chat_id(pool(), chat.id));
    ASSERT_EQ(merges.size(), 1u);
    // std::get throws if the record is not a pull-request merge, so the kind of record is checked
    // here as well.
    const auto& pr = std::get<models::PrMerge>(merges[0].value).pr_info;
    EXPECT_EQ(pr.status, models::MergeStatus::Merged);
    EXPECT_EQ(pr.merge_commit_sha, "abc123");
    ASSERT_TRUE(pr.merged_at);
    EXPECT_EQ(*pr.merged_at, *utils::DateTime::parse_rfc3339("2026-01-02T03:04:05Z"));
}

TEST_F(GitHubRoutesTest, MonitorSaysOnceThatItHasNoTokenAndBacksOffAPullRequestWithoutState) {
    const auto project = make_project();
    const auto task = make_task(project);
    const auto chat = make_chat(task);
    // Written straight to the database, so neither a worktree nor a request to GitHub is needed to
    // have an open pull request.
    loop_.run(models::Merge::create_pr(pool(), chat.id, "main", 5, "https://github.com/octo/demo/pull/5"));
    // Never started, so passes happen only where the test calls for them. One object serves both
    // halves, because it must remember between passes what it has already reported and what it is
    // holding back.
    gh::PrMonitorService monitor(deployment_->db(), deployment_->config(), 1h, *github_settings_);
    for (int i = 0; i < 3; ++i) loop_.run(monitor.check_all_open_prs());
    EXPECT_EQ(count_logs(logs_, spdlog::level::err, "No GitHub token configured"), 1u);
    EXPECT_TRUE(stand_in_->seen().empty());

    set_token("good");
    stand_in_->on("GET", "/repos/octo/demo/pulls/5", 200, R"({"number":5})");
    // Pass 1 asks and fails, pass 2 skips, pass 3 asks and fails again, pass 4 skips: two requests
    // in four passes.
    for (int i = 0; i < 4; ++i) loop_.run(monitor.check_all_open_prs());
    // Checked on the first pass, then skipped for one pass, then two.
    EXPECT_EQ(stand_in_->count("GET", "/repos/octo/demo/pulls/5"), 2u);
    // Two checks failed but one error is logged, so the repeated failure is not reported again at
    // this level.
    EXPECT_EQ(count_logs(logs_, spdlog::level::err, "Error checking PR #5"), 1u);
    // A failed check changes nothing: the pull request stays open and is tried again later, and
    // the task keeps its status.
    EXPECT_EQ(loop_.run(models::Merge::get_open_prs(pool())).size(), 1u);
    EXPECT_EQ(loop_.run(models::Task::find_by_id(pool(), task.id))->status, models::TaskStatus::Todo);
}

// ---- projects from GitHub ----

TEST_F(GitHubRoutesTest, ProjectFromARepositoryLandsInTheWorkspaceAndRacesKeepTheWinnersFolder) {
    // Cloning from a local path keeps the test off the network.
    const auto bare = env_.root() / "origin.git";
    sh("git clone -q --bare " + repo_.string() + " " + bare.string(), env_.root());
    const auto workspace = env_.root() / "workspace";
    deployment_->config()->write([&](services::config::Config& c) {
        c.workspace_dir = workspace.string();
        c.github.pat = "good";
    });
    const Json body = {{"repository_id", 11}, {"name", "cloned"}, {"clone_url", bare.string()}, {"setup_script", ""}};

    // Sized beforehand, so the threads write to separate elements that do not move. Each lambda
    // refers to its element itself, not to the loop variable, and stays valid after its iteration.
    std::vector<HttpReply> replies(6);
    {
        std::vector<std::thread> threads;
        for (auto& r : replies) threads.emplace_back([&] { r = call("POST", "/api/projects/from-github", body.dump()); });
        for (auto& t : threads) t.join();
    }
    int created = 0;
    for (const auto& r : replies) {
        // The losers of the race also get status 200; success in the body tells them apart.
        ASSERT_EQ(r.status, 200) << r.body;
        if (body_of(r)["success"] == true) {
            ++created;
            const Json project = body_of(r)["data"];
            EXPECT_EQ(project["git_repo_path"], (workspace / "cloned").string());
            EXPECT_EQ(project["icon"], "\xF0\x9F\x93\x81");
        } else {
            EXPECT_EQ(message_of(r), "A project with this name already exists in the workspace");
        }
    }
    EXPECT_EQ(created, 1);
    // The folder still has its content after five requests lost, so none of them removed it while
    // cleaning up after itself.
    EXPECT_TRUE(std::filesystem::exists(workspace / "cloned" / "README.md"));
    const auto stored = loop_.run(models::Project::find_by_git_repo_path(pool(), (workspace / "cloned").string()));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->rule_folders,
              ".palvirex/rules,\n.ai/rules,\n.cursor/rules,\n.clinerules,\n.windsurf/rules,\n.continue/rules");
    {
        std::lock_guard lock(analytics_->mu);
        ASSERT_FALSE(analytics_->events.empty());
        EXPECT_EQ(analytics_->events.back().first, "project_created_from_github");
        // The request has a setup_script key and no key for a dev script, and the two flags follow
        // that.
        EXPECT_EQ(analytics_->events.back().second["has_setup_script"], true);
        EXPECT_EQ(analytics_->events.back().second["has_dev_script"], false);
    }

    // "x" is no repository either, so getting the message about the name shows that the name is
    // checked before any clone is tried.
    const struct {
        const char* name;
        const char* clone_url;
        const char* message_start;
    } refusals[] = {
        {"..", "x", "The project name must be usable as a single folder name"},
        {"a/b", "x", "The project name must be usable as a single folder name"},
        {"broken", "/nonexistent/repo.git", "Failed to clone repository: "},
    };
    for (const auto& r : refusals) {
        const Json bad = {{"repository_id", 1}, {"name", r.name}, {"clone_url", r.clone_url}};
        auto reply = call("POST", "/api/projects/from-github", bad.dump());
        EXPECT_EQ(message_of(reply).rfind(r.message_start, 0), 0u) << reply.body;
    }
    // A failed clone gives its claimed folder back, so the name can be tried again.
    EXPECT_FALSE(std::filesystem::exists(workspace / "broken"));
}

// ---- cloud account ----

TEST_F(GitHubRoutesTest, CloudSignInEncodesTheAddressStoresTokensAndAnswersNone) {
    deployment_->config()->write([&](services::config::Config& c) { c.cloud.auth_url = stand_in_->url(); });
    // The address holds ?, &, = and #, which would end or split the outer query if they were not
    // encoded; the space in the flow type has to become %20, as it stands in the path.
    const Json init = {{"flow_type", "web app"}, {"redirect_uri", "http://localhost:3000/cb?a=1&b=2#frag"}};
    auto first = body_of(call("POST", "/api/auth/initiate", init.dump()))["data"];
    auto second = body_of(call("POST", "/api/auth/initiate", init.dump()))["data"];
    const std::string verifier = first["code_verifier"];
    EXPECT_EQ(verifier.size(), 43u);
    // Two identical requests must get different verifiers, since each sign-in needs a secret of
    // its own.
    EXPECT_NE(verifier, second["code_verifier"].get<std::string>());
    EXPECT_EQ(first["url"], stand_in_->url() + "/extension/web%20app?code_challenge=" +
                                server::routes::generate_code_challenge(verifier) +
                                "&redirect_uri=http%3A%2F%2Flocalhost%3A3000%2Fcb%3Fa%3D1%26b%3D2%23frag");
    // A fixed pair. The URL check above calls the same function for its expected value and would
    // still pass if the function changed.
    EXPECT_EQ(server::routes::generate_code_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r7wW1gFWFOEjXk"),
              "bwWFMyPfdG9qreDhH2lmftFx_dFeLDalzcT1gb_j68g");

    stand_in_->on("POST", "/api/oauth/token", 200, R"({"access_token":"acc-1","refresh_token":"ref-1"})");
    auto exchanged = call("POST", "/api/auth/exchange", R"({"code":"c","code_verifier":"v"})");
    ASSERT_EQ(exchanged.status, 200) << exchanged.body;
    // New tokens name a new user: the analytics hear of it at once, with no traits.
    ASSERT_EQ(analytics_->identifies(), 1u);
    EXPECT_EQ(analytics_->identified.back(), Json::object());
    EXPECT_EQ(exchanged.body.find("acc-1"), std::string::npos);
    EXPECT_EQ(exchanged.body.find("ref-1"), std::string::npos);
    // The route takes code_verifier from the web application and sends it on as codeVerifier.
    EXPECT_EQ(Json::parse(stand_in_->seen().back().body), Json::parse(R"({"code":"c","codeVerifier":"v"})"));
    EXPECT_EQ(deployment_->config()->read([](const services::config::Config& c) { return c.cloud.refresh_token; }),
              "ref-1");

    // The status from the cloud appears only in the message; the route itself answers 500 each
    // time. A 504 and a 403 have their own wording, and the 500 gets the general one.
    const struct {
        unsigned status;
        const char* message;
    } refreshes[] = {
        {504, "DeploymentError: Request timeout: 504 Gateway Timeout"},
        {403, "DeploymentError: Authorization error: 403 Forbidden"},
        {500, "DeploymentError: Token refresh failed: 500 Internal Server Error"},
    };
    for (const auto& r : refreshes) {
        stand_in_->on("POST", "/refresh_token", r.status, "{}");
        auto reply = call("POST", "/api/auth/refresh-tokens");
        EXPECT_EQ(reply.status, 500);
        EXPECT_EQ(message_of(reply), r.message);
    }
    stand_in_->on("POST", "/refresh_token", 200, R"({"accessToken":"acc-2","refreshToken":"ref-2"})");
    auto refreshed = call("POST", "/api/auth/refresh-tokens");
    ASSERT_EQ(refreshed.status, 200) << refreshed.body;
    EXPECT_EQ(refreshed.body.find("acc-2"), std::string::npos);
    // Still the token from the exchange: the three failed refreshes above must not have cleared or
    // replaced it.
    EXPECT_EQ(Json::parse(stand_in_->seen().back().body), Json::parse(R"({"refreshToken":"ref-1"})"));
    // Neither a failed nor a successful refresh changes who the user is.
    EXPECT_EQ(analytics_->identifies(), 1u);
    EXPECT_EQ(body_of(call("POST", "/api/auth/sign-out"))["data"], "Signed out successfully");
    // Signing out changes the user again, so a second identify follows the one from the exchange.
    EXPECT_EQ(analytics_->identifies(), 2u);
    EXPECT_FALSE(deployment_->config()->read([](const services::config::Config& c) { return c.cloud.refresh_token; }));
}

}  // namespace
}  // namespace orvanta::testing
