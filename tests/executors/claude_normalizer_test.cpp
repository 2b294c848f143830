#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "support.hpp"
#include "executors//agents/claude/executor.hpp"
#include "executors/agents/claude/normalizer.hpp"
#include "executors/logs/patch.hpp"
#include "executors/logs/plain_text_processor.hpp"
#include "support/temp_env.hpp"
#include "utils/json/writer.hpp"
#include "utils/log_capture.hpp"

namespace orvanta::executors::claude {
namespace {

namespace fs = std::filesystem;
using utils::msg_store::MsgStore;

// A clock that never moves and no timer: a growing entry is sent again by its growth
// alone, the same in every run.
logs::Pacing still_pacing() { return logs::Pacing{[] { return logs::Pacing::Clock::time_point{}; }, false}; }

const fs::path kData = fs::path(ORVANTA_SOURCE_DIR) / "tests" / "executors" / "data" / "claude";

// What the store holds after the intake, one line per message: each patch as compact
// JSON, a session id as {"session_id": ...}.
std::string store_transcript(const MsgStore& store) {
    std::string out;
    for (const auto& m : store.get_history()) {
        if (const auto* p = m.get_if<utils::log_msg::JsonPatch>()) out += utils::json::to_compact(p->patch) + "\n";
        else if (const auto* s = m.get_if<utils::log_msg::SessionId>()) out += R"({"session_id":")" + s->id + "\"}\n";
    }
    return out;
}

// Feeds a recorded transcript to the intake in small chunks (so records are split
// across chunks) and compares what it pushed with the golden file beside it. Set
// ORVANTA_UPDATE_GOLDEN=1 to rewrite the golden files after a reviewed change.
void check_golden(const std::string& name, ClaudeLogMode mode) {
    const std::string input = orvanta::testing::read_file(kData / (name + ".jsonl"));
    ASSERT_FALSE(input.empty());
    auto store = std::make_shared<MsgStore>();
    ClaudeLogIntake intake(store, "/work/repo", logs::EntryIndexProvider{}, mode, still_pacing());
    for (std::size_t at = 0; at < input.size(); at += 7) intake.on_stdout(std::string_view(input).substr(at, 7));
    intake.finish();
    const std::string got = store_transcript(*store);
    const fs::path golden = kData / (name + ".patches.jsonl");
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

TEST(ClaudeTranscript, ClaudeCodeTurnMatchesGolden) {
    orvanta::testing::LogCaptureGuard logs;
    check_golden("claude_code_turn", ClaudeLogMode::ClaudeCode);
    EXPECT_EQ(logs.capture->find(spdlog::level::warn, "ANTHROPIC_API_KEY env variable detected").size(), 1u);
    EXPECT_EQ(logs.capture->find(spdlog::level::warn, "Mismatched content types: delta thinking_delta, kind text").size(), 1u);
    // The plain error line and the broken record: one warning for the run, at its end.
    const auto unreadable = logs.capture->find(spdlog::level::warn, "ClaudeJson parse failed: error=");
    ASSERT_EQ(unreadable.size(), 1u);
    EXPECT_NE(unreadable[0].find("(2 line(s) of the run were no record)"), std::string::npos) << unreadable[0];
}

TEST(ClaudeTranscript, AmpThreadMatchesGolden) { check_golden("amp_thread", ClaudeLogMode::Amp); }

TEST(ClaudeIntake, LongUnreadableLineGetsATruncatedPreview) {
    orvanta::testing::LogCaptureGuard logs;
    auto store = std::make_shared<MsgStore>();
    ClaudeLogIntake intake(store, "/w", logs::EntryIndexProvider{}, ClaudeLogMode::ClaudeCode);
    std::string line(299, 'x');
    line += "\xc3\xa9";  // a two-byte character across byte 300
    line += std::string(1000 - line.size(), 'y');
    intake.on_stdout(line + "\n");
    intake.finish();
    const auto warnings = logs.capture->find(spdlog::level::warn, "ClaudeJson parse failed");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("line_len=1000, preview=" + std::string(299, 'x') + "...[truncated, total_len=1000]"),
              std::string::npos);
    const auto entry = logs::extract_normalized_entry_from_patch(store->get_history().at(0).get_if<utils::log_msg::JsonPatch>()->patch);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->second.content, line);
}

