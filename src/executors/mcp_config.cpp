/*
 * Knows how each coding agent stores its MCP servers, rewrites a built-in server list into that
 * agent's format, and reads and writes the settings file. get_mcp_config supplies the key path and
 * the file syntax, read_mcp_settings loads the document, servers_at_path and
 * set_mcp_servers_in_config_path work on its server part, and write_mcp_settings stores the whole
 * document again. TOML and JSON both become a Json value on reading, so the path functions never
 * deal with the syntax. The only shared state is the parsed built-in list, which preconfigured_mcp
 * copies before changing.
 */
#include "executors/mcp_config.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

#include "executors/error.hpp"
#include "executors/file_write.hpp"
#include "executors/toml_document.hpp"
#include "utils/json/writer.hpp"
#include "utils/file_read.hpp"
#include "utils/log.hpp"

namespace orvanta::executors {
namespace {

namespace fs = std::filesystem;

auto log() { return utils::logger("executors::mcp_config"); }

// The ready-made servers. Packages run through npx are pinned: nothing runs at @latest.
constexpr std::string_view kPreconfiguredMcpServers = R"({
  "context7": {
    "type": "http",
    "url": "https://mcp.context7.com/mcp",
    "headers": {
      "CONTEXT7_API_KEY": "YOUR_API_KEY"
    }
  },
  "playwright": {
    "command": "npx",
    "args": [
      "@playwright/mcp@0.0.86"
    ]
  },
  "meta": {
    "context7": {
      "name": "Context7",
      "description": "Fetch up-to-date documentation and code examples",
      "url": "https://github.com/upstash/context7",
      "icon": "mcp-logos/context7logo.png"
    },
    "playwright": {
      "name": "Playwright",
      "description": "Browser automation with Playwright",
      "url": "https://github.com/microsoft/playwright-mcp",
      "icon": "mcp-logos/playwright_logo_icon.svg"
    }
  }
})";

constexpr std::string_view kOpencodeSchema = "https://opencode.ai/config.json";
constexpr std::string_view kAcceptValue = "application/json, text/event-stream";

// Parsed on the first call and shared afterwards; the language makes that initialization
// thread-safe. If parsing throws, the static stays uninitialized and the next call tries again.
const Json& preconfigured_document() {
    static const Json doc = [] {
        try {
            return Json::parse(kPreconfiguredMcpServers);
        } catch (const std::exception&) {
            throw std::logic_error("Failed to parse default MCP JSON");
        }
    }();
    return doc;
}

// Names server formats rather than agents, because several agents can share one. Unchanged passes
// the built-in entries on as they are written.
enum class Adaptation { Unchanged, Gemini, Cursor, Codex, Opencode, Copilot };

// An agent without a case falls back to Unchanged. Its settings key is chosen separately in
// servers_key, so adding an agent means looking at both switches.
Adaptation adaptation_of(BaseCodingAgent agent) {
    switch (agent) {
    case BaseCodingAgent::Gemini:
    case BaseCodingAgent::QwenCode: return Adaptation::Gemini;
    case BaseCodingAgent::Cursor: return Adaptation::Cursor;
    case BaseCodingAgent::Codex: return Adaptation::Codex;
    case BaseCodingAgent::Opencode: return Adaptation::Opencode;
    case BaseCodingAgent::Copilot: return Adaptation::Copilot;
    default: return Adaptation::Unchanged;
    }
}

// "amp.mcpServers" is a single key that contains a dot, not two levels. get_mcp_config stores it
// as one path element, and the path functions look up whole elements without splitting them.
std::string servers_key(BaseCodingAgent agent) {
    switch (agent) {
    case BaseCodingAgent::Amp: return "amp.mcpServers";
    case BaseCodingAgent::Codex: return "mcp_servers";
    case BaseCodingAgent::Opencode: return "mcp";
    default: return "mcpServers";
    }
}

// The type test has to come before get_ref, which throws for a value that is not a string. An
// entry without "type", such as one started by a command, counts as not HTTP.
bool is_http_server(const Json& s) {
    if (!s.is_object()) return false;
    auto t = s.find("type");
    return t != s.end() && t->is_string() && t->get_ref<const std::string&>() == "http";
}

// Expects an object, which callers ensure through is_http_server. A missing address becomes an
// empty string, so the rewritten entry still has the key.
Json url_of(const Json& s) {
    auto u = s.find("url");
    return u != s.end() ? *u : Json("");
}

// Gives a copy that the caller may extend without touching the server entry. Missing or malformed
// headers count as none.
Json headers_object(const Json& s) {
    auto h = s.find("headers");
    return (h != s.end() && h->is_object()) ? *h : Json::object();
}

