// Runs the pinned Claude Code program itself through the executor, offline: its
// Messages API calls go to a loopback stand-in that streams fixed answers. Skipped
// when the package is not in the cache (scripts/setup installs it).

#include <gtest/gtest.h>

#include <atomic>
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
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "executors/agents/claude/executor.hpp"
#include "support.hpp"
#include "utils/json/writer.hpp"
#include "utils/port_file.hpp"

namespace orvanta::executors::claude {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using utils::approvals::ApprovalStatus;

const fs::path kRepo = fs::path(ORVANTA_TEST_DATA).parent_path().parent_path();
const fs::path kCli = kRepo / ".cache" / "agents" / "claude-code" / "node_modules" / "@anthropic-ai" / "claude-code" / "cli.js";

// The marker in a prompt that makes the stand-in answer with a Write of `out.txt` in
// the working folder that the prompt names after it.
constexpr std::string_view kWriteMarker = "WRITE_FILE ";

std::string sse(std::string_view event, const Json& data) {
    return "event: " + std::string(event) + "\ndata: " + utils::json::to_compact(data) + "\n\n";
}

// A loopback stand-in of the Messages API: every POST to /v1/messages gets a streamed
// answer, a Write tool use for a prompt with the marker that has no tool result yet,
// else a short text. Every request body is kept for the test to look at.
class MessagesStandIn {
public:
    MessagesStandIn() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
        port_ = acceptor_.local_endpoint().port();
        accepting_ = std::thread([this] { accept_loop(); });
    }
    ~MessagesStandIn() {
        stopping_ = true;
        boost::system::error_code ec;
        tcp::socket wake(io_);
        wake.connect({asio::ip::make_address("127.0.0.1"), port_}, ec);
        accepting_.join();
        for (auto& t : connections_) t.join();
    }
    std::uint16_t port() const { return port_; }
    std::vector<Json> requests() {
        std::lock_guard lock(mu_);
        return requests_;
    }

private:
    void accept_loop() {
        for (;;) {
            tcp::socket s(io_);
            boost::system::error_code ec;
            acceptor_.accept(s, ec);
            if (stopping_ || ec) return;
            connections_.emplace_back([this, sock = std::make_shared<tcp::socket>(std::move(s))] { serve(*sock); });
        }
    }

    void serve(tcp::socket& s) {
        asio::streambuf in;
        for (;;) {
            boost::system::error_code ec;
            const std::size_t head_len = asio::read_until(s, in, "\r\n\r\n", ec);
            if (ec) return;
            std::string head(asio::buffers_begin(in.data()), asio::buffers_begin(in.data()) + head_len);
            in.consume(head_len);
            std::size_t length = 0;
            std::istringstream lines(head);
            std::string request_line;
            std::getline(lines, request_line);
            for (std::string h; std::getline(lines, h);) {
                std::string lower = h;
                for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                if (lower.starts_with("content-length:")) length = std::stoul(h.substr(15));
            }
            if (in.size() < length) asio::read(s, in, asio::transfer_exactly(length - in.size()), ec);
            if (ec) return;
            std::string body(asio::buffers_begin(in.data()), asio::buffers_begin(in.data()) + length);
            in.consume(length);
            std::string type = "application/json";
            std::string answer = R"({"input_tokens":1})";
            if (request_line.starts_with("POST /v1/messages") && request_line.find("count_tokens") == std::string::npos) {
                type = "text/event-stream";
                answer = stream_answer(Json::parse(body, nullptr, false));
            } else if (!request_line.starts_with("POST")) {
                answer = "{}";
            }
            const std::string response = "HTTP/1.1 200 OK\r\nContent-Type: " + type +
                                         "\r\nContent-Length: " + std::to_string(answer.size()) + "\r\n\r\n" + answer;
            asio::write(s, asio::buffer(response), ec);
            if (ec) return;
        }
    }

