#pragma once

namespace orvanta::utils {

/// Whether the process runs under WSL2; computed on the first call, then cached.
bool is_wsl2();

}  // namespace orvanta::utils
