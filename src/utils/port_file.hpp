#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace orvanta::utils::port_file {

/// The folder "<system temp>/<app_name>", created owner-only when missing.
/// Throws std::system_error when it cannot be created or belongs to another user.
std::filesystem::path app_temp_dir(std::string_view app_name);

/// Replaces "<temp>/orvanta/orvanta.port" with the port's decimal digits (no line
/// end) and returns the file's path. Throws std::system_error. Runs on the
/// blocking pool.
boost::asio::awaitable<std::filesystem::path> write_port_file(std::uint16_t port);

/// Reads "<temp>/<app_name>/<app_name>.port". Throws std::system_error; a file
/// that holds no port gives an invalid-data error. Runs on the blocking pool.
boost::asio::awaitable<std::uint16_t> read_port_file(std::string_view app_name);

/// Synchronous forms of the two operations above.
std::filesystem::path write_port_file_sync(std::uint16_t port);
std::uint16_t read_port_file_sync(std::string_view app_name);

/// Parses the port file's text: trimmed, an optional "+", digits only, at most 65535.
std::optional<std::uint16_t> parse_port_text(std::string_view text);

}  // namespace orvanta::utils::port_file
