/*
 * Builds string lists from text, JSON, a map or edits, each in input order and independent of its
 * source.
 */
#include "executors/list_builders.hpp"

#include "utils/diff.hpp"

namespace orvanta::executors {

std::vector<std::string> complete_lines(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t nl = text.find('\n'); nl != std::string_view::npos; nl = text.find('\n', start)) {
        // The length takes in the line feed: "a\n\nb" gives "a\n" and "\n", and b is left out.
        out.emplace_back(text.substr(start, nl + 1 - start));
        start = nl + 1;
    }
    return out;
}

std::vector<std::string> text_item_texts(const utils::json::Json& list) {
    std::vector<std::string> out;
    // Anything but an array counts as an empty list, not an error.
    if (!list.is_array()) return out;
    for (const auto& item : list)
        if (item.is_string()) out.push_back(item.get<std::string>());
    return out;
}

std::vector<std::string> lookup_present(std::span<const std::string> keys, const std::map<std::string, std::string>& map) {
    std::vector<std::string> out;
    // Missing keys leave no gap, so result positions need not match those of `keys`.
    for (const auto& k : keys)
        if (auto it = map.find(k); it != map.end()) out.push_back(it->second);
    return out;
}

std::vector<std::string> edit_diff_hunks(std::span<const EditRecord> edits) {
    std::vector<std::string> out;
    out.reserve(edits.size());
    for (const auto& e : edits) out.push_back(utils::diff::create_unified_diff_hunk(e.old_text, e.new_text));
    return out;
}

}  // namespace orvanta::executors
