#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace orvanta::server {

/// Whether DISABLE_BROWSER_OPEN asks not to open a browser ("true", any case).
bool browser_open_disabled();

/// The opener command for a URL on this platform (argv form).
std::vector<std::string> browser_command(const std::string& url);

/// Opens `url` with the platform's opener in the background (WSL's is not waited
/// for); `on_failure` gets the reason when the opener cannot start or fails.
void spawn_url_open(std::string url, std::function<void(const std::string&)> on_failure);

/// Opens http://127.0.0.1:<port> in the default browser in the background;
/// a failure only logs a warning.
void spawn_browser_open(std::uint16_t port);

}  // namespace orvanta::server
