#pragma once

#include <cstddef>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvanta::utils::json {

/// JSON values built in memory keep their keys in insertion order.
using Json = nlohmann::ordered_json;

enum class ErrorKind {
    Syntax,  ///< malformed text, early end, number out of range, nesting too deep
    Data,    ///< well-formed value that does not fit the target type
};

/// A failed decoding. Positions are present only when the input was text.
class DecodeError : public std::runtime_error {
public:
    DecodeError(ErrorKind kind, std::string message);

    ErrorKind kind() const { return kind_; }
    bool is_syntax() const { return kind_ == ErrorKind::Syntax; }
    bool is_data() const { return kind_ == ErrorKind::Data; }

    /// The reader's message alone, e.g. "missing field `executor`".
    const std::string& message() const { return message_; }
    /// Keys joined by ".", indices as "[i]": "task.image_ids[2]"; empty at the root.
    std::string path() const;
    bool has_position() const { return line_ != 0; }
    /// Line counted from 1; column = bytes since the start of that line.
    std::size_t line() const { return line_; }
    std::size_t column() const { return column_; }

    /// "<message> at line L column C", or the message alone without a position.
    std::string message_with_position() const;
    /// "<path>: <message> at line L column C", the path part left out when empty.
    const char* what() const noexcept override { return what_.c_str(); }

    // Used by the readers while the error travels out of nested values.
    void prepend_key(std::string_view key);
    void prepend_index(std::size_t index);
    void set_position(std::size_t line, std::size_t column);

private:
    void refresh();

    ErrorKind kind_;
    std::string message_;
    std::vector<std::variant<std::string, std::size_t>> path_;
    std::size_t line_ = 0;
    std::size_t column_ = 0;
    std::string what_;
};

/// Throws a data error with `message` (no path, no position; readers add both).
[[noreturn]] void throw_data_error(std::string message);
/// Throws "invalid type: <met>, expected <expected>" for an in-memory value.
[[noreturn]] void throw_invalid_type(const Json& met, std::string_view expected);

/// The value met, as errors name it: "null", "boolean `true`", "integer `5`",
/// "floating point `1.5`", "string \"x\"", "map", "sequence".
std::string describe_value(const Json& value);
std::string describe_string(std::string_view text);

/// The accepted spellings in backquotes: one alone, two joined by " or ",
/// more after "one of " separated by ", ".
std::string expected_one_of(std::span<const std::string_view> names);
/// "unknown variant `<text>`, expected <alternatives>".
std::string unknown_variant_message(std::string_view text, std::span<const std::string_view> names);

}  // namespace orvanta::utils::json
