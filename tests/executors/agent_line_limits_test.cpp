/*
 * Verifies that oversized agent output, whether nested too deeply or too long, is passed over as
 * an unparsed line and does not stop log processing. Two tables drive the tests: one wraps the
 * line readers behind a yes-or-no call, the other wraps the normalisers behind a common start
 * function. The first three tests feed lines straight to readers and probe both sides of the depth
 * limit. The last pushes such lines through a message store into each normaliser, then looks in
 * the store's history for an entry made from a later, ordinary error line.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

#include "executors/agents/acp/events.hpp"
#include "executors/agents/acp/normalizer.hpp"
#include "executors/agents/amp.hpp"
#include "executors/agents/claude/claude_json.hpp"
#include "executors/agents/claude/executor.hpp"
#include "executors/json_line.hpp"
#include "executors/agents/claude/tool_data.hpp"
#include "executors/agents/claude/types.hpp"
#include "executors/agents/codex/jsonrpc.hpp"
#include "executors/agents/codex/normalize_logs.hpp"
#include "executors/agents/codex/records.hpp"
#include "executors/agents/copilot.hpp"
#include "executors/agents/cursor/events.hpp"
#include "executors/agents/cursor/normalizer.hpp"
#include "executors/agents/kivcli/messages.hpp"
#include "executors/agents/kivcli/normalizer.hpp"
#include "executors/agents/opencode/normalizer.hpp"
#include "executors/agents/opencode/records.hpp"
#include "executors/logs/patch.hpp"
#include "utils/msg_store.hpp"

namespace orvanta::executors {
namespace {

// Opened in binary so that the bytes arrive unchanged. A missing file gives an empty string, which
// the caller's size check turns into a failure.
std::string corpus_file(const std::string& name) {
    std::ifstream in(std::string(ORVANTA_SOURCE_DIR) + "/tests/fuzz/corpus/agent_line/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Every agent's line reader: true when the line was read as a record of its kind,
// false when it was passed over as an unparsed line.
struct Reader {
    const char* agent;
    std::function<bool(const std::string&)> reads;
};

template <class F>
bool no_throw(F f) {
    // Some readers report a bad line by throwing and others by an empty optional; this brings the
    // throwing ones to the same bool. The value read is discarded, since only success matters.
    try {
        f();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// A static built on first use, so the returned reference stays valid. A reader that is not listed
// here is not covered by the loops below.
const std::vector<Reader>& readers() {
    static const std::vector<Reader> all = {
        {"claude stream line", [](const std::string& l) { return no_throw([&] { (void)claude::read_claude_json(l); }); }},
        {"claude control line", [](const std::string& l) { return no_throw([&] { (void)claude::read_cli_message(l); }); }},
        {"amp bash result", [](const std::string& l) { return claude::read_amp_bash_result(l).has_value(); }},
        {"codex json-rpc", [](const std::string& l) { return codex::decode_message(l).has_value(); }},
        {"kivcli message", [](const std::string& l) { return kivcli::parse_kivcli_message(l).has_value(); }},
        {"kivcli init", [](const std::string& l) { return kivcli::parse_system_init(l).has_value(); }},
        {"opencode share event", [](const std::string& l) { return no_throw([&] { (void)opencode::read_envelope(l); }); }},
        {"codex approval", [](const std::string& l) { return codex::ApprovalRecord::decode(l).has_value(); }},
        {"cursor event", [](const std::string& l) { return cursor::parse_cursor_line(l).has_value(); }},
        {"acp event", [](const std::string& l) { return acp::parse_event_line(l).has_value(); }},
    };
    return all;
}

TEST(AgentLineLimits, AnOverDeepLineIsAnUnparsedLine) {
    const std::string deep = corpus_file("deep-nesting");
    // Without this check an absent or shortened corpus file would be refused by the readers for
    // the wrong reason, and the test would pass without testing depth.
    ASSERT_GT(deep.size(), 100000u);
    for (const auto& r : readers()) {
        SCOPED_TRACE(r.agent);
        EXPECT_FALSE(r.reads(deep));
    }
    // At the limit a line still reads: the depth counts the line's own object.
    const auto nested = [](std::size_t levels) {
        // The object counts as one level, so the arrays supply levels - 1. For example, nested(3)
        // gives {"id":1,"result":[[]]}.
        return "{\"id\":1,\"result\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
    };
    // Exactly at the limit is accepted and one level more is refused, which pins the comparison
    // against an off-by-one change.
    EXPECT_TRUE(codex::decode_message(nested(executors::kMaxLineDepth)).has_value());
    EXPECT_FALSE(codex::decode_message(nested(executors::kMaxLineDepth + 1)).has_value());
}

TEST(AgentLineLimits, AnOverDeepLineOfEveryShapeIsAnUnparsedLine) {
    // The shapes the readers look for, each with a value nested past the limit.
    const std::string deep = std::string(executors::kMaxLineDepth, '[') + std::string(executors::kMaxLineDepth, ']');
    // The value alone has kMaxLineDepth arrays, so the objects around it put each line past the
    // limit: the result line by one level, the tool lines by two and the Other line by three.
    const std::string lines[] = {
        R"({"type":"tool_call","subtype":"started","tool_call":{"x":)" + deep + "}}",
        R"({"type":"result","result":)" + deep + "}",
        R"({"ToolCall":{"toolCallId":"t","title":"x","rawInput":)" + deep + "}}",
        R"({"Other":{"sessionId":"s","update":{"sessionUpdate":"x","v":)" + deep + "}}}",
    };
    for (const auto& line : lines) {
        // Only the start of the line goes into the trace, enough to show its shape without
        // printing all the brackets.
        SCOPED_TRACE(line.substr(0, 40));
        EXPECT_FALSE(cursor::parse_cursor_line(line).has_value());
        EXPECT_FALSE(acp::parse_event_line(line).has_value());
    }
    // One level less reads.
    const std::string fits = std::string(executors::kMaxLineDepth - 2, '[') + std::string(executors::kMaxLineDepth - 2, ']');
    // One object around kMaxLineDepth - 2 arrays is one level under the limit. The ToolCall line
    // below has two objects around the same arrays and so sits exactly on it.
    EXPECT_TRUE(cursor::parse_cursor_line(R"({"type":"result","result":)" + fits + "}").has_value());
    EXPECT_TRUE(acp::parse_event_line(R"({"ToolCall":{"toolCallId":"t","title":"x","rawInput":)" + fits + "}}")
                    .has_value());
}

TEST(AgentLineLimits, AnOverLongLineIsAnUnparsedLine) {
    // A string value makes the line well-formed JSON of every kind's shape but for its length.
    std::string huge = R"({"type":"system","session_id":"s","id":1,"result":")";
    // The string value alone fills kMaxLineBytes, so the keys and quotes around it carry the line
    // over the limit.
    huge += std::string(executors::kMaxLineBytes, 'a');
    huge += "\"}";
    for (const auto& r : readers()) {
        SCOPED_TRACE(r.agent);
        EXPECT_FALSE(r.reads(huge));
    }
    // The shared parser reports excess length as a syntax error, the same type a caller handles
    // for malformed JSON.
    EXPECT_THROW((void)executors::parse_json_line(huge), executors::JsonSyntaxError);
}

using Start = std::function<void(const boost::asio::any_io_executor&, std::shared_ptr<utils::msg_store::MsgStore>)>;

// Pairs a name for the trace with a call that attaches the normaliser to an executor and a store.
// The functions differ in their arguments, and the lambdas hide that.
struct Normaliser {
    const char* agent;
    Start start;
};

const std::vector<Normaliser>& normalisers() {
    // Static, so the lambdas in the table can use it without capturing it, and it outlives them.
    static const std::filesystem::path wt = "/work/repo";
    static const std::vector<Normaliser> all = {
        {"claude", [](const auto& ex, auto store) { claude::normalize_logs(ex, store, wt); }},
        {"amp", [](const auto& ex, auto store) { amp_normalize_logs(ex, store, wt); }},
        {"codex", [](const auto& ex, auto store) { codex::normalize_logs(ex, store, wt); }},
        {"gemini and qwen", [](const auto& ex, auto store) { acp::normalize_logs(ex, store, wt); }},
        {"cursor", [](const auto& ex, auto store) { cursor::normalize_logs(ex, store, wt); }},
        {"opencode", [](const auto& ex, auto store) { opencode::normalize_logs(ex, store, wt); }},
        {"copilot", [](const auto& ex, auto store) { normalize_copilot_logs(ex, store); }},
        {"kivcli", [](const auto& ex, auto store) { kivcli::normalize_logs(ex, store, wt); }},
    };
    return all;
}

// Every agent's whole normaliser, on either stream, as a running process and as the
// replay of a finished one: the long and the deep line pass, and a later error line
// still becomes an entry.
TEST(AgentLineLimits, EveryNormaliserOutlivesLongAndDeepLinesOnBothStreams) {
    using utils::log_msg::LogMsg;
    // An error line in this form is what should still become an entry at the end. The long line
    // starts with it too, so that one is large without being unusual in kind.
    const std::string stamp = "ERROR 2025-01-01T10:00:00 +5ms ";
    const std::string long_line = stamp + std::string(100000, 'x');
    const std::string deep_line = std::string(200000, '[') + std::string(200000, ']');
    // Whole values in the shapes the readers keep, which a reader once copied level by level.
    const std::string deep_result = R"({"type":"result","result":)" + deep_line + "}";
    const std::string deep_tool = R"({"ToolCall":{"toolCallId":"t","title":"x","rawInput":)" + deep_line + "}}";
    for (const auto& n : normalisers()) {
        for (const bool on_stderr : {false, true}) {
            for (const bool replay : {false, true}) {
                SCOPED_TRACE(std::string(n.agent) + (on_stderr ? " stderr" : " stdout") + (replay ? " replay" : " live"));
                // A new store and a new context for each combination, so an entry from an earlier
                // run cannot satisfy the check.
                auto store = std::make_shared<utils::msg_store::MsgStore>();
                boost::asio::io_context io;
                // A live run attaches before any line is pushed. A replay attaches after
                // push_finished, when the whole history is already there.
                if (!replay) n.start(io.get_executor(), store);
                for (const auto* line : {&long_line, &deep_line, &deep_result, &deep_tool}) {
                    if (on_stderr) store->push(LogMsg(utils::log_msg::Stderr{*line + "\n"}));
                    else store->push(LogMsg(utils::log_msg::Stdout{*line + "\n"}));
                    // Runs the handlers that are ready and returns without waiting, so a live
                    // normaliser meets the lines one by one and not as a single batch.
                    io.poll();
                }
                // Goes to stderr even when the oversized lines went to stdout, so the error stream
                // must still be working in both cases.
                store->push(LogMsg(utils::log_msg::Stderr{stamp + "after\n"}));
                store->push_finished();
                if (replay) n.start(io.get_executor(), store);
                // A poll that runs out of work leaves the context stopped, and run would then
                // return at once. Restarting clears that state.
                io.restart();
                io.run();
                bool after = false;
                for (const auto& m : store->get_history()) {
                    const auto* p = m.get_if<utils::log_msg::JsonPatch>();
                    // The history also holds the raw stderr line with "after" in it. Looking at
                    // patches alone makes sure that the text was found in an entry and not in the
                    // input.
                    if (!p) continue;
                    // A patch need not contain an entry, so the result is tested first. None of
                    // the oversized lines contains "after", so a match can come only from the last
                    // line.
                    if (auto e = logs::extract_normalized_entry_from_patch(p->patch))
                        after = after || e->second.content.find("after") != std::string::npos;
                }
                EXPECT_TRUE(after);
            }
        }
    }
}

}  // namespace
}  // namespace orvanta::executors
