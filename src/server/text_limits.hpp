#pragma once

// Bounds of the request texts that reach an agent's argument vector or
// environment, git, or a file name. The system's limit on one argument or
// environment string is 128 KiB and a NUL ends it, so a longer name or one with a
// NUL would be stored and then fail every later start, merge or checkout. Such texts
// are refused when they arrive, with the field named. Texts that travel through
// standard input or a file (prompts, descriptions, file contents) are bounded only
// by the request body's limit.

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "utils/json/error.hpp"

namespace orvanta::server::text_limits {

/// Names: a project's, a branch's. They reach environment variables, git's ref
/// names and folder names, which file systems cap at 255 bytes.
inline constexpr std::size_t kNameBytes = 255;
/// Paths of this machine (a repository, a folder of rules or workflows).
inline constexpr std::size_t kPathBytes = 4096;
/// Titles: they reach commit messages, pull requests and branch names.
inline constexpr std::size_t kTitleBytes = 4096;
/// Shell text by purpose (project scripts, a profile's extra parameters): one
/// argument of the shell's command line, well below the system's 128 KiB.
inline constexpr std::size_t kShellTextBytes = 64 * 1024;
/// No bound beyond the body's; NUL is still refused.
inline constexpr std::size_t kUnbounded = static_cast<std::size_t>(-1);

/// Why `value` may not be stored as the field `field`: a NUL, or more than
/// `max_bytes` bytes. Nothing when it may.
inline std::optional<std::string> text_problem(std::string_view field, std::string_view value,
                                               std::size_t max_bytes = kUnbounded) {
    if (value.find('\0') != std::string_view::npos) return std::string(field) + " must not contain a NUL character";
    if (value.size() > max_bytes) {
        return std::string(field) + " is too long: " + std::to_string(value.size()) + " bytes (at most " +
               std::to_string(max_bytes) + ")";
    }
    return std::nullopt;
}

/// Throws ApiError::bad_request (400) with the text_problem() of the value.
void require_text(std::string_view field, std::string_view value, std::size_t max_bytes = kUnbounded);
void require_text(std::string_view field, const std::string& value, std::size_t max_bytes = kUnbounded);
/// The same for a value that may be absent.
void require_text(std::string_view field, const std::optional<std::string>& value,
                  std::size_t max_bytes = kUnbounded);

/// Walks a settings document (profiles, configuration): no text may hold a NUL, the
/// texts under one of `shell_keys` (directly or in a list) are shell text within
/// kShellTextBytes, those under one of `path_keys` paths within kPathBytes. Throws as
/// require_text(), naming the key. Each level walked is a level the body's reader
/// already allowed.
void require_settings_texts(const utils::json::Json& document, std::initializer_list<std::string_view> shell_keys,
                            std::initializer_list<std::string_view> path_keys = {});

}  // namespace orvanta::server::text_limits
