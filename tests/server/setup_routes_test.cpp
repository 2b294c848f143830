// The onboarding checks, the agents' set-up routes and the feedback route over a
// real deployment, with fake programs on PATH standing in for git, npx, npm and the
// agents, and a loopback stand-in for the feedback webhook.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "local_deployment/local_deployment.hpp"
#include "server/routes/feedback.hpp"
#include "server/routes/file_routes.hpp"
#include "server/routes/setup.hpp"
#include "services/setup/agent_setup.hpp"
#include "support/http_client.hpp"
#include "support/http_stub.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_env.hpp"
#include "support/wait.hpp"
#include "utils/process.hpp"

namespace orvanta::server::routes {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Json = utils::json::Json;

// Drives the set-up, feedback and file routes over loopback HTTP and compares mostly exact reply
// text. The fixture points PATH at a folder of shell-script fakes, builds a deployment in a
// temporary folder and serves the mounted routes from an io_context on its own thread. Tests write
// the fakes a request will start, send it with a blocking client from another thread, then look at
// the reply and at what the fake left on disk. Analytics events land in a recorder that the
// deployment and the fixture share, so a test can take them after each request.
class RecordingAnalytics final : public deployment::AnalyticsService {
public:
    // Events are recorded while a request is served, off the test's thread, hence the lock here
    // and in take().
    void track(std::string event, Json properties) override {
        std::lock_guard lock(mu_);
        events_.emplace_back(std::move(event), std::move(properties));
    }
    std::vector<std::pair<std::string, Json>> take() {
        std::lock_guard lock(mu_);
        // Leaves an empty list behind, so each take holds just the events since the one before;
        // the checks for exactly one event per round rest on that.
        return std::exchange(events_, {});
    }

private:
    std::mutex mu_;
    std::vector<std::pair<std::string, Json>> events_;
};

class SetupRoutesTest : public ::testing::Test {
protected:
    // The order matters: the environment is complete before the io thread starts, because setenv
    // must not run while another thread may read it, and the routes are mounted before the port is
    // served.
    void SetUp() override {
        env_.apply();
        const char* old_path = std::getenv("PATH");
        // An unset PATH gives a null pointer, which a std::string cannot be built from, so it is
        // kept as empty text.
        saved_path_ = old_path ? old_path : "";
        fs::create_directories(bin());
        // Only the fakes (and sleep): nothing of the machine's own git, npx or npm.
        ::setenv("PATH", bin().c_str(), 1);
        // The fakes name their interpreter by absolute path and get echo, printf and wait from the
        // shell itself; sleep is a program of its own and has to be found on PATH.
        fs::create_symlink("/bin/sleep", bin() / "sleep");
        ::setenv("SHELL", "/bin/sh", 1);
        // A program missing from PATH is looked for with the login shells: theirs holds
        // the fakes alone too.
        for (const char* rc : {".bashrc", ".zshrc"})
            testing::write_file(env_.home() / rc, "PATH='" + bin().string() + "'\n");
        // Comes after the rc files are written, and is repeated in TearDown once PATH is back, so
        // that no lookup made under one environment serves the other.
        utils::process::clear_login_path();
        ::setenv("FEEDBACK_WEBHOOK_URL", webhook_.url("/hook").c_str(), 1);
        // Must run before the get() below: the coroutine that creates the deployment runs on this
        // thread, and without it the wait would never end.
        thread_ = std::thread([this] { io_.run(); });
        auto ex = io_.get_executor();
        local_deployment::LocalDeploymentOptions options;
        options.config_path = env_.root() / "config.json";
        options.database_path = env_.root() / "db.sqlite";
        options.hooks.analytics = analytics_;
        // Blocks until the deployment exists; an exception thrown while creating it comes out of
        // get() and fails the test here.
        deployment_ = asio::co_spawn(ex, local_deployment::LocalDeployment::create(ex, options), asio::use_future).get();
        auto router = std::make_shared<http::Router>();
        mount_setup_routes(*router, deployment_);
        mount_feedback_routes(*router, deployment_);
        // Needed for the folder listing that is timed against the slow checks.
        mount_file_routes(*router, make_route_context(deployment_));
        port_ = testing::serve_on_loopback(ex, router);
    }
    // The work guard keeps run() from returning by itself, so the context is stopped first. The
    // join comes before the environment changes back, and a std::thread still joinable when
    // destroyed would end the whole process.
    void TearDown() override {
        io_.stop();
        thread_.join();
        ::setenv("PATH", saved_path_.c_str(), 1);
        utils::process::clear_login_path();
        ::unsetenv("FEEDBACK_WEBHOOK_URL");
    }

