// Normalising a long recorded-style Claude Code stream-JSON log into conversation
// patches, beside `jq -c .` on the same text (jq only parses and prints).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "executors/executors/claude/normalizer.hpp"
#include "executors/logs/utils/entry_index.hpp"
#include "utils/json/writer.hpp"
#include "utils/msg_store.hpp"

namespace {

namespace claude = orvanta::executors::claude;
namespace logs = orvanta::executors::logs;
using orvanta::utils::json::Json;
using orvanta::utils::msg_store::MsgStore;

constexpr std::size_t kTargetBytes = 50'000'000;

std::string words(std::size_t seed, std::size_t n) {
    static const char* kWords[] = {"the",   "quick", "brown",   "fox",  "reads", "src/main.cpp", "and",
                                   "writes", "tests", "while",  "over", "lazy",  "dog",          "build"};
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        if (i) out += ' ';
        out += kWords[(seed * 7 + i * 13) % (sizeof kWords / sizeof *kWords)];
    }
    return out;
}

Json tool_call(std::size_t i) {
    switch (i % 7) {
    case 0: return Json{{"name", "Bash"}, {"input", {{"command", "ls -la src"}, {"description", "List files"}}}};
    case 1: return Json{{"name", "Read"}, {"input", {{"file_path", "/work/repo/src/main.cpp"}}}};
    case 2:
        return Json{{"name", "Edit"},
                    {"input", {{"file_path", "src/lib.cpp"}, {"old_string", "int a = 1;\n"}, {"new_string", "int a = 2;\n"}}}};
    case 3: return Json{{"name", "Grep"}, {"input", {{"pattern", "TODO"}, {"path", "src"}}}};
    case 4:
        return Json{{"name", "TodoWrite"},
                    {"input", {{"todos", Json::array({Json{{"content", "write tests"}, {"status", "pending"}, {"id", "1"}}})}}}};
    case 5: return Json{{"name", "mcp__orvanta__list_tasks"}, {"input", {{"project_id", "p1"}}}};
    default: return Json{{"name", "Write"}, {"input", {{"file_path", "notes.md"}, {"content", words(i, 20)}}}};
    }
}

// One assistant turn: streamed text, the final assistant line with a tool call, and
// the tool's result.
void append_turn(std::string& out, std::size_t i) {
    auto line = [&out](const Json& j) {
        out += orvanta::utils::json::to_compact(j);
        out += '\n';
    };
    const std::string id = fmt::format("msg_{}", i);
    const std::string tool_id = fmt::format("toolu_{}", i);
    line({{"type", "stream_event"},
          {"event",
           {{"type", "message_start"},
            {"message", {{"id", id}, {"type", "message"}, {"role", "assistant"}, {"model", "claude-opus-4-5"}, {"content", Json::array()}}}}},
          {"session_id", "sess-1"}});
    line({{"type", "stream_event"},
          {"event", {{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "thinking"}, {"thinking", ""}}}}}});
    line({{"type", "stream_event"},
          {"event", {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "thinking_delta"}, {"thinking", words(i, 12)}}}}}});
    line({{"type", "stream_event"},
          {"event", {{"type", "content_block_start"}, {"index", 1}, {"content_block", {{"type", "text"}, {"text", ""}}}}}});
    std::string text;
    for (std::size_t k = 0; k < 5; ++k) {
        const std::string piece = words(i + k, 6) + " ";
        text += piece;
        line({{"type", "stream_event"},
              {"event", {{"type", "content_block_delta"}, {"index", 1}, {"delta", {{"type", "text_delta"}, {"text", piece}}}}}});
    }
    line({{"type", "stream_event"}, {"event", {{"type", "content_block_stop"}, {"index", 1}}}});
    Json tool = tool_call(i);
    Json tool_item = {{"type", "tool_use"}, {"id", tool_id}, {"name", tool["name"]}, {"input", tool["input"]}};
    line({{"type", "assistant"},
          {"message",
           {{"id", id},
            {"type", "message"},
            {"role", "assistant"},
            {"model", "claude-opus-4-5"},
            {"content", Json::array({Json{{"type", "thinking"}, {"thinking", words(i, 12)}}, Json{{"type", "text"}, {"text", text}}, tool_item})}}},
          {"session_id", "sess-1"}});
    line({{"type", "stream_event"}, {"event", {{"type", "message_stop"}}}});
    line({{"type", "user"},
          {"message",
           {{"role", "user"},
            {"content", Json::array({Json{{"type", "tool_result"}, {"tool_use_id", tool_id}, {"content", words(i, 80)}, {"is_error", false}}})}}},
          {"session_id", "sess-1"}});
}

