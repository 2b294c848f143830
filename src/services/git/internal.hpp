#pragma once
// Helpers shared by the files that implement GitService; not a public interface.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "services/git.hpp"
#include "services/git/libgit2.hpp"

namespace orvanta::services::git {

std::shared_ptr<spdlog::logger> git_log();

/// Throws `GitServiceError::Git` with libgit2's error for `code` when it is negative.
inline void check(int code) {
    if (code < 0) throw GitServiceError::git(Libgit2Error::last(code));
}

/// libgit2's hexadecimal parser: up to 40 digits, a shorter text zero-filled.
std::optional<git_oid> parse_oid(const std::string& text);

std::string path_text(const std::filesystem::path& p);

/// RFC 3339 text of a UTC time with whole seconds, followed by `offset` ("Z" or "+00:00").
std::string format_utc(std::chrono::sys_seconds t, std::string_view offset);

CommitPtr peel_to_commit(git_reference* ref);
CommitPtr lookup_commit(git_repository* repo, const git_oid& oid);
TreePtr commit_tree(git_commit* commit);

/// Commit time as UTC seconds; empty when outside the representable range.
std::optional<std::chrono::sys_seconds> commit_time(git_commit* commit);

/// git_graph_ahead_behind, falling back to the git program in shallow clones,
/// whose missing parents libgit2 1.5 cannot walk past.
std::pair<std::size_t, std::size_t> ahead_behind(git_repository* repo, const git_oid& a, const git_oid& b);

/// Merge base of two commits; empty when the histories share nothing. Falls back
/// to the git program in shallow clones. Other failures throw `Git`.
std::optional<git_oid> merge_base(git_repository* repo, const git_oid& a, const git_oid& b);

/// Walks commits newest first by commit time from `start`, skipping those
/// reachable from `hide`, calling `visit` until it returns false. Shallow clones
/// are walked by hand, treating their boundary commits as roots.
void walk_commits(git_repository* repo, const git_oid& start, const std::optional<git_oid>& hide,
                  const std::function<bool(const git_oid&)>& visit);

/// Blob text when within `limit`, not binary and valid UTF-8.
std::optional<std::string> blob_text(git_repository* repo, const git_oid& id, std::uint64_t limit);
/// Text of a file of the working folder, with the debug logs of each refusal.
std::optional<std::string> worktree_file_text(git_repository* repo, const std::string& rel_path,
                                              std::uint64_t limit);
/// Content of one side of a delta: the working file for a zero id, else the
/// blob, else the working file again.
std::optional<std::string> load_diff_content(git_repository* repo, const std::string& path, const git_oid& id,
                                             std::uint64_t limit, bool log_missing_blob);

/// (additions, deletions) of a line diff of `old_text` against `new_text`.
std::pair<std::uint64_t, std::uint64_t> count_line_changes(const std::string& old_text,
                                                           const std::string& new_text);

}  // namespace orvanta::services::git
