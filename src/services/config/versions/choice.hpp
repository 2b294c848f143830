#pragma once

#include <string>

#include "utils/json/record.hpp"

namespace orvanta::services::config::versions {

/// Reads and writes the configuration's choices: written as the plain spelling; read
/// from the spelling (exact, case included) or from an object whose one key is the
/// spelling and whose value is null. Declare it beside the choice's json_enum with
/// `inline ChoiceCodec<E> json_codec(E*) { return {}; }`.
template <utils::json::Enumeration E>
struct ChoiceCodec {
    static E decode(const utils::json::Json& value) {
        namespace j = utils::json;
        const auto& decl = j::kEnumDecl<E>;
        const std::string expected = "enum " + std::string(decl.name);
        if (value.is_string()) {
            const auto& text = value.get_ref<const std::string&>();
            if (auto v = j::enum_from_string<E>(text)) return *v;
            j::throw_data_error(j::unknown_variant_message(text, decl.names));
        }
        if (!value.is_object() || value.size() != 1) j::throw_invalid_type(value, expected);
        const auto it = value.begin();
        const std::string& key = it.key();
        const utils::json::Json& inner = it.value();
        const auto choice = j::enum_from_string<E>(key);
        if (!choice) j::throw_data_error(j::unknown_variant_message(key, decl.names));
        if (!inner.is_null()) {
            try {
                j::throw_invalid_type(inner, "unit variant");
            } catch (j::DecodeError& e) {
                e.prepend_key(key);
                throw;
            }
        }
        return *choice;
    }

    static utils::json::Json encode(E value) { return utils::json::Json(std::string(utils::json::enum_to_string(value))); }
};

}  // namespace orvanta::services::config::versions
