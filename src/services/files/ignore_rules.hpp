#pragma once

// Ignore files in git's syntax (".gitignore", ".ignore", "info/exclude", the
// global excludes file): parsing one file into patterns and matching a path
// against them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvanta::services::files {

/// Git's wildcard match: "*" and "?" never cross "/", "**" between slashes (or
/// at either end) matches any number of folders, "[...]" is a class ("!" or "^"
/// negates, ranges and the [:name:] classes allowed), "\" quotes the next byte.
bool wildmatch(std::string_view pattern, std::string_view text);

/// One line of an ignore file.
struct IgnorePattern {
    std::string glob;       ///< without "!", the leading "/" and the trailing "/"
    bool negated = false;   ///< "!pattern": re-includes what an earlier line excluded
    bool dir_only = false;  ///< "pattern/": folders only
    bool anchored = false;  ///< contains a "/": matched against the whole path, else against the name
};

/// The patterns of one ignore file, matched against paths relative to the file's folder.
class IgnoreFile {
public:
    /// Parses the file's text: comments, blank lines, "\" escapes and trailing blanks as git reads them.
    static IgnoreFile parse(std::string_view text);

    bool empty() const { return patterns_.empty(); }

    /// The decision of the last matching line: true ignored, false re-included,
    /// none when no line matches. `relative` uses "/"; `name` is its last component.
    std::optional<bool> match(std::string_view relative, std::string_view name, bool is_dir) const;

private:
    std::vector<IgnorePattern> patterns_;
};

}  // namespace orvanta::services::files
