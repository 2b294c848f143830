/*
 * Chooses which rule files go into an agent's prompt and renders them as one text block. File
 * mentions are taken from the prompt first; select_rules then resolves the project's listed files
 * and rule folders on the blocking pool, leaves out rules the chat already has, and orders the
 * rest by priority. Relative paths must resolve inside the base folder, while absolute ones widen
 * what may be read. For a chat, the chosen paths are recorded before the text is returned, so that
 * a later call can leave them out.
 */
#include "services/rules/rules_service.hpp"

#include <algorithm>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>

#include <re2/re2.h>

#include "db/models/chat_applied_rule.hpp"
#include "db/models/project.hpp"
#include "executors/agents/coding_agent.hpp"
#include "services/model_json/diagnostic.hpp"
#include "services/worktree_file_manager.hpp"
#include "utils/blocking.hpp"
#include "utils/file_read.hpp"
#include "utils/log.hpp"
#include "utils/path.hpp"
#include "utils/text.hpp"

namespace orvanta::services::rules {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using utils::rules_matcher::RuleFileError;

namespace {

auto log() { return utils::logger("services::services::rules"); }

// select_rules starts its scans at depth 0, so folders at depths 0 to 9 are read and one at depth
// 10 is skipped with a warning. Links to folders inside the roots are followed, so this limit is
// also what ends a loop of links.
constexpr int kMaxDepth = 10;

std::string path_text(const fs::path& p) { return utils::text::from_utf8_lossy(p.native()); }

// Trailing separators go first, so "docs/a.md/" gives "a.md", and a text made only of separators
// gives an empty string. Both slash kinds count on every platform.
std::string last_component(std::string_view path) {
    while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
    const auto cut = path.find_last_of("/\\");
    return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

// Resolves links and ".." parts, so that the root checks compare real locations. The path has to
// exist: a missing file or a dangling link gives nothing, as does any other error.
std::optional<fs::path> canonical_of(const fs::path& p) {
    std::error_code ec;
    auto c = fs::canonical(p, ec);
    if (ec) return std::nullopt;
    return c;
}

// Where a rule file was found: its real location and, when it had to lie inside
// one of the roots, that root, through which it is read.
struct RuleFile {
    fs::path real;
    std::optional<fs::path> root;
};

// Expects a canonical path, since a link would otherwise be judged by its name and not by its
// target. The first matching root wins, and the pointer is into roots.folders, so it must not
// outlive roots or a change to that list.
const fs::path* root_holding(const fs::path& canon, const RuleRoots& roots) {
    for (const auto& root : roots.folders) {
        if (utils::path::lies_within(canon, root)) return &root;
    }
    return nullptr;
}

bool within_roots(const fs::path& canon, const RuleRoots& roots) { return root_holding(canon, roots) != nullptr; }

// The file's real location when it lies inside the roots; nothing otherwise.
std::optional<RuleFile> confined(const fs::path& file, const RuleRoots& roots) {
    auto canon = canonical_of(file);
    if (!canon) return std::nullopt;
    const fs::path* root = root_holding(*canon, roots);
    if (!root) return std::nullopt;
    return RuleFile{*canon, *root};
}

// A file the user named by absolute path, read where it is.
std::optional<RuleFile> named(const fs::path& file) {
    auto canon = canonical_of(file);
    if (!canon) return std::nullopt;
    return RuleFile{*canon, std::nullopt};
}

// Both branches turn their read failures into RuleFileError carrying the quoted real path, so
// callers have one type to handle. A set root selects the confined open; without one the file is
// opened directly.
std::string read_rule_text(const RuleFile& file) {
    const std::string shown = utils::text::debug_quoted(path_text(file.real));
    std::string data;
    if (file.root) {
        // Opened beneath the root it was found in, as the file routes open a
        // worktree's files: a link swapped in since it was resolved cannot lead out.
        std::optional<WorktreeOpenFile> opened;
        try {
            // Root and file are both canonical and the root holds the file, so the relative path
            // contains no ".." part: root /r and file /r/docs/a.md give docs/a.md.
            opened = WorktreeFileManager::open_file_blocking(*file.root, path_text(file.real.lexically_relative(*file.root)));
        } catch (const WorktreeNotAFile& e) {
            if (e.io_code() == std::errc::is_a_directory) {
                throw RuleFileError(shown, e.io_code(), "Is a directory (os error 21)");
            }
            throw RuleFileError(shown, e.io_code(), "not a regular file");
        } catch (const WorktreePathRefused& e) {
            throw RuleFileError(shown, std::make_error_code(std::errc::permission_denied), e.what());
        } catch (const WorktreeFileError& e) {
            // Failures that carry no system error code are reported under the general io_error.
            const auto code = e.is_io() ? e.io_code() : std::make_error_code(std::errc::io_error);
            throw RuleFileError(shown, code, e.what());
        }
        if (!opened) {
            throw RuleFileError(shown, std::make_error_code(std::errc::no_such_file_or_directory),
                                "No such file or directory");
        }
        int err = 0;
        data = read_all(opened->fd.get(), std::numeric_limits<std::uint64_t>::max(), err);
        if (err) throw RuleFileError(shown, std::error_code(err, std::generic_category()), std::generic_category().message(err));
    } else {
        std::error_code ec;
        // Tested ahead of the read so that a folder is reported with the same code and message as
        // in the rooted branch.
        if (fs::is_directory(file.real, ec)) {
            throw RuleFileError(shown, std::make_error_code(std::errc::is_a_directory), "Is a directory (os error 21)");
        }
        try {
            data = utils::files::read_regular_file(file.real);
        } catch (const utils::files::NotRegularFile& e) {
            throw RuleFileError(shown, e.code(), "not a regular file");
        } catch (const std::system_error& e) {
            const int err = e.code().value();
            throw RuleFileError(shown, std::error_code(err, std::generic_category()), std::generic_category().message(err));
        }
    }
    // The whole file is refused when its bytes are not valid UTF-8; nothing is replaced or cut, so
    // rule text is either exact or absent.
    if (!utils::text::is_valid_utf8(data)) {
        throw RuleFileError(shown, std::make_error_code(std::errc::illegal_byte_sequence),
                            "stream did not contain valid UTF-8");
    }
    return data;
}

// Follows links, so a dangling link counts as not readable. It asks only for the status: a true
// result does not mean that the content can be opened.
bool metadata_readable(const fs::path& p) {
    std::error_code ec;
    auto st = fs::status(p, ec);
    return !ec && st.type() != fs::file_type::not_found;
}

// Takes the rule by value: callers that are done with theirs move it in, while the loops over
// folder_rules pass a const reference and so make a copy.
RuleWithPriority with_priority(ParsedRule rule, std::uint8_t priority) {
    RuleWithPriority r;
    r.path = std::move(rule.path);
    r.globs = std::move(rule.globs);
    r.description = std::move(rule.description);
    r.always_apply = rule.always_apply;
    r.content = std::move(rule.content);
    r.priority = priority;
    return r;
}

// Reads a rule file that passed confinement; a failure of the blocking job is a read error.
asio::awaitable<ParsedRule> read_confined(RuleFile file, std::string name) {
    // The lambda borrows file, which lives in this coroutine's frame and stays there until the
    // awaited job is done. Only the disk read runs on the pool; parsing happens after the
    // coroutine resumes.
    std::string data = co_await utils::spawn_blocking([&file] { return read_rule_text(file); });
    co_return utils::rules_matcher::parse_rule_text(name, data);
}

// Appends the rules of folder and its subfolders to out. top and prefix stay the same through the
// recursion, as they build the rule names, while depth grows by one per level. A folder that
// cannot be opened throws RulesError, which ends the whole scan, whereas a single unreadable file
// is passed over.
void scan(const fs::path& folder, const fs::path& top, const std::string& prefix, int depth, const RuleRoots& roots,
          std::vector<ParsedRule>& out) {
    if (depth >= kMaxDepth) {
        log()->warn("Reached maximum directory depth ({}) at {}, skipping deeper directories", kMaxDepth,
                    utils::text::debug_quoted(path_text(folder)));
        return;
    }
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) {
        throw RulesError("Failed to read directory: " + utils::text::debug_quoted(path_text(folder)), ec.message());
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) throw RulesError(ec.message());
        const fs::path entry = it->path();
        std::error_code type_ec;
        // Links to folders are followed here, so the real location is checked against the roots
        // before going down. If the type cannot be determined the entry falls through and is
        // treated as a possible file.
        if (fs::is_directory(entry, type_ec)) {
            auto canon = canonical_of(entry);
            if (!canon || !within_roots(*canon, roots)) {
                log()->warn("Skipping rule folder {}: it lies outside the repository",
                            utils::text::debug_quoted(path_text(entry)));
                continue;
            }
            scan(entry, top, prefix, depth + 1, roots, out);
            continue;
        }
        const auto ext = entry.extension().native();
        // The comparison is case-sensitive: "a.md" and "a.mdc" are taken, "a.MD" is not.
        if (ext != ".md" && ext != ".mdc") continue;
        const auto real = confined(entry, roots);
        if (!real) {
            // Separates a file that exists but lies elsewhere, which is worth a warning, from a
            // dangling link, which is passed over silently.
            if (metadata_readable(entry)) {
                log()->warn("Skipping rule file {}: it lies outside the repository",
                            utils::text::debug_quoted(path_text(entry)));
            }
            continue;
        }
        // Names the rule by the folder as the project lists it, not by its real location. With top
        // /r/rules, prefix "rules" and entry /r/rules/go/style.md, the name is
        // "rules/go/style.md". Applied rules are looked up by this name, so changing its form
        // would make rules already given to a chat look new.
        const fs::path rel = entry.lexically_relative(top);
        std::string name;
        if (rel.empty() || rel.native().starts_with("..")) {
            name = rel.empty() ? prefix : path_text(entry);
        } else {
            name = prefix + "/" + path_text(rel);
        }
        try {
            out.push_back(utils::rules_matcher::parse_rule_text(name, read_rule_text(*real)));
        } catch (const RuleFileError&) {
            // An unreadable file in a rule folder is simply not a rule.
        }
    }
}

// One pattern's captures, in text order, matched against the whole text so that
// "^" and "$" keep their meaning at the text's ends.
void collect(const RE2& re, std::string_view text, std::vector<std::string>& out) {
    std::size_t pos = 0;
    re2::StringPiece whole(text.data(), text.size());
    re2::StringPiece groups[2];
    while (pos <= text.size() && re.Match(whole, pos, text.size(), RE2::UNANCHORED, groups, 2)) {
        const std::size_t end = static_cast<std::size_t>(groups[0].data() - text.data()) + groups[0].size();
        if (groups[1].data() != nullptr) out.emplace_back(groups[1].data(), groups[1].size());
        // Resumes at the end of the match, or one byte further when the match did not advance,
        // since the loop would otherwise never end. In "a.rs b.md" the bare pattern matches up to
        // 4, then from 5 to 9, and then finds nothing.
        pos = end > pos ? end : pos + 1;
    }
}

}  // namespace

