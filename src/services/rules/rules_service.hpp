#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/models/project.hpp"
#include "db/pool.hpp"
#include "executors/profile_id.hpp"
#include "utils/rules_matcher.hpp"
#include "utils/uuid.hpp"

namespace orvanta::services::rules {

using utils::rules_matcher::ParsedRule;

/// Priority of a selected rule: listed in the project's always-included rules,
/// always applied from a rule folder, or matched by a glob of a mentioned file.
inline constexpr std::uint8_t kAlwaysIncluded = 0;
inline constexpr std::uint8_t kAlwaysApplied = 1;
inline constexpr std::uint8_t kAutoApplied = 2;

/// One selected rule: the fields of the rule file and its priority.
struct RuleWithPriority {
    std::string path;
    std::vector<std::string> globs;
    std::optional<std::string> description;
    bool always_apply = true;
    std::string content;
    std::uint8_t priority = kAutoApplied;
    bool operator==(const RuleWithPriority&) const = default;
};

/// A failure of rule selection. what() is the message ("Project not found",
/// "Failed to fetch already applied rules", "Failed to read directory: ...");
/// cause() the text of the error underneath, when there is one.
class RulesError : public std::runtime_error {
public:
    explicit RulesError(const std::string& message, std::string cause = {})
        : std::runtime_error(message), cause_(std::move(cause)) {}
    const std::string& cause() const { return cause_; }

private:
    std::string cause_;
};

/// The folders and files a rule may be read from: inside the base folder (the
/// repository or worktree) for entries given relative to it, inside the named
/// folder (or exactly the named file) for entries the user gave as absolute
/// paths. A link that leads elsewhere is not followed for reading.
struct RuleRoots {
    std::vector<std::filesystem::path> folders;  ///< canonical
};

/// The project rules: which rule files a chat's prompt gets, recorded per chat so
/// each reaches the chat once, and the text block they make. Stateless; rule
/// files are read afresh on every call.
class RulesService {
public:
    /// The entry itself when absolute, else joined to `base`. No disk access.
    static std::filesystem::path resolve_rule_path(std::string_view rule_path, const std::filesystem::path& base);

    /// A comma-separated setting: items trimmed of Unicode white space, empty ones
    /// dropped, order and duplicates kept.
    static std::vector<std::string> split_list(const std::optional<std::string>& text);
    /// The always-included items as a list and as a set.
    static std::pair<std::vector<std::string>, std::set<std::string>> parse_always_included_rules(
        const std::optional<std::string>& text);

    /// Whether an always-included item is a file the agent reads by itself.
    static bool should_skip_for_executor(std::string_view rule_path, const std::vector<std::string_view>& agent_files);

    /// 0 when the set holds the path, else 1 for an always-applied rule, else 2.
    static std::uint8_t classify_rule_priority(const std::string& rule_path, const ParsedRule& rule,
                                               const std::set<std::string>& always_included);

    /// The files that `text` names (in backticks, quotes, "./" paths or bare words
    /// with an extension) and that exist as regular files under `base`, as written,
    /// in first-seen order without repeats.
    static std::vector<std::string> extract_file_mentions_with_base(std::string_view text,
                                                                    const std::optional<std::filesystem::path>& base);

    /// Reads one rule file (on the blocking pool) under `rule_path` as its name,
    /// the file path when none. Throws RuleFileError("Failed to read file: ...").
    static boost::asio::awaitable<ParsedRule> parse_rule_file(std::filesystem::path file,
                                                              std::optional<std::string> rule_path);

    /// Every rule file (".md", ".mdc") below `folder`, depth first in listing
    /// order, at most 10 levels deep; names "<prefix>/<path below top>". Blocking.
    /// Files and subfolders that resolve outside `roots` are left out. Throws
    /// RulesError("Failed to read directory: ...") or the entry's I/O error.
    static std::vector<ParsedRule> scan_folder_with_depth_internal(const std::filesystem::path& folder,
                                                                   const std::filesystem::path& top,
                                                                   const std::string& prefix, int depth,
                                                                   const RuleRoots& roots);

    /// The rules to send with a prompt, sorted by priority (stably): listed files
    /// the agent does not read itself, always-applied folder rules and folder
    /// rules whose globs match a mention, less those the chat already received
    /// (matched ones again when `reapply_auto_applied`). Writes nothing.
    static boost::asio::awaitable<std::vector<RuleWithPriority>> get_applicable_rules_for_project(
        db::DbPool& pool, utils::Uuid project_id, utils::Uuid chat_id, executors::BaseCodingAgent agent,
        std::filesystem::path base, std::vector<std::string> mentions, bool reapply_auto_applied);
    /// The same selection from the project and the chat's applied paths as the
    /// caller read them.
    static boost::asio::awaitable<std::vector<RuleWithPriority>> select_rules(
        const db::models::Project& project, std::set<std::string> applied, executors::BaseCodingAgent agent,
        std::filesystem::path base, std::vector<std::string> mentions, bool reapply_auto_applied);
    /// The rules to send with `prompt` (its mentions found under the worktree when
    /// given, else the project's repository), from what the caller read; reads no
    /// row and writes nothing: the caller records what it sent.
    static boost::asio::awaitable<std::vector<RuleWithPriority>> rules_for_prompt(
        const db::models::Project& project, const std::vector<std::string>& applied, std::string_view prompt,
        const std::optional<std::string>& worktree_path, executors::BaseCodingAgent agent, bool reapply_auto_applied);

    /// The rules block for a prompt of the chat, with the selected rules recorded
    /// as applied first; nothing when no rule applies. The base folder is the
    /// worktree when given, else the project's repository.
    static boost::asio::awaitable<std::optional<std::string>> get_rules_prompt_for_chat(
        db::DbPool& pool, utils::Uuid project_id, utils::Uuid chat_id, std::string prompt,
        std::optional<std::string> worktree_path, executors::BaseCodingAgent agent, bool reapply_auto_applied);

    /// Records the rules' paths for the chat, one insert each, in order. Throws
    /// RulesError("Failed to track applied rules") with the database error.
    static boost::asio::awaitable<void> track_applied_rules(db::DbPool& pool, utils::Uuid chat_id,
                                                            const std::vector<RuleWithPriority>& rules);

    /// The readable rules among `paths` (a reviewer's inheritance of its main
    /// chat's rules), each with the priority of classify_rule_priority, sorted.
    static boost::asio::awaitable<std::vector<RuleWithPriority>> load_rules_with_priority(
        std::set<std::string> paths, std::filesystem::path base, std::optional<std::string> always_included_rules);

    /// The rules block; the empty text for no rules.
    static std::string format_rules_prompt(const std::vector<RuleWithPriority>& rules);
};

}  // namespace orvanta::services::rules
