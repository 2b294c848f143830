// Every agent's whole normaliser over output whose standard error comes between its
// standard-output lines: the conversation of a running process (each message handled
// before the next arrives) and the one rebuilt from its finished log (all at hand at
// once, the normaliser's readers racing on one or many threads) are the same, entry for
// entry, rebuild after rebuild.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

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
#include "support/temp_env.hpp"
#include "support/wait.hpp"
#include "utils/json/writer.hpp"
#include "utils/msg_store.hpp"
#include "utils/runtime.hpp"

namespace orvanta::executors {
namespace {

namespace fs = std::filesystem;
using utils::log_msg::LogMsg;
using utils::msg_store::MsgStore;

const fs::path kData = fs::path(ORVANTA_SOURCE_DIR) / "tests" / "executors" / "data";

using Start = std::function<void(const boost::asio::any_io_executor&, std::shared_ptr<MsgStore>)>;

struct Agent {
    const char* name;
    fs::path recording;  // standard output of a turn, one record or text a line
    Start start;
};

const std::vector<Agent>& agents() {
    static const fs::path wt = "/work/repo";
    static const std::vector<Agent> all = {
        {"claude", kData / "claude" / "claude_code_turn.jsonl",
         [](const auto& ex, auto store) { claude::normalize_logs(ex, store, wt); }},
        {"amp", kData / "claude" / "amp_thread.jsonl", [](const auto& ex, auto store) { amp_normalize_logs(ex, store, wt); }},
        {"codex", kData / "codex" / "normalize.log", [](const auto& ex, auto store) { codex::normalize_logs(ex, store, wt); }},
        {"gemini and qwen", kData / "acp" / "turn.jsonl",
         [](const auto& ex, auto store) { acp::normalize_logs(ex, store, wt); }},
        {"cursor", kData / "cursor" / "turn.stdout", [](const auto& ex, auto store) { cursor::normalize_logs(ex, store, wt); }},
        {"opencode", kData / "opencode" / "turn.stdout",
         [](const auto& ex, auto store) { opencode::normalize_logs(ex, store, wt); }},
        {"copilot", kData / "copilot" / "turn.stdout", [](const auto& ex, auto store) { normalize_copilot_logs(ex, store); }},
        {"kivcli", kData / "kivcli" / "turn.stdout", [](const auto& ex, auto store) { kivcli::normalize_logs(ex, store, wt); }},
    };
    return all;
}

// The recording's lines with an error line (in OpenCode's log form, which every agent
// shows) after every second one, and the error output's last text left unfinished.
std::vector<LogMsg> interleaved(const fs::path& recording) {
    std::istringstream in(orvanta::testing::read_file(recording));
    std::vector<LogMsg> out;
    int n = 0;
    for (std::string line; std::getline(in, line);) {
        out.emplace_back(utils::log_msg::Stdout{line + "\n"});
        if (++n % 2 == 0)
            out.emplace_back(utils::log_msg::Stderr{"ERROR 2025-01-01T10:00:00 +5ms service=x step " + std::to_string(n) + "\n"});
    }
    out.emplace_back(utils::log_msg::Stderr{"ERROR 2025-01-01T10:00:00 +5ms service=x unfinished"});
    return out;
}

// The conversation the store's patches make: every entry as "index kind: content", and
// the session ids in order.
std::vector<std::string> conversation(const MsgStore& store) {
    std::map<std::uint64_t, std::string> entries;
    std::vector<std::string> out;
    for (const auto& m : store.get_history()) {
        if (const auto* s = m.get_if<utils::log_msg::SessionId>()) out.push_back("session " + s->id);
        const auto* p = m.get_if<utils::log_msg::JsonPatch>();
        if (!p) continue;
        if (auto e = logs::extract_normalized_entry_from_patch(p->patch))
            entries.insert_or_assign(e->first, utils::json::to_compact(logs::entry_type_to_json(e->second.entry_type)) +
                                                   ": " + e->second.content);
    }
    for (const auto& [i, e] : entries) out.push_back(std::to_string(i) + " " + e);
    return out;
}

// As a running process fills its store: each message is handled before the next comes.
std::vector<std::string> live(const Agent& a, const std::vector<LogMsg>& messages) {
    auto store = std::make_shared<MsgStore>();
    boost::asio::io_context io;
    a.start(io.get_executor(), store);
    io.poll();
    for (const auto& m : messages) {
        store->push(m);
        io.poll();
    }
    store->push_finished();
    io.restart();
    io.run();
    return conversation(*store);
}

// As a finished process's log is rebuilt: everything at hand before the normaliser
// starts, on one thread or on the server's runtime.
std::vector<std::string> rebuilt(const Agent& a, const std::vector<LogMsg>& messages, bool on_runtime) {
    auto store = std::make_shared<MsgStore>();
    for (const auto& m : messages) store->push(m);
    store->push_finished();
    if (!on_runtime) {
        boost::asio::io_context io;
        a.start(io.get_executor(), store);
        io.run();
        return conversation(*store);
    }
    a.start(utils::runtime::rt().executor(), store);
    // The normaliser's tasks hold the store until they end.
    EXPECT_TRUE(orvanta::testing::wait_until([&] { return store.use_count() == 1; }));
    return conversation(*store);
}

TEST(OutputOrder, TheRebuiltConversationIsTheLiveOneEveryTime) {
    for (const auto& a : agents()) {
        SCOPED_TRACE(a.name);
        const auto messages = interleaved(a.recording);
        const auto seen = live(a, messages);
        // Error entries stand among the others, so that a swap would show.
        std::size_t errors = 0;
        for (const auto& e : seen) errors += e.find(R"({"type":"error_message"})") != std::string::npos;
        EXPECT_GE(errors, 1u);
        EXPECT_GT(seen.size(), errors);
        for (int i = 0; i < 10; ++i) {
            SCOPED_TRACE(i);
            const auto again = rebuilt(a, messages, i % 2 == 1);
            ASSERT_EQ(again, seen);
        }
    }
}

}  // namespace
}  // namespace orvanta::executors
