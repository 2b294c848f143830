// Agents' output as the line readers take it from a pipe: a line longer than the bound
// is cut while it is read and handled as one unparsed line, however long it goes on;
// a line nested too deep is passed over before anything copies it.

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "executors/agents/acp/peer.hpp"
#include "executors/agents/claude/normalizer.hpp"
#include "executors/agents/codex/jsonrpc.hpp"
#include "executors/logs/patch.hpp"
#include "utils/async_test_util.hpp"
#include "utils/chunk_lines.hpp"
#include "utils/log_capture.hpp"

extern char** environ;

namespace orvanta::executors {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Pipe = asio::posix::stream_descriptor;
using utils::json::Json;

// Keeps only the size and head of each line, so that the record itself stays small.
class CodexRecorder final : public codex::JsonRpcCallbacks {
public:
    asio::awaitable<void> on_request(std::shared_ptr<codex::JsonRpcPeer>, std::string raw,
                                     codex::JSONRPCRequest) override {
        add("request", raw);
        co_return;
    }
    asio::awaitable<void> on_response(std::shared_ptr<codex::JsonRpcPeer>, std::string raw,
                                      const codex::JSONRPCResponse&) override {
        add("response", raw);
        co_return;
    }
    asio::awaitable<void> on_error(std::shared_ptr<codex::JsonRpcPeer>, std::string raw,
                                   const codex::JSONRPCError&) override {
        add("error", raw);
        co_return;
    }
    asio::awaitable<bool> on_notification(std::shared_ptr<codex::JsonRpcPeer>, std::string raw,
                                          codex::JSONRPCNotification n) override {
        add("notification", raw);
        co_return n.method == "done";
    }
    asio::awaitable<void> on_non_json(std::string raw) override {
        add("text", raw);
        co_return;
    }
    asio::awaitable<void> on_reader_stopped(std::string reason) override {
        add("stopped", reason);
        co_return;
    }
    std::vector<std::string> events() {
        std::lock_guard lock(mu_);
        return events_;
    }

private:
    void add(const char* kind, const std::string& raw) {
        std::lock_guard lock(mu_);
        events_.push_back(std::string(kind) + " " + std::to_string(raw.size()) + " " + raw.substr(0, 20));
    }
    std::mutex mu_;
    std::vector<std::string> events_;
};

long max_rss_mib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024;
}

// A child that writes 300 MiB without a line feed, then a line that ends the turn.
// The reader keeps at most the bound of it: the line reaches the log cut one byte past
// the bound, and the line after it is read as it stands.
TEST(AgentLineReading, AnEndlessLineIsCutWhileItIsRead) {
    asio::io_context io;
    int out[2], in[2];
    ASSERT_EQ(::pipe(out), 0);
    ASSERT_EQ(::pipe(in), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, in[0]);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    const char* script = "head -c 314572800 /dev/zero | tr '\\0' x; printf '\\n{\"method\":\"done\"}\\n'; sleep 5";
    const char* argv[] = {"/bin/sh", "-c", script, nullptr};
    pid_t child = 0;
    ASSERT_EQ(::posix_spawn(&child, "/bin/sh", &actions, nullptr, const_cast<char**>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(in[0]);

    const long rss_before = max_rss_mib();
    auto recorder = std::make_shared<CodexRecorder>();
    auto [tx, rx] = one_shot<ExecutorExitResult>(io.get_executor());
    auto peer = codex::JsonRpcPeer::spawn(Pipe(io, in[1]), Pipe(io, out[0]), recorder,
                                          std::make_shared<codex::ExitSignalSender>(std::move(tx)));
    auto wait = [&]() -> asio::awaitable<std::optional<ExecutorExitResult>> { co_return co_await rx.receive(); };
    EXPECT_EQ(orvanta::testing::run_async(io, wait(), 120s), ExecutorExitResult::Success);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);

    const std::vector<std::string> want = {
        "text " + std::to_string(utils::kMaxLineBytes + 1) + " " + std::string(20, 'x'),
        R"(notification 17 {"method":"done"})",
    };
    EXPECT_EQ(recorder->events(), want);
    // Whole, the line and its copies would take more than a GiB.
    EXPECT_LT(max_rss_mib() - rss_before, 600);
}

TEST(AgentLineReading, ClaudeIntakeReportsAnOverLongLineOnce) {
    orvanta::testing::LogCaptureGuard logs;
    auto store = std::make_shared<utils::msg_store::MsgStore>();
    claude::ClaudeLogIntake intake(store, "/w", logs::EntryIndexProvider{}, claude::ClaudeLogMode::ClaudeCode);
    const std::string mib(1u << 20, 'z');
    for (int i = 0; i < 70; ++i) intake.on_stdout(mib);
    intake.on_stdout("\n");
    intake.finish();
    const auto history = store->get_history();
    ASSERT_EQ(history.size(), 1u);
    const auto entry = logs::extract_normalized_entry_from_patch(history[0].get_if<utils::log_msg::JsonPatch>()->patch);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->second.content, std::string(300, 'z') + "...[truncated, total_len=73400320]");
    EXPECT_EQ(logs.capture->find(spdlog::level::warn, "is longer than the limit of 67108864 bytes").size(), 1u);
}

class AcpRecorder final : public acp::AcpPeerHandler {
public:
    asio::awaitable<void> on_notification(std::string method, Json) override {
        std::lock_guard lock(mu_);
        methods.push_back(method);
        co_return;
    }
    asio::awaitable<void> on_request_received(const std::string&, const Json&) override { co_return; }
    asio::awaitable<acp::RpcResult> on_request(std::string, Json) override { co_return Json(nullptr); }
    std::mutex mu_;
    std::vector<std::string> methods;
};

// Its parameters copied into the handler, a line nested 60,000 levels deep would
// overflow the reader's stack.
TEST(AgentLineReading, AcpPeerPassesOverADeepLine) {
    asio::io_context io;
    int out[2], in[2];
    ASSERT_EQ(::pipe(out), 0);
    ASSERT_EQ(::pipe(in), 0);
    auto handler = std::make_shared<AcpRecorder>();
    auto peer = acp::AcpPeer::spawn(Pipe(io, in[1]), Pipe(io, out[0]), handler);
    Pipe to_peer(io, out[1]);
    std::string input = R"({"jsonrpc":"2.0","method":"deep","params":{"a":)" + std::string(60'000, '[') +
                        std::string(60'000, ']') + "}}\n";
    input += R"({"jsonrpc":"2.0","method":"after","params":{}})" "\n";
    auto test = [&]() -> asio::awaitable<void> {
        co_await asio::async_write(to_peer, asio::buffer(input), asio::use_awaitable);
        to_peer.close();
        asio::steady_timer t(co_await asio::this_coro::executor, 500ms);
        co_await t.async_wait(asio::use_awaitable);
    };
    orvanta::testing::run_async(io, test(), 10s);
    ::close(in[0]);
    std::lock_guard lock(handler->mu_);
    EXPECT_EQ(handler->methods, std::vector<std::string>{"after"});
}

}  // namespace
}  // namespace orvanta::executors