// A line nested far deeper than any reader allows is an unreadable line like any
// other: shown when it is plain text, dropped after the warning when it looks like a
// record; neither may exhaust the stack on the way.
TEST(ClaudeIntake, DeeplyNestedLinesAreUnreadableLines) {
    orvanta::testing::LogCaptureGuard logs;
    auto store = std::make_shared<MsgStore>();
    ClaudeLogIntake intake(store, "/w", logs::EntryIndexProvider{}, ClaudeLogMode::ClaudeCode);
    const std::string deep = std::string(60'000, '[') + std::string(60'000, ']');
    intake.on_stdout(deep + "\n");
    intake.on_stdout(R"({"type":"assistant","message":)" + deep + "}\n");
    intake.on_stdout(R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"after"}]}})" "\n");
    intake.finish();
    const auto warnings = logs.capture->find(spdlog::level::warn, "ClaudeJson parse failed");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("(2 line(s)"), std::string::npos) << warnings[0];
    std::vector<std::string> texts;
    for (const auto& m : store->get_history())
        if (const auto* p = m.get_if<utils::log_msg::JsonPatch>())
            texts.push_back(logs::extract_normalized_entry_from_patch(p->patch)->second.content);
    EXPECT_EQ(texts, (std::vector<std::string>{deep, "after"}));
}

// Each line that is no record is a system entry of its own holding the trimmed line,
// without metadata; a broken record (it begins as one) is only warned about; text after
// the last line feed is shown at the end the same way.
TEST(ClaudeIntake, EachUnreadableLineIsItsOwnTrimmedSystemEntry) {
    orvanta::testing::LogCaptureGuard logs;
    auto store = std::make_shared<MsgStore>();
    ClaudeLogIntake intake(store, "/w", logs::EntryIndexProvider{}, ClaudeLogMode::ClaudeCode);
    intake.on_stdout("  first complaint \t\nsecond complaint\n");
    intake.on_stdout("{\"type\":\"broken\n\nthird\n");
    intake.on_stdout(R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"between"}]}})" "\n");
    intake.on_stdout("fourth\n  last without an end ");
    intake.finish();
    using utils::json::Json;
    Json doc = {{"entries", Json::array()}};
    std::vector<std::string> ops;
    for (const auto& m : store->get_history()) {
        const auto* p = m.get_if<utils::log_msg::JsonPatch>();
        if (!p) continue;
        ops.push_back(p->patch[0]["op"].get<std::string>() + " " + p->patch[0]["path"].get<std::string>());
        doc = doc.patch(p->patch);
    }
    std::vector<std::pair<std::string, std::string>> shown;
    for (const auto& e : doc["entries"]) {
        shown.emplace_back(e["content"]["entry_type"]["type"].get<std::string>(), e["content"]["content"].get<std::string>());
        if (shown.back().first == "system_message") {
            EXPECT_TRUE(e["content"]["metadata"].is_null()) << e;
        }
    }
    EXPECT_EQ(shown, (std::vector<std::pair<std::string, std::string>>{{"system_message", "first complaint"},
                                                                       {"system_message", "second complaint"},
                                                                       {"system_message", "third"},
                                                                       {"assistant_message", "between"},
                                                                       {"system_message", "fourth"},
                                                                       {"system_message", "last without an end"}}));
    EXPECT_EQ(ops, (std::vector<std::string>{"add /entries/0", "add /entries/1", "add /entries/2", "add /entries/3",
                                             "add /entries/4", "add /entries/5"}))
        << "an entry of a line is added once, never grown";
    // One warning for the run, naming the first line and counting them all.
    const auto warnings = logs.capture->find(spdlog::level::warn, "ClaudeJson parse failed");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("line_len=15, preview=first complaint (5 line(s)"), std::string::npos) << warnings[0];
}

