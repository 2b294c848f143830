/*
 * Checks how each coding agent's MCP server settings are described, preset, read and written. An
 * agent's config gives the path to its server map, a template and whether the file is TOML. The
 * usual round trip reads the settings into a Json document, replaces the server map at that path
 * and writes the document back. The file tests do this below an AgentEnv's folders and check that
 * unrelated settings, TOML comments, symbolic links and unparsable old text survive a save.
 */
#include <gtest/gtest.h>

#include "executors/error.hpp"
#include "executors/mcp_config.hpp"
#include "support.hpp"
#include "utils/json/record.hpp"
#include "utils/json/writer.hpp"

namespace orvanta::executors {
namespace {

namespace fs = std::filesystem;
namespace json = utils::json;
using testing::AgentEnv;

// Builds an agent with empty settings from its JSON form, such as {"CODEX":{}}. The key is
// inserted without escaping, so it must be plain text.
CodingAgent agent_of(std::string_view key) { return json::from_text<CodingAgent>("{\"" + std::string(key) + "\":{}}"); }

// Returns compact text, so comparing two presets also compares the order of their keys.
std::string preset(std::string_view key) { return json::to_compact(preconfigured_mcp(agent_of(key).base_coding_agent())); }

TEST(McpConfig, DescriptionPerAgent) {
    const auto codex = get_mcp_config(agent_of("CODEX"));
    EXPECT_EQ(codex.servers_path, std::vector<std::string>{"mcp_servers"});
    EXPECT_TRUE(codex.is_toml_config);
    EXPECT_EQ(json::to_compact(codex.template_), R"({"mcp_servers":{}})");
    EXPECT_TRUE(codex.servers.empty());
    // The path has a single element: "amp.mcpServers" is one key with a dot in its name, not two
    // nested levels.
    EXPECT_EQ(get_mcp_config(agent_of("AMP")).servers_path, std::vector<std::string>{"amp.mcpServers"});
    const auto opencode = get_mcp_config(agent_of("OPENCODE"));
    EXPECT_EQ(opencode.template_.begin().key(), "mcp");
    // Sorted keys would put "$schema" first, so these two checks show that the template keeps its
    // own order.
    EXPECT_EQ((++opencode.template_.begin()).key(), "$schema");
    EXPECT_EQ(get_mcp_config(agent_of("CURSOR")).servers_path, std::vector<std::string>{"mcpServers"});

    auto c = get_mcp_config(agent_of("CLAUDE_CODE"));
    c.set_servers({{"x", Json::object()}});
    // Setting an empty map clears the server set just before, because set_servers replaces the map
    // and does not merge into it.
    c.set_servers({});
    EXPECT_TRUE(c.servers.empty());
    const auto written = to_json(c);
    std::vector<std::string> keys;
    for (const auto& [k, v] : written.items()) keys.push_back(k);
    // The member template_ is written under the key "template", and the order of the keys is part
    // of the expectation.
    EXPECT_EQ(keys, (std::vector<std::string>{"servers", "servers_path", "template", "preconfigured", "is_toml_config"}));
}

TEST(McpConfig, PresetsAdaptedPerAgent) {
    EXPECT_EQ(preset("GEMINI"), preset("QWEN_CODE"));
    EXPECT_EQ(preset("CLAUDE_CODE"), preset("AMP"));
    EXPECT_EQ(preset("CLAUDE_CODE"), preset("KIV_CLI"));

    const Json unchanged = preconfigured_mcp(BaseCodingAgent::ClaudeCode);
    ASSERT_EQ(unchanged.size(), 3u);
    EXPECT_EQ(unchanged.back().size(), 2u);  // meta last, one entry per server
    // Nothing runs at @latest.
    EXPECT_EQ(unchanged["playwright"]["args"][0].get<std::string>().find("@latest"), std::string::npos);

    const Json gemini = preconfigured_mcp(BaseCodingAgent::Gemini);
    // For Gemini the address moves to "httpUrl" and an Accept header is added. The playwright
    // entry, started by a command, stays as it was.
    EXPECT_EQ(json::to_compact(gemini["context7"]),
              R"({"httpUrl":"https://mcp.context7.com/mcp","headers":{"CONTEXT7_API_KEY":"YOUR_API_KEY","Accept":"application/json, text/event-stream"}})");
    EXPECT_EQ(gemini["playwright"], unchanged["playwright"]);

    EXPECT_EQ(json::to_compact(preconfigured_mcp(BaseCodingAgent::Cursor)["context7"]),
              R"({"url":"https://mcp.context7.com/mcp","headers":{"CONTEXT7_API_KEY":"YOUR_API_KEY"}})");

    const Json codex = preconfigured_mcp(BaseCodingAgent::Codex);
    // Two members remain, playwright and meta, so context7 is left out for Codex. Its description
    // must leave meta as well, or meta would name a server that is not offered.
    ASSERT_EQ(codex.size(), 2u);
    EXPECT_TRUE(codex.contains("playwright"));
    EXPECT_EQ(codex["meta"].size(), 1u);
    EXPECT_TRUE(codex["meta"].contains("playwright"));

    const Json opencode = preconfigured_mcp(BaseCodingAgent::Opencode);
    EXPECT_EQ(json::to_compact(opencode["context7"]),
              R"({"type":"remote","url":"https://mcp.context7.com/mcp","headers":{"CONTEXT7_API_KEY":"YOUR_API_KEY","Accept":"application/json, text/event-stream"},"enabled":true})");
    EXPECT_EQ(opencode["playwright"]["type"], "local");
    EXPECT_EQ(opencode["playwright"]["command"][0], "npx");
    // The program and its arguments are joined into one list here: "npx" followed by one argument
    // makes two elements.
    EXPECT_EQ(opencode["playwright"]["command"].size(), 2u);
    EXPECT_EQ(opencode["playwright"]["enabled"], true);

    const Json copilot = preconfigured_mcp(BaseCodingAgent::Copilot);
    EXPECT_EQ(json::to_compact(copilot["context7"]["tools"]), R"(["*"])");
    EXPECT_EQ(copilot["context7"].size(), 4u);
    EXPECT_EQ(copilot["playwright"].size(), 3u);
    EXPECT_EQ(copilot.size(), 3u);
}

TEST(McpConfig, SupportNeedsAHomeFolder) {
    AgentEnv env;
    EXPECT_TRUE(supports_mcp(agent_of("CLAUDE_CODE")));
    EXPECT_EQ(agent_of("CLAUDE_CODE").default_mcp_config_path(), env.home() / ".claude.json");
    // OpenCode's file is expected under the environment's config folder, while Claude Code's sits
    // directly in the home folder.
    EXPECT_EQ(agent_of("OPENCODE").default_mcp_config_path(), env.root() / "config" / "opencode" / "opencode.json");
}

TEST(McpConfig, JsonSettingsReadAndWrite) {
    AgentEnv env;
    const auto cfg = get_mcp_config(agent_of("CLAUDE_CODE"));
    const fs::path path = env.home() / ".claude.json";
    // An unreadable (here missing) file gives the template.
    EXPECT_EQ(read_mcp_settings(path, cfg), cfg.template_);

    orvanta::testing::write_file(path, R"({"theme":"dark","mcpServers":{"a":{"command":"x"}},"numStartups":3})");
    Json doc = read_mcp_settings(path, cfg);
    EXPECT_EQ(servers_at_path(doc, cfg.servers_path).size(), 1u);
    // The given map replaces the old one, so server "a" disappears. The neighbouring keys "theme"
    // and "numStartups" keep their values and their places.
    set_mcp_servers_in_config_path(doc, cfg.servers_path, {{"b", Json{{"command", "y"}}}});
    // The last argument chooses the format: false writes JSON, true writes TOML.
    write_mcp_settings(path, doc, false);
    const Json back = Json::parse(orvanta::testing::read_file(path));
    EXPECT_EQ(json::to_compact(back), R"({"theme":"dark","mcpServers":{"b":{"command":"y"}},"numStartups":3})");

    // A folder that does not exist yet is made; a document that is no object becomes one.
    const fs::path nested = env.home() / ".config" / "amp" / "settings.json";
    Json scalar = 5;
    set_mcp_servers_in_config_path(scalar, {"amp.mcpServers"}, {});
    write_mcp_settings(nested, scalar, false);
    // Pretty, and the file ends at its last brace.
    EXPECT_EQ(orvanta::testing::read_file(nested), "{\n  \"amp.mcpServers\": {}\n}");

    // Text that is not JSON is an error to show, and is kept aside before a save replaces it.
    orvanta::testing::write_file(path, "{ not json");
    EXPECT_THROW((void)read_mcp_settings(path, cfg), ExecutorError);
    write_mcp_settings(path, cfg.template_, false);
    bool kept = false;
    // The kept copy's name has a suffix after this prefix, so the folder is searched for it. Its
    // content must equal the broken text exactly.
    for (const auto& e : fs::directory_iterator(env.home()))
        if (e.path().filename().string().starts_with(".claude.json.invalid-"))
            kept = orvanta::testing::read_file(e.path()) == "{ not json";
    EXPECT_TRUE(kept);

    // A settings file kept elsewhere through a link (dotfiles) keeps its link.
    const fs::path real = env.home() / "dotfiles" / "claude.json";
    fs::create_directories(real.parent_path());
    orvanta::testing::write_file(real, R"({"mcpServers":{}})");
    // The regular file has to go first, since create_symlink fails when the path already exists.
    fs::remove(path);
    fs::create_symlink(real, path);
    write_mcp_settings(path, doc, false);
    EXPECT_TRUE(fs::is_symlink(path));
    // The document still holds server "b" from above. Finding it in the real file shows that the
    // save went through the link to its target.
    EXPECT_NE(orvanta::testing::read_file(real).find(R"("b")"), std::string::npos);
}

TEST(McpConfig, ServersAtPathEdgeCases) {
    // A value of the wrong type and a missing key both give an empty map, not an error.
    EXPECT_TRUE(servers_at_path(Json::parse(R"({"mcpServers":[1]})"), {"mcpServers"}).empty());
    EXPECT_TRUE(servers_at_path(Json::parse(R"({"other":{}})"), {"mcpServers"}).empty());
    Json doc = Json::parse(R"({"a":3})");
    // The number at "a" stands where an object is needed on the way to "b", so it is replaced by
    // one. Missing levels are created.
    set_mcp_servers_in_config_path(doc, {"a", "b"}, {{"s", 1}});
    EXPECT_EQ(json::to_compact(doc), R"({"a":{"b":{"s":1}}})");
}

// Comments stand at the top, after a value and inside a table, so a save is tested against all
// three positions. The key "model" appears both at the top level and in a profile, and the two
// must not be confused.
constexpr const char* kCodexConfig = R"(# Codex settings, edited by hand
model = "gpt-5.1"  # the model I like

[mcp_servers.fs]
# local files
command = "npx"
args = ["-y", "@modelcontextprotocol/server-filesystem@2025.8.21", "/tmp"]

[profiles.work]
model = "o3"
)";

TEST(McpConfig, TomlSettingsKeepCommentsAndLayout) {
    AgentEnv env;
    const auto cfg = get_mcp_config(agent_of("CODEX"));
    const fs::path path = env.home() / ".codex" / "config.toml";
    orvanta::testing::write_file(path, kCodexConfig);

    Json doc = read_mcp_settings(path, cfg);
    EXPECT_EQ(doc["model"], "gpt-5.1");
    auto servers = servers_at_path(doc, cfg.servers_path);
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_EQ(servers["fs"]["args"].size(), 3u);

    // The new server is added to the map just read, because the setter replaces everything at the
    // path. Passing this server alone would remove "fs".
    servers["play"] = Json{{"command", "npx"}, {"args", {"@playwright/mcp@0.0.86"}}};
    set_mcp_servers_in_config_path(doc, cfg.servers_path, servers);
    write_mcp_settings(path, doc, true);

    const std::string text = orvanta::testing::read_file(path);
    // The Json document carries no comments, so these can come only from the file on disk. Writing
    // TOML must therefore edit the existing text and not print the document afresh.
    EXPECT_NE(text.find("# Codex settings, edited by hand"), std::string::npos) << text;
    EXPECT_NE(text.find("# the model I like"), std::string::npos) << text;
    EXPECT_NE(text.find("# local files"), std::string::npos) << text;
    // The user's keys keep their order: the model first, then the servers, then the profiles.
    EXPECT_LT(text.find("model = \"gpt-5.1\""), text.find("[mcp_servers.fs]")) << text;
    EXPECT_LT(text.find("[mcp_servers.fs]"), text.find("[profiles.work]")) << text;
    EXPECT_NE(text.find("[mcp_servers.play]\ncommand = \"npx\""), std::string::npos) << text;
    // The server tables have their own dotted headers, so no bare parent header should appear
    // above them.
    EXPECT_EQ(text.find("[mcp_servers]\n"), std::string::npos) << text;

    // Reading the result back proves that the edited text is still valid TOML and that the
    // profile's model kept its own value.
    const Json again = read_mcp_settings(path, cfg);
    EXPECT_EQ(servers_at_path(again, cfg.servers_path).size(), 2u);
    EXPECT_EQ(again["profiles"]["work"]["model"], "o3");

    // Removing a server removes its table and nothing else.
    Json fewer = again;
    // Leaving "fs" out of the map is what removes it.
    set_mcp_servers_in_config_path(fewer, cfg.servers_path, {{"play", servers["play"]}});
    write_mcp_settings(path, fewer, true);
    const std::string after = orvanta::testing::read_file(path);
    // This text occurs only in the arguments of "fs", so its absence shows that the table's body
    // went too.
    EXPECT_EQ(after.find("server-filesystem"), std::string::npos) << after;
    EXPECT_NE(after.find("# the model I like"), std::string::npos) << after;
}

TEST(McpConfig, TomlEdgeCases) {
    AgentEnv env;
    const auto cfg = get_mcp_config(agent_of("CODEX"));
    const fs::path path = env.home() / ".codex" / "config.toml";
    orvanta::testing::write_file(path, "  \n\t\n");
    // A file of nothing but white space gives an empty object, unlike a missing file, which gives
    // the template with its empty server map.
    EXPECT_EQ(read_mcp_settings(path, cfg), Json::object());
    orvanta::testing::write_file(path, "model = ");
    try {
        (void)read_mcp_settings(path, cfg);
        // Reached only if the read did not throw. Catching the error by hand allows its kind to be
        // checked, which EXPECT_THROW alone would not do.
        FAIL();
    } catch (const ExecutorError& e) {
        EXPECT_EQ(e.kind(), ExecutorError::Kind::TomlDeserialize);
    }
    // TOML has no null inside a list.
    Json doc = Json::parse(R"({"mcp_servers":{"x":{"args":[null]}}})");
    try {
        // Uses a new path because config.toml now holds broken text. With no earlier content to
        // parse, the error has to come from the null in the document.
        write_mcp_settings(env.home() / ".codex" / "other.toml", doc, true);
        FAIL();
    } catch (const ExecutorError& e) {
        EXPECT_EQ(e.kind(), ExecutorError::Kind::TomlSerialize);
    }
}

}  // namespace
}  // namespace orvanta::executors
