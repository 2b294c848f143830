#pragma once

// A generated Claude Code stream-JSON log shaped like a recorded one, members in the
// order the program writes them: streamed
// thinking and text, final assistant lines with tool calls of every common kind, and
// tool results with multi-line output, quotes, backslashes, tabs, terminal colour
// codes (written as \u001b escapes) and text in several scripts. Shared by the JSON
// and the normaliser benchmarks, so both read the same kind of text.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "utils/json/error.hpp"
#include "utils/json/writer.hpp"

namespace orvanta::bench {

using utils::json::Json;

inline std::string sample_words(std::size_t seed, std::size_t n) {
    static constexpr std::string_view kWords[] = {
        "the",  "quick",  "brown",        "fox",    "reads",  "src/main.cpp", "and",      "writes", "tests",
        "while", "naïve", "café",         "→",      "✅",     "日本語",       "🚀",       "\"quoted\"", "C:\\tmp",
        "over", "lazy",   "dog",          "build",  "größe",  "déjà",         "λ-calculus", "Ошибка", "ok"};
    constexpr std::size_t kCount = sizeof kWords / sizeof *kWords;
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        if (i) out += (i % 11 == 10) ? '\n' : ' ';
        out += kWords[(seed * 7 + i * 13) % kCount];
    }
    return out;
}

// What a shell command prints: lines with tabs and colour codes.
inline std::string sample_command_output(std::size_t seed, std::size_t lines) {
    std::string out;
    for (std::size_t k = 0; k < lines; ++k) {
        out += fmt::format("-rw-r--r--\t1 dev dev\t{}\t", 100 + (seed * 31 + k * 17) % 9000);
        if (k % 3 == 0) out += "\x1b[32m";
        out += sample_words(seed + k, 3);
        if (k % 3 == 0) out += "\x1b[0m";
        out += '\n';
    }
    return out;
}

inline Json sample_tool_call(std::size_t i) {
    switch (i % 7) {
    case 0: return Json{{"name", "Bash"}, {"input", {{"command", "ls -la src | grep \"cpp\""}, {"description", "List files"}}}};
    case 1: return Json{{"name", "Read"}, {"input", {{"file_path", "/work/repo/src/main.cpp"}}}};
    case 2:
        return Json{{"name", "Edit"},
                    {"input",
                     {{"file_path", "src/lib.cpp"},
                      {"old_string", "int a = 1;\n\tstd::string s = \"é\";\n"},
                      {"new_string", "int a = 2;\n\tstd::string s = \"ü\";\n"}}}};
    case 3: return Json{{"name", "Grep"}, {"input", {{"pattern", "TODO\\(.*\\)"}, {"path", "src"}}}};
    case 4:
        return Json{{"name", "TodoWrite"},
                    {"input", {{"todos", Json::array({Json{{"content", "write tests → all"}, {"status", "pending"}, {"id", "1"}},
                                                      Json{{"content", "fix the build"}, {"status", "completed"}, {"id", "2"}}})}}}};
    case 5: return Json{{"name", "mcp__orvanta__list_tasks"}, {"input", {{"project_id", "p1"}, {"filter", {{"status", "todo"}}}}}};
    default: return Json{{"name", "Write"}, {"input", {{"file_path", "notes.md"}, {"content", sample_words(i, 20)}}}};
    }
}

