#pragma once

#include <string>

namespace orvanta::utils {

/// The operating system as the system-information facility reports it.
struct OsInfo {
    std::string os_type;       ///< "Mac OS" on macOS, the kernel's name elsewhere
    std::string os_version;    ///< dotted numbers, or "Unknown"
    std::string architecture;  ///< "unknown" when none is reported
    std::string bitness;       ///< "64-bit", "32-bit" or "unknown bitness"
};

/// Asks the operating system; never fails.
OsInfo os_info();

/// Whether the process runs under WSL2; computed on the first call, then cached.
bool is_wsl2();

}  // namespace orvanta::utils