    std::string stream_answer(const Json& request) {
        {
            std::lock_guard lock(mu_);
            requests_.push_back(request);
        }
        const Json& messages = request.is_object() && request.contains("messages") ? request["messages"] : Json::array();
        const std::string text = utils::json::to_compact(messages);
        bool has_result = false;
        if (!messages.empty() && messages.back().contains("content") && messages.back()["content"].is_array())
            for (const auto& c : messages.back()["content"])
                if (c.value("type", "") == "tool_result") has_result = true;
        const bool has_tools = request.contains("tools") && !request["tools"].empty();
        std::string folder;
        if (const auto at = text.find(kWriteMarker); at != std::string::npos) {
            const auto start = at + kWriteMarker.size();
            folder = text.substr(start, text.find_first_of(" \"\\", start) - start);
        }

        Json start = Json::object();
        start["type"] = "message_start";
        start["message"] = {{"id", "msg_stand_in"}, {"type", "message"}, {"role", "assistant"},
                            {"model", request.value("model", "")}, {"content", Json::array()},
                            {"stop_reason", nullptr}, {"stop_sequence", nullptr},
                            {"usage", {{"input_tokens", 1}, {"output_tokens", 1}}}};
        std::string out = sse("message_start", start);
        std::string stop = "end_turn";
        if (!folder.empty() && has_tools && !has_result) {
            const int n = ++tool_uses_;
            Json block = {{"type", "content_block_start"},
                          {"index", 0},
                          {"content_block",
                           {{"type", "tool_use"}, {"id", "toolu_stand_in_" + std::to_string(n)}, {"name", "Write"},
                            {"input", Json::object()}}}};
            const Json input = {{"file_path", (fs::path(folder) / "out.txt").string()}, {"content", "written\n"}};
            Json delta = {{"type", "content_block_delta"},
                          {"index", 0},
                          {"delta", {{"type", "input_json_delta"}, {"partial_json", utils::json::to_compact(input)}}}};
            out += sse("content_block_start", block) + sse("content_block_delta", delta);
            stop = "tool_use";
        } else {
            Json block = {{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}};
            Json delta = {{"type", "content_block_delta"},
                          {"index", 0},
                          {"delta", {{"type", "text_delta"}, {"text", "Hello from the stand-in"}}}};
            out += sse("content_block_start", block) + sse("content_block_delta", delta);
        }
        out += sse("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}});
        out += sse("message_delta", {{"type", "message_delta"},
                                     {"delta", {{"stop_reason", stop}, {"stop_sequence", nullptr}}},
                                     {"usage", {{"output_tokens", 5}}}});
        out += sse("message_stop", {{"type", "message_stop"}});
        return out;
    }

    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> tool_uses_{0};
    std::thread accepting_;
    std::vector<std::thread> connections_;  // touched by the accepting thread only, then joined
    std::mutex mu_;
    std::vector<Json> requests_;
};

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
    MessagesStandIn api;

    struct Case {
        std::string name;
        std::optional<ApprovalStatus> approval;  // none: no approval service
        bool plan = false;
        bool write = true;  // the stand-in asks to write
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
        e.insert("ANTHROPIC_BASE_URL", "http://127.0.0.1:" + std::to_string(api.port()));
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
        if (c.write) prompt += " " + std::string(kWriteMarker) + dir.string() + " now";
        runs.push_back(asio::co_spawn(io, run_turn(spawn(settings_for(c, service), dir, prompt, env_for(home))),
                                      asio::use_future));
        approvals.push_back(service);
        dirs.push_back(dir);
        homes.push_back(home);
    }
    std::vector<Turn> turns;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        ASSERT_EQ(runs[i].wait_for(120s), std::future_status::ready) << cases[i].name;
        turns.push_back(runs[i].get());
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(turns[i].status);
        EXPECT_TRUE(turns[i].status->success());
        EXPECT_TRUE(has_result_success(turns[i].raw)) << turns[i].raw.substr(0, 2000);
        EXPECT_NE(turns[i].raw.find("Hello from the stand-in"), std::string::npos);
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
    ASSERT_EQ(follow_up.wait_for(120s), std::future_status::ready);
    const Turn next = follow_up.get();
    ASSERT_TRUE(next.status);
    EXPECT_TRUE(next.status->success());
    EXPECT_TRUE(has_result_success(next.raw)) << next.raw.substr(0, 2000);
    bool resumed = false;
    for (const auto& r : api.requests()) {
        const std::string text = utils::json::to_compact(r.value("messages", Json::array()));
        if (text.find("and now?") != std::string::npos && text.find("remember-text") != std::string::npos) resumed = true;
    }
    EXPECT_TRUE(resumed);

    work.reset();
    for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace orvanta::executors::claude