    fs::path bin() const { return env_.root() / "bin"; }
    // Writing the same name again replaces the program, which is how a test changes an agent's
    // behaviour between two requests.
    void fake(const std::string& name, const std::string& body) {
        testing::write_file(bin() / name, "#!/bin/sh\n" + body);
        ::chmod((bin() / name).c_str(), 0755);
    }
    // Blocks until the reply is in, so it must not be called on the io thread that has to serve
    // it. The content type is sent only along with a body.
    testing::HttpReply call(const std::string& method, const std::string& target, const std::string& body = {}) {
        return testing::http_request(port_, method, target, body,
                                     body.empty() ? std::string() : "Content-Type: application/json\r\n");
    }
    // A wrong status is noted and the test goes on, but a body that is not JSON throws from parse.
    // Routes that refuse in plain text are therefore checked through call() directly.
    Json answer(const testing::HttpReply& reply, int status = 200) {
        EXPECT_EQ(reply.status, status) << reply.body;
        return Json::parse(reply.body);
    }

    testing::TestEnv env_;
    testing::HttpStub webhook_;
    std::string saved_path_;
    // Declared before the guard and the deployment, so both are destroyed while the context they
    // use still exists.
    asio::io_context io_;
    // Without it run() could return at once, as the thread starts before any work has been posted.
    asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
    std::thread thread_;
    std::shared_ptr<RecordingAnalytics> analytics_ = std::make_shared<RecordingAnalytics>();
    std::shared_ptr<local_deployment::LocalDeployment> deployment_;
    std::uint16_t port_ = 0;
};

TEST_F(SetupRoutesTest, EnvironmentChecksAnswerBareObjectsAndReportEachRun) {
    struct Case {
        const char* npx_body;  // nullptr: no npx on PATH
        const char* answer;
        // A null pointer stands for a JSON null in the event, distinct from the empty string of a
        // program that printed nothing.
        const char* event_version;
    };
    // The exit code decides, not the output: silence with code 0 counts as installed with an empty
    // version, while a proper version with code 3 counts as not installed. Blanks around the
    // version are cut off.
    const Case cases[] = {
        {"echo ' 10.9.2 '\n", R"({"npx_installed":true,"npx_version":"10.9.2"})", "10.9.2"},
        {"exit 0\n", R"({"npx_installed":true,"npx_version":""})", ""},
        {"echo 10.9.2; exit 3\n", R"({"npx_installed":false})", nullptr},
        {nullptr, R"({"npx_installed":false})", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        // Removing a file that is not there is no error, so the first round passes; in the last
        // round this takes away the third round's fake, leaving no npx at all.
        fs::remove(bin() / "npx");
        if (c.npx_body) fake("npx", c.npx_body);
        // Comparing the dumped text also fixes the order of the keys and rules out additional
        // ones, such as a null version in the answer.
        EXPECT_EQ(answer(call("GET", "/api/environment-checks/check-npx")).dump(), c.answer);
        auto events = analytics_->take();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].first, "onboarding_nodejs_check");
        EXPECT_EQ(events[0].second["npx_version"], c.event_version ? Json(c.event_version) : Json(nullptr));
    }

    fake("git", "echo 'git version 2.99.1'\n");
    EXPECT_EQ(answer(call("GET", "/api/environment-checks/check-git")).dump(),
              R"({"git_installed":true,"git_version":"git version 2.99.1"})");
    fs::remove(bin() / "git");
    EXPECT_EQ(answer(call("GET", "/api/environment-checks/check-git")).dump(), R"({"git_installed":false})");
    auto events = analytics_->take();
    ASSERT_EQ(events.size(), 2u);
    // The properties are compared as a whole because indexing a missing key would read as null
    // too; the text shows that the null version is really written out.
    EXPECT_EQ(events[1].second.dump(), R"({"git_installed":false,"git_version":null})");
}

