// The agents' sign-in probes against fake programs on PATH.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "services/setup/login_check.hpp"
#include "support/temp_env.hpp"
#include "utils/json/reader.hpp"
#include "utils/port_file.hpp"

namespace orvanta::testing {
namespace {

namespace s = services::setup;
using executors::BaseCodingAgent;

// Runs an io_context on a background thread so that the test thread can block on a probe's result
// while the probe's timers and process events go on being served. Programs are faked by putting a
// folder of shell scripts first on PATH.
class LoginCheckTest : public ::testing::Test {
protected:
    // The guard must exist before the thread starts: io_.run() returns as soon as there is no
    // work, and a probe posted later would then never be executed.
    LoginCheckTest() : guard_(io_.get_executor()), thread_([this] { io_.run(); }) {}
    ~LoginCheckTest() override {
        // Dropping the guard lets io_.run() return once its work is done. Joining first would wait
        // forever.
        guard_.reset();
        thread_.join();
        ::setenv("PATH", saved_path_.c_str(), 1);
    }
    void SetUp() override {
        env_.apply();
        // Taken before PATH is replaced below, so the destructor can put it back; an unset PATH is
        // kept as an empty string.
        saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        std::filesystem::create_directories(bin());
        ::setenv("PATH", (bin().string() + ":/usr/bin:/bin").c_str(), 1);
        ::setenv("SHELL", "/bin/sh", 1);
    }
    std::filesystem::path bin() const { return env_.root() / "bin"; }
    void fake_npx(const std::string& body) {
        write_file(bin() / "npx", "#!/bin/sh\n" + body);
        ::chmod((bin() / "npx").c_str(), 0755);
    }
    template <class T>
    T run(boost::asio::awaitable<T> op) {
        // The future blocks until the coroutine ends and rethrows what it threw, so an exception
        // in a probe fails the calling test.
        return boost::asio::co_spawn(io_.get_executor(), std::move(op), boost::asio::use_future).get();
    }
    /// The probe came back without waiting for the stand-in's 30 s (its note is not there).
    bool stand_in_ended() const { return !std::filesystem::exists(env_.root() / "outlived"); }
    /// Probe folders left in the temporary directory.
    std::size_t leftovers() const {
        std::size_t n = 0;
        for (const auto& e : std::filesystem::directory_iterator(env_.root() / "tmp")) {
            // rfind with position 0 tests for a prefix: it can match only at the start of the
            // name.
            if (e.path().filename().string().rfind("orvanta-login-check-", 0) == 0) ++n;
        }
        return n;
    }

    TestEnv env_;
    std::string saved_path_;
    // The order of these three members matters, since members are built in declaration order: the
    // guard needs io_, and the thread needs both.
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::thread thread_;
};

// The fake app server reads the three requests, then answers with `reply` (may be empty).
std::string app_server(const std::string& reply, const std::string& after = {}) {
    // The third request must mention getAuthStatus, or the script ends with code 9. The answer
    // with id 1 is sent in every accepted run, so the probe has to pass over it and keep reading
    // for id 3. With an empty reply only `after` decides whether the process ends or lingers.
    return "read a; read b; read c\n"
           "case \"$c\" in *getAuthStatus*) ;; *) exit 9 ;; esac\n"
           "echo '{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}'\n" +
           (reply.empty() ? std::string() : "echo '" + reply + "'\n") + after;
}

TEST_F(LoginCheckTest, CodexProbeReadsTheAuthStatusAnswer) {
    struct Case {
        std::string npx;
        bool logged_in;
        std::optional<std::string> error;
    };
    // A stand-in that lingers notes when its 30 s are over: a probe that waited for it,
    // rather than ending it at its limit, finds the note there.
    const std::string lingering = "sleep 30; touch '" + (env_.root() / "outlived").string() + "'\n";
    // The first answer has a space after "id":, so matching the text without it would miss the
    // reply. A null authMethod and an absent one both mean not signed in. The last two rows send
    // no reply and differ only in whether the process ends, which separates the early exit from
    // the timeout.
    const Case cases[] = {
        {app_server(R"({"id": 3,"result":{"authMethod":"chatgpt"}})", lingering), true, std::nullopt},
        {app_server(R"({"id":3,"result":{"authMethod":null}})", lingering), false, "Codex authentication required"},
        {app_server(R"({"id":3,"result":{}})"), false, "Codex authentication required"},
        {app_server(R"({"id":3,"error":{"code":1}})"), false, "getAuthStatus returned error"},
        {app_server(""), false, "Codex process exited before getAuthStatus response"},
        {app_server("", lingering), false, "Codex check timed out without clear result"},
    };
    s::ProbeLimits limits;
    // Far below the script's 30 s, so a probe that respects its limit returns long before the note
    // could be written.
    limits.codex_overall = std::chrono::milliseconds(1500);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.npx);
        // "$*" joins the arguments with spaces. Other arguments end the script with code 7 before
        // it answers, so each case also checks the exact command line.
        fake_npx("[ \"$*\" = \"-y @openai/codex@0.63.0 app-server\" ] || exit 7\n" + c.npx);
        const auto answer = run(s::check_cli_login(BaseCodingAgent::Codex, limits));
        EXPECT_EQ(answer.logged_in, c.logged_in);
        EXPECT_EQ(answer.error, c.error);
        EXPECT_TRUE(stand_in_ended()) << "the probe waited for the stand-in to end";
        EXPECT_EQ(leftovers(), 0u);
    }
}