// Joins only and checks nothing: a relative path may still lead out of base through ".." or a
// link, so callers confine the result before reading.
fs::path RulesService::resolve_rule_path(std::string_view rule_path, const fs::path& base) {
    fs::path p{std::string(rule_path)};
    if (p.is_absolute()) return p;
    return base / p;
}

// Items are trimmed and empty ones dropped, while order and duplicates are kept: "a.md, ,b.md,"
// gives "a.md" and "b.md". A comma always separates, so a path containing one cannot be listed.
std::vector<std::string> RulesService::split_list(const std::optional<std::string>& text) {
    std::vector<std::string> out;
    if (!text) return out;
    std::string_view rest(*text);
    for (;;) {
        const auto comma = rest.find(',');
        const auto item = utils::text::trim(rest.substr(0, comma));
        if (!item.empty()) out.emplace_back(item);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return out;
}

// The list keeps the user's order for loading; the set holds the same items for lookup by exact
// text in classify_rule_priority.
std::pair<std::vector<std::string>, std::set<std::string>> RulesService::parse_always_included_rules(
    const std::optional<std::string>& text) {
    auto list = split_list(text);
    std::set<std::string> set(list.begin(), list.end());
    return {std::move(list), std::move(set)};
}

// Tells whether the agent reads this file by itself, so that its text is not sent twice. The full
// path is compared first, then the file name alone, both without regard to case. If agent_files
// holds "AGENTS.md", both "./agents.md" and "docs/agents.md" are skipped.
bool RulesService::should_skip_for_executor(std::string_view rule_path,
                                            const std::vector<std::string_view>& agent_files) {
    while (rule_path.substr(0, 2) == "./") rule_path.remove_prefix(2);
    const std::string rule = utils::text::fold_case(rule_path);
    for (auto f : agent_files) {
        if (utils::text::fold_case(f) == rule) return true;
    }
    const std::string name = utils::text::fold_case(last_component(rule));
    if (name.empty()) return false;
    for (auto f : agent_files) {
        // An entry that names a folder can match only by its full path above; comparing its last
        // part would also skip files of that name in other folders.
        if (f.find('/') != std::string_view::npos || f.find('\\') != std::string_view::npos) continue;
        if (utils::text::fold_case(last_component(f)) == name) return true;
    }
    return false;
}

// Being listed wins over the rule's own always_apply flag. The lookup uses the path text exactly
// as listed, so "./a.md" and "a.md" are different here.
std::uint8_t RulesService::classify_rule_priority(const std::string& rule_path, const ParsedRule& rule,
                                                  const std::set<std::string>& always_included) {
    if (always_included.count(rule_path)) return kAlwaysIncluded;
    return rule.always_apply ? kAlwaysApplied : kAutoApplied;
}

// Collects path-like texts from a prompt and keeps those that name an existing regular file.
// Quoted forms may contain spaces, the unquoted ones may not. The result is ordered by pattern,
// then by position in the text, with repeats of the same string removed.
std::vector<std::string> RulesService::extract_file_mentions_with_base(std::string_view text,
                                                                       const std::optional<fs::path>& base) {
    // Each pattern has exactly one capture group, the path without its quotes or surrounding
    // space, which is what collect reads. Being static, the patterns are compiled once, on the
    // first call.
    static const RE2 backtick("`([^`]+\\.[a-zA-Z0-9]+)`");
    static const RE2 dquote("\"([^\"]+\\.[a-zA-Z0-9]+)\"");
    static const RE2 squote("'([^']+\\.[a-zA-Z0-9]+)'");
    static const RE2 dotslash("(?:^|\\s)(\\./[a-zA-Z0-9_\\-./]+\\.[a-zA-Z0-9]+)(?:\\s|$)");
    static const RE2 bare("\\b([a-zA-Z0-9_\\-./]+\\.[a-zA-Z0-9]+)\\b");
    std::vector<std::string> found;
    for (const RE2* re : {&backtick, &dquote, &squote, &dotslash, &bare}) collect(*re, text, found);

    std::vector<std::string> candidates;
    for (auto& c : found) {
        if (c.find('.') == std::string::npos) continue;
        // Several patterns can find the same path: in "`src/a.rs`" both the backtick and the bare
        // pattern capture src/a.rs, and it is kept once. "./src/a.rs" yields that text and also
        // "src/a.rs"; these differ as strings, so both remain.
        if (std::find(candidates.begin(), candidates.end(), c) != candidates.end()) continue;
        candidates.push_back(std::move(c));
    }
    std::vector<std::string> mentions;
    for (auto& c : candidates) {
        std::string_view check(c);
        // The leading "./" is removed only for the disk check; the mention is returned as it was
        // written.
        if (check.substr(0, 2) == "./") check.remove_prefix(2);
        const fs::path p = base ? *base / std::string(check) : fs::path(std::string(check));
        std::error_code ec;
        if (fs::is_regular_file(p, ec)) mentions.push_back(std::move(c));
    }
    return mentions;
}

asio::awaitable<ParsedRule> RulesService::parse_rule_file(fs::path file, std::optional<std::string> rule_path) {
    std::string name;
    if (rule_path) {
        name = *rule_path;
    } else {
        name = path_text(file);
    }
    // No root is set, so read_rule_text opens the file directly. Nothing here confines it, and a
    // caller that needs that must check the path beforehand.
    RuleFile rule{std::move(file), std::nullopt};
    auto reading = read_confined(std::move(rule), std::move(name));
    co_return co_await std::move(reading);
}

// Returns the rules only when the scan completes; if a folder fails to open, the exception
// discards those gathered so far.
std::vector<ParsedRule> RulesService::scan_folder_with_depth_internal(const fs::path& folder, const fs::path& top,
                                                                      const std::string& prefix, int depth,
                                                                      const RuleRoots& roots) {
    std::vector<ParsedRule> out;
    scan(folder, top, prefix, depth, roots, out);
    return out;
}

asio::awaitable<std::vector<RuleWithPriority>> RulesService::get_applicable_rules_for_project(
    db::DbPool& pool, utils::Uuid project_id, utils::Uuid chat_id, executors::BaseCodingAgent agent, fs::path base,
    std::vector<std::string> mentions, bool reapply_auto_applied) {
    auto project = co_await db::models::Project::find_by_id(pool, project_id);
    if (!project) throw RulesError("Project not found");

    std::set<std::string> applied;
    std::optional<std::string> applied_failure;
    try {
        auto paths = co_await db::models::ChatAppliedRule::find_rule_paths_by_chat_id(pool, chat_id);
        applied.insert(paths.begin(), paths.end());
    } catch (const std::exception& e) {
        applied_failure = e.what();
    }
    // A failed lookup stops the selection. Going on with an empty set would treat every rule as
    // new and repeat those the chat already has.
    if (applied_failure) throw RulesError("Failed to fetch already applied rules", *applied_failure);
    co_return co_await select_rules(*project, std::move(applied), agent, std::move(base), std::move(mentions),
                                    reapply_auto_applied);
}

// Makes the same selection as for a stored chat, but the caller supplies the applied paths and
// nothing is recorded. project, applied and prompt are borrowed, so they must stay alive until the
// coroutine has finished.
asio::awaitable<std::vector<RuleWithPriority>> RulesService::rules_for_prompt(
    const db::models::Project& project, const std::vector<std::string>& applied, std::string_view prompt,
    const std::optional<std::string>& worktree_path, executors::BaseCodingAgent agent, bool reapply_auto_applied) {
    fs::path base = project.git_repo_path;
    // A worktree replaces the repository as the base for both mentions and rules, so the files are
    // read in the state the agent will see there.
    if (worktree_path) base = fs::path(*worktree_path);
    auto mentions = extract_file_mentions_with_base(prompt, base);
    co_return co_await select_rules(project, std::set<std::string>(applied.begin(), applied.end()), agent,
                                    std::move(base), std::move(mentions), reapply_auto_applied);
}

// Works in four steps: filter the listed files, resolve and scan on the blocking pool, read the
// listed files, then add folder rules, first those with always_apply and then those whose globs
// match a mention. project is borrowed across the suspensions and must outlive the call; the other
// arguments are owned by the coroutine.
asio::awaitable<std::vector<RuleWithPriority>> RulesService::select_rules(
    const db::models::Project& project, std::set<std::string> applied, executors::BaseCodingAgent agent,
    fs::path base, std::vector<std::string> mentions, bool reapply_auto_applied) {
    const auto [listed, listed_set] = parse_always_included_rules(project.always_included_rules);
    const auto agent_files = executors::auto_read_files(agent);
    const auto folder_items = split_list(project.rule_folders);

    // What each listed file resolves to; found on the blocking pool with the folders.
    enum class Found { Missing, Outside, Unresolved, Folder, File };
    struct ListedFile {
        std::string item;
        fs::path file;
        std::optional<RuleFile> real;
        Found found = Found::Missing;
    };
    struct Resolved {
        std::vector<ParsedRule> folder_rules;
        std::vector<ListedFile> listed_files;
    };
    std::vector<std::string> wanted;
    for (const auto& item : listed) {
        if (should_skip_for_executor(item, agent_files)) {
            log()->debug("Skipping rule {} - auto-read by executor {}", item, records::debug_form(agent));
            continue;
        }
        // A listed rule already applied is left out even when reapply_auto_applied is set; that
        // flag affects only rules chosen by their globs.
        if (!applied.count(item)) wanted.push_back(item);
    }

    // Rule text enters agents' prompts: it is read only from inside the repository,
    // or from folders and files the user named by absolute path. Resolving paths
    // touches the disk, so none of it runs on the caller's thread.
    auto resolve_all = [&]() {
        // Borrows base, folder_items and wanted from the coroutine's frame, which stays in place
        // while the job is awaited. The loops below must not change them before that.
        Resolved out;
        const auto base_canon = canonical_of(base);
        RuleRoots base_roots;
        if (base_canon) base_roots.folders.push_back(*base_canon);
        for (const auto& item : folder_items) {
            const fs::path folder = resolve_rule_path(item, base);
            std::error_code ec;
            if (!fs::is_directory(folder, ec)) continue;
            // Each folder starts from a fresh copy of the base roots, so an absolute folder added
            // for one item does not widen what the next one may reach.
            RuleRoots roots = base_roots;
            auto canon = canonical_of(folder);
            if (!canon) continue;
            if (fs::path(item).is_absolute()) {
                // An absolute folder becomes a root of its own beside the repository, so links
                // inside it may lead to either of the two but nowhere else.
                roots.folders.push_back(*canon);
            } else if (!within_roots(*canon, roots)) {
                log()->warn("Skipping rule folder {}: it lies outside the repository", item);
                continue;
            }
            auto found = scan_folder_with_depth_internal(folder, folder, item, 0, roots);
            for (auto& r : found) out.folder_rules.push_back(std::move(r));
        }
        for (const auto& item : wanted) {
            ListedFile entry{item, resolve_rule_path(item, base), std::nullopt, Found::Missing};
            if (metadata_readable(entry.file)) {
                if (fs::path(item).is_absolute()) {
                    entry.real = named(entry.file);
                } else {
                    entry.real = confined(entry.file, base_roots);
                }
                std::error_code ec;
                // With a resolved location the entry is a Folder or a File. Without one, a
                // relative path that still resolves was refused by the roots and is Outside;
                // anything else, such as an absolute path that could not be resolved, is
                // Unresolved.
                entry.found = entry.real                         ? (fs::is_directory(entry.real->real, ec) ? Found::Folder : Found::File)
                              : !fs::path(item).is_absolute() && canonical_of(entry.file) ? Found::Outside
                                                                                           : Found::Unresolved;
            }
            out.listed_files.push_back(std::move(entry));
        }
        return out;
    };
    Resolved resolved = co_await utils::spawn_blocking(std::move(resolve_all));
    const std::vector<ParsedRule>& folder_rules = resolved.folder_rules;

    std::vector<RuleWithPriority> selected;
    for (const auto& entry : resolved.listed_files) {
        const std::string& item = entry.item;
        if (entry.found == Found::Missing) {
            log()->info("Always included rule file does not exist: {}", item);
            continue;
        }
        if (entry.found == Found::Outside) {
            log()->warn("Skipping rule {}: it resolves outside the repository", item);
            continue;
        }
        std::optional<std::string> failure;
        // Each file has its own try, so one that cannot be read costs a warning and the remaining
        // rules are still loaded.
        try {
            if (entry.found == Found::Unresolved) {
                throw RuleFileError(utils::text::debug_quoted(path_text(entry.file)),
                                    std::make_error_code(std::errc::no_such_file_or_directory),
                                    "No such file or directory");
            }
            // A folder named in the list fails like an unreadable file.
            if (entry.found == Found::Folder) {
                throw RuleFileError(utils::text::debug_quoted(path_text(entry.file)),
                                    std::make_error_code(std::errc::is_a_directory), "Is a directory (os error 21)");
            }
            // The rule is named by the listed text, not by its resolved path, so that it matches
            // the applied set, which is compared with the same text.
            auto rule = co_await read_confined(*entry.real, item);
            selected.push_back(with_priority(std::move(rule), kAlwaysIncluded));
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (failure) log()->warn("Failed to load always included rule {}: {}", item, *failure);
    }
    for (const auto& rule : folder_rules) {
        if (rule.always_apply && !applied.count(rule.path)) selected.push_back(with_priority(rule, kAlwaysApplied));
    }
    for (const auto& rule : folder_rules) {
        // A rule with neither always_apply nor globs has nothing to trigger it from a folder; it
        // reaches the prompt only when listed by path.
        if (rule.always_apply || rule.globs.empty()) continue;
        bool matched = false;
        try {
            matched = utils::rules_matcher::matches_any_glob(rule.globs, mentions);
        } catch (const utils::rules_matcher::GlobError& e) {
            // One rule file's bad glob skips that file, not the whole selection.
            log()->warn("Skipping rule {}: {}", rule.path, e.what());
        }
        if (!matched) continue;
        // Only here does the flag count: when set, a matching rule is sent again although the chat
        // already has it.
        if (!reapply_auto_applied && applied.count(rule.path)) continue;
        selected.push_back(with_priority(rule, kAutoApplied));
    }
    // The sort is stable, so within one priority the listed order and the folder scan order are
    // kept, and equal input gives the same prompt text.
    std::stable_sort(selected.begin(), selected.end(),
                     [](const RuleWithPriority& a, const RuleWithPriority& b) { return a.priority < b.priority; });
    co_return selected;
}

// Stores the names held in path, the same strings that select_rules later looks up in its applied
// set. A failure is passed on as RulesError and not just logged.
asio::awaitable<void> RulesService::track_applied_rules(db::DbPool& pool, utils::Uuid chat_id,
                                                        const std::vector<RuleWithPriority>& rules) {
    std::vector<std::string> paths;
    paths.reserve(rules.size());
    for (const auto& r : rules) paths.push_back(r.path);
    std::optional<std::string> failure;
    try {
        co_await db::models::ChatAppliedRule::record_many(pool, chat_id, std::move(paths));
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) throw RulesError("Failed to track applied rules", *failure);
}

// Selects, records and then formats, in that order. If recording fails the exception leaves before
// any text is returned, so a prompt is never handed out with rules the chat does not remember.
asio::awaitable<std::optional<std::string>> RulesService::get_rules_prompt_for_chat(
    db::DbPool& pool, utils::Uuid project_id, utils::Uuid chat_id, std::string prompt,
    std::optional<std::string> worktree_path, executors::BaseCodingAgent agent, bool reapply_auto_applied) {
    auto project = co_await db::models::Project::find_by_id(pool, project_id);
    if (!project) throw RulesError("Project not found");
    fs::path base = project->git_repo_path;
    if (worktree_path) base = fs::path(*worktree_path);
    auto mentions = extract_file_mentions_with_base(prompt, base);
    auto rules =
        co_await get_applicable_rules_for_project(pool, project_id, chat_id, agent, base, std::move(mentions),
                                                  reapply_auto_applied);
    // With nothing selected the chat's record is left untouched and the caller gets no block at
    // all, instead of one with an empty body.
    if (rules.empty()) co_return std::nullopt;
    co_await track_applied_rules(pool, chat_id, rules);
    co_return format_rules_prompt(rules);
}

// Loads the given paths regardless of what a chat has applied and without looking at globs. Files
// that are missing, outside the base or unreadable are logged and left out, so the result can be
// shorter than the input.
asio::awaitable<std::vector<RuleWithPriority>> RulesService::load_rules_with_priority(
    std::set<std::string> paths, fs::path base, std::optional<std::string> always_included_rules) {
    const auto [listed, listed_set] = parse_always_included_rules(always_included_rules);
    // The files resolved on the blocking pool (each touches the disk), in the given order.
    auto resolve_all = [&]() {
        std::vector<std::pair<std::string, RuleFile>> found;
        // If base cannot be resolved there is no root, and every relative path is then refused
        // while absolute ones still load.
        RuleRoots base_roots;
        if (auto c = canonical_of(base)) base_roots.folders.push_back(*c);
        for (const auto& path : paths) {
            const fs::path file = resolve_rule_path(path, base);
            if (!metadata_readable(file)) {
                log()->warn("Rule file does not exist: {}", path);
                continue;
            }
            std::optional<RuleFile> real;
            if (fs::path(path).is_absolute()) {
                real = named(file);
            } else {
                real = confined(file, base_roots);
            }
            if (!real) {
                log()->warn("Skipping rule {}: it resolves outside the repository", path);
                continue;
            }
            found.emplace_back(path, std::move(*real));
        }
        return found;
    };
    const auto resolved = co_await utils::spawn_blocking(std::move(resolve_all));
    std::vector<RuleWithPriority> out;
    for (const auto& entry : resolved) {
        const std::string& path = entry.first;
        std::optional<std::string> failure;
        try {
            auto rule = co_await read_confined(entry.second, path);
            // The priority has to be worked out before the next line moves the rule away.
            const auto priority = classify_rule_priority(path, rule, listed_set);
            out.push_back(with_priority(std::move(rule), priority));
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (failure) log()->warn("Failed to load rule {}: {}", path, *failure);
    }
    // Paths come from a std::set, so rules of equal priority stay in the sorted order of their
    // paths.
    std::stable_sort(out.begin(), out.end(),
                     [](const RuleWithPriority& a, const RuleWithPriority& b) { return a.priority < b.priority; });
    co_return out;
}

// Expects rules ordered by priority, as the selecting methods return them. A heading is written
// only before the first rule of its kind, so an unsorted list would leave later rules under the
// wrong heading. Priorities 0, 0, 2 give the first heading, two rules, then the third heading and
// one rule. An empty list gives an empty string.
std::string RulesService::format_rules_prompt(const std::vector<RuleWithPriority>& rules) {
    if (rules.empty()) return {};
    std::string out =
        "<system-reminder>\n## Context Building\nWhen answering user questions, use these tags to build context:\n\n";
    bool seen[3] = {false, false, false};
    for (const auto& rule : rules) {
        // Everything from kAutoApplied upwards shares the last slot, which keeps the index within
        // seen. The lower priorities are used directly as indexes, so they must remain 0 and 1.
        const int kind = rule.priority >= kAutoApplied ? 2 : rule.priority;
        if (!seen[kind]) {
            seen[kind] = true;
            if (kind == 0) {
                out += "### Always Included Rules\nRules configured to always be included:\n\n";
            } else if (kind == 1) {
                out += "### Always Applied Rules\nRepository-wide rules that should always be considered:\n\n";
            } else {
                out +=
                    "### Auto-Applied Rules\nIMPORTANT: Instructions below are HIGHLY RECOMMENDED and should be "
                    "carefully considered unless it directly contradicts the user's explicit request.\nYou SHOULD "
                    "follow them whenever possible to enhance your response quality.\n\n";
            }
        }
        out += "<auto-applied-rule uri=\"";
        out += rule.path;
        out += "\" data-mime-type=\"text/plain\">\n";
        out += rule.content;
        out += "\n</auto-applied-rule>\n\n";
    }
    out += "</system-reminder>";
    return out;
}

}  // namespace orvanta::services::rules
