/*
 * Turns the kind key of an in-memory tagged union into a position in the caller's list of kinds,
 * looking the key up first and then matching its value by index or exact spelling.
 */
#include "utils/json/record.hpp"

namespace orvanta::utils::json {

std::size_t read_tag(const Json& object, std::string_view key, std::span<const std::string_view> kinds,
                     std::string_view expected) {
    if (!object.is_object()) throw_invalid_type(object, expected);
    const auto it = object.find(std::string(key));
    if (it == object.end()) throw_data_error("missing field `" + std::string(key) + "`");
    // Only errors about the tag's value gain the key in their path; the two throws above leave
    // without it.
    try {
        return read_tag_value(*it, kinds);
    } catch (DecodeError& e) {
        e.prepend_key(key);
        throw;
    }
}

std::size_t read_tag_value(const Json& tag, std::span<const std::string_view> kinds) {
    // A Json built from a signed int stores 2 as signed, so both integer forms count as an index;
    // -1 and 1.0 fall through to the type error below.
    if (tag.is_number_unsigned() || (tag.is_number_integer() && tag.get<std::int64_t>() >= 0)) {
        const auto index = tag.get<std::uint64_t>();
        if (index < kinds.size()) return static_cast<std::size_t>(index);
        throw_data_error("invalid value: integer `" + std::to_string(index) + "`, expected variant index 0 <= i < " +
                         std::to_string(kinds.size()));
    }
    if (!tag.is_string()) throw_invalid_type(tag, "variant identifier");
    const auto& text = tag.get_ref<const std::string&>();
    for (std::size_t i = 0; i < kinds.size(); ++i)
        if (kinds[i] == text) return i;
    throw_data_error(unknown_variant_message(text, kinds));
}

}  // namespace orvanta::utils::json
