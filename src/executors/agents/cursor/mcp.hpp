#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "utils/json/error.hpp"

// Marks every MCP server of the user's Cursor settings as approved for a project, in
// Cursor's per-project approval file, so a run without anyone to ask still has them.
namespace orvanta::executors::cursor {

using utils::json::Json;

/// The project folder's slug: every run of characters other than ASCII letters and
/// digits becomes "-", leading and trailing "-" dropped; nothing when that is empty.
std::optional<std::string> cursor_project_slug(std::string_view project_path);
/// The server's name, "-", and the first 16 hex digits of the SHA-256 of the compact
/// {"path", "server"} object.
std::optional<std::string> compute_cursor_approval_id(std::string_view name, const Json& definition,
                                                      std::string_view project_path);
/// {"mcpServers": the ready-made servers of the Cursor agent}.
Json default_cursor_mcp_servers();

/// Merges the ids into ~/.cursor/projects/<slug>/mcp-approvals.json. Blocking. Throws
/// ExecutorError (Io, Json) on file failures; a file with nothing new is not rewritten.
void ensure_mcp_server_trust_impl(const std::filesystem::path& working_dir);
/// The same, with every failure logged as a warning instead.
void ensure_mcp_server_trust(const std::filesystem::path& working_dir);

}  // namespace orvanta::executors::cursor
