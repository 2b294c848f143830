/*
 * Builds the errors of the git service, writes its records as JSON and supplies the repository
 * helpers that work directly on libgit2. Where a libgit2 call must succeed, check turns a negative
 * code into a GitServiceError, and returned handles go straight into owning pointers. In a shallow
 * clone ahead_behind and merge_base ask the git program instead, while walk_commits follows the
 * parents itself and stops at the boundary commits. load_diff_content chooses between blob_text
 * and worktree_file_text, which both answer with an empty optional, not an exception, when content
 * is too large, binary or not UTF-8.
 */
#include "services/git/internal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <queue>
#include <set>
#include <sstream>
#include <unordered_set>

#include <fmt/format.h>

#include "services/confined_dir.hpp"
#include "services/git/process.hpp"
#include "utils/file_read.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace orvanta::services {

namespace fs = std::filesystem;

using utils::text::debug_quoted;

// GitServiceError

GitServiceError::GitServiceError(Kind kind, std::string display)
    : std::runtime_error(std::move(display)), kind_(kind) {}

// The message is copied into the exception text and into text_ before the error is moved into
// libgit2_. Moving first would leave both copies to read a moved-from string.
GitServiceError GitServiceError::git(git::Libgit2Error error) {
    GitServiceError e(Kind::Git, error.message);
    e.text_ = error.message;
    e.libgit2_ = std::move(error);
    return e;
}
GitServiceError GitServiceError::git_cli(GitCliError error) {
    GitServiceError e(Kind::GitCLI, error.what());
    e.text_ = error.what();
    e.cli_ = std::move(error);
    return e;
}
// The text is passed on as a copy and moved only afterwards, because what() and text_ each need
// their own.
GitServiceError GitServiceError::io(std::error_code code, std::string text) {
    GitServiceError e(Kind::IoError, text);
    e.text_ = std::move(text);
    e.io_code_ = code;
    return e;
}
// what() carries the prefix while text_ keeps the bare argument, so debug() prints the detail
// without repeating the words of the kind. The factories below that add a prefix follow the same
// split.
GitServiceError GitServiceError::invalid_repository(std::string text) {
    GitServiceError e(Kind::InvalidRepository, "Invalid repository: " + text);
    e.text_ = std::move(text);
    return e;
}
GitServiceError GitServiceError::branch_not_found(std::string name) {
    GitServiceError e(Kind::BranchNotFound, "Branch not found: " + name);
    e.text_ = std::move(name);
    return e;
}
GitServiceError GitServiceError::merge_conflicts(std::string text) {
    GitServiceError e(Kind::MergeConflicts, "Merge conflicts: " + text);
    e.text_ = std::move(text);
    return e;
}
GitServiceError GitServiceError::branches_diverged(std::string text) {
    GitServiceError e(Kind::BranchesDiverged, "Branches diverged: " + text);
    e.text_ = std::move(text);
    return e;
}
// The display text is put together from both strings before either is moved away. The branch gets
// its own field, since debug() prints the two separately.
GitServiceError GitServiceError::worktree_dirty(std::string branch, std::string files) {
    GitServiceError e(Kind::WorktreeDirty, branch + " has uncommitted changes: " + files);
    e.branch_ = std::move(branch);
    e.text_ = std::move(files);
    return e;
}
GitServiceError GitServiceError::token_unavailable() {
    return GitServiceError(Kind::TokenUnavailable, "No GitHub token available.");
}
GitServiceError GitServiceError::rebase_in_progress() {
    return GitServiceError(Kind::RebaseInProgress, "Rebase in progress; resolve or abort it before retrying");
}
// Both branch names are worked into one sentence, so text_ holds the full message here and not a
// bare argument.
GitServiceError GitServiceError::nothing_to_merge(const std::string& task_branch, const std::string& base_branch) {
    GitServiceError e(Kind::NothingToMerge,
                      fmt::format("Nothing to merge: '{}' holds no changes that '{}' does not already have",
                                  task_branch, base_branch));
    e.text_ = e.what();
    return e;
}

// The kind is InvalidRepository although a command line error is attached, so code that branches
// on the kind alone does not see a GitCLI error. refused_ is set only for CommandFailed; other
// kinds of GitCliError leave it false.
GitServiceError GitServiceError::step_failed(std::string_view prefix, const GitCliError& error) {
    GitServiceError e = invalid_repository(std::string(prefix) + error.what());
    e.refused_ = error.kind() == GitCliError::Kind::CommandFailed;
    e.cli_ = error;
    return e;
}
// Has the same kind and prefix as invalid_repository; only refused_ tells the two apart.
GitServiceError GitServiceError::refusal(std::string text) {
    GitServiceError e = invalid_repository(std::move(text));
    e.refused_ = true;
    return e;
}