const std::string& transcript() {
    static const std::string text = [] {
        std::string out;
        out.reserve(kTargetBytes + 4096);
        out += R"({"type":"system","subtype":"init","session_id":"sess-1","cwd":"/work/repo","tools":["Bash","Read"],"model":"claude-opus-4-5","apiKeySource":"none"})";
        out += '\n';
        for (std::size_t i = 0; out.size() < kTargetBytes; ++i) append_turn(out, i);
        out += R"({"type":"result","subtype":"success","is_error":false,"duration_ms":1234,"result":"done","num_turns":3,"session_id":"sess-1"})";
        out += '\n';
        return out;
    }();
    return text;
}

std::vector<std::string_view> split_lines(const std::string& text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t nl = text.find('\n', start);
        lines.emplace_back(text.data() + start, nl - start);
        start = nl + 1;
    }
    return lines;
}

// Parse, normalise and write every patch as compact text: the work of the intake
// without the store.
void BM_NormalizeTranscript(benchmark::State& state) {
    const std::string& text = transcript();
    const auto lines = split_lines(text);
    std::size_t patches = 0;
    for (auto _ : state) {
        claude::ClaudeLogProcessor processor;
        logs::EntryIndexProvider provider;
        std::size_t bytes_out = 0;
        for (auto line : lines) {
            for (auto& patch : processor.normalize_line(claude::read_claude_json(line), "/work/repo", provider)) {
                bytes_out += orvanta::utils::json::to_compact(patch).size();
                ++patches;
            }
        }
        benchmark::DoNotOptimize(bytes_out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["patches_per_s"] = benchmark::Counter(static_cast<double>(patches), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_NormalizeTranscript)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// The whole intake: line cutting, parsing, normalising and pushing into a message store.
void BM_IntakeIntoStore(benchmark::State& state) {
    const std::string& text = transcript();
    std::size_t patches = 0;
    for (auto _ : state) {
        auto store = std::make_shared<MsgStore>();
        claude::ClaudeLogIntake intake(store, "/work/repo", logs::EntryIndexProvider{}, claude::ClaudeLogMode::ClaudeCode);
        for (std::size_t at = 0; at < text.size(); at += 8192)
            intake.on_stdout(std::string_view(text).substr(at, 8192));
        intake.finish();
        // Freeing the store's history is not part of the intake's work.
        state.PauseTiming();
        patches += store->get_history().size();
        store.reset();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["patches_per_s"] = benchmark::Counter(static_cast<double>(patches), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_IntakeIntoStore)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// The reference: jq parsing and printing the same file.
void BM_JqCompactSameFile(benchmark::State& state) {
    if (!std::filesystem::exists("/usr/bin/jq") && std::system("command -v jq >/dev/null 2>&1") != 0) {
        state.SkipWithError("jq is not installed");
        return;
    }
    const auto path = std::filesystem::temp_directory_path() / "orvanta-normalizer-bench.jsonl";
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << transcript();
    }
    const std::string cmd = fmt::format("jq -c . '{}' > /dev/null", path.string());
    for (auto _ : state) {
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("jq failed");
    }
    std::filesystem::remove(path);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * transcript().size()));
}
BENCHMARK(BM_JqCompactSameFile)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace
