#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

#include "executors/agents/acp/normalizer.hpp"
#include "executors/agents/amp.hpp"
#include "executors/agents/claude/executor.hpp"
#include "executors/agents/codex/normalize_logs.hpp"
#include "executors/agents/copilot.hpp"
#include "executors/agents/cursor/normalizer.hpp"
#include "executors/agents/kivcli/normalizer.hpp"
#include "executors/agents/opencode/normalizer.hpp"
#include "utils/log_msg.hpp"
#include "utils/msg_store.hpp"

// What a growing entry costs: a burst of plain output on both streams, and a long
// streamed answer, must cost the page patches in proportion to the bytes written,
// whether the normaliser meets them live or rebuilds them from a finished log.
namespace orvanta::executors {
namespace {

using utils::msg_store::MsgStore;
namespace lm = utils::log_msg;

constexpr std::size_t kStreamBytes = 1 << 20;
// A pipe read of a child writing as fast as it can.
constexpr std::size_t kReadBytes = 4096;
constexpr double kMaxRatio = 3.0;

using Start = std::function<void(const boost::asio::any_io_executor&, std::shared_ptr<MsgStore>)>;

struct Agent {
    const char* name;
    Start start;
    // One line of a streamed answer carrying `text`, or none when the agent does not
    // stream its answers in pieces.
    std::function<std::string(const std::string& text)> delta;
    // Lines that open a streamed answer.
    std::string stream_head;
};

std::string plain_lines(std::string_view prefix) {
    std::string out;
    for (std::size_t n = 0; out.size() < kStreamBytes; ++n)
        out += std::string(prefix) + " line " + std::to_string(n) + " of a chatty child that writes plain text\n";
    return out;
}

std::string streamed(const Agent& a) {
    std::string out = a.stream_head;
    for (std::size_t n = 0; out.size() < kStreamBytes; ++n) out += a.delta("word " + std::to_string(n) + " of the answer ") + "\n";
    return out;
}

struct Written {
    std::string stdout_text;
    std::string stderr_text;
};

// Each text in pipe-sized reads, the two streams taking turns.
std::vector<lm::LogMsg> reads_of(const Written& w) {
    std::vector<lm::LogMsg> out;
    for (std::size_t at = 0; at < std::max(w.stdout_text.size(), w.stderr_text.size()); at += kReadBytes) {
        if (at < w.stdout_text.size()) out.emplace_back(lm::Stdout{w.stdout_text.substr(at, kReadBytes)});
        if (at < w.stderr_text.size()) out.emplace_back(lm::Stderr{w.stderr_text.substr(at, kReadBytes)});
    }
    return out;
}

std::size_t patch_bytes(const lm::LogMsg& m) {
    return m.is<lm::JsonPatch>() ? m.to_ws_message_unchecked().size() : 0;
}

// Live: the normaliser runs while the reads come, and the patches are counted as they
// are pushed; the run stops as soon as they pass the bound. Returns the patch bytes.
std::size_t live_cost(const Agent& a, const std::vector<lm::LogMsg>& reads, std::size_t bound) {
    auto store = std::make_shared<MsgStore>();
    auto patches = store->get_receiver();
    boost::asio::io_context io;
    a.start(io.get_executor(), store);
    std::size_t total = 0;
    auto drain = [&] {
        for (;;) {
            auto r = patches.try_recv();
            if (auto* m = std::get_if<lm::LogMsg>(&r)) total += patch_bytes(*m);
            else break;
        }
    };
    for (const auto& read : reads) {
        store->push(read);
        io.restart();
        io.poll();
        drain();
        if (total > bound) return total;
    }
    store->push_finished();
    io.restart();
    io.run();
    drain();
    return total;
}

// Rebuilt: the whole log is stored before the normaliser starts.
std::size_t rebuilt_cost(const Agent& a, const std::vector<lm::LogMsg>& reads) {
    auto store = std::make_shared<MsgStore>();
    for (const auto& read : reads) store->push(read);
    store->push_finished();
    boost::asio::io_context io;
    a.start(io.get_executor(), store);
    io.run();
    std::size_t total = 0;
    for (const auto& m : store->get_history()) total += patch_bytes(m);
    return total;
}

std::string claude_delta(const std::string& text) {
    return R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" +
           text + R"("}},"session_id":"s1"})";
}
const std::string kClaudeHead =
    R"({"type":"stream_event","event":{"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","model":"m","content":[]}},"session_id":"s1"})"
    "\n"
    R"({"type":"stream_event","event":{"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}},"session_id":"s1"})"
    "\n";

