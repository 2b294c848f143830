// The Codex log normaliser on recorded logs: lines in, conversation patches and
// session ids out, compared with a golden file; and the task that reads a store.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include <boost/asio/io_context.hpp>

#include "support.hpp"
#include "executors//agents/codex/normalize_logs.hpp"
#include "executors/logs/patch.hpp"
#include "support/temp_env.hpp"
#include "utils/json/writer.hpp"
#include "utils/text.hpp"

namespace orvanta::executors::codex {
namespace {

namespace fs = std::filesystem;
using utils::msg_store::MsgStore;

const fs::path kData = fs::path(ORVANTA_SOURCE_DIR) / "tests" / "executors" / "data" / "codex";

std::string store_transcript(const MsgStore& store) {
    std::string out;
    for (const auto& m : store.get_history()) {
        if (const auto* p = m.get_if<utils::log_msg::JsonPatch>()) out += utils::json::to_compact(p->patch) + "\n";
        else if (const auto* s = m.get_if<utils::log_msg::SessionId>()) out += R"({"session_id":")" + s->id + "\"}\n";
    }
    return out;
}

// Set ORVANTA_UPDATE_GOLDEN=1 to rewrite the golden file after a reviewed change.
TEST(CodexTranscript, RecordedLogMatchesGolden) {
    const std::string input = orvanta::testing::read_file(kData / "normalize.log");
    ASSERT_FALSE(input.empty());
    auto store = std::make_shared<MsgStore>();
    CodexLogNormalizer normalizer(store, "/work/repo", logs::EntryIndexProvider{},
                                  logs::Pacing{[] { return logs::Pacing::Clock::time_point{}; }, false});
    std::istringstream lines(input);
    // One chunk a line, as a child that writes a line at a time gives them.
    for (std::string line; std::getline(lines, line);) {
        normalizer.handle_line(line);
        normalizer.show_held();
    }
    normalizer.show_held(true);
    const std::string got = store_transcript(*store);
    const fs::path golden = kData / "normalize.patches.jsonl";
    if (const char* update = std::getenv("ORVANTA_UPDATE_GOLDEN"); update && std::string(update) == "1") {
        orvanta::testing::write_file(golden, got);
        return;
    }
    const std::string want = orvanta::testing::read_file(golden);
    std::istringstream g(got), w(want);
    std::string gl, wl;
    for (int line = 1; std::getline(w, wl); ++line) {
        ASSERT_TRUE(static_cast<bool>(std::getline(g, gl))) << "missing line " << line << ": " << wl;
        EXPECT_EQ(gl, wl) << "line " << line;
    }
    EXPECT_FALSE(static_cast<bool>(std::getline(g, gl))) << "extra line: " << gl;
}

// The task reads the store from its start, history then live lines, to the end
// marker; its entries follow those already in the store, and error output draws
// from the same counter.
TEST(CodexTranscript, NormalizeLogsReadsHistoryAndLiveOutputUntilFinished) {
    using utils::log_msg::Stderr;
    using utils::log_msg::Stdout;
    const auto run = executors::testing::run_history_then_live(
        [](const auto& ex, auto store) { normalize_logs(ex, std::move(store), "/w"); }, 3,
        {Stdout{R"({"LaunchError":{"error":"one"}})" "\n"}},
        {Stdout{R"({"LaunchError":{"error":"t)"}, Stdout{R"(wo"}})" "\n"}, Stderr{"stderr line\n"}});
    EXPECT_TRUE(run.ended) << "the normalisers did not end at the end marker";
    auto entries = run.entries;
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries.begin()->first, 3u);
    EXPECT_EQ(entries[4], "one");
    EXPECT_EQ(std::prev(entries.end())->first, 6u);
    std::vector<std::string> later = {std::string(utils::text::trim(entries[5])), std::string(utils::text::trim(entries[6]))};
    std::sort(later.begin(), later.end());
    EXPECT_EQ(later, (std::vector<std::string>{"stderr line", "two"}));
}

// A call the user refuses, or leaves unanswered, never begins: rebuilt from the log, its
// entry ends with the answer, as the live one did, not "created" as if it still ran.
TEST(CodexTranscript, ACallThatIsNotToRunEndsWithTheAnswer) {
    const std::string conversation = R"("conversationId":"5f1a3c0e-8d2b-4c6e-9a7f-1b2c3d4e5f60")";
    auto exec = [&](const std::string& call) {
        return R"({"method":"codex/event/exec_approval_request","params":{"id":"0","msg":{"type":"exec_approval_request","call_id":")" +
               call + R"(","turn_id":"0","command":["bash","-lc","printf 'written\n' > out.txt"],"cwd":"/work/repo"},)" +
               conversation + "}}";
    };
    auto patch = [&](const std::string& call) {
        return R"({"method":"codex/event/apply_patch_approval_request","params":{"id":"0","msg":{"type":"apply_patch_approval_request","call_id":")" +
               call + R"(","changes":{"/work/repo/notes.txt":{"type":"add","content":"draft\n"}}},)" + conversation + "}}";
    };
    auto answer = [](const std::string& call, const std::string& tool, const std::string& status) {
        return R"({"ApprovalResponse":{"call_id":")" + call + R"(","tool_name":")" + tool + R"(","approval_status":)" +
               status + "}}";
    };
    struct Case {
        std::string name;
        std::string request;
        std::string answer;
        std::string status;  // the entry's status at the end, as JSON
    };
    const std::vector<Case> cases = {
        {"command denied", exec("c1"), answer("c1", "codex.exec_command", R"({"status":"denied","reason":"not this"})"),
         R"({"status":"denied","reason":"not this"})"},
        {"command timed out", exec("c2"), answer("c2", "codex.exec_command", R"({"status":"timed_out"})"),
         R"({"status":"timed_out"})"},
        {"patch denied", patch("p1"), answer("p1", "codex.apply_patch", R"({"status":"denied"})"),
         R"({"status":"denied","reason":null})"},
        {"command approved", exec("c3"), answer("c3", "codex.exec_command", R"({"status":"approved"})"),
         R"({"status":"created"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto store = std::make_shared<MsgStore>();
        CodexLogNormalizer normalizer(store, "/work/repo", logs::EntryIndexProvider{});
        normalizer.handle_line(c.request);
        normalizer.handle_line(c.answer);
        std::map<std::uint64_t, logs::NormalizedEntry> entries;
        for (const auto& m : store->get_history())
            if (const auto* p = m.get_if<utils::log_msg::JsonPatch>())
                if (auto e = logs::extract_normalized_entry_from_patch(p->patch)) entries.insert_or_assign(e->first, e->second);
        ASSERT_FALSE(entries.empty());
        const auto* tool = std::get_if<logs::ToolUse>(&entries.begin()->second.entry_type);
        ASSERT_NE(tool, nullptr);
        EXPECT_EQ(logs::tool_status_to_json(tool->status), Json::parse(c.status));
    }
}

}  // namespace
}  // namespace orvanta::executors::codex
