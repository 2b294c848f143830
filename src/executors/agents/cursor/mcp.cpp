/*
 * Computes an approval id for each configured MCP server and adds the missing ids to a per-project
 * JSON file under the home folder. The project path is used twice: its slug picks the folder and
 * its text is hashed into each id, so both must come from the same string. Server definitions come
 * from the settings file, or from built-in defaults when that is absent or does not parse. The
 * inner function throws on file errors, and the outer one turns them into a warning so that the
 * caller can go on.
 */
#include "executors/agents/cursor/mcp.hpp"

#include <cstdint>
#include <set>
#include <span>
#include <vector>

#include <openssl/evp.h>

#include "executors/error.hpp"
#include "executors/agents/coding_agent.hpp"
#include "executors/agents/spawned.hpp"
#include "executors/file_write.hpp"
#include "executors/json_line.hpp"
#include "executors/logs/plan_steps.hpp"
#include "executors/mcp_config.hpp"
#include "utils/file_read.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace orvanta::executors::cursor {

namespace fs = std::filesystem;

namespace {

// Cursor's files are read as its output is, through the one bounded reader; a file
// it cannot take is a discarded value.
Json json_file_value(const std::string& text) {
    // A syntax error becomes a discarded value, which callers test for; other exceptions pass
    // through.
    try {
        return parse_json_line(text).value;
    } catch (const JsonSyntaxError&) {
        return Json(Json::value_t::discarded);
    }
}

auto log() { return utils::logger("executors::executors::cursor::mcp"); }

bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

fs::path project_path_of(const fs::path& dir) {
    std::error_code ec;
    // Resolving links gives one folder the same path, and so the same slug and ids, however it was
    // reached. If that fails, for instance because the folder does not exist, the path is used as
    // given.
    fs::path p = fs::canonical(dir, ec);
    if (ec) p = dir;
    // Only the fallback can be relative here, since a canonical path is absolute. If the current
    // folder cannot be read either, the path stays relative.
    if (p.is_relative()) {
        const fs::path cwd = fs::current_path(ec);
        if (!ec) p = cwd / p;
    }
    return p;
}

[[noreturn]] void io_failure(const std::system_error& e, const std::string& what) {
    throw ExecutorError::io(e.code(), what + ": " + e.what());
}

// Builds the array by hand with two-space indents, one id per line, and leaves the quoting and
// escaping to the JSON library. An empty list gives "[]".
std::string pretty_list(const std::vector<std::string>& ids) {
    std::string out = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        out += i ? ",\n  " : "\n  ";
        out += Json(ids[i]).dump();
    }
    out += ids.empty() ? "]" : "\n]";
    return out;
}

}  // namespace

// A separator is only remembered when seen and is written just before the next letter or digit.
// That folds runs into one dash and drops those at either end: "/srv/my__app/" gives "srv-my-app".
// Bytes of non-ASCII characters count as separators.
std::optional<std::string> cursor_project_slug(std::string_view path) {
    std::string out;
    bool dash = false;
    for (const char c : path) {
        if (alnum(c)) {
            if (dash && !out.empty()) out.push_back('-');
            dash = false;
            out.push_back(c);
        } else {
            dash = true;
        }
    }
    if (out.empty()) return std::nullopt;
    return out;
}

std::optional<std::string> compute_cursor_approval_id(std::string_view name, const Json& definition,
                                                      std::string_view project_path) {
    std::string text;
    try {
        // The hash covers this exact text, so a change in the members, the spacing or the path
        // gives a different id. Strict mode throws on invalid UTF-8, and the server then gets no
        // id.
        Json object = Json::object();
        object["path"] = std::string(project_path);
        object["server"] = definition;
        text = object.dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1) return std::nullopt;
    // The cut keeps 8 of the 32 digest bytes, written as 16 hex digits.
    return std::string(name) + "-" + logs::to_lower_hex(std::span<const std::uint8_t>(digest, length)).substr(0, 16);
}

Json default_cursor_mcp_servers() {
    Json out = Json::object();
    out["mcpServers"] = preconfigured_mcp(BaseCodingAgent::Cursor);
    return out;
}