std::string acp_delta(const std::string& text) { return R"({"Message":{"type":"text","text":")" + text + R"("}})"; }

const std::vector<Agent>& agents() {
    static const std::vector<Agent> all = {
        {"Cursor", [](const auto& ex, auto s) { cursor::normalize_logs(ex, s, "/work/repo"); },
         [](const std::string& t) {
             return R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":")" + t +
                    R"("}]},"session_id":"c1"})";
         },
         ""},
        {"Gemini", [](const auto& ex, auto s) { acp::normalize_logs(ex, s, "/work/repo"); }, acp_delta,
         "{\"SessionStart\":\"g1\"}\n"},
        {"QwenCode", [](const auto& ex, auto s) { acp::normalize_logs(ex, s, "/work/repo"); }, acp_delta,
         "{\"SessionStart\":\"q1\"}\n"},
        {"KivCLI", [](const auto& ex, auto s) { kivcli::normalize_logs(ex, s, "/work/repo"); },
         [](const std::string& t) {
             return R"({"type":"assistant","message":{"content":[{"type":"text","text":")" + t + R"("}]},"session_id":"k1"})";
         },
         ""},
        {"Copilot", [](const auto& ex, auto s) { normalize_copilot_logs(ex, s); }, nullptr, ""},
        {"ClaudeCode", [](const auto& ex, auto s) { claude::normalize_logs(ex, s, "/work/repo"); }, claude_delta,
         kClaudeHead},
        {"Amp", [](const auto& ex, auto s) { amp_normalize_logs(ex, s, "/work/repo"); }, claude_delta, kClaudeHead},
        {"Codex", [](const auto& ex, auto s) { codex::normalize_logs(ex, s, "/work/repo"); },
         [](const std::string& t) {
             return R"({"method":"codex/event/agent_message_delta","params":{"id":"0","msg":{"type":"agent_message_delta","delta":")" +
                    t + R"("},"conversationId":"c"}})";
         },
         ""},
        {"OpenCode", [](const auto& ex, auto s) { opencode::normalize_logs(ex, s, "/work/repo"); }, nullptr, ""},
    };
    return all;
}

class NormalizerPatchCost : public ::testing::TestWithParam<Agent> {};

void expect_proportional(const Agent& a, const Written& w, const char* what) {
    const auto reads = reads_of(w);
    const std::size_t written = w.stdout_text.size() + w.stderr_text.size();
    const auto bound = static_cast<std::size_t>(kMaxRatio * static_cast<double>(written));
    const std::size_t live = live_cost(a, reads, bound);
    std::printf("%-10s %-8s live %.2fx\n", a.name, what, static_cast<double>(live) / static_cast<double>(written));
    ASSERT_LT(live, bound) << a.name << " " << what << ": " << live << " patch bytes live for " << written << " written";
    const std::size_t rebuilt = rebuilt_cost(a, reads);
    std::printf("%-10s %-8s rebuilt %.2fx\n", a.name, what, static_cast<double>(rebuilt) / static_cast<double>(written));
    EXPECT_LT(rebuilt, bound) << a.name << " " << what << ": " << rebuilt << " patch bytes rebuilt for " << written
                              << " written";
}

TEST_P(NormalizerPatchCost, PlainOutputOnBothStreamsCostsInProportionToItsText) {
    expect_proportional(GetParam(), Written{plain_lines("plain"), plain_lines("ERROR")}, "plain");
}

TEST_P(NormalizerPatchCost, LongStreamedAnswerCostsInProportionToItsText) {
    const Agent& a = GetParam();
    if (!a.delta) GTEST_SKIP() << a.name << " does not stream its answers in pieces";
    expect_proportional(a, Written{streamed(a), ""}, "streamed");
}

INSTANTIATE_TEST_SUITE_P(Agents, NormalizerPatchCost, ::testing::ValuesIn(agents()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvanta::executors
