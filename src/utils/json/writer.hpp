#pragma once

#include <string>
#include <string_view>

#include "utils/json/error.hpp"

namespace orvanta::utils::json {

/// No spaces, no line breaks; keys in insertion order; non-finite numbers as null;
/// text that is not valid UTF-8 has its bad bytes replaced by U+FFFD.
std::string to_compact(const Json& value);

/// Two-space indent, ": " after keys, empty containers as "{}" and "[]".
std::string to_pretty(const Json& value);

/// Appends the compact text of `value` to `out`.
void append_compact(std::string& out, const Json& value);
/// Appends `text` as a JSON string, escaped as `to_compact` escapes it.
void append_string(std::string& out, std::string_view text);

/// Shortest text that reads back as the same double, always with a fraction or
/// exponent ("1.0", "0.1", "1e20", "1.5e-7").
std::string format_double(double value);

/// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates).
bool is_valid_utf8(std::string_view text);
/// `text` with each malformed sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);

}  // namespace orvanta::utils::json
