#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace orvanta::server {

/// One file of the embedded web application.
struct WebAssetRecord {
    const char* path;  ///< relative to the build output, "/" between folders
    std::uint64_t last_modified;
    std::array<std::uint8_t, 32> sha256;
    const unsigned char* data;
    std::size_t size;

    std::string_view path_view() const { return path; }
    std::string_view bytes() const { return {reinterpret_cast<const char*>(data), size}; }
};

/// The embedded web application, sorted by path in byte order (generated at build time).
std::span<const WebAssetRecord> web_assets();

/// Exact, case-sensitive lookup (backslashes read as "/"); nothing when absent.
const WebAssetRecord* find_web_asset(std::string_view path);

}  // namespace orvanta::server
