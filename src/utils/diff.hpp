#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json/record.hpp"

namespace orvanta::utils::diff {

/// The kind of change of one file; JSON "added", "deleted", "modified", "renamed",
/// "copied", "permissionChange".
enum class DiffChangeKind { Added, Deleted, Modified, Renamed, Copied, PermissionChange };

/// The diff record of one changed file.
struct Diff {
    DiffChangeKind change = DiffChangeKind::Modified;
    std::optional<std::string> old_path;     ///< "oldPath", repository-relative
    std::optional<std::string> new_path;     ///< "newPath"
    std::optional<std::string> old_content;  ///< "oldContent", the whole file
    std::optional<std::string> new_content;  ///< "newContent"
    bool content_omitted = false;            ///< "contentOmitted"
    std::optional<std::size_t> additions;
    std::optional<std::size_t> deletions;

    bool operator==(const Diff&) const = default;
};

constexpr auto json_enum(DiffChangeKind*) {
    using K = DiffChangeKind;
    return json::enumeration<K>("DiffChangeKind", {{K::Added, "added"},
                                                   {K::Deleted, "deleted"},
                                                   {K::Modified, "modified"},
                                                   {K::Renamed, "renamed"},
                                                   {K::Copied, "copied"},
                                                   {K::PermissionChange, "permissionChange"}});
}

constexpr auto json_record(Diff*) {
    return json::record<Diff>("Diff", json::field("change", &Diff::change), json::field("oldPath", &Diff::old_path),
                              json::field("newPath", &Diff::new_path), json::field("oldContent", &Diff::old_content),
                              json::field("newContent", &Diff::new_content),
                              json::field("contentOmitted", &Diff::content_omitted),
                              json::field("additions", &Diff::additions), json::field("deletions", &Diff::deletions));
}

/// "--- a/<path>", "+++ b/<path>", then one hunk covering both contents.
std::string create_unified_diff(std::string_view path, std::string_view old_text, std::string_view new_text);

/// One hunk "@@ -1,<old lines> +1,<new lines> @@" with every line of both texts
/// (shortest line edit script; within a changed run removals come before additions).
/// A missing final line feed is added to both texts first and never shown.
std::string create_unified_diff_hunk(std::string_view old_text, std::string_view new_text);

/// The file header for `path`, then the header and body lines of all hunks (other
/// lines dropped), ending with a line feed.
std::string concatenate_diff_hunks(std::string_view path, const std::vector<std::string>& hunks);

/// The hunks of a diff text, each beginning with its header line; a diff without
/// headers gives one hunk of its body lines; headers without ranges get counted ones.
std::vector<std::string> extract_unified_diff_hunks(std::string_view diff);

}  // namespace orvanta::utils::diff
