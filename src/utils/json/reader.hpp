#pragma once

#include <bitset>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "utils/json/error.hpp"

namespace orvanta::utils::json {

enum class ValueKind { Null, Bool, Number, String, Array, Object };

/// A JSON number as read: non-negative integers as U64, negative ones as I64,
/// everything else (fraction, exponent, beyond 64 bits) as F64.
struct Number {
    enum Type { U64, I64, F64 } type = U64;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
};

/// Text of a number as error messages show it ("1.0", "1e20", "-7").
std::string describe_number(const Number& n);

template <class I>
constexpr std::string_view integer_type_name() {
    static_assert(std::is_integral_v<I> && !std::is_same_v<I, bool>);
    if constexpr (std::is_signed_v<I>) {
        if constexpr (sizeof(I) == 1) return "i8";
        else if constexpr (sizeof(I) == 2) return "i16";
        else if constexpr (sizeof(I) == 4) return "i32";
        else return "i64";
    } else {
        if constexpr (sizeof(I) == 1) return "u8";
        else if constexpr (sizeof(I) == 2) return "u16";
        else if constexpr (sizeof(I) == 4) return "u32";
        else return "u64";
    }
}

namespace detail {
/// Converts a read number to integer type I, or gives the error message.
template <class I>
bool number_to_integer(const Number& n, I& out, std::string& error) {
    constexpr auto name = integer_type_name<I>();
    switch (n.type) {
    case Number::U64:
        if (n.u <= static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
            out = static_cast<I>(n.u);
            return true;
        }
        break;
    case Number::I64:
        if constexpr (std::is_signed_v<I>) {
            if (n.i >= static_cast<std::int64_t>(std::numeric_limits<I>::min())) {
                out = static_cast<I>(n.i);
                return true;
            }
        }
        break;
    case Number::F64:
        error = "invalid type: floating point `" + describe_number(n) + "`, expected " + std::string(name);
        return false;
    }
    error = "invalid value: integer `" + describe_number(n) + "`, expected " + std::string(name);
    return false;
}
}  // namespace detail

/// Strict pull reader over JSON text. Syntax errors and data errors carry the
/// line and column where reading stopped; nesting is limited to 127 levels.
/// The reader is what the record codecs drive; most code calls from_text() instead.
class TextReader {
public:
    static constexpr bool kHasPositions = true;

    explicit TextReader(std::string_view text) : s_(text) {}

    /// Kind of the next value (white space skipped); syntax error at the end of
    /// the text or before a character that starts no value.
    ValueKind kind();
    bool is_null() { return kind() == ValueKind::Null; }

    void read_null();
    bool read_bool();
    /// `expected` names the wanted type in the type error ("a string", "a UUID string").
    std::string read_string(std::string_view expected = "a string");
    /// As read_string(); the view lasts until the next read.
    std::string_view read_string_view(std::string_view expected = "a string");
    Number read_number(std::string_view expected);
    double read_double();
    template <class I>
    I read_integer() {
        Number n = read_number(integer_type_name<I>());
        I out{};
        std::string error;
        if (!detail::number_to_integer(n, out, error)) data_error(std::move(error));
        return out;
    }

    void begin_object();
    /// Next key of the current object, or false before its closing brace.
    bool next_key(std::string_view& key);
    /// The ":" between a key and its value.
    void enter_value();
    void end_object();

    void begin_array();
    bool next_element();
    void end_array();

    /// Skips one value of any kind, checking its syntax.
    void skip();
    /// Reads one value into memory; a key given twice in an object is refused.
    Json read_json();
    template <class F>
    decltype(auto) buffered(F&& f) {
        const Json value = read_json();
        return std::forward<F>(f)(value);
    }

    /// Only white space may follow the value.
    void finish();

    [[noreturn]] void invalid_type(std::string_view expected);
    [[noreturn]] void data_error(std::string message);
    /// A record-level failure (missing or repeated field, short array): the
    /// position is taken after the closing bracket of the record when it is next.
    [[noreturn]] void record_error(ValueKind container, std::string message);
    /// Adds the current position to an error that has none yet.
    void locate(DecodeError& e) const;

private:
    [[noreturn]] void syntax_at(std::size_t index, const char* message) const;
    [[noreturn]] void syntax(const char* message) const { syntax_at(i_, message); }
    [[noreturn]] void peek_syntax(const char* message) const;
    void position_of(std::size_t index, std::size_t& line, std::size_t& column) const;
    bool skip_ws();  // false at the end of the text
    void descend();
    void parse_ident(const char* rest);
    Number parse_number();
    /// Reads the rest of a string after its opening quote; the view points into the
    /// text, or into `scratch` when escapes had to be decoded.
    std::string_view parse_string(std::string& scratch);
    void skip_string();
    void parse_escape(std::string& out);
    std::uint16_t hex_escape();
    Json parse_value_json();

    std::string_view s_;
    std::size_t i_ = 0;
    int depth_budget_ = 128;
    int level_ = 0;
    std::bitset<130> first_;
    std::string key_;
    std::string str_;
};

/// The same reader interface over a value in memory; errors carry paths but no positions.
class DomReader {
public:
    static constexpr bool kHasPositions = false;

    explicit DomReader(const Json& root) : cur_(&root) {}

    ValueKind kind() const;
    bool is_null() const { return cur_->is_null(); }

    void read_null() {}
    bool read_bool();
    std::string read_string(std::string_view expected = "a string");
    std::string_view read_string_view(std::string_view expected = "a string");
    Number read_number(std::string_view expected);
    double read_double();
    template <class I>
    I read_integer() {
        Number n = read_number(integer_type_name<I>());
        I out{};
        std::string error;
        if (!detail::number_to_integer(n, out, error)) data_error(std::move(error));
        return out;
    }

    void begin_object();
    bool next_key(std::string_view& key);
    void enter_value() {}
    void end_object();

    void begin_array();
    bool next_element();
    void end_array();

    void skip() {}
    Json read_json() const { return *cur_; }
    template <class F>
    decltype(auto) buffered(F&& f) {
        return std::forward<F>(f)(*cur_);
    }

    [[noreturn]] void invalid_type(std::string_view expected) const;
    [[noreturn]] void data_error(std::string message) const;
    [[noreturn]] void record_error(ValueKind, std::string message) const;
    void locate(DecodeError&) const {}

private:
    struct Frame {
        const Json* container;
        std::size_t index;
    };
    const Json* cur_;
    std::vector<Frame> stack_;
};

/// Reads JSON text into memory: keys given twice are refused, only white space may
/// follow the value, errors carry positions.
Json parse_strict(std::string_view text);

}  // namespace orvanta::utils::json
