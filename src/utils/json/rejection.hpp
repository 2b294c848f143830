#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "utils/json/error.hpp"
#include "utils/json/path.hpp"

// The plain-text answers for request input that does not fit its record.
namespace orvanta::utils::json {

/// Largest JSON body read (2 MiB); one byte more is refused with 413.
inline constexpr std::size_t kJsonBodyLimit = 2 * 1024 * 1024;

/// 415 body when the Content-Type is missing or not JSON.
inline constexpr std::string_view kUnsupportedMediaTypeText = "Expected request with `Content-Type: application/json`";
/// The reason of the 413 answer, for body_buffer_error_text().
inline constexpr std::string_view kLengthLimitExceeded = "length limit exceeded";
/// Content type of every rejection body.
inline constexpr std::string_view kRejectionContentType = "text/plain; charset=utf-8";

/// True for a Content-Type of type "application" with subtype "json" or a "+json"
/// suffix, letter case ignored, parameters allowed; false when missing or malformed.
bool is_json_content_type(std::optional<std::string_view> header_value);

/// "Failed to buffer the request body: <reason>" (413 with kLengthLimitExceeded, else 400).
std::string body_buffer_error_text(std::string_view reason);

/// 400 for a syntax failure, 422 for a data failure.
int json_rejection_status(const DecodeError& e);
/// "Failed to parse the request body as JSON: <message at position>" or
/// "Failed to deserialize the JSON body into the target type: [<path>: ]<message at position>".
std::string json_rejection_text(const DecodeError& e);

/// Status 400: "Failed to deserialize query string: [<key>: ]<message>".
std::string query_rejection_text(const DecodeError& e);

/// "Invalid URL: <detail>" for status 400; the detail alone for status 500.
std::string path_rejection_text(const PathError& e);

}  // namespace orvanta::utils::json