// A string already set for Accept wins; a missing or non-string one is replaced by the default.
void ensure_accept(Json& headers) {
    auto a = headers.find("Accept");
    if (a != headers.end() && a->is_string()) return;
    headers["Accept"] = kAcceptValue;
}

// Removes `key` the way a swap-remove does: the last member takes its place.
std::optional<Json> swap_remove(Json& object, const std::string& key) {
    auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    Json removed = *it;
    const auto& items = object.get_ref<const Json::object_t&>();
    // Copied rather than referenced, since the name is compared and used as a key throughout the
    // rebuild.
    const std::string last = items.back().first;
    Json rebuilt = Json::object();
    for (const auto& [k, v] : items) {
        // The last member is skipped at its old place because it moves into the gap. Removing "a"
        // from {a, b, c} writes c where a stood, then b, then skips c, giving {c, b}. When the key
        // is itself the last member, nothing moves and the others keep their order.
        if (k == last && k != key) continue;
        if (k == key) {
            if (last != key) rebuilt[last] = items.back().second;
            continue;
        }
        rebuilt[k] = v;
    }
    // `items` refers into `object`, so it must not be used after this assignment.
    object = std::move(rebuilt);
    return removed;
}

}  // namespace

Json to_json(const McpConfig& config) {
    Json out = Json::object();
    out["servers"] = McpServerMapCodec::encode(config.servers);
    out["servers_path"] = config.servers_path;
    out["template"] = config.template_;
    out["preconfigured"] = config.preconfigured;
    out["is_toml_config"] = config.is_toml_config;
    return out;
}

// Works on a copy of the shared list in three stages: take "meta" out, rewrite the remaining
// entries for the agent, put "meta" back.
Json preconfigured_mcp(BaseCodingAgent agent) {
    Json servers = preconfigured_document();
    std::optional<Json> meta;
    // "meta" describes servers but is not one. Left in, it would be visited by the loops below,
    // and the Copilot branch would add "tools" to it.
    if (!servers.is_object()) servers = Json::object();
    else meta = swap_remove(servers, "meta");

    switch (adaptation_of(agent)) {
    case Adaptation::Unchanged: break;
    case Adaptation::Gemini:
        // `s` refers into `servers`, so assigning to it replaces the entry in place and keeps its
        // name and position. The new entry is finished first because its values are read from the
        // old one.
        for (auto& [name, s] : servers.items()) {
            if (!is_http_server(s)) continue;
            Json headers = headers_object(s);
            ensure_accept(headers);
            Json next = Json::object();
            next["httpUrl"] = url_of(s);
            next["headers"] = std::move(headers);
            s = std::move(next);
        }
        break;
    case Adaptation::Cursor:
        for (auto& [name, s] : servers.items()) {
            if (!is_http_server(s)) continue;
            // Headers are passed on as they are here, with no Accept added, unlike in the Gemini
            // and Opencode branches.
            auto h = s.find("headers");
            Json next = Json::object();
            next["url"] = url_of(s);
            next["headers"] = h != s.end() ? *h : Json::object();
            s = std::move(next);
        }
        break;
    case Adaptation::Codex: {
        // Only command-started servers are kept for Codex. From the built-in list, "context7" is
        // dropped as HTTP and "playwright" stays.
        Json kept = Json::object();
        for (const auto& [name, s] : servers.items())
            if (s.is_object() && !is_http_server(s) && s.contains("command")) kept[name] = s;
        servers = std::move(kept);
        if (meta && meta->is_object()) {
            Json filtered = Json::object();
            // Descriptions of dropped servers go too, so that "meta" never names a server absent
            // from the result.
            for (const auto& [name, m] : meta->items())
                if (servers.contains(name)) filtered[name] = m;
            servers["meta"] = std::move(filtered);
            // Already stored in filtered form; without the reset, the line after the switch would
            // overwrite it with the full one.
            meta.reset();
        }
        break;
    }
    case Adaptation::Opencode:
        for (auto& [name, s] : servers.items()) {
            if (is_http_server(s)) {
                Json headers = headers_object(s);
                ensure_accept(headers);
                Json next = Json::object();
                next["type"] = "remote";
                next["url"] = url_of(s);
                next["headers"] = std::move(headers);
                next["enabled"] = true;
                s = std::move(next);
            } else if (s.is_object() && s.contains("command")) {
                Json command = Json::array();
                const Json& c = s["command"];
                if (c.is_string() && !c.get_ref<const std::string&>().empty()) command.push_back(c);
                if (auto a = s.find("args"); a != s.end() && a->is_array())
                    for (const auto& item : *a) command.push_back(item);
                Json next = Json::object();
                next["type"] = "local";
                next["command"] = std::move(command);
                next["enabled"] = true;
                s = std::move(next);
            }
        }
        break;
    case Adaptation::Copilot:
        // Adds a field instead of rebuilding the entry, so the rest stays, and an existing "tools"
        // list is respected.
        for (auto& [name, s] : servers.items())
            if (s.is_object() && !s.contains("tools")) s["tools"] = Json::array({"*"});
        break;
    }

    if (meta) servers["meta"] = std::move(*meta);
    return servers;
}

