#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "executors/agents/claude/claude_json.hpp"
#include "executors/agents/claude/json_line.hpp"
#include "executors/agents/claude/tool_data.hpp"
#include "executors/agents/claude/types.hpp"
#include "executors/agents/codex/jsonrpc.hpp"
#include "executors/agents/kivcli/messages.hpp"
#include "executors/agents/opencode/records.hpp"

namespace orvanta::executors {
namespace {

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
    try {
        f();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

const std::vector<Reader>& readers() {
    static const std::vector<Reader> all = {
        {"claude stream line", [](const std::string& l) { return no_throw([&] { (void)claude::read_claude_json(l); }); }},
        {"claude control line", [](const std::string& l) { return no_throw([&] { (void)claude::read_cli_message(l); }); }},
        {"amp bash result", [](const std::string& l) { return claude::read_amp_bash_result(l).has_value(); }},
        {"codex json-rpc", [](const std::string& l) { return codex::decode_message(l).has_value(); }},
        {"kivcli message", [](const std::string& l) { return kivcli::parse_kivcli_message(l).has_value(); }},
        {"kivcli init", [](const std::string& l) { return kivcli::parse_system_init(l).has_value(); }},
        {"opencode share event", [](const std::string& l) { return no_throw([&] { (void)opencode::read_envelope(l); }); }},
    };
    return all;
}

TEST(AgentLineLimits, AnOverDeepLineIsAnUnparsedLine) {
    const std::string deep = corpus_file("deep-nesting");
    ASSERT_GT(deep.size(), 100000u);
    for (const auto& r : readers()) {
        SCOPED_TRACE(r.agent);
        EXPECT_FALSE(r.reads(deep));
    }
    // At the limit a line still reads: the depth counts the line's own object.
    const auto nested = [](std::size_t levels) {
        return "{\"id\":1,\"result\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
    };
    EXPECT_TRUE(codex::decode_message(nested(claude::kMaxLineDepth)).has_value());
    EXPECT_FALSE(codex::decode_message(nested(claude::kMaxLineDepth + 1)).has_value());
}

TEST(AgentLineLimits, AnOverLongLineIsAnUnparsedLine) {
    // A string value makes the line well-formed JSON of every kind's shape but for its length.
    std::string huge = R"({"type":"system","session_id":"s","id":1,"result":")";
    huge += std::string(claude::kMaxLineBytes, 'a');
    huge += "\"}";
    for (const auto& r : readers()) {
        SCOPED_TRACE(r.agent);
        EXPECT_FALSE(r.reads(huge));
    }
    EXPECT_THROW((void)claude::parse_json_line(huge), claude::JsonSyntaxError);
}

}  // namespace
}  // namespace orvanta::executors
