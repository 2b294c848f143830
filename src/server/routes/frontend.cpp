/*
 * Answers requests for the web application's files through a lookup function given at
 * construction. A request path is decoded, stripped of leading slashes, normalised to forward
 * slashes, looked up and given a media type from its extension. A path the lookup does not know
 * gets index.html instead, so addresses handled inside the application still load. HTML bodies
 * pass through the analytics step, which swaps a marker element for a script carrying the
 * anonymous id. The object keeps just the lookup and that id, and its serving methods are const.
 */
#include "server/routes/frontend.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include <nlohmann/json.hpp>

#include "utils/json/query.hpp"
#include "utils/text.hpp"

namespace orvanta::server::routes {
namespace {

// Matched byte for byte: a page whose marker differs even by one space is served unchanged.
constexpr std::string_view kMarker = "<script id=\"__analytics__\"></script>";

struct MediaType {
    std::string_view ext;
    std::string_view type;
};

// Sorted by extension for binary search.
constexpr std::array kMediaTypes{
    MediaType{"avif", "image/avif"},      MediaType{"bmp", "image/bmp"},
    MediaType{"css", "text/css"},         MediaType{"csv", "text/csv"},
    MediaType{"eot", "application/vnd.ms-fontobject"},
    MediaType{"gif", "image/gif"},        MediaType{"htm", "text/html"},
    MediaType{"html", "text/html"},       MediaType{"ico", "image/x-icon"},
    MediaType{"jpeg", "image/jpeg"},      MediaType{"jpg", "image/jpeg"},
    MediaType{"js", "text/javascript"},   MediaType{"json", "application/json"},
    MediaType{"map", "application/json"}, MediaType{"md", "text/markdown"},
    MediaType{"mjs", "text/javascript"},  MediaType{"mp3", "audio/mpeg"},
    MediaType{"mp4", "video/mp4"},        MediaType{"otf", "font/otf"},
    MediaType{"pdf", "application/pdf"},  MediaType{"png", "image/png"},
    MediaType{"svg", "image/svg+xml"},    MediaType{"ttf", "font/ttf"},
    MediaType{"txt", "text/plain"},       MediaType{"wasm", "application/wasm"},
    MediaType{"wav", "audio/wav"},        MediaType{"webm", "video/webm"},
    MediaType{"webmanifest", "application/manifest+json"},
    MediaType{"webp", "image/webp"},      MediaType{"woff", "font/woff"},
    MediaType{"woff2", "font/woff2"},     MediaType{"xml", "text/xml"},
};

}  // namespace

// Goes by the last extension of the last path segment, ignoring case: "a/b.HTML" gives "html" and
// so text/html, while "x.tar.gz" gives "gz", which the table lacks.
std::string_view media_type_for(std::string_view path) {
    auto slash = path.rfind('/');
    // Cutting at the last slash keeps dots in folder names out of it: "v1.2/readme" has no
    // extension.
    std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dot = last.rfind('.');
    // No dot, only a leading dot (".env") or a trailing dot ("file.") all count as having no
    // extension.
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == last.size()) return "application/octet-stream";
    const std::string ext = utils::text::ascii_lower(last.substr(dot + 1));
    auto it = std::lower_bound(kMediaTypes.begin(), kMediaTypes.end(), ext,
                               [](const MediaType& m, const std::string& e) { return m.ext < e; });
    // lower_bound yields the first entry not less than ext, which may be another extension or the
    // end, so equality is still checked.
    if (it != kMediaTypes.end() && it->ext == ext) return it->type;
    return "application/octet-stream";
}

FrontendRoutes::FrontendRoutes(AssetLookup lookup, std::string anonymous_id)
    : lookup_(std::move(lookup)), anonymous_id_(std::move(anonymous_id)) {}

std::string FrontendRoutes::maybe_inject_analytics(std::string_view bytes) const {
    if (bytes.find(kMarker) == std::string_view::npos) return std::string(bytes);
    // Dumping the id as JSON gives a quoted, escaped script string; the replace handler
    // substitutes invalid UTF-8 instead of throwing.
    std::string quoted;
    // Inside a script element "<", ">" and "&" are escaped too, so no id can close the element.
    for (char c : nlohmann::json(anonymous_id_).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)) {
        if (c == '<') quoted += "\\u003c";
        else if (c == '>') quoted += "\\u003e";
        else if (c == '&') quoted += "\\u0026";
        else quoted.push_back(c);
    }
    const std::string replacement =
        "<script id=\"__analytics__\">window.__ANALYTICS_ANONYMOUS_ID__ = " + quoted + ";</script>";
    std::string out;
    std::size_t start = 0;
    for (;;) {
        auto pos = bytes.find(kMarker, start);
        if (pos == std::string_view::npos) break;
        out.append(bytes.substr(start, pos - start));
        out += replacement;
        // The search resumes behind the marker in the source bytes, so inserted text is not
        // scanned again and repeated markers are all replaced.
        start = pos + kMarker.size();
    }
    out.append(bytes.substr(start));
    return out;
}

http::Response FrontendRoutes::serve_asset(std::string_view requested) const {
    std::string path(requested);
    std::replace(path.begin(), path.end(), '\\', '/');
    if (lookup_) {
        if (auto asset = lookup_(path)) {
            std::string_view type = media_type_for(path);
            http::Response r;
            r.headers.emplace_back("Content-Type", std::string(type));
            // Both "html" and "htm" map to text/html and reach the injection; other types are
            // copied as they are.
            r.body = type == "text/html" ? maybe_inject_analytics(asset->bytes) : std::string(asset->bytes);
            return r;
        }
        // Unknown paths land here whatever their extension, so the type is set to HTML rather than
        // derived from the request.
        if (auto index = lookup_("index.html")) {
            http::Response r;
            r.headers.emplace_back("Content-Type", "text/html");
            r.body = maybe_inject_analytics(index->bytes);
            return r;
        }
    }
    // Reached when no lookup was given, or when it has no index.html either.
    http::Response r;
    r.status = 404;
    r.body = "404 Not Found";
    return r;
}

boost::asio::awaitable<http::Response> frontend_root(const FrontendRoutes& frontend, http::Request&) {
    co_return frontend.serve_asset("index.html");
}

boost::asio::awaitable<http::Response> frontend_path(const FrontendRoutes& frontend, http::Request& req) {
    std::string path = utils::json::percent_decode(req.param("path").value_or(""));
    // Slashes are skipped after decoding, so encoded leading ones go too; a path of slashes alone
    // leaves an empty asset name.
    std::size_t skip = path.find_first_not_of('/');
    std::string_view asset;
    // The view points into path, which stays in the coroutine frame until serve_asset has
    // returned.
    if (skip != std::string::npos) asset = std::string_view(path).substr(skip);
    co_return frontend.serve_asset(asset);
}

}  // namespace orvanta::server::routes