// The template holds an empty object under the same key that `servers_path` names, so a document
// started from it can be searched and filled through that path. `servers` stays empty until
// set_servers is called.
McpConfig get_mcp_config(const CodingAgent& agent) {
    const BaseCodingAgent key = agent.base_coding_agent();
    McpConfig c;
    const std::string servers = servers_key(key);
    c.servers_path = {servers};
    c.template_ = Json::object();
    c.template_[servers] = Json::object();
    if (key == BaseCodingAgent::Opencode) c.template_["$schema"] = kOpencodeSchema;
    c.preconfigured = preconfigured_mcp(key);
    c.is_toml_config = key == BaseCodingAgent::Codex;
    return c;
}

bool supports_mcp(const CodingAgent& agent) { return agent.default_mcp_config_path().has_value(); }

// A failed read yields the template, while text that was read but does not parse throws. Callers
// therefore cannot mistake a damaged file for an empty one.
Json read_mcp_settings(const fs::path& path, const McpConfig& config) {
    std::string text;
    try {
        text = utils::files::read_regular_file(path);
    } catch (const std::system_error&) {
        return config.template_;
    }
    if (config.is_toml_config) return toml_document::to_json(text);
    try {
        return Json::parse(text);
    } catch (const Json::exception& e) {
        throw ExecutorError::json(e.what());
    }
}

// Walks by pointer, so nothing is copied until the servers are found. An empty path selects the
// document itself.
McpServerMap servers_at_path(const Json& doc, const std::vector<std::string>& servers_path) {
    const Json* cur = &doc;
    for (const auto& key : servers_path) {
        if (!cur->is_object()) return {};
        auto it = cur->find(key);
        if (it == cur->end()) return {};
        cur = &*it;
    }
    if (!cur->is_object()) return {};
    McpServerMap out;
    for (const auto& [k, v] : cur->items()) out.insert_or_assign(k, v);
    return out;
}

void set_mcp_servers_in_config_path(Json& doc, const std::vector<std::string>& servers_path,
                                    const McpServerMap& servers) {
    if (!doc.is_object()) doc = Json::object();
    if (servers_path.empty()) return;
    Json* cur = &doc;
    // Stops before the last key, which is assigned below. Writing the bound as i + 1 avoids
    // subtracting from an unsigned size.
    for (std::size_t i = 0; i + 1 < servers_path.size(); ++i) {
        // operator[] inserts null for a missing key, and the next line turns that into an object.
        // Siblings along the path are left alone; only the value at the final key is replaced
        // whole.
        Json& next = (*cur)[servers_path[i]];
        if (!next.is_object()) next = Json::object();
        cur = &next;
    }
    (*cur)[servers_path.back()] = McpServerMapCodec::encode(servers);
}

// Order matters: read the old text, test whether it parses, build the new text, and only then
// touch the disk. A failure to serialize thus leaves the existing file as it was.
void write_mcp_settings(const fs::path& path, const Json& doc, bool is_toml) {
    std::optional<std::string> original;
    try {
        original = utils::files::read_regular_file(path);
    } catch (const std::system_error&) {
    }
    // Stays true when there is no old text. The parse results below are discarded, as only success
    // or failure counts.
    bool readable = true;
    if (original) {
        try {
            if (is_toml) {
                auto parsed = toml_document::to_json(*original);
                (void)parsed;
            } else {
                auto parsed = Json::parse(*original);
                (void)parsed;
            }
        } catch (const std::exception&) {
            readable = false;
        }
    }
    // Only the TOML writer takes the old text, as the base whose layout it keeps, and only if that
    // text parsed. JSON is formatted afresh from the document.
    const std::string text = is_toml ? toml_document::from_json(doc, readable ? original : std::nullopt)
                                     : utils::json::to_pretty(doc);
    try {
        // A bare file name has an empty parent path, for which there is no folder to create.
        if (!path.parent_path().empty()) fs::create_directories(path.parent_path());
        // The copy must be made before the write below replaces the only instance of the old text.
        if (original && !readable) {
            const fs::path aside = files::keep_aside(path, "invalid");
            log()->warn("{} could not be read; kept a copy at {} before replacing it", path.string(), aside.string());
        }
        files::write_atomically(path, text);
    } catch (const std::system_error& e) {
        // Also the folder creation's filesystem_error.
        throw ExecutorError::io(e.code(), e.what());
    }
}

}  // namespace orvanta::executors
