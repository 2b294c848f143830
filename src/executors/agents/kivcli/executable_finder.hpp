#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// Where kivcli is found when the settings name no program: on PATH, by
// asking "which", then beside the system's own executable as desktop packages place it.
namespace orvanta::executors::kivcli::executable_finder {

/// The agent's program name.
inline constexpr std::string_view kProgram = "palvirex";

/// The first hit, or throws std::system_error (no_such_file_or_directory) with the
/// not-found text. Blocks (metadata reads and one run of "which"). `running_exe` stands
/// in for the path of the running executable (tests); by default it is read from the
/// system. A copy found beside the executable is made executable only when it is a
/// regular file of the user's own.
std::filesystem::path find_executable(std::optional<std::filesystem::path> running_exe = std::nullopt);

/// The text of the not-found error, pointing to the build's website.
std::string not_found_text();
/// The same pointing to `website_url`; without its last sentence when that is empty.
std::string not_found_text(std::string_view website_url);

}  // namespace orvanta::executors::kivcli::executable_finder
