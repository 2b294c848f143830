#include "server/text_limits.hpp"

#include "server/error.hpp"

namespace orvanta::server::text_limits {

void require_text(std::string_view field, std::string_view value, std::size_t max_bytes) {
    if (auto problem = text_problem(field, value, max_bytes)) throw ApiError::bad_request(std::move(*problem));
}

void require_text(std::string_view field, const std::string& value, std::size_t max_bytes) {
    require_text(field, std::string_view(value), max_bytes);
}

void require_text(std::string_view field, const std::optional<std::string>& value, std::size_t max_bytes) {
    if (value) require_text(field, std::string_view(*value), max_bytes);
}

namespace {

void walk(const utils::json::Json& value, std::string_view key, std::initializer_list<std::string_view> shell_keys) {
    if (value.is_string()) {
        bool shell_text = false;
        for (auto k : shell_keys) shell_text = shell_text || k == key;
        require_text(key, value.get_ref<const std::string&>(), shell_text ? kShellTextBytes : kUnbounded);
    } else if (value.is_array()) {
        for (const auto& item : value) walk(item, key, shell_keys);
    } else if (value.is_object()) {
        for (const auto& item : value.items()) walk(item.value(), item.key(), shell_keys);
    }
}

}  // namespace

void require_settings_texts(const utils::json::Json& document, std::initializer_list<std::string_view> shell_keys) {
    walk(document, "document", shell_keys);
}

}  // namespace orvanta::server::text_limits
