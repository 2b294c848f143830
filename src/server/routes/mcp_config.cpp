// The agents' own MCP server settings: read from and written back to each agent's
// settings file on every request; nothing is kept here.

#include <filesystem>
#include <optional>
#include <utility>

#include "executors/profile.hpp"
#include "server/error.hpp"
#include "server/records/query_records.hpp"
#include "server/routes/config.hpp"
#include "utils/blocking.hpp"
#include "utils/json/query.hpp"
#include "utils/json/rejection.hpp"
#include "utils/json/writer.hpp"
#include "utils/response.hpp"

namespace orvanta::server::routes {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = utils::json;
using executors::BaseCodingAgent;
using executors::CodingAgent;


// The agent under its "DEFAULT" configuration. Blocking: the profile cache may load
// profiles.json on first use. Throws the configuration's validation error when the
// merged profiles have none.
CodingAgent default_agent(BaseCodingAgent agent) {
    auto found = executors::ExecutorConfigs::get_cached().get_coding_agent(executors::ExecutorProfileId{agent, std::nullopt});
    if (!found) throw services::config::ConfigError::validation("Executor not found");
    return std::move(*found);
}

// What both routes need once the agent is known, or the answer that ends the request.
struct AgentSettings {
    // Says where in the document the servers sit (servers_path) and whether the file is TOML.
    executors::McpConfig descriptor;
    fs::path path;
};

// Exactly one of the two is set when resolve returns, so callers test refusal and may then
// dereference settings.
struct Resolved {
    std::optional<AgentSettings> settings;
    std::optional<std::string> refusal;
};

// Refuses in two cases: the agent has no MCP support, worded by the caller, or its settings file
// cannot be located. An exception from default_agent is not turned into a refusal but passes
// through.
Resolved resolve(BaseCodingAgent key, std::string_view unsupported_text) {
    const CodingAgent agent = default_agent(key);
    Resolved out;
    if (!executors::supports_mcp(agent)) {
        out.refusal = std::string(unsupported_text);
        return out;
    }
    auto path = agent.default_mcp_config_path();
    if (!path) {
        out.refusal = "Could not determine config file path";
        return out;
    }
    out.settings = AgentSettings{executors::get_mcp_config(agent), std::move(*path)};
    return out;
}

// Reads, changes and writes the agent's document; the number of servers it held.
std::size_t replace_servers(const AgentSettings& settings, const executors::McpServerMap& servers) {
    // A bare file name has no parent, so there is no directory to create.
    if (settings.path.has_parent_path()) fs::create_directories(settings.path.parent_path());
    // A document that fails to parse throws here, before the write, so the file stays as it was.
    json::Json doc = executors::read_mcp_settings(settings.path, settings.descriptor);
    // Counted before the next call puts the new servers into the same document; afterwards the old
    // number would be lost.
    const std::size_t old_count = executors::servers_at_path(doc, settings.descriptor.servers_path).size();
    executors::set_mcp_servers_in_config_path(doc, settings.descriptor.servers_path, servers);
    executors::write_mcp_settings(settings.path, doc, settings.descriptor.is_toml_config);
    return old_count;
}

}  // namespace

// Compares counts, not contents: 0 and 2 give "Added 2", 3 and 0 give "was 3, now 0", and swapping
// one server for another gives the equal-count text with "1 server(s)".
std::string mcp_update_summary(std::size_t old_count, std::size_t new_count) {
    if (old_count == 0 && new_count == 0) return "No MCP servers configured";
    if (old_count == 0) return "Added " + std::to_string(new_count) + " MCP server(s)";
    if (old_count == new_count) return "Updated MCP server configuration (" + std::to_string(new_count) + " server(s))";
    return "Updated MCP server configuration (was " + std::to_string(old_count) + ", now " +
           std::to_string(new_count) + ")";
}

asio::awaitable<http::Response> get_mcp_servers(http::Request& request) {
    const auto query = read_query<records::McpServerQuery>(request);

    const BaseCodingAgent key = query.executor;
    // Runs as a blocking job because default_agent may load the profiles from disk.
    auto resolving = [key] { return resolve(key, "MCP not supported by this executor"); };
    Resolved resolved = co_await utils::spawn_blocking(std::move(resolving));
    if (resolved.refusal) co_return json_failure(std::move(*resolved.refusal));

    // A reference into resolved, which stays in the coroutine frame; the reading job below can
    // therefore borrow it while this coroutine waits.
    AgentSettings& settings = *resolved.settings;
    // A file that does not parse propagates as the executor error (answered 500).
    auto reading = [&settings] { return executors::read_mcp_settings(settings.path, settings.descriptor); };
    json::Json doc = co_await utils::spawn_blocking(std::move(reading));

    GetMcpServerResponse answer;
    // Moved only after the read has finished, since the reading job still used the descriptor.
    answer.mcp_config = std::move(settings.descriptor);
    // The path is taken from answer because settings.descriptor has just been moved from.
    answer.mcp_config.set_servers(executors::servers_at_path(doc, answer.mcp_config.servers_path));
    // A file path may hold bytes that are not valid UTF-8, which JSON text cannot carry.
    answer.config_path = json::to_valid_utf8(settings.path.native());
    co_return json_ok(json::to_json(answer));
}

// Query and body are both parsed before the settings file is touched, so a malformed request
// changes nothing.
asio::awaitable<http::Response> update_mcp_servers(http::Request& request) {
    const auto query = read_query<records::McpServerQuery>(request);
    const auto body = read_json_body<records::UpdateMcpServersBody>(request);

    const BaseCodingAgent key = query.executor;
    auto resolving = [key] { return resolve(key, "This executor does not support MCP servers"); };
    Resolved resolved = co_await utils::spawn_blocking(std::move(resolving));
    if (resolved.refusal) co_return json_failure(std::move(*resolved.refusal));

    const AgentSettings& settings = *resolved.settings;
    // Borrowed from body, which lives in the coroutine frame until the awaited write is done.
    const executors::McpServerMap& servers = body.servers;
    std::optional<std::size_t> old_count;
    std::optional<std::string> failure;
    auto writing = [&settings, &servers] { return replace_servers(settings, servers); };
    // Only errors from reading, changing or writing the file become a failure message; those
    // thrown while resolving the agent have already left the handler.
    try {
        old_count = co_await utils::spawn_blocking(std::move(writing));
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) co_return json_failure("Failed to update MCP servers: " + *failure);
    // old_count is set whenever failure is not, so the dereference holds.
    co_return json_ok(mcp_update_summary(*old_count, servers.size()));
}

}  // namespace orvanta::server::routes
