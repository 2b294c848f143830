#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace orvanta::services::git {

/// Stages the worktree's changes into the private index file `index_file` (which
/// holds the tree they are measured from), as "git add -A" would: every tracked
/// file is read again, a tracked file that is gone (or lies beyond a link, where git
/// never looks) leaves the index, and each of `untracked` (paths git listed as
/// untracked and not ignored; nested repositories, listed as "dir/", are left out)
/// is added. Every file is read from the worktree's descriptor with no link followed
/// on the way, so a folder swapped for a link at any moment makes its files missing
/// from the listing instead of bringing in what lies outside; a link itself is staged
/// as git stages one, by its target text. Gitlinks keep their commit. The clean
/// filters of the repository's attributes apply. Blobs are written to the
/// repository's object store only for files that differ. Blocking. Throws
/// std::runtime_error when the repository or the index cannot be used.
void stage_worktree(const std::filesystem::path& worktree, const std::filesystem::path& index_file,
                    const std::vector<std::string>& untracked);

}  // namespace orvanta::services::git
