#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <map>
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
#include "executors/logs/patch.hpp"
#include "utils/log_msg.hpp"
#include "utils/msg_store.hpp"

// What a growing entry costs: a burst of plain output on both streams, and a long answer
// streamed in each agent's own format with deltas of 10 to 200 bytes, must cost the page
// patches in proportion to the bytes written, whether the normaliser meets them live or
// rebuilds them from a finished log, read a line at a time (a child that writes as it
// thinks) or a pipe's worth at a time (one that writes as fast as it can). A streamed
// answer stays one entry, which ends holding the whole answer.
namespace orvanta::executors {
namespace {

using utils::json::Json;
using utils::msg_store::MsgStore;
namespace lm = utils::log_msg;

constexpr std::size_t kStreamBytes = 1 << 20;
// A pipe read of a child writing as fast as it can.
constexpr std::size_t kReadBytes = 4096;
constexpr double kMaxRatio = 3.0;
// Claude Code's dialect shows each line that is no record as an entry of its own, so a
// child writing nothing but short plain lines pays an entry's framing (some 150 bytes)
// per line on top of the line; such lines are a stray warning in its real output.
constexpr double kMaxRatioEntryPerLine = 4.0;

using Start = std::function<void(const boost::asio::any_io_executor&, std::shared_ptr<MsgStore>, logs::Pacing)>;

/// An answer of about `bytes` written bytes in the agent's own streaming format, and the
/// text it carries.
struct Streamed {
    std::string written;
    std::string text;
};

struct Agent {
    const char* name;
    Start start;
    std::function<Streamed(std::size_t bytes)> stream;
    /// The bound of plain lines on standard output.
    double plain_ratio = kMaxRatio;
};

// The delta sizes: 10 to 200 bytes, in a fixed order that looks random.
std::size_t delta_size(std::size_t n) { return 10 + (n * 2654435761u >> 7) % 191; }

// A piece of answer text of `size` bytes: words, with nothing JSON would escape.
std::string piece(std::size_t n, std::size_t size) {
    std::string out;
    while (out.size() < size) out += "w" + std::to_string(n) + " ";
    out.resize(size);
    return out;
}

// Lines of deltas, framed by `head`, `line` (one per delta) and `tail` (given the whole text).
Streamed deltas(std::size_t bytes, const std::string& head, const std::function<std::string(const std::string&)>& line,
                const std::function<std::string(const std::string&)>& tail) {
    Streamed s{head, ""};
    for (std::size_t n = 0; s.written.size() < bytes; ++n) {
        const std::string p = piece(n, delta_size(n));
        s.text += p;
        s.written += line(p) + "\n";
    }
    s.written += tail(s.text);
    return s;
}

std::string none(const std::string&) { return ""; }

Streamed claude_stream(std::size_t bytes) {
    const std::string head =
        R"({"type":"stream_event","event":{"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","model":"m","content":[]}},"session_id":"s1"})"
        "\n"
        R"({"type":"stream_event","event":{"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}},"session_id":"s1"})"
        "\n";
    return deltas(
        bytes, head,
        [](const std::string& t) {
            return R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" +
                   t + R"("}},"session_id":"s1","parent_tool_use_id":null,"uuid":"0b3c1f2e-8d4a-4b6c-9e1f-2a3b4c5d6e7f"})";
        },
        [](const std::string& text) {
            return R"({"type":"stream_event","event":{"type":"content_block_stop","index":0},"session_id":"s1"})"
                   "\n"
                   R"({"type":"assistant","message":{"id":"msg_1","type":"message","role":"assistant","model":"m","content":[{"type":"text","text":")" +
                   text + R"("}]},"session_id":"s1"})"
                   "\n"
                   R"({"type":"stream_event","event":{"type":"message_stop"},"session_id":"s1"})"
                   "\n";
        });
}

Streamed codex_stream(std::size_t bytes) {
    const std::string conversation = R"(,"conversationId":"5f1a3c0e-8d2b-4c6e-9a7f-1b2c3d4e5f60"}})";
    return deltas(
        bytes, "",
        [&](const std::string& t) {
            return R"({"method":"codex/event/agent_message_delta","params":{"id":"0","msg":{"type":"agent_message_delta","delta":")" +
                   t + R"("})" + conversation;
        },
        [&](const std::string& text) {
            return R"({"method":"codex/event/agent_message","params":{"id":"0","msg":{"type":"agent_message","message":")" +
                   text + R"("})" + conversation + "\n";
        });
}

// The lines the ACP harness writes for Gemini's and Qwen Code's session updates.
Streamed acp_stream(std::size_t bytes) {
    return deltas(
        bytes, "{\"SessionStart\":\"sess-1\"}\n",
        [](const std::string& t) { return R"({"Message":{"type":"text","text":")" + t + R"("}})"; },
        [](const std::string&) { return "\"Done\"\n"; });
}