// Prints the kind's name with its stored fields in brackets. The doubled braces in the format
// string are fmt's escape for single ones. Code -1 and class 0 stand in when no libgit2 error is
// attached.
std::string GitServiceError::debug() const {
    switch (kind_) {
        case Kind::Git:
            return fmt::format("Git(Error {{ code: {}, klass: {}, message: {} }})", libgit2_ ? libgit2_->code : -1,
                               libgit2_ ? libgit2_->klass : 0, debug_quoted(text_));
        case Kind::GitCLI: return "GitCLI(" + (cli_ ? cli_->debug() : std::string()) + ")";
        case Kind::IoError: return "IoError(" + debug_quoted(text_) + ")";
        case Kind::InvalidRepository: return "InvalidRepository(" + debug_quoted(text_) + ")";
        case Kind::BranchNotFound: return "BranchNotFound(" + debug_quoted(text_) + ")";
        case Kind::MergeConflicts: return "MergeConflicts(" + debug_quoted(text_) + ")";
        case Kind::BranchesDiverged: return "BranchesDiverged(" + debug_quoted(text_) + ")";
        case Kind::WorktreeDirty: return "WorktreeDirty(" + debug_quoted(branch_) + ", " + debug_quoted(text_) + ")";
        case Kind::TokenUnavailable: return "TokenUnavailable";
        case Kind::RebaseInProgress: return "RebaseInProgress";
        case Kind::NothingToMerge: return "NothingToMerge(" + debug_quoted(text_) + ")";
    }
    return "Unknown";
}

// Looks at errors of kind GitCLI only. An error from step_failed also carries a command line
// error, but its kind differs, so it ends as GitService. So does a failed command whose text names
// neither of the two statuses.
GitHubFailure classify_for_github(const GitServiceError& error) {
    if (error.kind() == GitServiceError::Kind::GitCLI && error.cli_error()) {
        const auto& cli = *error.cli_error();
        if (cli.kind() == GitCliError::Kind::CommandFailed) {
            std::string lower = cli.text();
            // Lowers ASCII letters only, so the result does not depend on the locale and bytes of
            // other characters stay as they are. The phrases searched for below must therefore be
            // written in lower case.
            for (auto& c : lower) {
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            }
            if (lower.find("the requested url returned error: 403") != std::string::npos)
                return GitHubFailure::InsufficientPermissions;
            if (lower.find("the requested url returned error: 404") != std::string::npos)
                return GitHubFailure::RepoNotFoundOrNoAccess;
        } else if (cli.kind() == GitCliError::Kind::AuthFailed) {
            return GitHubFailure::TokenInvalid;
        }
    }
    return GitHubFailure::GitService;
}

// Records

std::string_view to_string(DiffChangeKind kind) {
    switch (kind) {
        case DiffChangeKind::Added: return "added";
        case DiffChangeKind::Deleted: return "deleted";
        case DiffChangeKind::Modified: return "modified";
        case DiffChangeKind::Renamed: return "renamed";
        case DiffChangeKind::Copied: return "copied";
        case DiffChangeKind::PermissionChange: return "permissionChange";
    }
    // Reached only by a value that matches none of the cases.
    return "modified";
}

namespace {
// An empty optional becomes an explicit null, so the key is still present in the object.
template <class T>
nlohmann::ordered_json opt(const std::optional<T>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

// Time zero gives "1970-01-01T00:00:00Z".
std::string rfc3339(std::chrono::sys_seconds t) { return git::format_utc(t, "Z"); }
}  // namespace

// ordered_json keeps the keys in the order they are assigned, so moving these lines changes the
// output. The keys are camelCase here but snake_case in the branch and commit records.
nlohmann::ordered_json to_json(const Diff& d) {
    nlohmann::ordered_json j;
    j["change"] = std::string(to_string(d.change));
    j["oldPath"] = opt(d.old_path);
    j["newPath"] = opt(d.new_path);
    j["oldContent"] = opt(d.old_content);
    j["newContent"] = opt(d.new_content);
    j["contentOmitted"] = d.content_omitted;
    j["additions"] = opt(d.additions);
    j["deletions"] = opt(d.deletions);
    return j;
}

nlohmann::ordered_json to_json(const GitBranch& b) {
    nlohmann::ordered_json j;
    j["name"] = b.name;
    j["is_current"] = b.is_current;
    j["is_remote"] = b.is_remote;
    j["last_commit_date"] = rfc3339(b.last_commit_date);
    return j;
}

nlohmann::ordered_json to_json(const CommitInfo& c) {
    nlohmann::ordered_json j;
    j["sha"] = c.sha;
    j["subject"] = c.subject;
    j["message"] = c.message;
    j["author"] = c.author;
    j["author_email"] = c.author_email;
    j["date"] = c.date;
    return j;
}

std::string_view to_string(ConflictOp op) {
    switch (op) {
        case ConflictOp::Rebase: return "rebase";
        case ConflictOp::Merge: return "merge";
        case ConflictOp::CherryPick: return "cherry_pick";
        case ConflictOp::Revert: return "revert";
    }
    return "merge";
}

}  // namespace orvanta::services

