#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace orvanta::services::git {

/// Stages the worktree's changes as "git add -A" would, into the index file
/// `index_file` (a private one holding the tree they are measured from), or into the
/// worktree's own index when `index_file` is empty: every tracked file is read
/// again, a tracked file that is gone (or lies beyond a link, where git never looks)
/// leaves the index, and each of `untracked` (paths git listed as untracked and not
/// ignored; nested repositories, listed as "dir/", are left out) is added. Every file
/// is read from the worktree's descriptor with no link followed on the way, so a
/// folder swapped for a link at any moment makes its files missing from the listing
/// instead of bringing in what lies outside; a link itself is staged as git stages
/// one, by its target text. A registered submodule is staged as the commit checked
/// out in it; one that is not checked out keeps its commit. The filters of the
/// repository's attributes apply, an external clean filter through git itself (fed
/// the content read here). Blobs are written to the repository's object store only
/// for files that differ. Blocking. Throws std::runtime_error when the repository or
/// the index cannot be used.
void stage_worktree(const std::filesystem::path& worktree, const std::filesystem::path& index_file,
                    const std::vector<std::string>& untracked);

/// Stages the named paths into the worktree's own index, as "git add -- <paths>"
/// would, read as `stage_worktree` reads: a file, or a folder with everything git
/// tracks or lists beneath it; `untracked` are the untracked, not ignored names git
/// listed beneath the paths. A path that cannot be staged is refused with
/// WorktreePathRefused before the index is written: an absolute path, "..", a step
/// into ".git", a link on the way, or a path that names nothing git could stage.
/// Blocking. Throws std::runtime_error when the repository or the index cannot be used.
void stage_named_paths(const std::filesystem::path& worktree, const std::vector<std::string>& paths,
                       const std::vector<std::string>& untracked);

}  // namespace orvanta::services::git
