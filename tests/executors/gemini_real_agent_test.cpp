// Runs the pinned Gemini CLI itself through the executor, offline: its model API calls
// go to the loopback stand-in of the model APIs. Skipped when the package
// is not in the cache (scripts/setup installs it).

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "executors/command.hpp"
#include "executors/agents/gemini.hpp"
#include "support.hpp"
#include "support/model_api_stand_in.hpp"
#include "utils/json/writer.hpp"
#include "utils/shell.hpp"

namespace orvanta::executors {
namespace {

using orvanta::testing::ModelApiStandIn;

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using utils::approvals::ApprovalStatus;
using utils::json::Json;

// The script is run by node, not started directly, so it needs no execute permission.
const fs::path kCli = fs::path(ORVANTA_SOURCE_DIR) / ".cache" / "agents" / "gemini-cli" / "node_modules" / "@google" /
                      "gemini-cli" / "dist" / "index.js";

// Gives the same answer to each request and notes the tool names, so a test can count how often
// the agent asked.
class RecordingApprovals final : public ExecutorApprovalService {
public:
    explicit RecordingApprovals(ApprovalStatus answer) : answer_(std::move(answer)) {}
    asio::awaitable<ApprovalStatus> request_tool_approval(std::string tool_name, Json, std::string) override {
        // The lock is held inside a coroutine, which is fine only while nothing is awaited before
        // co_return: after a suspension another thread might resume it and release the mutex.
        std::lock_guard lock(mu_);
        asked_.push_back(tool_name);
        co_return answer_;
    }
    std::vector<std::string> asked() {
        // Copies under the lock, since requests arrive on the io threads while the test thread
        // reads.
        std::lock_guard lock(mu_);
        return asked_;
    }

private:
    std::mutex mu_;
    std::vector<std::string> asked_;
    ApprovalStatus answer_;
};

struct Turn {
    std::vector<Json> lines;
    std::optional<ExecutorExitResult> result;
    // Printed with failed checks, so the course of the turn is visible without the full lines.
    std::string kinds;  // the lines' kinds, space-separated
};

// Blocks the calling thread until the turn is over, so other threads must be running the
// io_context. With stop set, the agent is interrupted after three seconds.
Turn run_turn(asio::io_context& io, asio::awaitable<SpawnedProcess> start, bool stop = false) {
    // The closure owns start, and mutable lets it be moved out. It is handed to co_spawn uncalled,
    // which keeps the closure and its captures alive as long as the coroutine runs.
    auto op = [start = std::move(start), stop]() mutable -> asio::awaitable<Turn> {
        SpawnedProcess spawned = co_await std::move(start);
        auto out = spawned.group_child.take_stdout();
        if (stop) {
            asio::steady_timer timer(co_await asio::this_coro::executor);
            timer.expires_after(3s);
            co_await timer.async_wait(asio::use_awaitable);
            spawned.interrupt_request->send(InterruptRequest{});
        }
        Turn t;
        t.result = co_await spawned.finish_signal->receive();
        (void)co_await spawned.group_child.kill();
        // Read after the group is killed: with the writing processes gone, the read can reach the
        // end of the output.
        const std::string raw = co_await testing::read_all(*out);
        std::istringstream in(raw);
        for (std::string line; std::getline(in, line);) {
            if (line.empty()) continue;
            // A line that isn't JSON throws here, and the future carries the exception to the
            // test.
            t.lines.push_back(Json::parse(line));
            // The kind is the first key of the object: a line {"Done":"..."} adds "Done".
            t.kinds += (t.kinds.empty() ? "" : " ") + t.lines.back().begin().key();
        }
        co_return t;
    };
    auto fut = asio::co_spawn(io, std::move(op), asio::use_future);
    // The limit turns a hanging agent into a test failure instead of a stuck run.
    if (fut.wait_for(120s) != std::future_status::ready) throw std::runtime_error("turn did not finish");
    return fut.get();
}

TEST(GeminiItself, ApprovalsStopFollowUpAndAMissingKeyOffline) {
    if (!fs::exists(kCli)) GTEST_SKIP() << "@google/gemini-cli@0.20.0 is not installed in .cache (scripts/setup)";
    const auto node = utils::shell::find_in_path("node");
    if (!node) GTEST_SKIP() << "node is not installed (scripts/setup installs it)";

    testing::AgentEnv env;
    ModelApiStandIn api;
    ::setenv("GOOGLE_GEMINI_BASE_URL", api.base_url().c_str(), 1);
    ::setenv("GEMINI_API_KEY", "test-not-a-key", 1);
    ::setenv("GEMINI_CLI_NO_RELAUNCH", "true", 1);

    asio::io_context io;
    // Without this guard, run() would return whenever no work is pending, and the threads would be
    // gone before the first turn or between two turns.
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });

