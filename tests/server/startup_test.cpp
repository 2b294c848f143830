// The server binary started as a user would start it, each run with folders of its own.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "db/database_service.hpp"
#include "server/error_reporting.hpp"
#include "support/board.hpp"
#include "support/child.hpp"
#include "support/http_client.hpp"
#include "support/temp_env.hpp"
#include "support/wait.hpp"

#include <nlohmann/json.hpp>

#include <fstream>
#include <set>

namespace orvanta::testing {
namespace {

// A start takes well under a second here; the limit is one only a hung start reaches,
// also on a machine busy with other work.
constexpr auto kStartTimeout = std::chrono::seconds(90);

// Holds a loopback port busy for the life of the value.
struct BusyPort {
    int fd = -1;
    std::uint16_t port = 0;
    BusyPort() {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd, 1);
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
    }
    ~BusyPort() { ::close(fd); }
};

class ServerRun {
public:
    explicit ServerRun(std::map<std::string, std::string> extra = {},
                       const std::function<void(TestEnv&)>& before_start = {}) {
        if (before_start) before_start(env_);
        auto vars = env_.vars();
        vars["DISABLE_BROWSER_OPEN"] = "true";
        vars["NO_COLOR"] = "1";
        vars["BACKEND_PORT"] = "\x01unset";
        vars["HOST"] = "\x01unset";
        for (auto& [k, v] : extra) vars[k] = v;
        child_ = std::make_unique<Child>(ORVANTA_BINARY, vars, env_.root());
    }

    std::filesystem::path port_file() const { return env_.tmp() / "orvanta" / "orvanta.port"; }

    /// Waits for "Server running" in the log and returns the port file's value.
    std::optional<std::uint16_t> wait_ready() { return wait_server_ready(*child_, port_file(), kStartTimeout); }

    /// The first answer the server gives to GET `path`, asked from the moment its port
    /// is known; status 0 if none came before the limit or the server ended.
    HttpReply first_answer(const std::string& path) {
        std::optional<std::uint16_t> port;
        HttpReply first;
        const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
        while (first.status == 0 && std::chrono::steady_clock::now() < deadline && child_->running()) {
            if (!port) {
                const auto text = read_file(port_file());
                if (!text.empty()) port = static_cast<std::uint16_t>(std::stoi(text));
            }
            if (port) first = http_request(*port, "GET", path);
            if (first.status == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return first;
    }

    TestEnv& env() { return env_; }
    Child& child() { return *child_; }

private:
    TestEnv env_;
    std::unique_ptr<Child> child_;
};

TEST(Startup, AnswersHealthAndWritesPortFile) {
    ServerRun run;
    auto port = run.wait_ready();
    ASSERT_TRUE(port) << run.child().out() << run.child().err();

    // The port file holds the digits alone, without a line end.
    EXPECT_EQ(read_file(run.port_file()), std::to_string(*port));
    EXPECT_TRUE(std::filesystem::is_directory(run.env().data_dir()));

    auto health = http_request(*port, "GET", "/api/health");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, R"({"success":true,"data":"OK","error_data":null,"message":null})");
    EXPECT_NE(health.head.find("Content-Type: application/json"), std::string::npos);

    // Unknown GET paths answer the embedded application's page, other methods 405.
    auto page = http_request(*port, "GET", "/no/such/page");
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.head.find("Content-Type: text/html"), std::string::npos);
    EXPECT_NE(page.body.find("window.__ANALYTICS_ANONYMOUS_ID__ = "), std::string::npos);
    EXPECT_EQ(http_request(*port, "GET", "/").body, page.body);
    EXPECT_EQ(http_request(*port, "POST", "/api/no-such-route").status, 405);
    // Under /api an unknown path is an API answer, never the page; the page's paths
    // merely beginning with "api" stay the page's.
    for (const char* unknown : {"/api/no-such-route", "/api/agent-setup/nope/deeper", "/api",
                                "/api/tasks/00000000-0000-0000-0000-000000000000/no-such"}) {
        const auto reply = http_request(*port, "GET", unknown);
        EXPECT_EQ(reply.status, 404) << unknown;
        EXPECT_NE(reply.head.find("Content-Type: application/json"), std::string::npos) << unknown;
        EXPECT_EQ(reply.body, std::string(R"({"success":false,"data":null,"error_data":null,"message":"No API route for )") +
                                  unknown + R"("})");
    }
    EXPECT_EQ(http_request(*port, "GET", "/apix").body, page.body);