Streamed cursor_stream(std::size_t bytes) {
    return deltas(
        bytes, R"({"type":"system","subtype":"init","session_id":"c1","model":"auto"})" "\n",
        [](const std::string& t) {
            return R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":")" + t +
                   R"("}]},"session_id":"c1"})";
        },
        [](const std::string&) { return R"({"type":"result","subtype":"success","is_error":false,"result":"ok"})" "\n"; });
}

Streamed kivcli_stream(std::size_t bytes) {
    return deltas(
        bytes, R"({"type":"system","subtype":"init","session_id":"k1"})" "\n",
        [](const std::string& t) {
            return R"({"type":"assistant","message":{"content":[{"type":"text","text":")" + t + R"("}]},"session_id":"k1"})";
        },
        none);
}

// OpenCode's share events: an assistant message whose text comes as many parts.
Streamed opencode_stream(std::size_t bytes) {
    std::size_t part = 0;
    return deltas(
        bytes,
        R"([oc-share] {"sessionID":"ses_1","key":"session/message/ses_1/msg_a1","content":{"id":"msg_a1","role":"assistant"}})"
        "\n",
        [&part](const std::string& t) {
            const std::string id = "prt_" + std::to_string(part++);
            return R"([oc-share] {"sessionID":"ses_1","key":"session/part/ses_1/msg_a1/)" + id +
                   R"(","content":{"type":"text","id":")" + id + R"(","messageID":"msg_a1","sessionID":"ses_1","text":")" + t +
                   R"("}})";
        },
        none);
}

// Copilot's answer is its plain text.
Streamed copilot_stream(std::size_t bytes) {
    std::size_t n = 0;
    Streamed s;
    while (s.written.size() < bytes) {
        std::string line = piece(n, delta_size(n));
        ++n;
        s.written += line + "\n";
        s.text += line + "\n";
    }
    return s;
}

const std::vector<Agent>& agents() {
    static const std::vector<Agent> all = {
        {"ClaudeCode", [](const auto& ex, auto s, auto p) { claude::normalize_logs(ex, s, "/work/repo", p); }, claude_stream,
         kMaxRatioEntryPerLine},
        {"Amp", [](const auto& ex, auto s, auto p) { amp_normalize_logs(ex, s, "/work/repo", p); }, claude_stream,
         kMaxRatioEntryPerLine},
        {"Codex", [](const auto& ex, auto s, auto p) { codex::normalize_logs(ex, s, "/work/repo", p); }, codex_stream},
        {"Gemini", [](const auto& ex, auto s, auto p) { acp::normalize_logs(ex, s, "/work/repo", p); }, acp_stream},
        {"QwenCode", [](const auto& ex, auto s, auto p) { acp::normalize_logs(ex, s, "/work/repo", p); }, acp_stream},
        {"Cursor", [](const auto& ex, auto s, auto p) { cursor::normalize_logs(ex, s, "/work/repo", p); }, cursor_stream},
        {"KivCLI", [](const auto& ex, auto s, auto p) { kivcli::normalize_logs(ex, s, "/work/repo", p); }, kivcli_stream},
        {"OpenCode", [](const auto& ex, auto s, auto p) { opencode::normalize_logs(ex, s, "/work/repo", p); },
         opencode_stream},
        {"Copilot", [](const auto& ex, auto s, auto p) { normalize_copilot_logs(ex, s, p); }, copilot_stream},
    };
    return all;
}

struct Written {
    std::string stdout_text;
    std::string stderr_text;
};

enum class Reads { ALineEach, PipeSized };

// Each text in reads of a line or of a pipe's size, the two streams taking turns.
std::vector<lm::LogMsg> reads_of(const Written& w, Reads reads) {
    auto cut = [reads](const std::string& text) {
        std::vector<std::string> out;
        for (std::size_t at = 0; at < text.size();) {
            std::size_t end = at + kReadBytes;
            if (reads == Reads::ALineEach) end = text.find('\n', at) == std::string::npos ? text.size() : text.find('\n', at) + 1;
            end = std::min(end, text.size());
            out.push_back(text.substr(at, end - at));
            at = end;
        }
        return out;
    };
    const auto out_reads = cut(w.stdout_text);
    const auto err_reads = cut(w.stderr_text);
    std::vector<lm::LogMsg> out;
    for (std::size_t i = 0; i < std::max(out_reads.size(), err_reads.size()); ++i) {
        if (i < out_reads.size()) out.emplace_back(lm::Stdout{out_reads[i]});
        if (i < err_reads.size()) out.emplace_back(lm::Stderr{err_reads[i]});
    }
    return out;
}