namespace orvanta::services::git {

namespace fs = std::filesystem;

std::shared_ptr<spdlog::logger> git_log() {
    // Created on the first call and then shared; the language makes this initialisation run once
    // even when threads race for it.
    static auto l = utils::logger("services::git::internal");
    return l;
}

std::optional<git_oid> parse_oid(const std::string& text) {
    ensure_libgit2();
    // Shorter text is accepted, so a result does not prove that a full id was given: "ab" parses
    // as ab followed by 38 zeros.
    if (text.empty() || text.size() > GIT_OID_HEXSZ) return std::nullopt;
    git_oid oid;
    if (git_oid_fromstrn(&oid, text.data(), text.size()) != 0) return std::nullopt;
    return oid;
}

// Meant for messages and logs: the conversion is lossy, so the text need not lead back to the same
// file.
std::string path_text(const fs::path& p) { return lossy_utf8(p.native()); }

std::string format_utc(std::chrono::sys_seconds t, std::string_view offset) {
    using namespace std::chrono;
    // Rounding down, not towards zero, keeps times before 1970 right: -1 second falls on day -1
    // with 86399 seconds left, which prints as 1969-12-31T23:59:59. The offset is only appended
    // and does not shift the time.
    auto days = floor<std::chrono::days>(t);
    year_month_day ymd{days};
    hh_mm_ss<seconds> hms{t - days};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                       hms.minutes().count(), hms.seconds().count(), offset);
}

// Follows symbolic references and annotated tags down to a commit, and throws when there is none
// at the end. The cast holds because the peel was asked for a commit. The reference itself stays
// with the caller.
CommitPtr peel_to_commit(git_reference* ref) {
    git_object* obj = nullptr;
    check(git_reference_peel(&obj, ref, GIT_OBJECT_COMMIT));
    return CommitPtr(reinterpret_cast<git_commit*>(obj));
}

CommitPtr lookup_commit(git_repository* repo, const git_oid& oid) {
    git_commit* c = nullptr;
    check(git_commit_lookup(&c, repo, &oid));
    return CommitPtr(c);
}

TreePtr commit_tree(git_commit* commit) {
    git_tree* t = nullptr;
    check(git_commit_tree(&t, commit));
    return TreePtr(t);
}

std::optional<std::chrono::sys_seconds> commit_time(git_commit* commit) {
    // Beyond this the calendar arithmetic of the date types overflows.
    constexpr std::int64_t kLimit = 8'000'000'000'000LL;
    // A commit object can record an absurd time, so the number is checked before it becomes a
    // date. Callers must choose their own substitute for an empty result.
    git_time_t t = git_commit_time(commit);
    if (t > kLimit || t < -kLimit) return std::nullopt;
    return std::chrono::sys_seconds(std::chrono::seconds(t));
}

namespace {

// Compared with 1 because a negative error code would also pass a plain truth test; such a code
// counts as not shallow.
bool is_shallow(git_repository* repo) { return git_repository_is_shallow(repo) == 1; }

std::unordered_set<std::string> shallow_boundary(git_repository* repo) {
    std::unordered_set<std::string> out;
    std::optional<std::string> text;
    try {
        // Read from the common directory, which linked worktrees share. A list that is absent or
        // unreadable gives an empty set; the walk still ends at missing parents, because their
        // lookup fails.
        text = utils::files::read_regular_file_if_exists(fs::path(git_repository_commondir(repo)) / "shallow");
    } catch (const std::system_error&) {
        return out;
    }
    if (!text) return out;
    std::istringstream in(*text);
    std::string line;
    while (std::getline(in, line)) {
        line = trim(line);
        if (!line.empty()) out.insert(line);
    }
    return out;
}

fs::path git_dir(git_repository* repo) { return fs::path(git_repository_path(repo)); }

}  // namespace