    // A DNS name in Host is how rebinding reaches a loopback server; a foreign
    // Origin may not change state.
    EXPECT_EQ(http_request(*port, "GET", "/api/health", {}, {}, "evil.example:" + std::to_string(*port)).status, 403);
    EXPECT_EQ(http_request(*port, "GET", "/api/health", {}, {}, "localhost:" + std::to_string(*port)).status, 200);
    EXPECT_EQ(http_request(*port, "POST", "/api/health", {}, "Origin: http://evil.example\r\n").status, 403);

    EXPECT_NE(run.child().out().find("Server running on http://127.0.0.1:" + std::to_string(*port)), std::string::npos);
}

// The HTTP client library is loaded at its first use, never at start: a serving
// server that has sent nothing has not mapped it, nor the TLS and other libraries it
// brings. (Its use once loaded is what the GitHub, feedback and analytics tests see.)
TEST(Startup, ServesWithoutTheHttpClientLibraryUntilItsFirstUse) {
    const auto maps_libcurl = [](pid_t pid) {
        std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
        for (std::string line; std::getline(maps, line);) {
            if (line.find("/libcurl") != std::string::npos) return true;
        }
        return false;
    };
    ServerRun run;
    auto port = run.wait_ready();
    ASSERT_TRUE(port) << run.child().out() << run.child().err();
    ASSERT_EQ(http_request(*port, "GET", "/api/health").status, 200);
    EXPECT_FALSE(maps_libcurl(run.child().pid()));
}

TEST(Startup, BusyBackendPortEndsStartup) {
    BusyPort busy;
    ServerRun run(std::map<std::string, std::string>{{"BACKEND_PORT", std::to_string(busy.port)}});
    EXPECT_EQ(run.child().wait_exit(kStartTimeout), 1);
    EXPECT_NE(run.child().err().find("Error: Io(Port " + std::to_string(busy.port) +
                                     " specified in BACKEND_PORT environment variable is already in use."),
              std::string::npos)
        << run.child().err();
    EXPECT_FALSE(std::filesystem::exists(run.port_file()));
}

// A start that finds its port taken ends cleanly every time, although the work it
// set going still runs and logs (at debug, every step does) while it ends: never a
// signal nor a use of a logger that is already gone.
TEST(Startup, EveryStartOnABusyPortEndsWithItsMessage) {
    BusyPort busy;
    const std::string message =
        "Error: Io(Port " + std::to_string(busy.port) + " specified in BACKEND_PORT environment variable is already in use.";
    constexpr int kRounds = 4;
    constexpr int kAtOnce = 6;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::unique_ptr<ServerRun>> runs;
        for (int i = 0; i < kAtOnce; ++i) {
            runs.push_back(std::make_unique<ServerRun>(std::map<std::string, std::string>{
                {"BACKEND_PORT", std::to_string(busy.port)}, {"ORVANTA_LOG_LEVEL", "debug"}}));
        }
        for (auto& run : runs) {
            const int status = run->child().wait_exit(kStartTimeout);
            const std::string err = run->child().err();
            EXPECT_EQ(status, 1) << err;
            EXPECT_NE(err.find(message), std::string::npos) << err;
            EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
        }
    }
}

