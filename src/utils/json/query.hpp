#pragma once

#include <charconv>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "utils/json/record.hpp"

namespace orvanta::utils::json {

/// Percent-decodes bytes; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text);

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

/// Splits application/x-www-form-urlencoded text as browsers do: pairs at "&" (empty
/// ones dropped), key and value at the first "=", "+" as a space, percent escapes
/// decoded, bytes that are not UTF-8 replaced by U+FFFD.
QueryPairs parse_form_urlencoded(std::string_view query);

namespace detail {
/// Decimal text to integer I with an optional sign; false with the reason otherwise.
template <class I>
bool parse_decimal(std::string_view text, I& out, std::string& reason) {
    if (text.empty()) {
        reason = "cannot parse integer from empty string";
        return false;
    }
    bool negative = false;
    if (text[0] == '+' || text[0] == '-') {
        negative = text[0] == '-';
        text.remove_prefix(1);
        if (text.empty() || (negative && std::is_unsigned_v<I>)) {
            reason = "invalid digit found in string";
            return false;
        }
    }
    for (char c : text)
        if (c < '0' || c > '9') {
            reason = "invalid digit found in string";
            return false;
        }
    std::string signed_text = negative ? "-" + std::string(text) : std::string(text);
    auto [ptr, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), out);
    if (ec == std::errc::result_out_of_range) {
        reason = negative ? "number too small to fit in target type" : "number too large to fit in target type";
        return false;
    }
    return ec == std::errc{} && ptr == signed_text.data() + signed_text.size();
}
}  // namespace detail

/// The reader interface over decoded query pairs: the top level is a record and each
/// value is text converted to its field's type. There is no array form and no nesting.
class QueryReader {
public:
    static constexpr bool kHasPositions = false;

    explicit QueryReader(QueryPairs pairs) : pairs_(std::move(pairs)) {}

    ValueKind kind() const { return at_top_ ? ValueKind::Object : ValueKind::String; }
    bool is_null() const { return false; }
    void read_null() {}
    bool read_bool();
    std::string read_string(std::string_view expected = "a string");
    std::string_view read_string_view(std::string_view expected = "a string") {
        if (at_top_) invalid_type(expected);
        return value();
    }
    double read_double();
    template <class I>
    I read_integer() {
        if (at_top_) invalid_type(integer_type_name<I>());
        I out{};
        std::string reason;
        if (!detail::parse_decimal(value(), out, reason)) data_error(std::move(reason));
        return out;
    }

    void begin_object();
    bool next_key(std::string_view& key);
    void enter_value() {}
    void end_object() { at_top_ = true; }

    void begin_array() { invalid_type("a sequence"); }
    bool next_element() { return false; }
    void end_array() {}

    void skip() {}
    Json read_json() { return Json(value()); }
    template <class F>
    decltype(auto) buffered(F&& f) {
        const Json v = read_json();
        return std::forward<F>(f)(v);
    }

    [[noreturn]] void invalid_type(std::string_view expected) const;
    [[noreturn]] void data_error(std::string message) const;
    [[noreturn]] void record_error(ValueKind, std::string message) const;
    void locate(DecodeError&) const {}

private:
    const std::string& value() const { return pairs_[index_ - 1].second; }

    QueryPairs pairs_;
    std::size_t index_ = 0;
    bool at_top_ = true;
    bool in_object_ = false;
};

/// Decodes a query string (the text after "?", without it) into record T. Errors:
/// "missing field `x`" and "duplicate field `x`" without a path, a value's own failure
/// with the key as path.
template <class T>
T from_query(std::string_view query) {
    QueryReader r(parse_form_urlencoded(query));
    return read_value<T>(r);
}

}  // namespace orvanta::utils::json
