// Runs the pinned Claude Code program itself through the executor, offline: its
// Messages API calls go to the loopback stand-in of the model APIs. Skipped
// when the package is not in the cache (scripts/setup installs it).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "executors/agents/claude/executor.hpp"
#include "support.hpp"
#include "support/model_api_stand_in.hpp"
#include "utils/json/writer.hpp"
#include "utils/port_file.hpp"

namespace orvanta::executors::claude {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using utils::approvals::ApprovalStatus;
using orvanta::testing::ModelApiStandIn;

const fs::path kRepo = fs::path(ORVANTA_TEST_DATA).parent_path().parent_path();
const fs::path kCli = kRepo / ".cache" / "agents" / "claude-code" / "node_modules" / "@anthropic-ai" / "claude-code" / "cli.js";

class RecordingApprovals final : public ExecutorApprovalService {
public:
    explicit RecordingApprovals(ApprovalStatus answer) : answer_(std::move(answer)) {}
    asio::awaitable<ApprovalStatus> request_tool_approval(std::string tool_name, Json, std::string) override {
        std::lock_guard lock(mu_);
        asked_.push_back(tool_name);
        co_return answer_;
    }
    std::vector<std::string> asked() {
        std::lock_guard lock(mu_);
        return asked_;
    }

private:
    std::mutex mu_;
    std::vector<std::string> asked_;
    ApprovalStatus answer_;
};

struct Turn {
    std::string raw;
    std::optional<ExitStatus> status;
};

asio::awaitable<Turn> run_turn(asio::awaitable<SpawnedProcess> start) {
    SpawnedProcess spawned = co_await std::move(start);
    auto out = spawned.group_child.take_stdout();
    Turn turn;
    turn.raw = co_await testing::read_all(*out);
    turn.status = co_await spawned.group_child.wait_for(60s);
    co_return turn;
}

std::string session_of(const std::string& raw) {
    std::istringstream in(raw);
    for (std::string line; std::getline(in, line);) {
        const Json j = Json::parse(line, nullptr, false);
        if (j.is_object() && j.value("type", "") == "system" && j.contains("session_id"))
            return j["session_id"].get<std::string>();
    }
    return "";
}

bool has_result_success(const std::string& raw) {
    return raw.find(R"("type":"result","subtype":"success")") != std::string::npos;
}

std::optional<std::string> find_on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "");
    for (std::string d; std::getline(dirs, d, ':');)
        if (!d.empty() && ::access((fs::path(d) / program).c_str(), X_OK) == 0) return (fs::path(d) / program).string();
    return std::nullopt;
}

