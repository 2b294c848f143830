#pragma once

// Small list builders the agents' log readers share.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json/error.hpp"

namespace orvanta::executors {

/// Each line of `text` with its line feed; a last line without one is left out.
std::vector<std::string> complete_lines(std::string_view text);

/// A copy of every item of the list that is a JSON text, in order.
std::vector<std::string> text_item_texts(const utils::json::Json& list);

/// A copy of each part's text, in order (the caller has checked that all parts are text).
template <class Part>
std::vector<std::string> text_parts(std::span<const Part> parts) {
    std::vector<std::string> out;
    out.reserve(parts.size());
    for (const auto& p : parts) out.push_back(p.text);
    return out;
}

/// For each key in order, a copy of the map's text when the key is present.
std::vector<std::string> lookup_present(std::span<const std::string> keys, const std::map<std::string, std::string>& map);

/// One file edit: the old text, the new text and an optional third value the caller owns.
struct EditRecord {
    std::string old_text;
    std::string new_text;
    std::optional<std::string> extra;
    bool operator==(const EditRecord&) const = default;
};

/// The unified-diff hunk of each edit, old against new, in order.
std::vector<std::string> edit_diff_hunks(std::span<const EditRecord> edits);

/// An edit record for each entry (copies of its `old_string` and `new_string`), no third value.
template <class Entry>
std::vector<EditRecord> edit_changes(std::span<const Entry> entries) {
    std::vector<EditRecord> out;
    out.reserve(entries.size());
    for (const auto& e : entries) out.push_back(EditRecord{e.old_string, e.new_string, std::nullopt});
    return out;
}

}  // namespace orvanta::executors
