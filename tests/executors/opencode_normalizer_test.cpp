/*
 * Checks how share events become conversation entries, and which lines of error output do. The
 * entry tests push events into one processor through a small driver that applies the returned
 * patches to a map, so the map shows the conversation as it stands. State builds up within such a
 * test: message roles, open text segments and the entry index carry over from event to event, so
 * the order of the calls matters. The last test runs the whole log normalizer on a message store
 * and an event loop instead.
 */
#include <gtest/gtest.h>

#include <map>

#include <boost/asio/io_context.hpp>

#include "executors/agents/opencode/normalizer.hpp"
#include "executors/logs/patch.hpp"
#include "utils/json/writer.hpp"
#include "utils/msg_store.hpp"

namespace orvanta::executors::opencode {
namespace {

using utils::json::Json;

// Feeds share events to one processor and keeps what the conversation shows.
class Feed {
public:
    // The clock stands still, so nothing depends on real time: text that grows after its entry was
    // added stays held until show_all.
    explicit Feed(std::string worktree = "/w")
        : processor_(std::move(worktree), logs::Pacing{[] { return logs::Pacing::Clock::time_point{}; }, false}) {}

    void event(const std::string& key, const Json& content, const std::string& session = "ses") {
        Json env = {{"sessionID", session}, {"key", key}, {"content", content}};
        line(utils::json::to_compact(env));
    }
    // One line a chunk of output.
    void line(std::string_view text) {
        auto out = processor_.process(text, provider_);
        if (out.session_id) sessions.push_back(*out.session_id);
        keep(out.patches);
        keep(processor_.show_held(false));
    }
    // What the segments hold back, shown as at the end of the output.
    void show_all() { keep(processor_.show_held(true)); }
    void message(const std::string& id, const std::string& role) {
        event("session/message/ses/" + id, {{"id", id}, {"role", role}});
    }
    void text(const std::string& part, const std::string& msg, const std::string& value) {
        event("session/part/ses/" + msg + "/" + part,
              {{"type", "text"}, {"id", part}, {"messageID", msg}, {"sessionID", "ses"}, {"text", value}});
    }
    // A null state leaves the field out of the event, and the entry then has empty content.
    void tool(const std::string& part, const std::string& msg, const std::string& name, const Json& state) {
        Json c = {{"type", "tool"}, {"id", part}, {"messageID", msg}, {"sessionID", "ses"}, {"tool", name}};
        if (!state.is_null()) c["state"] = state;
        event("session/part/ses/" + msg + "/" + part, c);
    }
    std::vector<std::string> contents() const {
        std::vector<std::string> out;
        for (const auto& [i, e] : entries) out.push_back(e.content);
        return out;
    }
    std::string action_of(std::uint64_t i) const {
        const auto& use = std::get<logs::ToolUse>(entries.at(i).entry_type);
        return utils::json::to_compact(logs::action_type_to_json(use.action_type));
    }

    std::vector<std::string> sessions;
    std::vector<std::string> ops;
    // Keyed by index, so iteration follows the conversation's order, and holding the latest form
    // of an entry; ops keeps the history of how it got there.
    std::map<std::uint64_t, logs::NormalizedEntry> entries;

private:
    void keep(const std::vector<Json>& patches) {
        for (const auto& p : patches) {
            const auto& op = p.at(0);
            ops.push_back(op["op"].get<std::string>() + " " + op["path"].get<std::string>());
            auto e = logs::extract_normalized_entry_from_patch(p);
            entries.insert_or_assign(e->first, e->second);
        }
    }