TEST_F(SetupRoutesTest, AgentProgramsAreCheckedInstalledAtTheirPinnedVersionAndExplained) {
    fake("claude", "printf ' 2.0.54 (Claude Code)\\n'\n");
    // The raw string needs the delimiter j, since the version ends in a parenthesis followed by a
    // quote, which would close a plain one.
    EXPECT_EQ(answer(call("GET", "/api/agent-setup/check-installed?cli=CLAUDE_CODE")).dump(),
              R"j({"installed":true,"version":"2.0.54 (Claude Code)"})j");
    EXPECT_EQ(answer(call("GET", "/api/agent-setup/check-installed?cli=GEMINI")).dump(), R"({"installed":false})");
    EXPECT_EQ(answer(call("GET", "/api/agent-setup/check-installed?cli=AMP")).dump(), "{}");
    // A missing cli parameter is refused with the same status as an unknown one.
    EXPECT_EQ(call("GET", "/api/agent-setup/instructions").status, 400);
    EXPECT_EQ(call("GET", "/api/agent-setup/check-installed?cli=NOPE").status, 400);

    EXPECT_EQ(answer(call("GET", "/api/agent-setup/instructions?cli=KIV_CLI")).dump(),
              R"({"login_instructions":"This CLI is not supported yet."})");
    EXPECT_EQ(answer(call("GET", "/api/agent-setup/instructions?cli=CODEX"))["login_instructions"],
              "1. Open your terminal app and run: codex\n2. Follow the OpenAI instructions in the terminal to log in");

    // The fake npm writes its arguments here, joined by blanks and ended by echo's newline, so the
    // file shows the exact package and version asked for.
    const auto args = env_.root() / "npm-args";
    fake("npm", "echo \"$*\" > '" + args.string() + "'\n");
    EXPECT_EQ(answer(call("POST", "/api/agent-setup/install?cli=GEMINI")).dump(), R"({"success":true})");
    EXPECT_EQ(testing::read_file(args), "install -g @google/gemini-cli@0.20.0\n");

    // What npm wrote to its error output comes back in the answer, line end included.
    fake("npm", "echo 'E404 not found' >&2; exit 1\n");
    EXPECT_EQ(answer(call("POST", "/api/agent-setup/install?cli=CODEX"), 500).dump(),
              R"({"success":false,"error":"Installation failed: E404 not found\n"})");
    // The failing npm is still on PATH, so an answer without its E404 text shows that this refusal
    // does not come from npm.
    EXPECT_EQ(answer(call("POST", "/api/agent-setup/install?cli=CURSOR"), 500).dump(),
              R"({"success":false,"error":"CLI not supported"})");
}

TEST_F(SetupRoutesTest, ChildProgramsEndWithTheirGroupAtTheirLimit) {
    const auto pid_file = env_.root() / "child.pid";
    // The child notes when its sleep is over: the check waited for it if the note is there.
    const auto outlived = env_.root() / "outlived";
    // The shell waits for its background sleep, so it is still running when the limit strikes, and
    // the sleep is a grandchild of the test.
    fake("npx", "sleep 300 & echo $! > '" + pid_file.string() + "'; wait; touch '" + outlived.string() + "'\n");
    // Called directly rather than through the route, as the limit is an argument here: 500 ms must
    // be enough for the script to start and write the pid.
    auto check = asio::co_spawn(io_.get_executor(), services::setup::check_npx(std::chrono::milliseconds(500)),
                                asio::use_future)
                     .get();
    EXPECT_FALSE(fs::exists(outlived));
    EXPECT_FALSE(check.installed);
    // The pid is read after the check has ended. The process is then polled for, since a killed
    // one keeps its pid until its new parent has collected it.
    const auto pid = std::stoi(testing::read_file(pid_file));
    // The grandchild went with the group.
    EXPECT_TRUE(orvanta::testing::wait_until([pid] { return ::kill(pid, 0) != 0; }));
}

