/*
 * Looks up an embedded web file by its path, using a binary search over the sorted table.
 */
#include "server/web_assets.hpp"

#include <algorithm>
#include <string>

namespace orvanta::server {

const WebAssetRecord* find_web_asset(std::string_view requested) {
    std::string path(requested);
    std::replace(path.begin(), path.end(), '\\', '/');
    auto table = web_assets();
    auto it = std::lower_bound(table.begin(), table.end(), path,
                               [](const WebAssetRecord& r, const std::string& p) { return r.path_view() < p; });
    // lower_bound gives the first path not below the request, which may be a different one.
    if (it == table.end() || it->path_view() != path) return nullptr;
    return &*it;
}

}  // namespace orvanta::server
