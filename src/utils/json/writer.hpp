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

/// How `append_compact` writes what compact JSON leaves open. The default is
/// `to_compact`'s; the stored logs are written with all three set.
struct CompactStyle {
    /// Text that is not valid UTF-8 raises the JSON library's type_error rather than
    /// having its bad bytes replaced by U+FFFD.
    bool strict_utf8 = false;
    /// Floating-point numbers, byte arrays and discarded values as the JSON library's
    /// own dump writes them, rather than by `format_double`, as numbers and as null.
    bool library_forms = false;
    /// The value is a JSON patch: each of its operations is written with "op" first.
    bool patch_ops_first = false;
};

/// Appends the compact text of `value` to `out`.
void append_compact(std::string& out, const Json& value);
void append_compact(std::string& out, const Json& value, const CompactStyle& style);
/// Appends `text` as a JSON string, escaped as `to_compact` escapes it (or, with
/// `strict_utf8`, refusing text that is not UTF-8 as `CompactStyle` says).
void append_string(std::string& out, std::string_view text);
void append_string(std::string& out, std::string_view text, bool strict_utf8);

/// Shortest text that reads back as the same double, always with a fraction or
/// exponent ("1.0", "0.1", "1e20", "1.5e-7").
std::string format_double(double value);

/// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates).
bool is_valid_utf8(std::string_view text);
/// `text` with each malformed sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);

}  // namespace orvanta::utils::json
