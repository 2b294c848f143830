#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvanta::services {

enum class DiffChangeKind { Added, Deleted, Modified, Renamed, Copied, PermissionChange };

std::string_view to_string(DiffChangeKind kind);

/// The file-diff record of one changed file.
struct Diff {
    DiffChangeKind change = DiffChangeKind::Modified;
    std::optional<std::string> old_path;
    std::optional<std::string> new_path;
    std::optional<std::string> old_content;
    std::optional<std::string> new_content;
    bool content_omitted = false;
    std::optional<std::uint64_t> additions;
    std::optional<std::uint64_t> deletions;

    bool operator==(const Diff&) const = default;
};

/// JSON with the keys change, oldPath, newPath, oldContent, newContent,
/// contentOmitted, additions, deletions in this order; absent values are null.
nlohmann::ordered_json to_json(const Diff& diff);

}  // namespace orvanta::services
