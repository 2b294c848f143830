#include "utils/embedded_assets.hpp"

#include <algorithm>
#include <string>

namespace orvanta::utils::assets {

std::optional<std::string_view> find_embedded(std::span<const EmbeddedFile> files, std::string_view name) {
    std::string key(name);
    std::replace(key.begin(), key.end(), '\\', '/');
    const auto it = std::lower_bound(files.begin(), files.end(), std::string_view(key),
                                     [](const EmbeddedFile& f, std::string_view k) { return f.name_view() < k; });
    if (it == files.end() || it->name_view() != key) return std::nullopt;
    return it->bytes();
}

}  // namespace orvanta::utils::assets