std::size_t patch_bytes(const lm::LogMsg& m) { return m.is<lm::JsonPatch>() ? m.to_ws_message_unchecked().size() : 0; }

// The clock of a run: a millisecond passes with every read, and no timer runs, so that
// both rules of the pace are met the same way in every run.
struct StepClock {
    logs::Pacing::Clock::time_point now{};
    logs::Pacing pacing() {
        return logs::Pacing{[this] { return now; }, false};
    }
};

struct Cost {
    std::size_t bytes = 0;
    std::map<std::uint64_t, logs::NormalizedEntry> entries;
};

void keep(Cost& cost, const lm::LogMsg& m) {
    cost.bytes += patch_bytes(m);
    if (const auto* p = m.get_if<lm::JsonPatch>())
        if (auto e = logs::extract_normalized_entry_from_patch(p->patch)) cost.entries.insert_or_assign(e->first, e->second);
}

// Live: the normaliser runs while the reads come, and the patches are counted as they
// are pushed.
Cost live_cost(const Agent& a, const std::vector<lm::LogMsg>& reads) {
    auto store = std::make_shared<MsgStore>();
    auto patches = store->get_receiver();
    boost::asio::io_context io;
    StepClock clock;
    a.start(io.get_executor(), store, clock.pacing());
    Cost cost;
    auto drain = [&] {
        for (;;) {
            auto r = patches.try_recv();
            if (auto* m = std::get_if<lm::LogMsg>(&r)) keep(cost, *m);
            else break;
        }
    };
    for (const auto& read : reads) {
        store->push(read);
        io.restart();
        io.poll();
        drain();
        clock.now += std::chrono::milliseconds(1);
    }
    store->push_finished();
    io.restart();
    io.run();
    drain();
    return cost;
}

// Rebuilt: the whole log is stored before the normaliser starts.
Cost rebuilt_cost(const Agent& a, const std::vector<lm::LogMsg>& reads) {
    auto store = std::make_shared<MsgStore>();
    for (const auto& read : reads) store->push(read);
    store->push_finished();
    boost::asio::io_context io;
    StepClock clock;
    a.start(io.get_executor(), store, clock.pacing());
    io.run();
    Cost cost;
    for (const auto& m : store->get_history()) keep(cost, m);
    return cost;
}

std::string plain_lines(std::string_view prefix) {
    std::string out;
    for (std::size_t n = 0; out.size() < kStreamBytes; ++n)
        out += std::string(prefix) + " line " + std::to_string(n) + " of a chatty child that writes plain text\n";
    return out;
}

// The entries that show the answer's text (assistant messages, OpenCode's text, Copilot's).
std::vector<std::string> answer_texts(const Cost& cost) {
    std::vector<std::string> out;
    for (const auto& [index, e] : cost.entries)
        if (std::holds_alternative<logs::AssistantMessage>(e.entry_type)) out.push_back(e.content);
    return out;
}

struct Case {
    Agent agent;
    Reads reads;
};

void PrintTo(const Agent& a, std::ostream* os) { *os << a.name; }
void PrintTo(const Case& c, std::ostream* os) { *os << c.agent.name << (c.reads == Reads::ALineEach ? ", a line a read" : ", pipe-sized reads"); }

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
    return std::string(info.param.agent.name) + (info.param.reads == Reads::ALineEach ? "_ALineARead" : "_PipeSizedReads");
}

class NormalizerPatchCost : public ::testing::TestWithParam<Case> {};

std::vector<Cost> expect_proportional(const Case& c, const Written& w, const char* what, double ratio = kMaxRatio) {
    const Agent& a = c.agent;
    const auto reads = reads_of(w, c.reads);
    const std::size_t written = w.stdout_text.size() + w.stderr_text.size();
    const auto bound = static_cast<std::size_t>(ratio * static_cast<double>(written));
    Cost live = live_cost(a, reads);
    std::printf("%-10s %-8s %-5s live %.2fx\n", a.name, what, c.reads == Reads::ALineEach ? "line" : "pipe",
                static_cast<double>(live.bytes) / static_cast<double>(written));
    EXPECT_LT(live.bytes, bound) << a.name << " " << what << ": " << live.bytes << " patch bytes live for " << written
                                 << " written";
    Cost rebuilt = rebuilt_cost(a, reads);
    std::printf("%-10s %-8s %-5s rebuilt %.2fx\n", a.name, what, c.reads == Reads::ALineEach ? "line" : "pipe",
                static_cast<double>(rebuilt.bytes) / static_cast<double>(written));
    EXPECT_LT(rebuilt.bytes, bound) << a.name << " " << what << ": " << rebuilt.bytes << " patch bytes rebuilt for "
                                    << written << " written";
    std::vector<Cost> out;
    out.push_back(std::move(live));
    out.push_back(std::move(rebuilt));
    return out;
}