TEST(ClaudeCodeItself, TurnsApprovalsAndAFollowUpOffline) {
    if (!fs::exists(kCli)) GTEST_SKIP() << "@anthropic-ai/claude-code@2.0.54 is not installed in " << kCli.parent_path()
                                        << " (scripts/setup or scripts/test-real-agents installs it)";
    const auto node = find_on_path("node");
    if (!node) GTEST_SKIP() << "node is not installed (scripts/setup installs it)";

    testing::AgentEnv env;
    utils::port_file::write_port_file_sync(4321);
    ModelApiStandIn api;

    struct Case {
        std::string name;
        std::optional<ApprovalStatus> approval;  // none: no approval service
        bool plan = false;
        bool write = true;  // the stand-in asks to write, with Write as the folder is known
        bool written;       // out.txt exists afterwards
        std::vector<std::string> asked;
    };
    const std::vector<Case> cases = {
        {"text", std::nullopt, false, false, false, {}},
        {"unasked", std::nullopt, false, true, true, {}},
        {"approved", ApprovalStatus::approved(), false, true, true, {"Write"}},
        {"denied", ApprovalStatus::denied(), false, true, false, {"Write"}},
        // Plan mode forwards the Write to the user instead of letting it through.
        {"plan", ApprovalStatus::denied(), true, true, false, {"Write"}},
    };

    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });

    auto settings_for = [&](const Case& c, std::shared_ptr<RecordingApprovals> approvals) {
        ClaudeCode s;
        s.base_command_override = shell_word(*node) + " " + shell_word(kCli.string());
        if (c.plan) s.plan = true;
        if (approvals) s.attach_approval_service(std::move(approvals));
        return s;
    };
    auto env_for = [&](const fs::path& home) {
        ExecutionEnv e;
        // A HOME of each run's own: runs at the same time never share Claude Code's files.
        e.insert("HOME", home.string());
        e.insert("ANTHROPIC_BASE_URL", api.base_url());
        e.insert("ANTHROPIC_API_KEY", "sk-ant-test-not-a-key");
        e.insert("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1");
        e.insert("DISABLE_AUTOUPDATER", "1");
        return e;
    };

    std::vector<std::shared_ptr<RecordingApprovals>> approvals;
    std::vector<fs::path> dirs, homes;
    std::vector<std::future<Turn>> runs;
    for (const auto& c : cases) {
        const fs::path dir = env.root() / ("wt-" + c.name);
        const fs::path home = env.root() / ("home-" + c.name);
        fs::create_directories(dir);
        fs::create_directories(home);
        auto service = c.approval ? std::make_shared<RecordingApprovals>(*c.approval) : nullptr;
        std::string prompt = "remember-" + c.name;
        if (c.write) prompt += " " + std::string(ModelApiStandIn::kWriteMarker) + " " + dir.string() + " now";
        runs.push_back(asio::co_spawn(io, run_turn(spawn(settings_for(c, service), dir, prompt, env_for(home))),
                                      asio::use_future));
        approvals.push_back(service);
        dirs.push_back(dir);
        homes.push_back(home);
    }
    // Five copies of Claude Code start at once, each loading its whole bundle: on a busy
    // machine that takes minutes. A turn that works ends by itself; only one that hangs
    // (an approval never answered) reaches the test's own end, short of CTest's.
    const auto hung = std::chrono::steady_clock::now() + 240s;
    std::vector<Turn> turns;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        ASSERT_EQ(runs[i].wait_until(hung), std::future_status::ready) << cases[i].name;
        turns.push_back(runs[i].get());
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(turns[i].status);
        EXPECT_TRUE(turns[i].status->success());
        EXPECT_TRUE(has_result_success(turns[i].raw)) << turns[i].raw.substr(0, 2000);
        EXPECT_NE(turns[i].raw.find(ModelApiStandIn::kAnswerText), std::string::npos);
        EXPECT_EQ(fs::exists(dirs[i] / "out.txt"), c.written);
        if (approvals[i]) {
            EXPECT_EQ(approvals[i]->asked(), c.asked);
            // The outcome reaches the conversation as a record of its own.
            if (!c.asked.empty()) {
                EXPECT_NE(turns[i].raw.find(R"("type":"approval_response")"), std::string::npos);
            }
        }
    }

    // The follow-up resumes the first conversation: the model sees its earlier prompt.
    const std::string session = session_of(turns[0].raw);
    ASSERT_FALSE(session.empty()) << turns[0].raw.substr(0, 2000);
    auto follow_up = asio::co_spawn(
        io, run_turn(spawn_follow_up(settings_for(cases[0], nullptr), dirs[0], "and now?", session, env_for(homes[0]))),
        asio::use_future);
    ASSERT_EQ(follow_up.wait_until(hung + 40s), std::future_status::ready);
    const Turn next = follow_up.get();
    ASSERT_TRUE(next.status);
    EXPECT_TRUE(next.status->success());
    EXPECT_TRUE(has_result_success(next.raw)) << next.raw.substr(0, 2000);
    EXPECT_TRUE(api.some_call_holds({"and now?", "remember-text"}));

    work.reset();
    for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace orvanta::executors::claude