TEST_F(SetupRoutesTest, KivCliModelsAreReadFromTheAgentsListOrRefusedInPlainText) {
    // Written by the fake agent as it starts, so its absence proves that the agent was not run.
    const auto seen = env_.root() / "palvirex-env";
    // The output is put between single quotes in the script and so must not contain one itself.
    const auto agent = [&](const std::string& output, int code = 0) {
        fake("palvirex", "printf '%s|%s|%s|%s' \"$1\" \"$PALVIREX_ACCESS_TOKEN\" \"$PALVIREX_CLIENT_TYPE\" \"$TERM\" > '" +
                             seen.string() + "'\nprintf '%s\\n' '" + output + "'\nexit " + std::to_string(code) + "\n");
    };
    // The field "extra" is there to be dropped: the answer expected below holds the other four
    // alone.
    const std::string model = R"({"id":"m1","name":"Model One","provider":"acme","multiplier":1.5,"extra":1})";

    // Without a sign-in the agent is never started.
    ::unsetenv("PALVIREX_ACCESS_TOKEN");
    // The agent is in place and would succeed, so the 401 can come only from the missing token.
    agent(R"({"models":[]})");
    auto refused = call("GET", "/api/agent-setup/kiv-cli-models");
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.body, "Authentication required");
    EXPECT_FALSE(fs::exists(seen));

    ::setenv("PALVIREX_ACCESS_TOKEN", "tok", 1);
    // A line ahead of the document is tolerated; text after it is not, as the first failure below
    // shows.
    agent("warning: cache is stale\n{\"models\":[" + model + "]}");
    EXPECT_EQ(answer(call("GET", "/api/agent-setup/kiv-cli-models")).dump(),
              R"({"success":true,"data":{"models":[{"id":"m1","name":"Model One","provider":"acme",)"
              R"("multiplier":1.5}]},"error_data":null,"message":null})");
    // The argument, the token, the client type and the terminal type, as the agent itself saw
    // them.
    EXPECT_EQ(testing::read_file(seen), "list-models|tok|orvanta-desktop|dumb");

    struct Case {
        std::string output;
        int code;
        unsigned status;
        std::string body;
    };
    // One model without its multiplier spoils the whole list, and a valid list still fails when
    // the agent exits with code 2, then with a message of its own.
    const std::vector<Case> failures = {
        {R"({"models":[]} trailing)", 0, 500, "Failed to process response"},
        {R"({"models":[{"id":"m","name":"n","provider":"p"}]})", 0, 500, "Failed to process response"},
        {"no document at all", 0, 500, "Failed to process response"},
        {R"({"models":[]})", 2, 500, "Failed to fetch models"},
    };
    for (const auto& c : failures) {
        SCOPED_TRACE(c.output);
        agent(c.output, c.code);
        const auto reply = call("GET", "/api/agent-setup/kiv-cli-models");
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
    }
    // The token is still set, so the request gets past the sign-in check and fails on the missing
    // program.
    fs::remove(bin() / "palvirex");
    const auto missing = call("GET", "/api/agent-setup/kiv-cli-models");
    EXPECT_EQ(missing.status, 503);
    EXPECT_EQ(missing.body, "Palvirex executable not found");
    ::unsetenv("PALVIREX_ACCESS_TOKEN");
}

