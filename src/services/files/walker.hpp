#pragma once

// The one directory walk behind file search, the file index and repository
// discovery. It honours ".gitignore" files, the repository's "info/exclude" and
// the user's global excludes file (only inside a git repository, with the rules
// of the innermost repository), and ".ignore" files (also those of the parent
// folders of the root). It never follows a symbolic link, never enters ".git",
// opens folders only (O_DIRECTORY, O_NOFOLLOW, relative to their parent), and
// reads ignore files only when they are regular files, so a FIFO or a device in
// the tree is never opened and nothing outside the root is reached.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace orvanta::services::files {

enum class EntryKind { File, Dir, Link, Other };

/// One entry met by the walk. The views stay valid only during the visit.
struct WalkEntry {
    std::string_view relative;  ///< to the root, "/"-separated, raw bytes
    std::string_view name;      ///< the last component
    EntryKind kind = EntryKind::Other;
    bool git_ignored = false;   ///< excluded by git rules, itself or through a folder above it
    std::size_t depth = 1;      ///< 1 for the root's own entries
    int dir_fd = -1;            ///< the open folder that holds the entry
};

enum class WalkStep { Descend, Prune };

struct WalkOptions {
    /// Visit names beginning with "." (".git" is never visited).
    bool hidden = true;
    bool git_rules = true;
    bool dot_ignore_rules = true;
    /// Hand git-ignored entries to the visitor too (flagged) instead of leaving them out.
    bool yield_ignored = false;
    /// Levels below the root that are visited; none: no limit.
    std::optional<std::size_t> max_depth;
};

/// Decides for a visited folder whether the walk goes into it (the answer is
/// ignored for other entries).
using WalkVisitor = std::function<WalkStep(const WalkEntry&)>;

/// Walks `root` depth-first, entries in the order the folder lists them. Entries
/// that cannot be read are skipped. Throws std::system_error when the root
/// itself cannot be opened as a folder. Blocking.
void walk_tree(const std::filesystem::path& root, const WalkOptions& options, const WalkVisitor& visit);

/// Whether the entry is a regular file, following a link to decide.
bool is_regular_file_at(const WalkEntry& entry);

}  // namespace orvanta::services::files
