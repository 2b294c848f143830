#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "server/http/router.hpp"

namespace orvanta::server::routes {

/// One embedded file of the web application.
struct WebAsset {
    std::string_view path;
    std::string_view bytes;
};

/// Looks a path up in the embedded web application; nothing when absent.
using AssetLookup = std::function<std::optional<WebAsset>(std::string_view path)>;

/// Serves embedded files: GET / and every GET path no other route claims, with
/// the application's index.html for paths that are no file; 404 "404 Not
/// Found" when the build carries no web application.
class FrontendRoutes {
public:
    FrontendRoutes(AssetLookup lookup, std::string anonymous_id);

    http::Response serve_asset(std::string_view path) const;
    /// Writes the anonymous analytics id into an HTML page's marker element.
    std::string maybe_inject_analytics(std::string_view bytes) const;

private:
    AssetLookup lookup_;
    std::string anonymous_id_;
};

/// GET /: the application's index page.
boost::asio::awaitable<http::Response> frontend_root(const FrontendRoutes& frontend, http::Request& request);
/// GET /{*path}: the file at the captured path, leading slashes removed.
boost::asio::awaitable<http::Response> frontend_path(const FrontendRoutes& frontend, http::Request& request);

/// The media type for a file path's extension ("application/octet-stream" when unknown).
std::string_view media_type_for(std::string_view path);

}  // namespace orvanta::server::routes
