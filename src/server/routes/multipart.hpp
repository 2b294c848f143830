#pragma once

// The multipart/form-data reader of the upload routes.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvanta::server::routes {

/// One part of a multipart/form-data body.
struct MultipartPart {
    std::string name;
    std::optional<std::string> file_name;
    std::string_view data;  ///< into the request body
};

/// The boundary of a multipart/form-data content type, or none.
std::optional<std::string> multipart_boundary(std::string_view content_type);
/// The parts of `body`; throws std::runtime_error for a malformed body.
std::vector<MultipartPart> parse_multipart(std::string_view body, std::string_view boundary);

}  // namespace orvanta::server::routes