void ensure_mcp_server_trust_impl(const fs::path& working_dir) {
    const fs::path project = project_path_of(working_dir);
    const auto home = agent_files::home();
    // Without a home folder, a path text or a slug there is no approval file to address, so the
    // function ends without an error.
    if (!home) return;
    const std::string project_text = utils::text::from_utf8_lossy(project.native());
    if (project_text.empty()) return;
    const auto slug = cursor_project_slug(project_text);
    if (!slug) return;

    const fs::path settings_path = *home / ".cursor" / "mcp.json";
    Json settings;
    std::optional<std::string> settings_text;
    try {
        settings_text = utils::files::read_regular_file_if_exists(settings_path);
    } catch (const std::system_error& e) {
        io_failure(e, "Failed to read " + settings_path.string());
    }
    // An absent settings file counts as the defaults, while one that exists but cannot be read is
    // an error.
    if (!settings_text) {
        settings = default_cursor_mcp_servers();
    } else {
        if (!utils::text::is_valid_utf8(*settings_text))
            throw ExecutorError::io(std::make_error_code(std::errc::illegal_byte_sequence),
                                    "stream did not contain valid UTF-8");
        settings = json_file_value(*settings_text);
        if (settings.is_discarded()) {
            log()->warn("Failed to parse Cursor MCP config; falling back to defaults for auto-approval bootstrap "
                        "error=invalid JSON path={}",
                        settings_path.string());
            settings = default_cursor_mcp_servers();
        }
    }
    // The defaults do not step in for settings that parse but have no "mcpServers" object; in that
    // case nothing is approved. The checks run in this order because each one relies on the one
    // before it.
    if (!settings.is_object() || !settings.contains("mcpServers") || !settings["mcpServers"].is_object()) return;

    const fs::path approvals_path = *home / ".cursor" / "projects" / *slug / "mcp-approvals.json";
    std::vector<std::string> existing;
    bool approvals_unreadable = false;
    std::optional<std::string> approvals_text;
    try {
        approvals_text = utils::files::read_regular_file_if_exists(approvals_path);
    } catch (const std::system_error& e) {
        io_failure(e, "Failed to read " + approvals_path.string());
    }
    if (approvals_text) {
        const Json list = json_file_value(*approvals_text);
        // One entry that is not a string rejects the whole list. The old ids are then not carried
        // over, and the new file holds just the ids computed below.
        bool ok = list.is_array();
        if (ok)
            for (const auto& v : list) ok = ok && v.is_string();
        if (ok) {
            for (const auto& v : list) existing.push_back(v.get<std::string>());
        } else {
            approvals_unreadable = true;
            log()->warn("Failed to parse existing Cursor MCP approvals; resetting file error=not a list of texts path={}",
                        approvals_path.string());
        }
    }

    // The set is only for lookup; the vectors keep the order, so old ids stay where they were and
    // new ones follow.
    std::set<std::string> known(existing.begin(), existing.end());
    std::vector<std::string> added;
    const Json& servers = settings["mcpServers"];
    for (auto it = servers.begin(); it != servers.end(); ++it) {
        // A key named "meta" is not treated as a server, nor is a value that is not an object.
        if (it.key() == "meta" || !it.value().is_object()) continue;
        auto id = compute_cursor_approval_id(it.key(), it.value(), project_text);
        // The insert reports false for an id that is already on file or was added in this loop, so
        // no id is appended twice.
        if (id && known.insert(*id).second) added.push_back(*id);
    }
    // Returning before any write also leaves an unreadable approval file in place when there is
    // nothing to add.
    if (added.empty()) return;
    existing.insert(existing.end(), added.begin(), added.end());
    try {
        // The per-project folder may not exist yet, and the write below needs it.
        fs::create_directories(approvals_path.parent_path());
        // A file that did not read is kept aside before it is replaced.
        if (approvals_unreadable) files::keep_aside(approvals_path, "unreadable");
        files::write_atomically(approvals_path, pretty_list(existing));
    } catch (const std::system_error& e) {
        io_failure(e, "Failed to write " + approvals_path.string());
    }
}

void ensure_mcp_server_trust(const fs::path& working_dir) {
    try {
        ensure_mcp_server_trust_impl(working_dir);
    } catch (const std::exception& e) {
        log()->warn("Cursor MCP approval bootstrap failed. MCP servers might be unavailable. error={}", e.what());
    }
}

}  // namespace orvanta::executors::cursor