// Counts the commits reachable only from a (ahead) and only from b (behind).
std::pair<std::size_t, std::size_t> ahead_behind(git_repository* repo, const git_oid& a, const git_oid& b) {
    size_t ahead = 0, behind = 0;
    if (!is_shallow(repo)) {
        check(git_graph_ahead_behind(&ahead, &behind, repo, &a, &b));
        return {ahead, behind};
    }
    // libgit2 1.5 cannot walk past the missing parents of a shallow clone.
    auto err = Libgit2Error::make("cannot count commits in the shallow clone at " + path_text(git_dir(repo)));
    try {
        // The three dots select commits reachable from just one side, and the output holds the
        // left count, then the right. "2 3" means a has 2 commits of its own and b has 3.
        auto out = GitCli().git(git_dir(repo), {"rev-list", "--left-right", "--count",
                                                oid_hex(a) + "..." + oid_hex(b)});
        std::istringstream in(out);
        if (in >> ahead >> behind) return {ahead, behind};
    } catch (const GitCliError&) {
    }
    // A failed command and output that does not parse both end here, as the same kind of error
    // that a libgit2 failure would give.
    throw GitServiceError::git(err);
}

std::optional<git_oid> merge_base(git_repository* repo, const git_oid& a, const git_oid& b) {
    git_oid base;
    if (!is_shallow(repo)) {
        int rc = git_merge_base(&base, repo, &a, &b);
        if (rc == 0) return base;
        // Unrelated histories are a normal answer, so this code is picked out before check would
        // throw on it.
        if (rc == GIT_ENOTFOUND) return std::nullopt;
        check(rc);
    }
    auto err = Libgit2Error::make("cannot find a merge base in the shallow clone at " + path_text(git_dir(repo)));
    try {
        auto out = trim(GitCli().git(git_dir(repo), {"merge-base", oid_hex(a), oid_hex(b)}));
        // Empty or malformed output gives no id and falls through to the throw below, so it is not
        // mistaken for "no common ancestor".
        if (auto oid = parse_oid(out)) return oid;
    } catch (const GitCliError& e) {
        // merge-base exits 1 with no output when the histories share nothing.
        if (e.kind() == GitCliError::Kind::CommandFailed && e.text().empty()) return std::nullopt;
    }
    throw GitServiceError::git(err);
}

void walk_commits(git_repository* repo, const git_oid& start, const std::optional<git_oid>& hide,
                  const std::function<bool(const git_oid&)>& visit) {
    if (!is_shallow(repo)) {
        git_revwalk* w = nullptr;
        check(git_revwalk_new(&w, repo));
        WalkPtr walk(w);
        // Time alone sorts commits of one second (a rebase writes them) in no set
        // order; with the topological order a commit comes before its parents, as
        // in git's own log.
        check(git_revwalk_sorting(walk.get(), GIT_SORT_TOPOLOGICAL | GIT_SORT_TIME));
        check(git_revwalk_push(walk.get(), &start));
        // Leaves out the hidden commit itself together with all its ancestors.
        if (hide) check(git_revwalk_hide(walk.get(), &*hide));
        git_oid oid;
        for (;;) {
            int rc = git_revwalk_next(&oid, walk.get());
            // The end marker is itself a negative code, so it must be tested before check, which
            // would throw at the end of each complete walk.
            if (rc == GIT_ITEROVER) return;
            check(rc);
            if (!visit(oid)) return;
        }
    }

    // Shallow clone: the commits listed in "shallow" have parents that are not
    // there, so they are treated as roots.
    const auto boundary = shallow_boundary(repo);
    // Gives no parents for a boundary commit, whose recorded parents are absent from the clone,
    // and none for a commit that cannot be loaded. Both thus act as roots.
    auto parents_of = [&](const git_oid& oid) {
        std::vector<git_oid> parents;
        if (boundary.count(oid_hex(oid))) return parents;
        git_commit* c = nullptr;
        if (git_commit_lookup(&c, repo, &oid) != 0) return parents;
        CommitPtr commit(c);
        for (unsigned i = 0; i < git_commit_parentcount(commit.get()); ++i)
            parents.push_back(*git_commit_parent_id(commit.get(), i));
        return parents;
    };

    // Must be complete before start is pushed, because push drops whatever is in this set. An
    // explicit stack replaces recursion, so a long history cannot exhaust the call stack.
    std::unordered_set<std::string> hidden;
    if (hide) {
        std::vector<git_oid> stack{*hide};
        while (!stack.empty()) {
            git_oid cur = stack.back();
            stack.pop_back();
            // Ancestors shared by several branches are expanded once only.
            if (!hidden.insert(oid_hex(cur)).second) continue;
            for (const auto& p : parents_of(cur)) stack.push_back(p);
        }
    }

    using Item = std::pair<git_time_t, std::string>;
    // The largest pair comes out first: the latest time and, within one second, the larger hex
    // text. A parent enters the queue only after one of its children was visited.
    std::priority_queue<Item> queue;
    std::unordered_set<std::string> seen;
    auto push = [&](const git_oid& oid) {
        std::string hex = oid_hex(oid);
        // A commit reached through two children of a merge is queued once. It is marked as seen
        // before the lookup, so one that cannot be loaded is not tried again.
        if (hidden.count(hex) || !seen.insert(hex).second) return;
        git_commit* c = nullptr;
        if (git_commit_lookup(&c, repo, &oid) != 0) return;
        CommitPtr commit(c);
        queue.emplace(git_commit_time(commit.get()), hex);
    };
    push(start);
    while (!queue.empty()) {
        auto [time, hex] = queue.top();
        queue.pop();
        // The text was made by oid_hex, so it parses and the optional holds a value.
        git_oid oid = *parse_oid(hex);
        // Visited before its parents are queued, so stopping here costs no further lookups.
        if (!visit(oid)) return;
        for (const auto& p : parents_of(oid)) push(p);
    }
}

