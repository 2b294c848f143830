#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "executors/agents/coding_agent.hpp"

namespace orvanta::executors {

/// Where and how one agent keeps its MCP servers, for the MCP settings routes.
struct McpConfig {
    McpServerMap servers;
    std::vector<std::string> servers_path;
    Json template_;
    Json preconfigured;
    bool is_toml_config = false;

    /// Replaces `servers` whole.
    void set_servers(McpServerMap s) { servers = std::move(s); }
    bool operator==(const McpConfig&) const = default;
};

/// {"servers", "servers_path", "template", "preconfigured", "is_toml_config"}.
Json to_json(const McpConfig& config);

/// The ready-made servers rewritten into the agent's own server format, plus "meta".
Json preconfigured_mcp(BaseCodingAgent agent);

/// A fresh description of the agent's MCP settings with no servers. Never fails.
McpConfig get_mcp_config(const CodingAgent& agent);

/// Whether the agent's MCP settings file can be located (its folder is known).
bool supports_mcp(const CodingAgent& agent);

/// The agent's settings document from its file: the template when the file cannot be
/// read; TOML turned into the equal JSON value. Throws ExecutorError (Json or
/// TomlDeserialize) when the file's text does not parse.
Json read_mcp_settings(const std::filesystem::path& path, const McpConfig& config);

/// The servers found by following `servers_path` from the top; none when a key on
/// the way is missing or the value reached is not an object.
McpServerMap servers_at_path(const Json& doc, const std::vector<std::string>& servers_path);

/// Stores `servers` at `servers_path`, making objects on the way (a document or a value
/// on the way that is not an object becomes an empty object).
void set_mcp_servers_in_config_path(Json& doc, const std::vector<std::string>& servers_path,
                                    const McpServerMap& servers);

/// Writes the document back in the file's own syntax, creating its folder. A TOML file
/// keeps the comments and layout of what the document leaves unchanged. A file whose
/// text does not parse is copied aside first. The write replaces the file atomically.
/// Throws ExecutorError (Io, TomlSerialize).
void write_mcp_settings(const std::filesystem::path& path, const Json& doc, bool is_toml);

}  // namespace orvanta::executors
