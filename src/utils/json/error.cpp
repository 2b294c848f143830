/*
 * Builds the text of decoding failures and words the values and names that appear in it. A
 * DecodeError starts with a bare message; while it travels out of nested values, callers prepend
 * keys and indices and set a position. The constructor and those three mutators end in refresh(),
 * which rebuilds the cached string behind what().
 */
#include "utils/json/error.hpp"

#include "utils/json/writer.hpp"
#include "utils/text.hpp"

namespace orvanta::utils::json {

// The base class is initialised first and copies the message, so the later move into message_
// leaves no reader of a moved-from string.
DecodeError::DecodeError(ErrorKind kind, std::string message)
    : std::runtime_error(message), kind_(kind), message_(std::move(message)) {
    refresh();
}

std::string DecodeError::path() const {
    std::string out;
    for (const auto& segment : path_) {
        if (const auto* key = std::get_if<std::string>(&segment)) {
            // The dot goes in only after earlier text: index 0 then key "name" gives "[0].name",
            // key "task" then key "id" gives "task.id".
            if (!out.empty()) out.push_back('.');
            out += *key;
        } else {
            out += "[" + std::to_string(std::get<std::size_t>(segment)) + "]";
        }
    }
    return out;
}

std::string DecodeError::message_with_position() const {
    if (!has_position()) return message_;
    return message_ + " at line " + std::to_string(line_) + " column " + std::to_string(column_);
}

void DecodeError::prepend_key(std::string_view key) {
    // The innermost container reports first, so outer segments go to the front: index 2, then
    // "image_ids", then "task" yields "task.image_ids[2]".
    path_.insert(path_.begin(), std::string(key));
    refresh();
}

void DecodeError::prepend_index(std::size_t index) {
    path_.insert(path_.begin(), index);
    refresh();
}

void DecodeError::set_position(std::size_t line, std::size_t column) {
    line_ = line;
    column_ = column;
    refresh();
}

void DecodeError::refresh() {
    std::string p = path();
    // what() is noexcept and hands out a pointer into what_, so the text must be complete
    // beforehand; a rebuild can invalidate a pointer taken earlier.
    what_ = p.empty() ? message_with_position() : p + ": " + message_with_position();
}

void throw_data_error(std::string message) {
    throw DecodeError(ErrorKind::Data, std::move(message));
}

void throw_invalid_type(const Json& met, std::string_view expected) {
    throw_data_error("invalid type: " + describe_value(met) + ", expected " + std::string(expected));
}

std::string describe_string(std::string_view text) { return "string " + text::debug_quoted(text); }

std::string describe_value(const Json& value) {
    switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Json::value_t::number_float: return "floating point `" + format_double(value.get<double>()) + "`";
    case Json::value_t::string: return describe_string(value.get_ref<const std::string&>());
    case Json::value_t::object: return "map";
    case Json::value_t::array: return "sequence";
    case Json::value_t::binary: return "byte array";
    case Json::value_t::discarded: break;
    }
    return "unknown value";
}

std::string expected_one_of(std::span<const std::string_view> names) {
    auto quoted = [](std::string_view n) { return "`" + std::string(n) + "`"; };
    // Zero, one and two names need their own wording; from three on the list form applies, as in
    // "one of `a`, `b`, `c`".
    switch (names.size()) {
    case 0: return "there are no variants";
    case 1: return quoted(names[0]);
    case 2: return quoted(names[0]) + " or " + quoted(names[1]);
    default: break;
    }
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += quoted(names[i]);
    }
    return out;
}

std::string unknown_variant_message(std::string_view text, std::span<const std::string_view> names) {
    return "unknown variant `" + std::string(text) + "`, expected " + expected_one_of(names);
}

}  // namespace orvanta::utils::json