TEST_F(LoginCheckTest, OtherAgentsAreNotProbed) {
    // This npx leaves a file when it is run, so the check after the loop can tell that no agent
    // caused it to start.
    fake_npx("touch '" + (env_.root() / "started").string() + "'\n");
    for (auto agent : {BaseCodingAgent::Amp, BaseCodingAgent::Cursor, BaseCodingAgent::KivCli}) {
        const auto answer = run(s::check_cli_login(agent));
        EXPECT_FALSE(answer.logged_in);
        EXPECT_EQ(answer.error, "CLI not supported yet");
    }
    EXPECT_FALSE(std::filesystem::exists(env_.root() / "started"));
}

TEST_F(LoginCheckTest, PromptProbeTellsItsFourOutcomesApart) {
    utils::port_file::write_port_file_sync(1);
    struct Case {
        std::string body;
        s::LoginStatus::Kind kind;
        std::string message_start;
    };
    // An empty body marks the case whose temporary folder is missing. An empty message_start
    // accepts whatever message comes back.
    const Case cases[] = {
        {"exit 0\n", s::LoginStatus::Kind::LoggedIn, ""},
        {"echo 'Invalid API key' >&2; exit 1\n", s::LoginStatus::Kind::NotLoggedIn, ""},
        {"sleep 30; touch '" + (env_.root() / "outlived").string() + "'\n", s::LoginStatus::Kind::Unknown,
         "Claude CLI was still running after"},
        // No temporary folder can be made: nothing is started.
        {"", s::LoginStatus::Kind::Error, "Failed to create temp directory: "},
    };
    s::ProbeLimits limits;
    limits.exit = std::chrono::milliseconds(800);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const auto program = bin() / "fake-claude";
        // For the empty body the script would exit 0, which the first row reads as LoggedIn.
        // Getting Error instead shows that the folder's failure decided the outcome.
        write_file(program, "#!/bin/sh\n" + (c.body.empty() ? std::string("exit 0\n") : c.body));
        ::chmod(program.c_str(), 0755);
        if (c.body.empty()) ::setenv("TMPDIR", (env_.root() / "missing").c_str(), 1);
        // The override makes the agent run the fake script by its full path, so PATH plays no part
        // in finding it.
        utils::json::Json settings = {{"base_command_override", program.string()}, {"dangerously_skip_permissions", true}};
        executors::CodingAgent agent(utils::json::from_json<executors::ClaudeCode>(settings));
        const auto result = run(s::run_prompt_probe(agent, "Claude CLI", limits));
        EXPECT_EQ(result.kind, c.kind) << result.message;
        // This is a prefix test, as the rest of the message varies, for example with the system's
        // error text.
        EXPECT_EQ(result.message.rfind(c.message_start, 0), 0u) << result.message;
        EXPECT_TRUE(stand_in_ended()) << "the probe waited for the stand-in to end";
        ::setenv("TMPDIR", (env_.root() / "tmp").c_str(), 1);
        EXPECT_EQ(leftovers(), 0u);
    }
}

}  // namespace
}  // namespace orvanta::testing