// One assistant turn: streamed thinking and text, the final assistant line with a
// tool call, and the tool's result.
inline void append_sample_turn(std::string& out, std::size_t i) {
    auto line = [&out](const Json& j) {
        out += utils::json::to_compact(j);
        out += '\n';
    };
    const std::string id = fmt::format("msg_{}", i);
    const std::string tool_id = fmt::format("toolu_{}", i);
    line({{"type", "stream_event"},
          {"event",
           {{"type", "message_start"},
            {"message",
             {{"id", id},
              {"type", "message"},
              {"role", "assistant"},
              {"model", "claude-opus-4-5"},
              {"content", Json::array()},
              {"usage", {{"input_tokens", 3}, {"cache_read_input_tokens", 12000 + i}}}}}}},
          {"session_id", "sess-1"}});
    line({{"type", "stream_event"},
          {"event", {{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "thinking"}, {"thinking", ""}}}}},
          {"session_id", "sess-1"}});
    line({{"type", "stream_event"},
          {"event",
           {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "thinking_delta"}, {"thinking", sample_words(i, 12)}}}}},
          {"session_id", "sess-1"}});
    line({{"type", "stream_event"},
          {"event", {{"type", "content_block_start"}, {"index", 1}, {"content_block", {{"type", "text"}, {"text", ""}}}}},
          {"session_id", "sess-1"}});
    std::string text;
    for (std::size_t k = 0; k < 5; ++k) {
        const std::string piece = sample_words(i + k, 6) + " ";
        text += piece;
        line({{"type", "stream_event"},
              {"event", {{"type", "content_block_delta"}, {"index", 1}, {"delta", {{"type", "text_delta"}, {"text", piece}}}}},
              {"session_id", "sess-1"}});
    }
    line({{"type", "stream_event"}, {"event", {{"type", "content_block_stop"}, {"index", 1}}}, {"session_id", "sess-1"}});
    line({{"type", "stream_event"},
          {"event", {{"type", "message_delta"}, {"delta", {{"stop_reason", "tool_use"}}}, {"usage", {{"output_tokens", 40 + i % 100}}}}},
          {"session_id", "sess-1"}});
    Json tool = sample_tool_call(i);
    Json tool_item = {{"type", "tool_use"}, {"id", tool_id}, {"name", tool["name"]}, {"input", tool["input"]}};
    line({{"type", "assistant"},
          {"message",
           {{"id", id},
            {"type", "message"},
            {"role", "assistant"},
            {"model", "claude-opus-4-5"},
            {"content", Json::array({Json{{"type", "thinking"}, {"thinking", sample_words(i, 12)}, {"signature", "c2lnbmF0dXJl"}},
                                     Json{{"type", "text"}, {"text", text}}, tool_item})},
            {"stop_reason", "tool_use"}}},
          {"session_id", "sess-1"}});
    line({{"type", "stream_event"}, {"event", {{"type", "message_stop"}}}, {"session_id", "sess-1"}});
    Json result_content;
    if (i % 7 == 5) {
        result_content = Json::array({Json{{"type", "text"}, {"text", sample_words(i, 30)}}});
    } else {
        result_content = sample_command_output(i, 8);
    }
    // Claude Code writes a tool result with "tool_use_id" before "type", and the line's
    // own members after the message.
    line({{"type", "user"},
          {"message",
           {{"role", "user"},
            {"content", Json::array({Json{{"tool_use_id", tool_id}, {"type", "tool_result"}, {"content", result_content}, {"is_error", i % 13 == 0}}})}}},
          {"parent_tool_use_id", nullptr},
          {"session_id", "sess-1"},
          {"uuid", fmt::format("5f0c2a1e-0000-4000-8000-{:012}", i)}});
}

/// At least `target_bytes` of log: a system line, whole turns, a result line.
inline std::string make_sample_claude_log(std::size_t target_bytes) {
    std::string out;
    out.reserve(target_bytes + 8192);
    out += R"({"type":"system","subtype":"init","session_id":"sess-1","cwd":"/work/repo","tools":["Bash","Read"],"model":"claude-opus-4-5","apiKeySource":"none"})";
    out += '\n';
    for (std::size_t i = 0; out.size() < target_bytes; ++i) append_sample_turn(out, i);
    out += R"({"type":"result","subtype":"success","is_error":false,"duration_ms":1234,"result":"done","num_turns":3,"session_id":"sess-1"})";
    out += '\n';
    return out;
}

/// The lines of `text` (each without its line feed); `text` must end with one.
inline std::vector<std::string_view> split_sample_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t nl = text.find('\n', start);
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

}  // namespace orvanta::bench
