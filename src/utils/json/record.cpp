#include "utils/json/record.hpp"

namespace orvanta::utils::json {

std::size_t read_tag(const Json& object, std::string_view key, std::span<const std::string_view> kinds,
                     std::string_view expected) {
    if (!object.is_object()) throw_invalid_type(object, expected);
    const auto it = object.find(std::string(key));
    if (it == object.end()) throw_data_error("missing field `" + std::string(key) + "`");
    try {
        if (!it->is_string()) throw_invalid_type(*it, "variant identifier");
        const auto& text = it->get_ref<const std::string&>();
        for (std::size_t i = 0; i < kinds.size(); ++i)
            if (kinds[i] == text) return i;
        throw_data_error(unknown_variant_message(text, kinds));
    } catch (DecodeError& e) {
        e.prepend_key(key);
        throw;
    }
}

}  // namespace orvanta::utils::json