// The detached task reads the store from its start (history, then live) and ends at
// the end marker; entries continue after those already in the store.
TEST(ClaudeIntake, NormalizeLogsReadsHistoryAndLiveOutputUntilFinished) {
    using utils::log_msg::Stderr;
    using utils::log_msg::Stdout;
    const auto run = executors::testing::run_history_then_live(
        [](const auto& ex, auto store) { normalize_logs(ex, std::move(store), "/work/repo"); }, 4,
        {Stdout{R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"one"}]},"session_id":"s1"})" "\n"},
         Stderr{"warning: slow\n"}},
        {Stdout{R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"two"}]},"session_id":"s2"})"},
         Stdout{"\n"}});
    EXPECT_TRUE(run.ended) << "the normalisers did not end at the end marker";
    std::vector<std::string> sessions;
    for (const auto& m : run.store->get_history()) {
        if (const auto* s = m.get_if<utils::log_msg::SessionId>()) sessions.push_back(s->id);
    }
    EXPECT_EQ(sessions, std::vector<std::string>{"s1"});
    ASSERT_EQ(run.entries.size(), 4u);
    EXPECT_EQ(run.entries.begin()->first, 4u);
    std::vector<std::uint64_t> later;
    for (const auto& [index, text] : run.entries) {
        if (index != 4) later.push_back(index);
    }
    EXPECT_EQ(later, (std::vector<std::uint64_t>{5, 6, 7}));
}

// A long streamed answer is one entry, whatever its size: its deltas, one chunk of
// output each (a model writing as it thinks), send it again only at its pace. With a
// still clock it goes by growth alone and costs at most three times its text; with a
// clock that moves 20 ms a delta its text shows at most one interval late.
TEST(ClaudeIntake, LongStreamedAnswerIsOneEntrySentAtItsPace) {
    for (const auto step : {std::chrono::milliseconds(0), std::chrono::milliseconds(20)}) {
        SCOPED_TRACE(step.count());
        auto store = std::make_shared<MsgStore>();
        logs::Pacing::Clock::time_point now{};
        ClaudeLogIntake intake(store, "/w", logs::EntryIndexProvider{}, ClaudeLogMode::ClaudeCode,
                               logs::Pacing{[&now] { return now; }, false});
        intake.on_stdout(
            R"({"type":"stream_event","event":{"type":"message_start","message":{"id":"m1","type":"message","role":"assistant","model":"m","content":[]}}})" "\n"
            R"({"type":"stream_event","event":{"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}}})" "\n");
        std::string full;
        std::string shown;
        std::size_t sent = 0;
        std::size_t seen = store->get_history().size();
        auto last_sent = now;
        auto take_patches = [&] {
            const auto history = store->get_history();
            for (; seen < history.size(); ++seen)
                if (const auto* p = history[seen].get_if<utils::log_msg::JsonPatch>())
                    if (auto e = logs::extract_normalized_entry_from_patch(p->patch);
                        e && std::holds_alternative<logs::AssistantMessage>(e->second.entry_type)) {
                        EXPECT_EQ(e->first, 1u) << "a second entry";
                        shown = e->second.content;
                        sent += shown.size();
                        last_sent = now;
                    }
        };
        for (std::size_t n = 0; full.size() < 100'000; ++n) {
            // Code fences now and then: a cut between two of them would show code as prose.
            const bool fence = n % 40 == 39;
            full += fence ? "```\n" : "word " + std::to_string(n) + " ";
            const std::string text = fence ? "```\\n" : "word " + std::to_string(n) + " ";
            intake.on_stdout(R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" +
                             text + R"("}}})" "\n");
            take_patches();
            if (shown != full) {
                EXPECT_LE(now - last_sent, logs::EntryPace::interval_for(full.size()));
            }
            now += step;
        }
        intake.on_stdout(R"({"type":"stream_event","event":{"type":"content_block_stop","index":0}})" "\n");
        intake.finish();
        take_patches();
        EXPECT_TRUE(shown == full) << "the entry does not end with the whole answer";
        if (step.count() == 0) {
            EXPECT_LT(sent, 3 * full.size()) << sent << " bytes of text sent for " << full.size();
        }
    }
}

}  // namespace
}  // namespace orvanta::executors::claude
