#pragma once

// The file routes: folder browsing and repository discovery under
// /api/filesystem, serving files from allowed folders, the image store under
// /api/images, and the quick task search /api/spotlight.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/http/router.hpp"
#include "server/routes/route_support.hpp"

namespace orvanta::server::routes {

void mount_file_routes(http::Router& router, RouteContextPtr context);

/// The upload route reads bodies up to this size: the largest image and room for
/// the multipart envelope around it (boundaries and part headers).
std::size_t image_upload_body_limit();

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
