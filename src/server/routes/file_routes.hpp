#pragma once

// The file routes: folder browsing and repository discovery under
// /api/filesystem, serving files from allowed folders, the image store under
// /api/images, and the quick task search /api/spotlight.

#include <cstddef>

#include "server/http/router.hpp"
#include "server/routes/multipart.hpp"
#include "server/routes/route_support.hpp"

namespace orvanta::server::routes {

void mount_file_routes(http::Router& router, RouteContextPtr context);

/// The upload route reads bodies up to this size: the largest image and room for
/// the multipart envelope around it (boundaries and part headers).
std::size_t image_upload_body_limit();

}  // namespace orvanta::server::routes
