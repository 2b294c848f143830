#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json/error.hpp"
#include "utils/chunk_lines.hpp"

// Reading one line of an agent's JSON output into memory. Objects keep their members
// in order; a member given twice keeps its last value at the place where it first
// stood, and the object is remembered, because a typed record read from such an
// object must fail while a catch-all record keeps it.
namespace orvanta::executors {

using utils::json::Json;

/// Deepest nesting of arrays and objects that a line may have (the line's own object
/// counts). Deeper lines are refused as malformed: every reader and writer of a value
/// recurses once per level, so the limit keeps the stack bounded.
inline constexpr std::size_t kMaxLineDepth = 128;

/// Longest line that is read as a value; a longer one fails as malformed, before any
/// of it is parsed. The readers of agents' output cut lines at the same length.
inline constexpr std::size_t kMaxLineBytes = utils::kMaxLineBytes;

/// The JSON reader's own error: malformed JSON, or text after the value.
class JsonSyntaxError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// A parsed line and the objects in it that had a member given twice.
class ParsedJson {
public:
    Json value;

    /// Whether `object` (a node of `value`) had a member given twice.
    bool has_duplicate_member(const Json& object) const;
    bool any_duplicates() const { return !duplicates_.empty(); }

private:
    friend ParsedJson parse_json_line(std::string_view text, std::size_t max_depth);
    // The objects' storage, which stays put when their nodes move during parsing.
    std::vector<const Json::object_t*> duplicates_;
};

/// Parses `text`: one JSON value, white space (space, tab, CR, LF) around it allowed,
/// nested at most `max_depth` levels, at most kMaxLineBytes long. Throws JsonSyntaxError
/// with the reader's message. Every agent's output line is read through here.
ParsedJson parse_json_line(std::string_view text, std::size_t max_depth = kMaxLineDepth);

/// The error text of a line longer than kMaxLineBytes.
std::string line_too_long_message(std::size_t size);

/// What record readers consult about duplicate members; empty for values built in memory.
struct ReadContext {
    const ParsedJson* parsed = nullptr;

    /// Throws a DecodeError when `object` had a member given twice.
    void check_unique(const Json& object) const {
        if (parsed && parsed->any_duplicates() && parsed->has_duplicate_member(object))
            utils::json::throw_data_error("duplicate field");
    }
};

}  // namespace orvanta::executors