std::optional<std::string> blob_text(git_repository* repo, const git_oid& id, std::uint64_t limit) {
    git_blob* b = nullptr;
    if (git_blob_lookup(&b, repo, &id) != 0) return std::nullopt;
    BlobPtr blob(b);
    auto size = static_cast<std::uint64_t>(git_blob_rawsize(blob.get()));
    // The limit is inclusive: a blob of exactly limit bytes is still returned.
    if (size > limit || git_blob_is_binary(blob.get())) return std::nullopt;
    // This view points into memory owned by the blob, so the text is copied on return, before the
    // handle is released.
    std::string_view bytes(static_cast<const char*>(git_blob_rawcontent(blob.get())), size);
    if (!is_valid_utf8(bytes)) return std::nullopt;
    return std::string(bytes);
}

std::optional<std::string> worktree_file_text(git_repository* repo, const std::string& rel_path,
                                              std::uint64_t limit) {
    const char* workdir = git_repository_workdir(repo);
    // A bare repository has no working folder.
    if (!workdir) return std::nullopt;
    fs::path full = fs::path(workdir) / rel_path;
    std::string shown = "\"" + path_text(full) + "\"";
    // Logs the reason and gives the empty result, so each refusal below is a single return.
    auto read_failed = [&](const std::string& why) {
        git_log()->debug("Failed to read file from filesystem: {}: {}", shown, why);
        return std::nullopt;
    };
    std::vector<std::string> parts;
    try {
        parts = ConfinedDir::components(rel_path);
    } catch (const std::exception& e) {
        return read_failed(e.what());
    }
    // No components means that the path names the worktree folder itself.
    if (parts.empty()) return read_failed(std::make_error_code(std::errc::is_a_directory).message());
    // Opened from the worktree's descriptor with no link followed on the way: a folder
    // swapped for a link at any moment makes the open fail instead of reading
    // elsewhere. Git itself never looks through a linked folder.
    const ConfinedDir root(workdir);
    if (root.error()) return read_failed(std::generic_category().message(root.error()));
    // Without O_NONBLOCK, opening a named pipe would wait for a writer. O_NOCTTY keeps a terminal
    // device from becoming the process's controlling terminal. The non-blocking flag is taken off
    // once the file is known to be regular.
    auto opened = root.open(parts, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    std::string content;
    if (opened.error == ELOOP) {
        // As git shows a link at the end: the path it holds, never what it leads to.
        auto link = root.open(parts, O_PATH);
        struct stat st {};
        // ELOOP alone does not say where the link sits. Only when the last component itself opens
        // as a link is its text used; a link in a parent folder is refused.
        if (link.error || ::fstat(link.fd.get(), &st) != 0 || !S_ISLNK(st.st_mode))
            return read_failed("the path leads out of the worktree");
        char buf[PATH_MAX];
        // The empty name makes the call read the link behind the descriptor that was just checked,
        // with no second lookup by name. The result has no closing NUL, so its length comes from
        // n.
        const ssize_t n = ::readlinkat(link.fd.get(), "", buf, sizeof buf);
        if (n < 0) return read_failed(std::generic_category().message(errno));
        content.assign(buf, static_cast<std::size_t>(n));
    } else if (opened.error) {
        return read_failed(std::generic_category().message(opened.error));
    } else {
        struct stat st {};
        // Asks the open descriptor and not the path, so the file that is checked is the file that
        // is read.
        if (::fstat(opened.fd.get(), &st) != 0) return read_failed(std::generic_category().message(errno));
        if (!S_ISREG(st.st_mode)) return read_failed("not a regular file");
        // Turns large files away before any content is read.
        if (static_cast<std::uint64_t>(st.st_size) > limit) {
            git_log()->debug("Skipping large file ({}KB, limit {}KB): {}", st.st_size / 1024, limit / 1024, shown);
            return std::nullopt;
        }
        ::fcntl(opened.fd.get(), F_SETFL, ::fcntl(opened.fd.get(), F_GETFL) & ~O_NONBLOCK);
        int error = 0;
        content = read_all(opened.fd.get(), limit, error);
        // The file can grow after its size was taken, so the read keeps to the limit as well.
        if (error == EFBIG) {
            git_log()->debug("Skipping large file (over {}KB): {}", limit / 1024, shown);
            return std::nullopt;
        }
        if (error) return read_failed(std::generic_category().message(error));
    }
    // The text of a link has not been measured yet when it gets here.
    if (content.size() > limit) {
        git_log()->debug("Skipping large file ({}KB, limit {}KB): {}", content.size() / 1024, limit / 1024, shown);
        return std::nullopt;
    }
    // A single NUL byte anywhere in the content marks the file as binary.
    if (content.find('\0') != std::string::npos) {
        git_log()->debug("Skipping binary file: {}", shown);
        return std::nullopt;
    }
    if (!is_valid_utf8(content)) {
        git_log()->debug("File is not valid UTF-8: {}: {}", shown, "invalid utf-8 sequence");
        return std::nullopt;
    }
    return content;
}

std::optional<std::string> load_diff_content(git_repository* repo, const std::string& path, const git_oid& id,
                                             std::uint64_t limit, bool log_missing_blob) {
    if (git_oid_is_zero(&id)) return worktree_file_text(repo, path, limit);
    // No text here means a blob that is missing, too large, binary or not UTF-8. In each case the
    // working file is tried next, under its own checks.
    if (auto text = blob_text(repo, id, limit)) return text;
    if (log_missing_blob) git_log()->debug("Blob not found for non-zero OID, reading from filesystem: {}", path);
    return worktree_file_text(repo, path, limit);
}

std::pair<std::uint64_t, std::uint64_t> count_line_changes(const std::string& old_text,
                                                           const std::string& new_text) {
    ensure_libgit2();
    // Equal texts need no diff.
    if (old_text == new_text) return {0, 0};
    struct Counts {
        std::uint64_t add = 0, del = 0;
    } counts;
    git_diff_options opts = GIT_DIFF_OPTIONS_INIT;
    opts.context_lines = 0;
    // Keeps libgit2 from treating content with NUL bytes as binary, for which it would report no
    // lines to count.
    opts.flags |= GIT_DIFF_FORCE_TEXT;
    // It captures nothing, so it converts to the plain function pointer libgit2 expects, and the
    // counters travel through payload. Returning 0 lets the diff go on.
    auto line_cb = [](const git_diff_delta*, const git_diff_hunk*, const git_diff_line* line, void* payload) {
        auto* c = static_cast<Counts*>(payload);
        // Changing "a\nb\n" to "a\nc\n" reports one deleted and one added line, so the result is
        // {1, 1}. Notes about a missing final newline have origins of their own and are not
        // counted.
        if (line->origin == GIT_DIFF_LINE_ADDITION) ++c->add;
        if (line->origin == GIT_DIFF_LINE_DELETION) ++c->del;
        return 0;
    };
    int rc = git_diff_buffers(old_text.data(), old_text.size(), nullptr, new_text.data(), new_text.size(), nullptr,
                              &opts, nullptr, nullptr, nullptr, line_cb, &counts);
    check(rc);
    return {counts.add, counts.del};
}

}  // namespace orvanta::services::git
