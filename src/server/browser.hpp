#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvanta::server {

/// Whether DISABLE_BROWSER_OPEN asks not to open a browser ("true", any case).
bool browser_open_disabled();

/// The opener command for a URL on this platform (argv form).
std::vector<std::string> browser_command(const std::string& url);

/// Opens http://127.0.0.1:<port> in the default browser in the background;
/// a failure only logs a warning.
void spawn_browser_open(std::uint16_t port);

}  // namespace orvanta::server