    auto settings_with = [&](std::shared_ptr<ExecutorApprovalService> approvals) {
        Gemini s;
        // Both paths are quoted as shell words, so a space in one doesn't split the command.
        s.base_command_override = shell_word(node->string()) + " " + shell_word(kCli.string());
        if (approvals) s.attach_approval_service(std::move(approvals));
        return s;
    };

    struct Case {
        std::string name;
        ApprovalStatus answer;
        bool written;
    };
    const std::vector<Case> cases = {{"approved", ApprovalStatus::approved(), true},
                                     {"denied", ApprovalStatus::denied(), false}};
    std::string first_session;
    fs::path first_dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = env.root() / ("wt-" + c.name);
        fs::create_directories(dir);
        // A new recorder for each case keeps its count separate from the other's.
        auto approvals = std::make_shared<RecordingApprovals>(c.answer);
        const Gemini settings = settings_with(approvals);
        // The case name marks the prompt: "remember-approved" is searched for later, in the model
        // call of the follow-up.
        const std::string prompt =
            "remember-" + c.name + " " + std::string(ModelApiStandIn::kWriteMarker) + " " + dir.string() + " now";
        const Turn t = run_turn(io, settings.spawn(dir, prompt, {}));
        // A denied tool is no failure of the run: the agent is told, and the turn still ends
        // normally.
        EXPECT_EQ(t.result, ExecutorExitResult::Success) << t.kinds;
        EXPECT_EQ(approvals->asked().size(), 1u) << t.kinds;
        EXPECT_NE(t.kinds.find("RequestPermission"), std::string::npos) << t.kinds;
        ASSERT_FALSE(t.lines.empty());
        // The value is itself JSON text, so the quotes are part of the string.
        EXPECT_EQ(t.lines.back()["Done"], "\"end_turn\"") << t.kinds;
        // The file is the real proof: it may exist only when the answer was approval.
        EXPECT_EQ(fs::exists(dir / "out.txt"), c.written);
        if (c.written) {
            // Only the approved run's session is kept, with its folder, for the follow-up below.
            first_session = t.lines.front()["SessionStart"];
            first_dir = dir;
        }
    }

    // The follow-up hands the stored history to a fresh session.
    ASSERT_FALSE(first_session.empty());
    const Gemini plain = settings_with(nullptr);
    const Turn next = run_turn(io, plain.spawn_follow_up(first_dir, "and now?", first_session, {}));
    EXPECT_EQ(next.result, ExecutorExitResult::Success) << next.kinds;
    // All three texts must be in the same call: the resume heading, the old prompt and the new
    // one.
    EXPECT_TRUE(api.some_call_holds({"RESUME CONTEXT FOR CONTINUING TASK", "remember-approved", "and now?"}));

    // A stop cancels the turn: no error line, a normal end.
    const fs::path slow_dir = env.root() / "wt-slow";
    fs::create_directories(slow_dir);
    // The slow answer keeps the turn open, so the interrupt after three seconds meets a running
    // turn.
    const Turn stopped = run_turn(io, plain.spawn(slow_dir, std::string(ModelApiStandIn::kSlowMarker), {}), true);
    EXPECT_EQ(stopped.result, ExecutorExitResult::Success) << stopped.kinds;
    EXPECT_EQ(stopped.kinds.find("Error"), std::string::npos) << stopped.kinds;

    // Without a key, and without the sign-in choice the earlier runs stored in their home
    // folder, the agent refuses the session: the run fails with its text.
    ::unsetenv("GEMINI_API_KEY");
    // A new home is needed because removing the key alone would leave the stored sign-in choice in
    // effect.
    const fs::path fresh_home = env.root() / "fresh-home";
    fs::create_directories(fresh_home);
    ::setenv("HOME", fresh_home.c_str(), 1);
    const Turn refused = run_turn(io, plain.spawn(slow_dir, "hello", {}));
    EXPECT_EQ(refused.result, ExecutorExitResult::Failure);
    ASSERT_FALSE(refused.lines.empty());
    // The comparison is exact: the error line is the sole output, with no session start before it.
    EXPECT_EQ(refused.kinds, "Error");
    EXPECT_EQ(refused.lines.back()["Error"], "Authentication required");

    // The guard must be released before joining, or run() would never return and the joins would
    // wait forever.
    work.reset();
    for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace orvanta::executors