TEST(Startup, BusyConfiguredPortFallsBack) {
    // A first start writes a complete configuration with the port it bound.
    ServerRun first;
    auto first_port = first.wait_ready();
    ASSERT_TRUE(first_port) << first.child().out() << first.child().err();
    // The port is saved in the background.
    const auto config_file = first.env().data_dir() / "config.json";
    nlohmann::json config;
    EXPECT_TRUE(orvanta::testing::wait_until([&] {
        config = nlohmann::json::parse(read_file(config_file), nullptr, false);
        return config.is_object() && config.value("preferred_backend_port", nlohmann::json()) == *first_port;
    }, kStartTimeout));
    first.child().stop();
    EXPECT_EQ(config["preferred_backend_port"], *first_port);

    // The next start prefers that port; when it is busy it falls back.
    BusyPort busy;
    config["preferred_backend_port"] = busy.port;
    write_file(config_file, config.dump(2));
    auto vars = first.env().vars();
    vars["DISABLE_BROWSER_OPEN"] = "true";
    vars["NO_COLOR"] = "1";
    vars["BACKEND_PORT"] = "\x01unset";
    std::filesystem::create_directories(first.env().root() / "second");
    Child second(ORVANTA_BINARY, vars, first.env().root() / "second");
    std::optional<std::uint16_t> port;
    for (int i = 0; i < 600 && !port; ++i) {
        if (second.out().find("Server running on http://") != std::string::npos) {
            port = static_cast<std::uint16_t>(std::stoi(read_file(first.port_file())));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ASSERT_TRUE(port) << second.out() << second.err();
    EXPECT_NE(*port, busy.port);
    const std::string out = second.out();
    EXPECT_NE(out.find("Port " + std::to_string(busy.port) + " found in config (preferred_backend_port)"), std::string::npos);
    EXPECT_NE(out.find("Port " + std::to_string(busy.port) + " (from config preferred_backend_port) is already in use"),
              std::string::npos);
    EXPECT_NE(out.find("Falling back to automatic port assignment"), std::string::npos);
    EXPECT_NE(out.find("Successfully bound to auto-assigned port " + std::to_string(*port)), std::string::npos);
    EXPECT_EQ(http_request(*port, "GET", "/api/health").status, 200);
}

TEST(Startup, CreatesConfigurationAndDatabase) {
    ServerRun run;
    ASSERT_TRUE(run.wait_ready()) << run.child().out() << run.child().err();
    EXPECT_TRUE(std::filesystem::exists(run.env().data_dir() / "db.sqlite"));
    EXPECT_TRUE(std::filesystem::exists(run.env().data_dir() / "config.json"));
    const auto mode = std::filesystem::status(run.env().data_dir() / "config.json").permissions();
    EXPECT_EQ(mode & std::filesystem::perms::all, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_NE(run.child().out().find("Running migration: 'initial'"), std::string::npos);
    // The version the shipped program records, not one a test injected.
    const auto saved = nlohmann::json::parse(read_file(run.env().data_dir() / "config.json"));
    EXPECT_EQ(saved["last_app_version"], "0.0.95");
    EXPECT_EQ(saved["show_release_notes"], false);
}

// A board left alone past the archive threshold: the server listens first and
// archives afterwards, in the background.
TEST(Startup, OldBoardIsArchivedAfterTheListenerIsUp) {
    std::filesystem::path db_file;
    ServerRun run({}, [&](TestEnv& env) {
        std::filesystem::create_directories(env.data_dir());
        db_file = env.data_dir() / "db.sqlite";
        { db::DatabaseService::open(db_file); }
        auto c = db::sqlite::Connection::open(db_file);
        bench::BoardShape shape;
        shape.tasks = 150;
        shape.processes_per_task = 2;
        shape.other_tasks = 50;
        shape.age = std::chrono::hours(24 * 60);
        bench::fill_board(*c, shape);
    });
    auto port = run.wait_ready();
    ASSERT_TRUE(port) << run.child().out() << run.child().err();
    EXPECT_EQ(http_request(*port, "GET", "/api/health").status, 200);

    // The ten newest tasks had a run going: start-up closes it, which makes them active.
    const auto archived_all = [&] {
        auto c = db::sqlite::Connection::open(db_file);
        return c->query_one<std::int64_t>("SELECT COUNT(*) FROM tasks WHERE archived_at IS NULL") == 10;
    };
    EXPECT_TRUE(orvanta::testing::wait_until(archived_all, kStartTimeout, std::chrono::milliseconds(100)))
        << run.child().out();
    const std::string out = run.child().out();
    const auto listening = out.find("Server running on http://");
    const auto archiving = out.find("Auto-archiving 190 inactive task(s) (threshold: Days7)");
    ASSERT_NE(archiving, std::string::npos) << out;
    EXPECT_LT(listening, archiving);
    // One pass found them: the first tick of the loop, not a start-up step as well.
    EXPECT_EQ(out.find("Auto-archiving", archiving + 1), std::string::npos);
}

// The runs an earlier server left going are closed before the listener is up (their
// tasks' recounts follow it): the very first task list the server gives shows none of
// them running.
TEST(Startup, TheFirstTaskListShowsNoRunTheStartClosesAsRunning) {
    std::string project;
    ServerRun run({}, [&](TestEnv& env) {
        std::filesystem::create_directories(env.data_dir());
        const auto db_file = env.data_dir() / "db.sqlite";
        { db::DatabaseService::open(db_file); }
        auto c = db::sqlite::Connection::open(db_file);
        bench::BoardShape shape;
        shape.tasks = 30;
        shape.processes_per_task = 2;
        shape.other_tasks = 0;
        // Recent work, which no archiving pass takes away.
        shape.age = std::chrono::hours(1);
        shape.step = std::chrono::seconds(1);
        project = bench::fill_board(*c, shape).to_string();
        ASSERT_EQ(c->query_one<std::int64_t>("SELECT COUNT(*) FROM execution_processes WHERE status = 'running'"), 10);
    });
    const HttpReply first = run.first_answer("/api/tasks?project_id=" + project);
    ASSERT_EQ(first.status, 200) << first.body << run.child().out() << run.child().err();
    const auto tasks = nlohmann::json::parse(first.body).at("data");
    ASSERT_EQ(tasks.size(), 30u) << first.body;
    std::size_t failed = 0;
    for (const auto& task : tasks) {
        EXPECT_FALSE(task.at("has_in_progress_chat").get<bool>()) << task.dump();
        if (task.at("last_chat_failed").get<bool>()) ++failed;
    }
    // The ten closed runs were each their task's latest: those tasks show it failed.
    EXPECT_GE(failed, 10u) << first.body;
}

// A custom migration that cannot run is logged, and the start goes on; every step
// of the start runs after the one before it, the orphaned images' clean-up once the
// listener is up.
TEST(Startup, AFailedCustomMigrationIsLoggedAndEachStepFollowsTheOneBefore) {
    ServerRun run({}, [](TestEnv& env) {
        std::filesystem::create_directories(env.data_dir());
        const auto db_file = env.data_dir() / "db.sqlite";
        { db::DatabaseService::open(db_file); }
        db::sqlite::Connection::open(db_file)->execute_batch("DROP TABLE custom_migrations");
    });
    auto port = run.wait_ready();
    ASSERT_TRUE(port) << run.child().out() << run.child().err();
    EXPECT_EQ(http_request(*port, "GET", "/api/health").status, 200);
    const auto cleaned = [&] { return run.child().out().find("Starting orphaned image cleanup") != std::string::npos; };
    ASSERT_TRUE(wait_until(cleaned, kStartTimeout)) << run.child().out();

    const std::string out = run.child().out();
    const std::vector<std::string> steps = {
        "Workflow sync complete",
        "Running custom migrations...",
        "Failed to run custom migrations: ",
        "Initializing default workflows...",
        "Default workflows initialization complete: ",
        "Server running on http://",
        "Starting orphaned image cleanup",
    };
    std::size_t at = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(step);
        const auto found = out.find(step, at);
        ASSERT_NE(found, std::string::npos) << out;
        at = found;
    }
    EXPECT_NE(out.find("no such table: custom_migrations"), std::string::npos) << out;
    EXPECT_TRUE(run.child().running());
}

// The workflows are stored before the listener is up: the very first answer the
// server gives already lists the user's folder and the built-in ones.
TEST(Startup, TheFirstAnswerListsTheSyncedWorkflows) {
    ServerRun run({}, [](TestEnv& env) {
        write_file(env.home() / ".orvanta" / "workflows" / "review.md", "# Review\n- [ ] Read the diff\n");
    });
    const HttpReply first = run.first_answer("/api/workflows");
    ASSERT_EQ(first.status, 200) << run.child().out() << run.child().err();
    std::set<std::string> names;
    const auto answer = nlohmann::json::parse(first.body);
    for (const auto& w : answer.at("data")) names.insert(w.at("name").get<std::string>());
    EXPECT_EQ(names.count("Review"), 1u) << first.body;
    EXPECT_EQ(names.count("Fix bug"), 1u) << first.body;
}

// Where error reports go is a setting of the build (empty in this one); the environment
// variable, when set, has the last word, also to turn reporting off.
TEST(Startup, ErrorReportAddressIsTheBuildsUnlessTheEnvironmentNamesOne) {
    const char* saved = std::getenv("ORVANTA_ERROR_REPORTING_DSN");
    const std::optional<std::string> before = saved ? std::optional<std::string>(saved) : std::nullopt;
    ::unsetenv("ORVANTA_ERROR_REPORTING_DSN");
    EXPECT_EQ(server::error_reporting_dsn(), "");
    EXPECT_FALSE(server::ErrorReporter(server::error_reporting_dsn()).active());
    ::setenv("ORVANTA_ERROR_REPORTING_DSN", "https://0123456789abcdef0123456789abcdef@reports.example.test/42", 1);
    EXPECT_EQ(server::error_reporting_dsn(), "https://0123456789abcdef0123456789abcdef@reports.example.test/42");
    ::setenv("ORVANTA_ERROR_REPORTING_DSN", "", 1);
    EXPECT_EQ(server::error_reporting_dsn(), "");
    if (before) ::setenv("ORVANTA_ERROR_REPORTING_DSN", before->c_str(), 1);
    else ::unsetenv("ORVANTA_ERROR_REPORTING_DSN");
}

TEST(Startup, RejectedLogLevelStopsAtOnce) {
    ServerRun run(std::map<std::string, std::string>{{"ORVANTA_LOG_LEVEL", "server=trace"}});
    EXPECT_NE(run.child().wait_exit(kStartTimeout), 0);
    EXPECT_NE(run.child().err().find("Failed to create tracing filter"), std::string::npos);
}

}  // namespace
}  // namespace orvanta::testing