    ShareEventProcessor processor_;
    logs::EntryIndexProvider provider_;
};

using Strings = std::vector<std::string>;

TEST(OpencodeNormalizer, TextSegmentsAroundToolCalls) {
    Feed f;
    f.event("session/info/ses", {{"id", "ses"}});
    f.event("session/info/other", {{"id", "other"}}, "other");
    // Reported once, from the first event; the info record of another session changes nothing.
    EXPECT_EQ(f.sessions, Strings{"ses"});

    // Text before its message's record waits for the role.
    f.text("p1", "m1", "A");
    EXPECT_TRUE(f.entries.empty());
    f.message("m1", "assistant");
    f.text("p2", "m1", "B");
    f.text("p1", "m1", "C");
    f.show_all();
    // p1 was A and became C in its own place, before p2, so the segment reads CB and not BC.
    EXPECT_EQ(f.contents(), Strings{"CB"});
    // The parts' growth waits for its pace: added, then sent once with what it holds.
    EXPECT_EQ(f.ops, (Strings{"add /entries/0", "replace /entries/0"}));

    // A tool call after text opens a new segment for the next text.
    f.tool("t1", "m1", "bash", {{"status", "running"}, {"input", {{"command", "ls"}}}});
    f.text("p3", "m1", "D");
    // An update of an earlier part after the tool call lands in the new segment.
    f.text("p1", "m1", "E");
    f.show_all();
    // p1 was not part of the new segment, so its update E is appended after D, while the earlier
    // segment stays CB.
    EXPECT_EQ(f.contents(), (Strings{"CB", "bash started\n", "DE"}));

    // A user's parts never show; a system message's do, as system entries.
    f.message("mu", "user");
    f.text("pu", "mu", "prompt");
    f.text("ps", "ms", "note");
    f.message("ms", "system");
    // Indices 0 to 2 are CB, the tool call and DE. The user's part took none, so the note, held
    // until its role was known, gets 3.
    ASSERT_EQ(f.entries.size(), 4u);
    EXPECT_TRUE(std::holds_alternative<logs::SystemMessage>(f.entries.at(3).entry_type));

    // A tool call before any text (or after empty text) sets no mark.
    f.message("m2", "assistant");
    f.text("q0", "m2", "");
    f.tool("t2", "m2", "list", Json());
    f.text("q1", "m2", "F");
    // The empty text has already taken index 4 and the tool call 5. As no new segment was opened,
    // F goes into the one at 4 and stands before the call.
    EXPECT_EQ(f.entries.at(4).content, "F");
    EXPECT_EQ(f.entries.at(5).content, "");
    EXPECT_EQ(f.entries.size(), 6u);
}

TEST(OpencodeNormalizer, ToolEntries) {
    Feed f;
    f.message("m", "assistant");
    f.tool("b", "m", "bash", {{"status", "running"}, {"input", {{"command", "make"}}}});
    // Same part id, so the entry is replaced. The content now comes from the title, and the exit
    // code from metadata.exit.
    f.tool("b", "m", "bash",
           {{"status", "completed"}, {"title", "make all"}, {"output", "ok\n"}, {"metadata", {{"exit", 2}}},
            {"input", {{"command", "make"}}}});
    ASSERT_EQ(f.entries.size(), 1u);
    EXPECT_EQ(f.entries.at(0).content, "bash: make all\n");
    EXPECT_EQ(f.action_of(0),
              R"({"action":"command_run","command":"make","result":{"exit_status":{"type":"exit_code","code":2},"output":"ok\n"}})");
    EXPECT_EQ(f.ops, (Strings{"add /entries/0", "replace /entries/0"}));

    struct Case {
        std::string tool;
        Json state;
        std::string content;
    };
    // The content comes from the input where the tool has a form for it, else from the status and
    // title. Paths below the worktree become relative, glob without a path shows a single dot, and
    // an empty title counts as none.
    const std::vector<Case> cases = {
        {"read", {{"status", "completed"}, {"input", {{"filePath", "/w/src/a.cpp"}}}}, "`src/a.cpp`"},
        {"read", Json(), ""},
        {"read", {{"status", "running"}}, "read started\n"},
        {"list", {{"input", {{"path", "/w/src"}}}}, "List directory: `src`"},
        {"grep", {{"input", {{"pattern", "x+"}, {"path", "/w/src"}, {"include", "*.cpp"}}}}, "`x+` in `src` (*.cpp)"},
        {"grep", {{"input", {{"pattern", "x+"}, {"path", "/w/src"}}}}, "`x+` in `src`"},
        {"glob", {{"input", {{"pattern", "*.md"}}}}, "glob `*.md` in `.`"},
        {"webfetch", {{"input", {{"url", "http://127.0.0.1/"}}}}, "fetch `http://127.0.0.1/`"},
        {"task", {{"status", "error"}}, "task error: \n"},
        {"task", {{"status", "completed"}, {"title", ""}}, "task completed\n"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // A new part id for each case adds an entry, so the last one in the map is the one to look
        // at.
        f.tool("c" + std::to_string(i), "m", cases[i].tool, cases[i].state);
        EXPECT_EQ(f.entries.rbegin()->second.content, cases[i].content) << cases[i].tool << " " << cases[i].state.dump();
        const auto& use = std::get<logs::ToolUse>(f.entries.rbegin()->second.entry_type);
        // Holds for the running and the failed calls too: the status in the event's state does not
        // show here.
        EXPECT_TRUE(use.status.is<logs::StatusSuccess>());
    }
    // A generic tool carries its arguments and its result.
    EXPECT_EQ(f.action_of(f.entries.rbegin()->first - 1),
              R"({"action":"tool","tool_name":"task","arguments":null,"result":{"type":{"type":"markdown"},"value":"Error: "}})");
    // The worktree itself becomes a single dot, while an argument that is not a path, such as
    // timeout 5, passes unchanged.
    f.tool("l", "m", "list", {{"status", "completed"}, {"output", "a\nb"}, {"input", {{"path", "/w"}, {"timeout", 5}}}});
    EXPECT_EQ(f.action_of(f.entries.rbegin()->first),
              R"({"action":"tool","tool_name":"list","arguments":{"path":".","timeout":5},"result":{"type":{"type":"markdown"},"value":"a\nb"}})");
}

TEST(OpencodeNormalizer, UnreadableLinesAddNothing) {
    Feed f;
    f.line("");
    f.line("not json");
    f.line(R"({"sessionID":"s","key":"session/part/x","content":{"type":"file"}})");
    // The part adds no entry, yet the session id of its envelope is still taken.
    EXPECT_EQ(f.sessions, Strings{"s"});
    f.line(R"({"sessionID":"s","key":"session/message/x","content":{"id":3}})");
    EXPECT_TRUE(f.entries.empty());
}

TEST(OpencodeNormalizer, ErrorLines) {
    // kept is the expected answer of the line filter; entry tells whether the line also becomes an
    // error entry.
    struct Case {
        std::string line;
        bool kept;
        bool entry;
    };
    // Long lines are agents' output too: none of them may cost more than one pass.
    const std::string stamp = "ERROR 2025-01-01T10:00:00 +5ms ";
    // A log line starts with its level, then blanks, a date and time joined by T with seconds,
    // blanks, and a plus sign with digits and ms. Blanks may stand before ms, as in +12 ms, but a
    // leading blank, a missing plus sign or missing digits rule the line out. Of the kept lines,
    // just those with ERROR or with an exclamation mark and two blanks make an entry.
    const Case cases[] = {
        {stamp + std::string(100000, 'x'), true, true},
        {"ERROR 2025-01-01T10:00:00 +" + std::string(100000, '5'), false, false},
        {"ERROR" + std::string(100000, ' ') + "2025-01-01T10:00:00 +5ms", true, true},
        {"WARN 2025-01-01T10:00:00 +5" + std::string(100000, '\t') + "ms", true, false},
        {"ERROR 2025-01-01T10:00:00 +5ms service=x failed", true, true},
        {"DEBUG\t2025-01-01T10:00:00\t+0ms", true, false},
        {"ERROR 2025-01-01 10:00:00 +5ms failed", false, false},
        {"ERROR 2025-01-01T10:00 +5ms failed", false, false},
        {"ERROR 2025-01-01T10:00:00 5ms failed", false, false},
        {"ERROR 2025-01-01T10:00:00 +ms failed", false, false},
        {" ERROR 2025-01-01T10:00:00 +5ms failed", false, false},
        {"ERROR  2025-01-01T10:00:00  +12 ms failed", true, true},
        {"INFO  2025-01-01T10:00:00 +5ms fine", true, false},
        {"WARN 2025-01-01T10:00:00 +5ms careful", true, false},
        {"ERROR: something", false, false},
        {"!  fatal", true, true},
        {"! fatal", false, false},
        {"plain", false, false},
    };
    for (const auto& c : cases) {
        const bool kept = is_log_or_alert_line(c.line);
        EXPECT_EQ(kept, c.kept) << c.line;
        // Short-circuits, so a line that was not kept counts as no entry without asking
        // error_line_entry.
        EXPECT_EQ(kept && error_line_entry(c.line).has_value(), c.entry) << c.line;
    }
}

// What OpenCode writes on standard error besides its log shows only when no share event
// came before the run ended (it could not start, say), as the other agents' error output.
TEST(OpencodeNormalizer, ErrorOutputShowsWhenNoShareEventCame) {
    using utils::log_msg::LogMsg;
    const std::string prefix(kShareLinePrefix);
    const std::string share =
        prefix + R"({"sessionID":"ses","key":"session/message/ses/m","content":{"id":"m","role":"assistant"}})" "\n" +
        prefix + R"({"sessionID":"ses","key":"session/part/ses/m/p","content":{"type":"text","id":"p",)"
                 R"("messageID":"m","sessionID":"ses","text":"Hi"}})" "\n";
    const std::string missing = "/bin/bash: line 1: npx: command not found\n";
    const std::string logged = "ERROR 2025-01-01T10:00:00 +5ms service=x boom\n";
    struct Case {
        const char* name;
        std::vector<LogMsg> messages;
        Strings expected;
    };
    // Error output that comes first cannot be shown at once, as a share event may still follow; in
    // the fourth case one does, and the text is dropped. "unfinished" gains a line end in its
    // entry, while the log line loses its own.
    const Case cases[] = {
        {"no share event", {LogMsg(utils::log_msg::Stderr{missing})}, {"error_message: " + missing}},
        {"no share event, a log line too",
         {LogMsg(utils::log_msg::Stderr{logged}), LogMsg(utils::log_msg::Stderr{"unfinished"})},
         {"error_message: ERROR 2025-01-01T10:00:00 +5ms service=x boom", "error_message: unfinished\n"}},
        {"after a share event", {LogMsg(utils::log_msg::Stdout{share}), LogMsg(utils::log_msg::Stderr{missing})},
         {"assistant_message: Hi"}},
        {"before a share event", {LogMsg(utils::log_msg::Stderr{missing}), LogMsg(utils::log_msg::Stdout{share})},
         {"assistant_message: Hi"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto store = std::make_shared<utils::msg_store::MsgStore>();
        for (const auto& m : c.messages) store->push(m);
        // Marks the end of the messages beforehand; without it the normalizer would wait for more
        // and io.run would not come to its end.
        store->push_finished();
        boost::asio::io_context io;
        normalize_logs(io.get_executor(), store, "/w");
        io.run();
        std::map<std::uint64_t, std::string> entries;
        for (const auto& m : store->get_history()) {
            const auto* p = m.get_if<utils::log_msg::JsonPatch>();
            if (!p) continue;
            if (auto e = logs::extract_normalized_entry_from_patch(p->patch))
                entries.insert_or_assign(
                    e->first, logs::entry_type_to_json(e->second.entry_type)["type"].get<std::string>() + ": " +
                                  e->second.content);
        }
        Strings got;
        for (const auto& [i, e] : entries) got.push_back(e);
        EXPECT_EQ(got, c.expected);
    }
}

}  // namespace
}  // namespace orvanta::executors::opencode
