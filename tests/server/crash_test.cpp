// The server killed while an agent floods its log, then started again: what a client
// was shown is stored, nothing of the run is left running, no row says "running".

#include "local_deployment/fixture.hpp"

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "db/database_service.hpp"
#include "support/child.hpp"
#include "support/marked_processes.hpp"

extern char** environ;

namespace orvanta::testing {
namespace {

constexpr const char* kChildDirVar = "ORVANTA_TEST_SERVER_CHILD_DIR";

class CrashChild : public DeploymentFixture {};

// Run only as the child of the test below: a deployment whose agent floods its log,
// and a client of the process's raw log that writes down every line it is shown.
TEST_F(CrashChild, FloodsWithAClientUntilKilled) {
    const char* dir = std::getenv(kChildDirVar);
    if (dir == nullptr) GTEST_SKIP() << "only run by ServerKilledDuringAFlood";
    start();
    auto task = make_task(make_project());
    auto chat = chat_with_worktree(task);
    const std::filesystem::path out(dir);
    auto p = loop_.run(container().start_execution(
        chat,
        // A helper that writes nothing outlives the server whatever happens to the
        // writer; the writer itself shrugs off the closed pipe and lives on too.
        script("echo $$ > " + (out / "agent.pid").string() + "\nsleep 300 & echo $! > " +
               (out / "helper.pid").string() +
               "\ntrap '' PIPE\ni=0; while :; do i=$((i+1)); printf 'line %09d\\n' $i || { : > " +
               (out / "pipe.closed").string() + "; sleep 0.05; }; done"),
        models::ExecutionProcessRunReason::CodingAgent));
    auto stream = loop_.run(container().stream_raw_logs(p.id));
    ASSERT_TRUE(stream);
    const int seen = ::open((out / "seen").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(seen, 0);
    auto client = std::make_shared<utils::msg_store::LogStream>(std::move(*stream));
    boost::asio::co_spawn(
        loop_.executor(),
        [client, seen]() -> boost::asio::awaitable<void> {
            for (;;) {
                auto item = co_await client->next();
                if (!item || !item->ok()) co_return;
                if (const auto* s = item->value().get_if<utils::log_msg::Stdout>()) {
                    // Written down the moment it arrives: the kill may come at any point.
                    if (::write(seen, s->text.data(), s->text.size()) < 0) co_return;
                }
            }
        },
        boost::asio::detached);
    write_file(out / "ids", p.id.to_string() + "\n");
    std::this_thread::sleep_for(std::chrono::seconds(120));
}

TEST(ServerCrash, ServerKilledDuringAFloodStoresEverySeenLineAndLeavesNothingRunning) {
    TestEnv env;
    env.apply();
    const auto out = env.root() / "child";
    std::filesystem::create_directories(out);
    ::setenv(kChildDirVar, out.c_str(), 1);
    std::string filter = "--gtest_filter=CrashChild.FloodsWithAClientUntilKilled";
    std::string self = "/proc/self/exe";
    char* argv[] = {self.data(), filter.data(), nullptr};
    pid_t first = -1;
    ASSERT_EQ(::posix_spawn(&first, self.c_str(), nullptr, nullptr, argv, environ), 0);
    ::unsetenv(kChildDirVar);

    std::string ids;
    ASSERT_TRUE(wait_until([&] { return (ids = read_file(out / "ids")).size() > 36; }, std::chrono::seconds(60)))
        << "the first server never started its run";
    const auto exec_id = ids.substr(0, 36);
    // Well into the flood, while the stored log trails what the client has seen.
    ASSERT_TRUE(wait_until([&] { return std::filesystem::file_size(out / "seen") > 400'000; },
                           std::chrono::seconds(60)));
    ::kill(first, SIGKILL);
    int status = 0;
    ::waitpid(first, &status, 0);
    const auto seen = read_file(out / "seen");
    const auto agent = std::stoi(read_file(out / "agent.pid"));
    const auto helper = std::stoi(read_file(out / "helper.pid"));
    // The agent has met the closed pipe and lives on.
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(out / "pipe.closed"); }, std::chrono::seconds(30)));
    ASSERT_FALSE(process_ended(agent)) << "the agent should outlive the killed server";
    ASSERT_FALSE(process_ended(helper));

    auto vars = env.vars();
    vars["DISABLE_BROWSER_OPEN"] = "true";
    vars["DISABLE_AUTO_PROJECT_SETUP"] = "true";
    vars["NO_COLOR"] = "1";
    vars["BACKEND_PORT"] = "\x01unset";
    vars["HOST"] = "\x01unset";
    std::filesystem::create_directories(env.root() / "second");
    Child second(ORVANTA_BINARY, vars, env.root() / "second");
    ASSERT_TRUE(wait_until([&] { return second.out().find("Server running on http://") != std::string::npos; },
                           std::chrono::seconds(60)))
        << second.out() << second.err();

    // The survivors are ended beside the listener (every start waits for that), with
    // an interrupt and a terminate of two seconds' grace each before the kill.
    EXPECT_TRUE(wait_until([&] { return process_ended(agent) && process_ended(helper); }, std::chrono::seconds(10)));
    EXPECT_TRUE(marked_processes(exec_id).empty());

    auto db = db::DatabaseService::open(env.data_dir() / "db.sqlite");
    Loop& loop = shared_loop();
    const auto running = db.pool().run_blocking([](db::sqlite::Connection& c) {
        return c.query_one<std::int64_t>("SELECT COUNT(*) FROM execution_processes WHERE status = 'running'");
    });
    EXPECT_EQ(running, 0);
    std::string stored;
    auto rec = loop.run(models::ExecutionProcessLogs::find_by_execution_id(db.pool(), *Uuid::parse(exec_id)));
    ASSERT_TRUE(rec);
    for (const auto& m : models::ExecutionProcessLogs::parse_logs(*rec)) {
        if (const auto* s = m.get_if<utils::log_msg::Stdout>()) stored += s->text;
    }
    // The client saw the log in order from its start: all of it is stored.
    ASSERT_GE(stored.size(), seen.size()) << "stored " << stored.size() << " bytes, the client saw " << seen.size();
    EXPECT_EQ(stored.compare(0, seen.size(), seen), 0);
    // And the stored log has no gap.
    std::size_t n = 0, pos = 0;
    char want[32];
    for (;;) {
        const auto end = stored.find('\n', pos);
        if (end == std::string::npos) break;
        std::snprintf(want, sizeof want, "line %09zu", ++n);
        ASSERT_EQ(stored.substr(pos, end - pos), want);
        pos = end + 1;
    }
    EXPECT_GT(n, 20'000u);
    const auto spill = env.data_dir() / "log-spill";
    EXPECT_TRUE(!std::filesystem::exists(spill) || std::filesystem::is_empty(spill));
    second.stop();
}

}  // namespace
}  // namespace orvanta::testing
