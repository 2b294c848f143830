#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "executors/session_error.hpp"
#include "utils/json/error.hpp"

namespace orvanta::executors::codex {

/// Length of a session id: a hyphenated UUID, hex digits of either case.
inline constexpr std::size_t kUuidTextSize = 36;

/// Codex's rollout files under ~/.codex/sessions: finding a session's file, copying it
/// under a new session id for a follow-up (the source is never changed), and reading a
/// session id back from a file name. Blocking file access; throws SessionError.
struct SessionHandler {
    static std::filesystem::path sessions_dir();
    /// Depth first, in the order the folder lists; failures inside sub-folders are
    /// skipped, and links to folders are not followed.
    static std::filesystem::path find_rollout_file(const std::filesystem::path& dir, std::string_view session_id);
    /// The new file, under sessions/Y/M/D of the local date, its header carrying a new id.
    static std::filesystem::path fork_rollout_file(std::string_view session_id);
    static void rewrite_session_meta(utils::json::Json& meta, std::string_view new_id);
    static std::string extract_session_id_from_rollout_path(const std::filesystem::path& path);
};

}  // namespace orvanta::executors::codex
