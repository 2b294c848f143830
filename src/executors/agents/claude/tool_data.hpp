#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "executors/json_line.hpp"

// A tool call of Claude Code's (and Amp's) stream: 19 known tools under 39 accepted
// names, each with its typed input, and a catch-all that keeps any other call whole.
namespace orvanta::executors::claude {

struct ClaudeEditItem {
    std::optional<std::string> old_string;
    std::optional<std::string> new_string;
    bool operator==(const ClaudeEditItem&) const = default;
};

struct ClaudeTodoItem {
    std::optional<std::string> id;
    std::string content;
    std::string status;
    std::optional<std::string> priority;
    bool operator==(const ClaudeTodoItem&) const = default;
};

namespace tools {

struct TodoWrite {
    std::vector<ClaudeTodoItem> todos;
    bool operator==(const TodoWrite&) const = default;
};
struct Task {
    std::optional<std::string> subagent_type;
    std::optional<std::string> description;
    std::optional<std::string> prompt;
    bool operator==(const Task&) const = default;
};
struct Glob {
    std::string pattern;
    std::optional<std::string> path;
    std::optional<std::uint32_t> limit;
    bool operator==(const Glob&) const = default;
};
struct LS {
    std::string path;
    bool operator==(const LS&) const = default;
};
struct Read {
    std::string file_path;
    bool operator==(const Read&) const = default;
};
struct Bash {
    std::string command;
    std::optional<std::string> description;
    bool operator==(const Bash&) const = default;
};
struct Grep {
    std::string pattern;
    std::optional<std::string> output_mode;
    std::optional<std::string> path;
    bool operator==(const Grep&) const = default;
};
struct ExitPlanMode {
    std::string plan;
    bool operator==(const ExitPlanMode&) const = default;
};
struct Edit {
    std::string file_path;
    std::optional<std::string> old_string;
    std::optional<std::string> new_string;
    bool operator==(const Edit&) const = default;
};
struct MultiEdit {
    std::string file_path;
    std::vector<ClaudeEditItem> edits;
    bool operator==(const MultiEdit&) const = default;
};
struct Write {
    std::string file_path;
    std::string content;
    bool operator==(const Write&) const = default;
};
struct NotebookEdit {
    std::string notebook_path;
    std::string new_source;
    std::string edit_mode;
    std::optional<std::string> cell_id;
    bool operator==(const NotebookEdit&) const = default;
};
struct WebFetch {
    std::string url;
    std::optional<std::string> prompt;
    bool operator==(const WebFetch&) const = default;
};
struct WebSearch {
    std::string query;
    std::optional<std::uint32_t> num_results;
    bool operator==(const WebSearch&) const = default;
};
struct Oracle {
    std::optional<std::string> task;
    std::optional<std::vector<std::string>> files;
    std::optional<std::string> context;
    bool operator==(const Oracle&) const = default;
};
struct Mermaid {
    std::string code;
    bool operator==(const Mermaid&) const = default;
};
struct CodebaseSearchAgent {
    std::optional<std::string> query;
    std::optional<std::string> path;
    std::optional<std::vector<std::string>> include;
    std::optional<std::vector<std::string>> exclude;
    std::optional<std::uint32_t> limit;
    bool operator==(const CodebaseSearchAgent&) const = default;
};
struct UndoEdit {
    std::optional<std::string> path;
    std::optional<std::uint32_t> steps;
    bool operator==(const UndoEdit&) const = default;
};
struct TodoRead {
    bool operator==(const TodoRead&) const = default;
};
/// Any other call: every member of the call object, "name" and "input" included.
struct Unknown {
    Json members = Json::object();
    bool operator==(const Unknown&) const = default;
};

}  // namespace tools

class ClaudeToolData {
public:
    using Variant = std::variant<tools::TodoWrite, tools::Task, tools::Glob, tools::LS, tools::Read, tools::Bash,
                                 tools::Grep, tools::ExitPlanMode, tools::Edit, tools::MultiEdit, tools::Write,
                                 tools::NotebookEdit, tools::WebFetch, tools::WebSearch, tools::Oracle, tools::Mermaid,
                                 tools::CodebaseSearchAgent, tools::UndoEdit, tools::TodoRead, tools::Unknown>;

    ClaudeToolData() : v_(tools::Unknown{}) {}
    template <class T, class = std::enable_if_t<std::is_constructible_v<Variant, T>>>
    ClaudeToolData(T v) : v_(std::move(v)) {}

    /// Reads a call from the members its record leaves to it: the named form
    /// {"name", "input"} when that reads, otherwise Unknown. Throws a DecodeError
    /// "data did not match any variant of untagged enum ClaudeToolData" for a non-object.
    static ClaudeToolData read(const Json& object, const ReadContext& ctx = {});
    /// The same for the members of `source` other than the `claimed` ones, which the
    /// surrounding record keeps for itself.
    static ClaudeToolData read_from(const Json& source, std::initializer_list<std::string_view> claimed,
                                    const ReadContext& ctx = {});

    /// The written name of a known tool; for Unknown its "name" when that is a string,
    /// else "unknown".
    std::string_view get_name() const;

    /// {"name": ..., "input": {...}} for a known tool, the kept members for Unknown.
    Json to_json() const;
    /// Appends the call's members to the object of the record that holds it.
    void write_into(Json& object) const;

    /// The call's input: the written input of a known tool, Unknown's "input" entry, or null.
    Json input() const;

    const Variant& value() const { return v_; }
    template <class T>
    const T* get_if() const {
        return std::get_if<T>(&v_);
    }

    bool operator==(const ClaudeToolData&) const = default;

private:
    Variant v_;
};

Json edit_item_to_json(const ClaudeEditItem& item);
Json todo_item_to_json(const ClaudeTodoItem& item);

/// The result of a shell command as Amp reports it inside a tool result.
struct AmpBashResult {
    std::string output;
    std::int32_t exit_code = 0;
    bool operator==(const AmpBashResult&) const = default;
};

/// Reads the text of a tool result as an AmpBashResult; none when it is not one.
std::optional<AmpBashResult> read_amp_bash_result(std::string_view text);

}  // namespace orvanta::executors::claude