TEST_F(SetupRoutesTest, SlowChecksInFlightHoldNoThreadOtherRequestsNeed) {
    // More checks than the blocking pool has threads, each held until released.
    const int slow = static_cast<int>(std::max(30u, 2 * std::thread::hardware_concurrency() + 4));
    const auto started = env_.root() / "started";
    const auto release = env_.root() / "release";
    // Each start appends one line, so the number of lines is the number of checks running; each
    // then polls until the release file appears.
    fake("claude", "echo x >> '" + started.string() + "'\nwhile [ ! -e '" + release.string() +
                       "' ]; do sleep 0.05; done\necho 2.0.54\n");
    std::vector<std::future<testing::HttpReply>> checks;
    for (int i = 0; i < slow; ++i) {
        // Every blocking call needs a thread of its own, which launch::async guarantees; a
        // deferred one would not start before its get().
        checks.push_back(std::async(std::launch::async, [this] {
            return call("GET", "/api/agent-setup/check-installed?cli=CLAUDE_CODE");
        }));
    }
    const auto count_started = [&] {
        // Until the first check has started there is no file to read, which counts as zero.
        const std::string text = fs::exists(started) ? testing::read_file(started) : std::string();
        return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    };
    ASSERT_TRUE(testing::wait_until([&] { return count_started() == slow; })) << count_started();

    // Five listings one after another, each answered while the checks are still held.
    std::vector<double> millis;
    bool answered = true;
    for (int i = 0; i < 5 && answered; ++i) {
        const auto before = std::chrono::steady_clock::now();
        // Run on another thread so that the wait for its answer can have a limit.
        auto listing = std::async(std::launch::async, [this] {
            return call("GET", "/api/filesystem/directory?path=" + env_.root().string());
        });
        // The checks are held until the listings are through: one that waited for them never answers.
        answered = listing.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
        if (!answered) break;
        EXPECT_EQ(listing.get().status, 200);
        millis.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - before).count());
    }
    // Has to come before the answers are collected below, as no check ends without it.
    testing::write_file(release, "");
    EXPECT_TRUE(answered) << "a folder listing waited for the checks";
    std::sort(millis.begin(), millis.end());
    // The times are printed for information and set no limit. The guard matters because front() of
    // an empty vector is undefined; with all five, the median is element 5 / 2 = 2.
    if (!millis.empty()) {
        std::printf("folder listing with %d checks in flight: min %.1f ms, median %.1f ms, max %.1f ms\n", slow,
                    millis.front(), millis[millis.size() / 2], millis.back());
    }
    for (auto& c : checks) EXPECT_EQ(answer(c.get()).dump(), R"({"installed":true,"version":"2.0.54"})");
}

TEST_F(SetupRoutesTest, FeedbackIsCheckedThenPostedWithTheInstallationsFacts) {
    // Left open after the comma: each request appends its own text field and the closing brace.
    const std::string base = R"({"category":"feature_request","name":"Ann","submitted_at":"2025-01-02T03:04:59+02:00",)";
    // "too short" has 9 characters, one below the minimum.
    auto refused = answer(call("POST", "/api/feedback", base + R"("text":"too short"})"), 400);
    EXPECT_EQ(refused["message"], "Feedback must be at least 10 characters (current: 9)");
    // The appended category repeats a key that base already holds. Dividing by 100 accepts
    // whichever 4xx status is given.
    EXPECT_EQ(call("POST", "/api/feedback", base + R"("text":"long enough text","category":"nope"})").status / 100, 4);
    // Neither refused request may have reached the webhook; this also makes the count of one below
    // mean the accepted one.
    EXPECT_TRUE(webhook_.requests().empty());

    auto ok = answer(call("POST", "/api/feedback", base + R"("text":"Please add dark mode"})"));
    EXPECT_EQ(ok["data"].dump(), R"({"success":true,"message":"Thank you for your feedback!"})");
    ASSERT_EQ(webhook_.requests().size(), 1u);
    const auto text = Json::parse(webhook_.requests()[0].body)["text"].get<std::string>();
    // The anonymous ID belongs to this installation, so it is read from the configuration instead
    // of being written out here.
    const auto config = deployment_->config()->read();
    // The category's identifier feature_request has to arrive as the title "Feature Request".
    EXPECT_TRUE(text.starts_with(":envelope: *New Feedback: Feature Request*\n\n*From:* Ann\n\n*Message:*\n"
                                 "Please add dark mode\n\n*System Info:*\n"))
        << text;
    EXPECT_NE(text.find("\n\u2022 App: " ORVANTA_VERSION "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\u2022 Locale: Browser\n\u2022 Theme: System\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\u2022 Anonymous ID: " + config.anonymous_id + "\n"), std::string::npos) << text;
    // 03:04:59 at +02:00 is 01:04:59 UTC, and the seconds are cut off, not rounded up to 01:05.
    EXPECT_TRUE(text.ends_with("\n\n_Submitted at 2025-01-02 01:04 UTC_")) << text;
}

}  // namespace
}  // namespace orvanta::server::routes