TEST_P(NormalizerPatchCost, PlainOutputOnBothStreamsCostsInProportionToItsText) {
    expect_proportional(GetParam(), Written{plain_lines("plain"), plain_lines("ERROR")}, "plain",
                        GetParam().agent.plain_ratio);
}

TEST_P(NormalizerPatchCost, LongStreamedAnswerCostsInProportionToItsTextAndIsOneEntry) {
    const Agent& a = GetParam().agent;
    const Streamed answer = a.stream(kStreamBytes);
    const auto costs = expect_proportional(GetParam(), Written{answer.written, ""}, "streamed");
    for (const auto& cost : costs) {
        const auto texts = answer_texts(cost);
        // Copilot's plain text is cut into bounded entries at line ends.
        if (std::string(a.name) == "Copilot") {
            std::string joined;
            for (const auto& t : texts) joined += t;
            EXPECT_TRUE(joined == answer.text) << "the entries do not hold the answer once, in order";
            continue;
        }
        ASSERT_EQ(texts.size(), 1u) << a.name << ": the answer is not one entry";
        EXPECT_TRUE(texts[0] == answer.text) << a.name << ": the entry does not hold the whole answer";
    }
}

// A notice of the server's among an agent's output (lines lost on a full disk) is one
// entry, the same live and rebuilt from the stored log, where it has a line of its own.
class NormalizerNotice : public ::testing::TestWithParam<Agent> {};

Json conversation_of(const std::vector<lm::LogMsg>& history) {
    Json doc = {{"entries", Json::array()}};
    for (const auto& m : history)
        if (const auto* p = m.get_if<lm::JsonPatch>()) doc = doc.patch(p->patch);
    return doc;
}

TEST_P(NormalizerNotice, IsOneEntryTheSameLiveAndRebuilt) {
    const Agent& a = GetParam();
    const lm::Notice notice{lm::Notice::Kind::Error, "2026-01-02T03:04:05.678Z",
                            "3 line(s) of output (120 bytes) were lost: the log could not be stored (disk full)"};
    const Streamed answer = a.stream(2000);
    std::vector<lm::LogMsg> log = {lm::Stdout{answer.written.substr(0, 1000)}, lm::Stderr{"a warning\n"},
                                   lm::LogMsg(lm::notice_message(notice)), lm::Stderr{"another\n"},
                                   lm::Stdout{answer.written.substr(1000)}};
    auto live = std::make_shared<MsgStore>();
    {
        boost::asio::io_context io;
        StepClock clock;
        a.start(io.get_executor(), live, clock.pacing());
        for (const auto& m : log) {
            live->push(m);
            io.restart();
            io.poll();
        }
        live->push_finished();
        io.restart();
        io.run();
    }
    auto rebuilt = std::make_shared<MsgStore>();
    for (const auto& m : log) {
        const std::string stored = m.to_stored_line();
        if (m.is<lm::Stderr>() && lm::is_notice(m.get_if<lm::Stderr>()->text)) {
            EXPECT_TRUE(stored.starts_with("{\"Notice\":")) << stored;
        }
        rebuilt->push(lm::LogMsg::from_json_text(stored));
    }
    rebuilt->push_finished();
    {
        boost::asio::io_context io;
        StepClock clock;
        a.start(io.get_executor(), rebuilt, clock.pacing());
        io.run();
    }
    const Json shown = conversation_of(live->get_history());
    std::size_t notices = 0;
    for (const auto& e : shown["entries"]) {
        const Json& entry = e["content"];
        if (entry["content"] != notice.text) continue;
        ++notices;
        EXPECT_EQ(entry["entry_type"]["type"], "error_message");
        EXPECT_EQ(entry["timestamp"], notice.timestamp);
    }
    EXPECT_EQ(notices, 1u) << shown.dump(1);
    EXPECT_EQ(shown, conversation_of(rebuilt->get_history()));
}

INSTANTIATE_TEST_SUITE_P(Agents, NormalizerNotice, ::testing::ValuesIn(agents()),
                         [](const auto& info) { return std::string(info.param.name); });

std::vector<Case> cases() {
    std::vector<Case> out;
    for (const auto& a : agents())
        for (const Reads r : {Reads::ALineEach, Reads::PipeSized}) out.push_back(Case{a, r});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Agents, NormalizerPatchCost, ::testing::ValuesIn(cases()), case_name);

}  // namespace
}  // namespace orvanta::executors
