/*
 * Turns the findings of text_problem() into 400 answers. The overloads all end in the string_view
 * one, which throws, and the settings walk sends each string it meets there, so the first bad text
 * ends the walk.
 */
#include "server/text_limits.hpp"

#include "server/error.hpp"

namespace orvanta::server::text_limits {

void require_text(std::string_view field, std::string_view value, std::size_t max_bytes) {
    if (auto problem = text_problem(field, value, max_bytes)) throw ApiError::bad_request(std::move(*problem));
}

void require_text(std::string_view field, const std::string& value, std::size_t max_bytes) {
    // The explicit view selects the other overload; passing `value` itself would call this one
    // again without end.
    require_text(field, std::string_view(value), max_bytes);
}

void require_text(std::string_view field, const std::optional<std::string>& value, std::size_t max_bytes) {
    if (value) require_text(field, std::string_view(*value), max_bytes);
}

namespace {

bool listed(std::initializer_list<std::string_view> keys, std::string_view key) {
    for (auto k : keys)
        if (k == key) return true;
    return false;
}

void walk(const utils::json::Json& value, std::string_view key, std::initializer_list<std::string_view> shell_keys,
          std::initializer_list<std::string_view> path_keys) {
    if (value.is_string()) {
        std::size_t bound = kUnbounded;
        if (listed(shell_keys, key)) bound = kShellTextBytes;
        // Checked last, so a key in both lists gets the path bound: 5000 bytes pass as shell text
        // but not as a path.
        if (listed(path_keys, key)) bound = kPathBytes;
        require_text(key, value.get_ref<const std::string&>(), bound);
    } else if (value.is_array()) {
        // Items keep the list's key, while an object's members bring their own.
        for (const auto& item : value) walk(item, key, shell_keys, path_keys);
    } else if (value.is_object()) {
        for (const auto& item : value.items()) walk(item.value(), item.key(), shell_keys, path_keys);
    }
}

}  // namespace

void require_settings_texts(const utils::json::Json& document, std::initializer_list<std::string_view> shell_keys,
                            std::initializer_list<std::string_view> path_keys) {
    walk(document, "document", shell_keys, path_keys);
}

}  // namespace orvanta::server::text_limits
