// The settings routes over a real local deployment in temporary folders, served by
// the real listener on loopback: system information, configuration saves with their
// analytics events, sounds, the agents' MCP settings files and the executor profiles.

#include <sys/utsname.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "executors/profile.hpp"
#include "executors/toml_document.hpp"
#include "local_deployment/local_deployment.hpp"
#include "server/http/listener.hpp"
#include "server/routes/config.hpp"
#include "support/http_client.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_env.hpp"
#include "utils/embedded_assets.hpp"

namespace orvanta::server::routes {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Json = utils::json::Json;
using services::config::Config;
using testing::read_file;
using testing::write_file;

// The line ends in CRLF because header text is handed to the HTTP client as raw header lines.
const std::string kJsonHeader = "Content-Type: application/json\r\n";
const std::string kPlaceholder(kSecretPlaceholder);

// Events are recorded on the loop thread while the test reads them from its own, so both methods
// take the lock.
class RecordingAnalytics final : public deployment::AnalyticsService {
public:
    void track(std::string event, Json properties) override {
        std::lock_guard lock(mu_);
        events_.emplace_back(std::move(event), std::move(properties));
    }
    // Hands over the recorded events and leaves the list empty in one locked step, so each call
    // returns just what came in since the one before. Tests also call it to throw away events
    // caused by their preparation.
    std::vector<std::pair<std::string, Json>> take() {
        std::lock_guard lock(mu_);
        return std::exchange(events_, {});
    }

private:
    std::mutex mu_;
    std::vector<std::pair<std::string, Json>> events_;
};

// Stands in for the search of the user's project folders: finds nothing, counts calls.
class CountingFinder final : public deployment::RepositoryFinder {
public:
    asio::awaitable<std::vector<deployment::FoundRepository>> list_common_git_repos(
        std::optional<std::size_t>, std::chrono::milliseconds, std::chrono::milliseconds) override {
        // An Asio coroutine starts suspended, so this counts searches that are really awaited and
        // not mere calls that build the awaitable.
        ++calls;
        co_return std::vector<deployment::FoundRepository>{};
    }
    // Atomic because the loop thread raises it while the test thread reads it.
    std::atomic<int> calls{0};
};

class ConfigRoutesTest : public ::testing::Test {
protected:
    void SetUp() override {
        env_.apply();
        // PATH is cut down to the system folders so that programs installed elsewhere on the
        // machine do not show up in the tests. The old value is restored in TearDown; an unset
        // PATH is remembered as empty text.
        const char* old_path = std::getenv("PATH");
        saved_path_ = old_path ? old_path : "";
        ::setenv("PATH", "/usr/bin:/bin", 1);
        ::unsetenv("DISABLE_AUTO_PROJECT_SETUP");
        // The profile cache is process-wide: start from this test's (absent) profiles.json.
        executors::ExecutorConfigs::reload();

        // The loop must already run when `create` is awaited below, or `get()` would never return.
        // The work guard keeps the thread alive between requests.
        thread_ = std::thread([this] { io_.run(); });
        auto ex = io_.get_executor();
        fs::create_directories(config_dir());
        local_deployment::LocalDeploymentOptions options;
        options.config_path = config_dir() / "config.json";
        options.database_path = env_.root() / "db.sqlite";
        // The deployment gets shared pointers to the two fakes and the fixture keeps its own, so a
        // test can inspect what the routes did to them.
        options.hooks.analytics = analytics_;
        options.hooks.repository_finder = finder_;
        deployment_ = asio::co_spawn(ex, local_deployment::LocalDeployment::create(ex, options), asio::use_future).get();

        auto router = std::make_shared<http::Router>();
        mount_config_routes(*router, deployment_);
        port_ = testing::serve_on_loopback(ex, router);
    }
    void TearDown() override {
        // The loop is stopped and joined first, so no handler is still running while the profile
        // file and the shared cache are put back.
        io_.stop();
        thread_.join();
        std::error_code ec;
        // The error code form does not throw; most tests here never create this file.
        fs::remove(profiles_file(), ec);
        executors::ExecutorConfigs::reload();
        ::setenv("PATH", saved_path_.c_str(), 1);
    }

    // The configuration has a folder to itself, apart from the database in the root. The
    // failed-save test can therefore replace the whole folder with a file and leave the rest of
    // the deployment working.
    fs::path config_dir() const { return env_.root() / "cfg"; }
    fs::path profiles_file() const { return env_.data_dir() / "profiles.json"; }

    // JSON is the default content type. Tests that pass `{}` or "" as headers send none, which
    // some routes refuse.
    testing::HttpReply call(const std::string& method, const std::string& target, const std::string& body = {},
                            const std::string& headers = kJsonHeader) {
        return testing::http_request(port_, method, target, body, headers);
    }
    // The envelope of a JSON answer with its status checked.
    Json envelope(const testing::HttpReply& reply, int status = 200) {
        EXPECT_EQ(reply.status, status) << reply.body;
        EXPECT_NE(reply.head.find("application/json"), std::string::npos) << reply.head;
        return Json::parse(reply.body);
    }
    Json info() { return envelope(call("GET", "/api/info"))["data"]; }
    // Reads the configuration straight from the deployment, so secrets appear with their real
    // values here, while `info()` shows what a client gets.
    Json stored_config_json() { return utils::json::to_json(deployment_->config()->read()); }
    testing::HttpReply put_config(const Json& config) { return call("PUT", "/api/config", config.dump()); }

    testing::TestEnv env_;
    std::string saved_path_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
    std::thread thread_;
    // Both fakes are built with the fixture, so they exist before SetUp puts them into the
    // options.
    std::shared_ptr<RecordingAnalytics> analytics_ = std::make_shared<RecordingAnalytics>();
    std::shared_ptr<CountingFinder> finder_ = std::make_shared<CountingFinder>();
    std::shared_ptr<local_deployment::LocalDeployment> deployment_;
    std::uint16_t port_ = 0;
};

// The keys come in the order of the document, so comparing the list with a fixed one checks the
// order of the members as well as their names.
std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> out;
    for (const auto& [k, v] : object.items()) out.push_back(k);
    return out;
}

// ---- system information ----

TEST_F(ConfigRoutesTest, InfoCarriesConfigProfilesEnvironmentAndCapabilities) {
    const Json data = info();
    EXPECT_EQ(keys_of(data), (std::vector<std::string>{"config", "executors", "environment", "capabilities"}));
    EXPECT_EQ(data["config"], stored_config_json());
    EXPECT_TRUE(data["executors"]["CLAUDE_CODE"].contains("DEFAULT"));
    // The answer must equal the cached profiles put through the same codec; only the `executors`
    // member of that encoding is sent.
    EXPECT_EQ(data["executors"], executors::ExecutorConfigsCodec::encode(executors::ExecutorConfigs::get_cached())["executors"]);

    struct utsname name {};
    ASSERT_EQ(::uname(&name), 0);
    const Json& env = data["environment"];
    EXPECT_EQ(keys_of(env), (std::vector<std::string>{"os_type", "os_version", "os_architecture", "bitness"}));
    EXPECT_EQ(env["os_type"], std::string(name.sysname));
    EXPECT_EQ(env["os_architecture"], std::string(name.machine));
    EXPECT_EQ(env["bitness"], "64-bit");
    // `rfind(x, 0) == 0` is a prefix test: it looks for a match at position 0 only. With a kernel
    // release of "6.8.0-45-generic", an `os_version` of "6.8.0" passes.
    EXPECT_EQ(std::string(name.release).rfind(env["os_version"].get<std::string>(), 0), 0u) << env;

    // OPENCODE has no built-in profile, so it is absent until profiles.json adds one.
    const Json& caps = data["capabilities"];
    EXPECT_EQ(caps["CODEX"], Json::parse(R"(["SESSION_FORK"])"));
    EXPECT_EQ(caps["CLAUDE_CODE"], Json::parse(R"(["SESSION_FORK"])"));
    // An empty list means that the agent is known but has no special capability. That differs from
    // a missing key, which means that no profile exists for it.
    EXPECT_EQ(caps["CURSOR"], Json::array());
    EXPECT_FALSE(caps.contains("OPENCODE"));

    write_file(profiles_file(), R"({"executors":{"OPENCODE":{"DEFAULT":{"OPENCODE":{}}}}})");
    // The file was written directly, not through the route, so the cache does not know about it
    // until it is reloaded.
    executors::ExecutorConfigs::reload();
    EXPECT_EQ(info()["capabilities"]["OPENCODE"], Json::array());
}

// ---- configuration saves ----

TEST_F(ConfigRoutesTest, FirstOnboardingSendsFourEventsInOrderAndSetsUpProjectsOnce) {
    Json sent = stored_config_json();
    // The events depend on values changing from unset to set, so the test is worthless unless the
    // stored configuration starts out unacknowledged.
    ASSERT_FALSE(sent["disclaimer_acknowledged"].get<bool>());
    sent["disclaimer_acknowledged"] = true;
    sent["onboarding_acknowledged"] = true;
    sent["telemetry_acknowledged"] = true;
    sent["analytics_enabled"] = true;
    sent["theme"] = "DARK";
    sent["executor_profile"] = Json::parse(R"({"executor":"CODEX","variant":"5_1_HIGH"})");
    sent["editor"] = Json::parse(R"({"editor_type":"ZED","custom_command":null})");
    const std::string old_id = sent["anonymous_id"];
    sent.erase("anonymous_id");

    const Json answer = envelope(put_config(sent));
    ASSERT_TRUE(answer["success"].get<bool>()) << answer;
    // Without an anonymous id the body reads with a newly drawn one, which is kept.
    const std::string new_id = answer["data"]["anonymous_id"];
    EXPECT_NE(new_id, old_id);
    // A UUID in text form is 32 hex digits and 4 hyphens, 36 characters.
    EXPECT_EQ(new_id.size(), 36u);
    Json expected = sent;
    expected["anonymous_id"] = new_id;
    // The same document is expected in three places: the answer, the configuration in memory and
    // the file on disk. A save that reached only some of them would fail one of these checks.
    EXPECT_EQ(answer["data"], expected);
    EXPECT_EQ(stored_config_json(), expected);
    EXPECT_EQ(Json::parse(read_file(config_dir() / "config.json")), expected);

    auto events = analytics_->take();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].first, "onboarding_disclaimer_accepted");
    EXPECT_EQ(events[0].second, Json::object());
    EXPECT_EQ(events[1].first, "onboarding_completed");
    EXPECT_EQ(keys_of(events[1].second), (std::vector<std::string>{"profile", "editor"}));
    // The event carries the values of this save, not the ones stored before it.
    EXPECT_EQ(events[1].second["profile"], sent["executor_profile"]);
    EXPECT_EQ(events[1].second["editor"], sent["editor"]);
    EXPECT_EQ(events[2].first, "onboarding_telemetry_choice");
    EXPECT_EQ(events[3].first, "analytics_session_start");
    EXPECT_EQ(finder_->calls.load(), 1);

    // The same body again changes nothing worth an event and sets up nothing.
    EXPECT_TRUE(envelope(put_config(expected))["success"].get<bool>());
    EXPECT_TRUE(analytics_->take().empty());
    EXPECT_EQ(finder_->calls.load(), 1);
}

TEST_F(ConfigRoutesTest, AnalyticsSessionStartOnlyWhenAnalyticsTurnOn) {
    // `before` and `after` are JSON values because the setting has three states: null for not
    // chosen, false and true. Only a step from null or false to true starts a session.
    struct Case {
        Json before;
        Json after;
        bool sends;
    };
    const std::vector<Case> cases = {
        {nullptr, true, true}, {false, true, true}, {false, nullptr, false},
        {true, false, false},  {true, nullptr, false}, {true, true, false},
    };
    for (const auto& c : cases) {
        Json body = stored_config_json();
        body["analytics_enabled"] = c.before;
        ASSERT_TRUE(envelope(put_config(body))["success"].get<bool>());
        // The first save only brings about the `before` state and may send an event itself. The
        // third case ends with null and the fourth starts with true, so that preparation turns
        // analytics on; its event must not be counted.
        analytics_->take();
        body["analytics_enabled"] = c.after;
        ASSERT_TRUE(envelope(put_config(body))["success"].get<bool>());
        auto events = analytics_->take();
        SCOPED_TRACE(c.before.dump() + " -> " + c.after.dump());
        if (c.sends) {
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0].first, "analytics_session_start");
        } else {
            EXPECT_TRUE(events.empty());
        }
    }
}

// Every secret of the configuration, by its place in the JSON form.
const std::vector<std::string> kSecretPointers = {
    "/github/pat",           "/github/oauth_token",      "/cloud/access_token",           "/cloud/refresh_token",
    "/cloud/dev_access_token", "/cloud/dev_refresh_token", "/remote_backend/palvirex_token",
};

TEST_F(ConfigRoutesTest, SecretsLeaveAsPlaceholderAndThePlaceholderKeepsThem) {
    // Each secret gets a value of its own, so a leak or a mix-up between two fields can be told
    // from the text. `replace_and_save` is used directly to store them without going through the
    // route's handling of placeholders.
    Config stored = deployment_->config()->read();
    stored.github.pat = "ghp-secret-pat";
    stored.github.oauth_token = "gho-secret-oauth";
    stored.cloud.access_token = "cloud-access";
    stored.cloud.refresh_token = "cloud-refresh";
    stored.cloud.dev_access_token = "dev-access";
    stored.cloud.dev_refresh_token = "dev-refresh";
    stored.remote_backend = services::config::RemoteBackendConfig{"https://backend.invalid", "remote-secret"};
    deployment_->config()->replace_and_save(stored);
    const Json stored_json = stored_config_json();

    // The raw body is searched, so a secret would be noticed in any part of the answer and not
    // just in the fields checked below.
    const auto reply = call("GET", "/api/info");
    for (const char* secret : {"ghp-secret-pat", "gho-secret-oauth", "cloud-access", "cloud-refresh", "dev-access",
                               "dev-refresh", "remote-secret"}) {
        EXPECT_EQ(reply.body.find(secret), std::string::npos) << secret;
    }
    Json shown = envelope(reply)["data"]["config"];
    // `at` throws when the pointer leads nowhere, so a secret field missing from the answer fails
    // the test too.
    for (const auto& p : kSecretPointers) EXPECT_EQ(shown.at(Json::json_pointer(p)), kPlaceholder) << p;
    EXPECT_EQ(shown["github"]["username"], stored_json["github"]["username"]);

    // Sent back as shown, with one token replaced and one cleared.
    shown["github"]["pat"] = "ghp-new";
    shown["cloud"]["refresh_token"] = nullptr;
    // One request covers the three cases: a placeholder keeps the stored token, a new text
    // replaces it and null clears it.
    const Json answer = envelope(put_config(shown));
    ASSERT_TRUE(answer["success"].get<bool>()) << answer;
    const Config now = deployment_->config()->read();
    EXPECT_EQ(now.github.pat, "ghp-new");
    EXPECT_EQ(now.github.oauth_token, "gho-secret-oauth");
    EXPECT_EQ(now.cloud.access_token, "cloud-access");
    EXPECT_EQ(now.cloud.refresh_token, std::nullopt);
    EXPECT_EQ(now.cloud.dev_access_token, "dev-access");
    EXPECT_EQ(now.cloud.dev_refresh_token, "dev-refresh");
    EXPECT_EQ(now.remote_backend->palvirex_token, "remote-secret");
    // The file has to hold the real tokens. Writing the redacted form would lose them at the next
    // start.
    EXPECT_EQ(Json::parse(read_file(config_dir() / "config.json")), stored_config_json());
    // The answer hides the new token too; the cleared one shows as cleared.
    EXPECT_EQ(answer["data"]["github"]["pat"], kPlaceholder);
    EXPECT_FALSE(answer["data"]["cloud"].contains("refresh_token"));
    EXPECT_EQ(answer.dump().find("ghp-new"), std::string::npos);

    // Unset secrets show as unset; a placeholder sent for one that is unset stores nothing.
    Config empty = deployment_->config()->read();
    empty.github = services::config::GitHubConfig::defaults();
    empty.cloud.access_token.reset();
    deployment_->config()->replace_and_save(empty);
    shown = info()["config"];
    // The two groups show an unset secret differently: `github.pat` is there as null, while a
    // cloud token is left out altogether.
    EXPECT_TRUE(shown["github"]["pat"].is_null());
    EXPECT_FALSE(shown["cloud"].contains("access_token"));
    // With nothing stored behind it, the placeholder must turn into no token at all, or the
    // placeholder text itself would be saved and used as a token.
    shown["github"]["pat"] = kPlaceholder;
    shown["cloud"]["access_token"] = kPlaceholder;
    ASSERT_TRUE(envelope(put_config(shown))["success"].get<bool>());
    EXPECT_EQ(deployment_->config()->read().github.pat, std::nullopt);
    EXPECT_EQ(deployment_->config()->read().cloud.access_token, std::nullopt);
}

TEST_F(ConfigRoutesTest, FailedSaveAnswersFailureAndChangesNothing) {
    // Taken before the folder is destroyed, to be compared with the answer at the end.
    const Json before = info()["config"];
    // A file where the configuration's folder was: no write can succeed, not even as root.
    fs::remove_all(config_dir());
    write_file(config_dir(), "not a folder");

    Json body = before;
    // On a successful save this change would send the disclaimer event and set up projects. The
    // empty event list and the zero count therefore show that both depend on the save.
    body["disclaimer_acknowledged"] = true;
    body["theme"] = "LIGHT";
    const Json answer = envelope(put_config(body));
    EXPECT_FALSE(answer["success"].get<bool>());
    EXPECT_TRUE(answer["data"].is_null());
    EXPECT_EQ(answer["message"].get<std::string>().rfind("Failed to save config: ", 0), 0u) << answer;
    EXPECT_TRUE(analytics_->take().empty());
    EXPECT_EQ(finder_->calls.load(), 0);
    // The configuration in memory must be unchanged too; otherwise the running server would differ
    // from what a restart reads.
    EXPECT_EQ(info()["config"], before);
}

TEST_F(ConfigRoutesTest, ConfigBodiesThatDoNotReadAreRefusedInPlainText) {
    const Json good = stored_config_json();
    Json null_theme = good;
    null_theme["theme"] = nullptr;
    // The status tells how far the body got: 415 for a wrong or missing content type, 400 for text
    // that is not exactly one JSON document, 422 for valid JSON that does not fit the
    // configuration.
    struct Case {
        std::string body;
        std::string headers;
        int status;
        std::string starts_with;
    };
    // The first two cases send a perfectly good body, so the refusal can only come from the
    // header. "text/json" is not taken as JSON.
    const std::vector<Case> cases = {
        {good.dump(), "", 415, "Expected request with `Content-Type: application/json`"},
        {good.dump(), "Content-Type: text/json\r\n", 415, "Expected request with"},
        {"", kJsonHeader, 400, "Failed to parse the request body as JSON: EOF while parsing a value"},
        {good.dump() + " {}", kJsonHeader, 400, "Failed to parse the request body as JSON: trailing characters"},
        {"{}", kJsonHeader, 422, "Failed to deserialize the JSON body into the target type: missing field `"},
        {null_theme.dump(), kJsonHeader, 422, "Failed to deserialize the JSON body into the target type: theme: invalid type: null"},
    };
    for (const auto& c : cases) {
        const auto reply = call("PUT", "/api/config", c.body, c.headers);
        EXPECT_EQ(reply.status, c.status) << c.body;
        EXPECT_NE(reply.head.find("text/plain"), std::string::npos);
        // Only the start is compared, because the parser adds details such as a position or the
        // name of the first missing field.
        EXPECT_EQ(reply.body.rfind(c.starts_with, 0), 0u) << reply.body;
    }
    EXPECT_EQ(stored_config_json(), good);
    EXPECT_TRUE(analytics_->take().empty());
}

// ---- sounds ----

TEST_F(ConfigRoutesTest, SoundsAreServedByTheirExactName) {
    for (const auto sound : {services::config::SoundFile::Announcement, services::config::SoundFile::Bells,
                             services::config::SoundFile::Chime, services::config::SoundFile::Doorbell,
                             services::config::SoundFile::Drop, services::config::SoundFile::Harp,
                             services::config::SoundFile::Piano, services::config::SoundFile::Tone}) {
        // The name in the URL is the enum's own text form, for example "DROP", while the asset
        // behind it is "drop.wav".
        const std::string name(utils::json::enum_to_string(sound));
        const auto reply = call("GET", "/api/sounds/" + name, {}, {});
        ASSERT_EQ(reply.status, 200) << name;
        EXPECT_NE(reply.head.find("Content-Type: audio/wav"), std::string::npos) << reply.head;
        EXPECT_EQ(reply.body, *utils::assets::SoundAssets::get(sound_file_name(sound))) << name;
        // A WAV file starts with "RIFF", then 4 bytes of length, then "WAVE" at offset 8. This
        // shows that the asset is really audio, which the comparison with itself above would not.
        EXPECT_EQ(reply.body.substr(0, 4), "RIFF");
        EXPECT_EQ(reply.body.substr(8, 4), "WAVE");
    }
    EXPECT_EQ(sound_file_name(services::config::SoundFile::Drop), "drop.wav");

    // Matching is case-sensitive: "drop" and "Drop" are refused just like the unknown "BEEP",
    // although "DROP" exists.
    for (const std::string bad : {"drop", "Drop", "BEEP"}) {
        const auto reply = call("GET", "/api/sounds/" + bad, {}, {});
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.body.rfind("Invalid URL: Cannot parse `sound` with value `" + bad + "`: unknown variant", 0), 0u)
            << reply.body;
    }
    // The name is valid here, so the answer is about the method and not about the sound.
    EXPECT_EQ(call("POST", "/api/sounds/DROP", {}, {}).status, 405);
}

// ---- MCP servers ----

TEST_F(ConfigRoutesTest, McpGetOfAMissingFileAnswersNoServersAndWritesNothing) {
    // A missing file is a normal state and reads like an empty one, with status 200.
    const Json data = envelope(call("GET", "/api/mcp-config?executor=CLAUDE_CODE", {}, {}))["data"];
    EXPECT_EQ(keys_of(data), (std::vector<std::string>{"mcp_config", "config_path"}));
    EXPECT_EQ(keys_of(data["mcp_config"]),
              (std::vector<std::string>{"servers", "servers_path", "template", "preconfigured", "is_toml_config"}));
    EXPECT_EQ(data["mcp_config"]["servers"], Json::object());
    // `servers_path` lists the keys that lead to the servers in the agent's file, and the template
    // is an empty document with that same path in it.
    EXPECT_EQ(data["mcp_config"]["servers_path"], Json::parse(R"(["mcpServers"])"));
    EXPECT_EQ(data["mcp_config"]["template"], Json::parse(R"({"mcpServers":{}})"));
    EXPECT_FALSE(data["mcp_config"]["is_toml_config"].get<bool>());
    EXPECT_EQ(data["config_path"], (env_.home() / ".claude.json").string());
    // Looking at the settings must not leave a new file in the user's home folder.
    EXPECT_FALSE(fs::exists(env_.home() / ".claude.json"));

    const Json codex = envelope(call("GET", "/api/mcp-config?executor=CODEX", {}, {}))["data"];
    EXPECT_TRUE(codex["mcp_config"]["is_toml_config"].get<bool>());
    EXPECT_EQ(codex["config_path"], (env_.home() / ".codex" / "config.toml").string());
}

TEST_F(ConfigRoutesTest, McpPostCreatesTheFileFromTheTemplate) {
    const fs::path file = env_.home() / ".gemini" / "settings.json";
    // Not even the folder may exist beforehand, so that the POST is shown to create the folder as
    // well as the file.
    ASSERT_FALSE(fs::exists(file.parent_path()));
    // The two servers have different shapes, one with a command and one with a URL. Both must
    // arrive in the file exactly as they were sent.
    const Json servers = Json::parse(R"({"files":{"command":"npx","args":["-y","files"]},"web":{"httpUrl":"http://127.0.0.1:1/"}})");
    const Json answer = envelope(call("POST", "/api/mcp-config?executor=GEMINI", Json{{"servers", servers}}.dump()));
    EXPECT_TRUE(answer["success"].get<bool>());
    EXPECT_EQ(answer["data"], "Added 2 MCP server(s)");
    const Json expected{{"mcpServers", servers}};
    EXPECT_EQ(Json::parse(read_file(file)), expected);

    const Json data = envelope(call("GET", "/api/mcp-config?executor=GEMINI", {}, {}))["data"];
    EXPECT_EQ(data["mcp_config"]["servers"], servers);
}

TEST_F(ConfigRoutesTest, McpPostSummaryFollowsTheOldAndNewCounts) {
    const fs::path file = env_.home() / ".claude.json";
    const Json three = Json::parse(R"({"a":{"command":"a"},"b":{"command":"b"},"c":{"command":"c"}})");
    struct Case {
        std::optional<Json> file_servers;  // none: no file
        Json sent;
        std::string summary;
    };
    const std::vector<Case> cases = {
        {std::nullopt, Json::object(), "No MCP servers configured"},
        {Json::object(), Json::object(), "No MCP servers configured"},
        {three, Json::object(), "Updated MCP server configuration (was 3, now 0)"},
        {three, three, "Updated MCP server configuration (3 server(s))"},
        {Json::parse(R"({"a":{}})"), three, "Updated MCP server configuration (was 1, now 3)"},
    };
    for (const auto& c : cases) {
        // The POST of the previous case left a file behind, which has to go before a case that
        // expects none.
        fs::remove(file);
        if (c.file_servers) write_file(file, Json{{"mcpServers", *c.file_servers}}.dump());
        const Json answer = envelope(call("POST", "/api/mcp-config?executor=CLAUDE_CODE", Json{{"servers", c.sent}}.dump()));
        EXPECT_TRUE(answer["success"].get<bool>());
        EXPECT_EQ(answer["data"], c.summary);
        // The file is checked in each case, including the ones without servers: even then the POST
        // writes a document with an empty `mcpServers`.
        EXPECT_EQ(Json::parse(read_file(file))["mcpServers"], c.sent) << c.summary;
    }
}

TEST_F(ConfigRoutesTest, McpPostReplacesOnlyTheServersAndKeepsKeyOrder) {
    const fs::path file = env_.home() / ".claude.json";
    // The keys are deliberately not in alphabetical order and the servers sit in the middle, so a
    // rewrite that sorts members or moves the servers to the end would be noticed.
    write_file(file, R"({"zeta":1,"mcpServers":{"old":{"command":"old"}},"alpha":{"y":true,"b":[1,2]},"last":"x"})");
    const Json answer =
        envelope(call("POST", "/api/mcp-config?executor=CLAUDE_CODE", R"({"servers":{"new":{"command":"new"}}})"));
    // One server is replaced by another, so the counts are equal and the text says "1 server(s)"
    // although the content changed.
    EXPECT_EQ(answer["data"], "Updated MCP server configuration (1 server(s))");
    const Json doc = Json::parse(read_file(file));
    EXPECT_EQ(keys_of(doc), (std::vector<std::string>{"zeta", "mcpServers", "alpha", "last"}));
    EXPECT_EQ(keys_of(doc["alpha"]), (std::vector<std::string>{"y", "b"}));
    EXPECT_EQ(doc["mcpServers"], Json::parse(R"({"new":{"command":"new"}})"));
    EXPECT_EQ(doc["alpha"]["b"], Json::parse("[1,2]"));
}

TEST_F(ConfigRoutesTest, McpPostRewritesCodexToml) {
    const fs::path file = env_.home() / ".codex" / "config.toml";
    write_file(file,
               "# my settings\nmodel = \"gpt-x\"\n\n[mcp_servers.old]\ncommand = \"old\"\n\n[profiles.fast]\nmodel = \"mini\"\n");
    const Json before = envelope(call("GET", "/api/mcp-config?executor=CODEX", {}, {}))["data"];
    // The TOML table `[mcp_servers.old]` is shown as the same JSON form that the other agents use,
    // so a client need not know TOML.
    EXPECT_EQ(before["mcp_config"]["servers"], Json::parse(R"({"old":{"command":"old"}})"));

    const auto reply = call("POST", "/api/mcp-config?executor=CODEX",
                            R"({"servers":{"docs":{"command":"npx","args":["docs"]},"git":{"command":"git-mcp"}}})");
    EXPECT_EQ(envelope(reply)["data"], "Updated MCP server configuration (was 1, now 2)");
    const std::string text = read_file(file);
    // The values are compared after parsing, because the rewritten file may lay out its tables in
    // another way. Only the removed table and the comment are looked for in the text itself.
    const Json doc = executors::toml_document::to_json(text);
    EXPECT_EQ(doc["model"], "gpt-x");
    EXPECT_EQ(doc["profiles"], Json::parse(R"({"fast":{"model":"mini"}})"));
    EXPECT_EQ(doc["mcp_servers"], Json::parse(R"({"docs":{"command":"npx","args":["docs"]},"git":{"command":"git-mcp"}})"));
    EXPECT_EQ(text.find("[mcp_servers.old]"), std::string::npos) << text;
    // The user's own comment survives the rewrite.
    EXPECT_NE(text.find("# my settings"), std::string::npos) << text;
}

TEST_F(ConfigRoutesTest, McpFilesThatDoNotParseOrCannotHoldTheServersFail) {
    // A blank JSON file is not a document: GET is an executor error, POST a failure answer.
    const fs::path blank = env_.home() / ".claude.json";
    // The file exists and holds whitespace only, which is treated differently from a missing file:
    // that one answers with no servers.
    write_file(blank, "  \n\t ");
    const Json got = envelope(call("GET", "/api/mcp-config?executor=CLAUDE_CODE", {}, {}), 500);
    EXPECT_FALSE(got["success"].get<bool>());
    const std::string get_message = got["message"];
    ASSERT_EQ(get_message.rfind("ExecutorError: ", 0), 0u) << get_message;
    const Json posted = envelope(call("POST", "/api/mcp-config?executor=CLAUDE_CODE", R"({"servers":{"a":{}}})"));
    EXPECT_FALSE(posted["success"].get<bool>());
    // Both routes report the same cause under different prefixes. The GET prefix is cut off and
    // the rest must follow the POST prefix word for word.
    EXPECT_EQ(posted["message"], "Failed to update MCP servers: " + get_message.substr(std::string("ExecutorError: ").size()));
    // A file that could not be read must not be overwritten either, so its bytes are compared.
    EXPECT_EQ(read_file(blank), "  \n\t ");

    // TOML has no null anywhere: the request is refused and the file left as it was,
    // never rewritten without the member.
    const fs::path toml = env_.home() / ".codex" / "config.toml";
    const std::string kept = "model = \"gpt-x\"\n\n[mcp_servers.s]\ncommand = \"x\"\nenv = { A = \"1\" }\n";
    // The null stands at four depths: in a list, as a member, inside a nested table and in place
    // of a whole server. A check of the top level alone would miss the first three.
    for (const char* servers : {R"({"s":{"command":"x","args":[null]}})", R"({"s":{"command":"x","env":null}})",
                                R"({"s":{"command":"x","env":{"A":null}}})", R"({"s":null})"}) {
        SCOPED_TRACE(servers);
        // Each round starts from the same bytes, so a file damaged by one case cannot hide or
        // cause a failure in the next.
        write_file(toml, kept);
        const Json refused =
            envelope(call("POST", "/api/mcp-config?executor=CODEX", std::string(R"({"servers":)") + servers + "}"));
        EXPECT_FALSE(refused["success"].get<bool>());
        EXPECT_EQ(refused["message"].get<std::string>().rfind("Failed to update MCP servers: ", 0), 0u) << refused;
        EXPECT_EQ(read_file(toml), kept);
    }
}

TEST_F(ConfigRoutesTest, McpRequestsThatNameNoUsableAgentAreRefused) {
    struct Case {
        std::string method;
        std::string target;
        std::string body;
        std::string headers;
        int status;
        std::string starts_with;  // plain text, or the envelope's message for JSON answers
    };
    const std::string servers = R"({"servers":{}})";
    // The query is read before anything else is done with the request, so the POST without
    // `executor` gets 400 although its body is good. After it come the content type with 415, the
    // body's shape with 422 and the agent's configuration with 500.
    const std::vector<Case> cases = {
        {"GET", "/api/mcp-config", "", "", 400, "Failed to deserialize query string: missing field `executor`"},
        {"GET", "/api/mcp-config?executor=claude_code", "", "", 400,
         "Failed to deserialize query string: executor: unknown variant `claude_code`"},
        {"POST", "/api/mcp-config?other=1", servers, kJsonHeader, 400,
         "Failed to deserialize query string: missing field `executor`"},
        {"POST", "/api/mcp-config?executor=AMP", servers, "", 415, "Expected request with"},
        {"POST", "/api/mcp-config?executor=AMP", "{}", kJsonHeader, 422,
         "Failed to deserialize the JSON body into the target type: missing field `servers`"},
        {"POST", "/api/mcp-config?executor=AMP", R"({"servers":[]})", kJsonHeader, 422,
         "Failed to deserialize the JSON body into the target type: servers: invalid type"},
        // OPENCODE has no "DEFAULT" configuration among the built-in profiles.
        {"GET", "/api/mcp-config?executor=OPENCODE", "", "", 500, "ConfigError: Validation error: Executor not found"},
        {"POST", "/api/mcp-config?executor=OPENCODE", servers, kJsonHeader, 500,
         "ConfigError: Validation error: Executor not found"},
    };
    for (const auto& c : cases) {
        const auto reply = call(c.method, c.target, c.body, c.headers);
        EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target;
        std::string text = reply.body;
        // Errors in the request come as plain text, while the 500 answers are JSON envelopes whose
        // text is in `message`.
        if (reply.status == 500) text = Json::parse(reply.body)["message"];
        EXPECT_EQ(text.rfind(c.starts_with, 0), 0u) << text;
    }
    // The refused POSTs for AMP must leave no trace in its settings folder.
    EXPECT_FALSE(fs::exists(env_.home() / ".config" / "amp"));
}

// Checks the wording without a server. The order of the choices matters: 0 and 0 are equal counts
// but must read "No MCP servers configured", and 0 to 2 reads "Added" and not "was 0, now 2".
TEST(ConfigMcpSummary, TextFollowsTheCounts) {
    struct Case {
        std::size_t old_count, new_count;
        const char* text;
    };
    for (const auto& c : std::vector<Case>{{0, 0, "No MCP servers configured"},
                                           {0, 2, "Added 2 MCP server(s)"},
                                           {3, 3, "Updated MCP server configuration (3 server(s))"},
                                           {3, 0, "Updated MCP server configuration (was 3, now 0)"},
                                           {1, 4, "Updated MCP server configuration (was 1, now 4)"}}) {
        EXPECT_EQ(mcp_update_summary(c.old_count, c.new_count), c.text);
    }
}

// ---- executor profiles ----

TEST_F(ConfigRoutesTest, ProfilesGetOnAFreshInstallationAndPutOfTheSameText) {
    const Json data = envelope(call("GET", "/api/profiles", {}, {}))["data"];
    EXPECT_EQ(keys_of(data), (std::vector<std::string>{"content", "path"}));
    EXPECT_EQ(data["path"], profiles_file().string());
    // Without a file the answer still shows a full set of profiles, taken from the cache, and
    // reading it creates nothing.
    EXPECT_FALSE(fs::exists(profiles_file()));
    const std::string content = data["content"];
    EXPECT_EQ(content, executors::to_pretty_text(executors::ExecutorConfigs::get_cached()));
    // The text is indented by two spaces and has no line break at its end. Since it is compared
    // and sent back as text, the form matters here.
    EXPECT_NE(content.find("\n  \"executors\": {"), std::string::npos);
    EXPECT_NE(content.back(), '\n');

    // Sent as text, whatever the content type.
    const Json answer = envelope(call("PUT", "/api/profiles", content, "Content-Type: text/plain\r\n"));
    EXPECT_TRUE(answer["success"].get<bool>()) << answer;
    EXPECT_EQ(answer["data"], "Executor profiles updated successfully");
    ASSERT_TRUE(fs::exists(profiles_file()));
    // What was sent equals the built-in profiles, so there is no difference to keep: the file is
    // written with an empty `executors`, and the merged text stays the same.
    EXPECT_EQ(Json::parse(read_file(profiles_file()))["executors"], Json::object());
    EXPECT_EQ(envelope(call("GET", "/api/profiles", {}, {}))["data"]["content"], content);
}

TEST_F(ConfigRoutesTest, ProfilesPutOfAChangedModelShowsAtOnce) {
    Json profiles = Json::parse(envelope(call("GET", "/api/profiles", {}, {}))["data"]["content"].get<std::string>());
    // The agent's name appears twice on the way to a field: first as the agent, then, inside the
    // variant "DEFAULT", as the key around its settings.
    profiles["executors"]["CLAUDE_CODE"]["DEFAULT"]["CLAUDE_CODE"]["model"] = "test-model-7";
    ASSERT_TRUE(envelope(call("PUT", "/api/profiles", profiles.dump()))["success"].get<bool>());

    const Json shown = Json::parse(envelope(call("GET", "/api/profiles", {}, {}))["data"]["content"].get<std::string>());
    EXPECT_EQ(shown["executors"]["CLAUDE_CODE"]["DEFAULT"]["CLAUDE_CODE"]["model"], "test-model-7");
    // The info route shows the change too, without a reload by the test, so the save has to
    // refresh the shared cache itself.
    EXPECT_EQ(info()["executors"]["CLAUDE_CODE"]["DEFAULT"]["CLAUDE_CODE"]["model"], "test-model-7");
    // Only the difference is kept in the user's file.
    const Json saved = Json::parse(read_file(profiles_file()));
    EXPECT_EQ(keys_of(saved["executors"]), std::vector<std::string>{"CLAUDE_CODE"});
    EXPECT_EQ(keys_of(saved["executors"]["CLAUDE_CODE"]), std::vector<std::string>{"DEFAULT"});
}

// A profile text that reaches the agent's command line is refused past one argument's
// bound, with the field and the bound named, in the envelope the editor reads (200,
// `success` false) like the routes' other failures; nothing is stored. A long prompt
// text is taken: it travels through standard input.
TEST_F(ConfigRoutesTest, ProfilesPutRefusesCommandLineTextsPastTheirBound) {
    const std::string content = envelope(call("GET", "/api/profiles", {}, {}))["data"]["content"];
    struct Case {
        const char* agent;
        const char* key;
        Json value;
        std::string message;
    };
    // Far past the bound, while the second case uses 65,537 bytes, just one more than the 65,536
    // allowed, to check the exact edge.
    const std::string huge(1'000'000, 'm');
    // For `additional_params` the length of the single argument counts: the message says 1,000,000
    // bytes and leaves out the 3 bytes of "--x" beside it.
    const std::vector<Case> cases = {
        {"CLAUDE_CODE", "model", huge, "model is too long: 1000000 bytes (at most 65536)"},
        {"CODEX", "model", std::string(65'537, 'm'), "model is too long: 65537 bytes (at most 65536)"},
        {"CLAUDE_CODE", "base_command_override", huge, "base_command_override is too long: 1000000 bytes (at most 65536)"},
        {"CLAUDE_CODE", "additional_params", Json::array({"--x", huge}),
         "additional_params is too long: 1000000 bytes (at most 65536)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.agent) + " " + c.key);
        // Each case starts again from the unchanged profiles, so only one field is over the bound
        // and the message names that one.
        Json profiles = Json::parse(content);
        profiles["executors"][c.agent]["DEFAULT"][c.agent][c.key] = c.value;
        const auto reply = call("PUT", "/api/profiles", profiles.dump());
        // The body is cut to 300 bytes in the failure text, because an answer that repeated the
        // profile would print a megabyte.
        EXPECT_EQ(reply.status, 200) << reply.body.substr(0, 300);
        const Json answer = envelope(reply);
        EXPECT_FALSE(answer["success"].get<bool>());
        EXPECT_EQ(answer["message"], "Invalid executor profiles format: " + c.message);
    }
    EXPECT_FALSE(fs::exists(profiles_file()));
    EXPECT_EQ(envelope(call("GET", "/api/profiles", {}, {}))["data"]["content"], content);

    Json prompt = Json::parse(content);
    // At 200,000 bytes this is also past 65,536, so its acceptance shows that the bound is tied to
    // particular fields and not to any text in a profile.
    prompt["executors"]["CLAUDE_CODE"]["DEFAULT"]["CLAUDE_CODE"]["append_prompt"] = std::string(200'000, 'p');
    EXPECT_TRUE(envelope(call("PUT", "/api/profiles", prompt.dump()))["success"].get<bool>());
}

TEST_F(ConfigRoutesTest, ProfilesPutFailuresLeaveTheCacheAsItWas) {
    const std::string content = envelope(call("GET", "/api/profiles", {}, {}))["data"]["content"];
    // Both documents are well-formed and differ from the current profiles in one point: a variant
    // with a reserved name, or a missing built-in agent. They are refused while saving, as the
    // other prefix of their messages shows.
    Json reserved = Json::parse(content);
    reserved["executors"]["CLAUDE_CODE"]["__HIDDEN"] = reserved["executors"]["CLAUDE_CODE"]["DEFAULT"];
    Json deleted = Json::parse(content);
    deleted["executors"].erase("GEMINI");
    struct Case {
        std::string body;
        std::string starts_with;
    };
    // The column shows where the parser gave up. No JSON value starts with "j", so "just" fails at
    // column 1; "not json" begins like `null`, so its first letter is accepted and the "o" fails
    // at column 2.
    const std::vector<Case> cases = {
        {"just some words", "Invalid executor profiles format: expected value at line 1 column 1"},
        {"not json", "Invalid executor profiles format: expected ident at line 1 column 2"},
        {"", "Invalid executor profiles format: "},
        {R"({"executors":{"NOT_AN_AGENT":{}}})", "Invalid executor profiles format: executors: unknown variant"},
        {reserved.dump(), "Failed to save executor profiles: Validation error: Configuration name '__HIDDEN' is reserved"},
        {deleted.dump(), "Failed to save executor profiles: "},
    };
    for (const auto& c : cases) {
        const Json answer = envelope(call("PUT", "/api/profiles", c.body));
        EXPECT_FALSE(answer["success"].get<bool>());
        EXPECT_EQ(answer["message"].get<std::string>().rfind(c.starts_with, 0), 0u) << answer;
    }
    EXPECT_FALSE(fs::exists(profiles_file()));
    // The same text as before proves that no failed PUT put part of its profiles into the cache.
    EXPECT_EQ(envelope(call("GET", "/api/profiles", {}, {}))["data"]["content"], content);

    // The byte 0xff never occurs in UTF-8. Such a body is refused as a bad request in plain text,
    // not with the envelope that the broken texts above get.
    const auto not_utf8 = call("PUT", "/api/profiles", "{\"executors\":\xff}");
    EXPECT_EQ(not_utf8.status, 400);
    EXPECT_NE(not_utf8.head.find("text/plain"), std::string::npos);
}

// ---- the secret helpers on their own ----

TEST(ConfigSecrets, RedactAndKeepCoverEverySecretField) {
    // Every secret is set, since an unset one would have nothing to hide and the loop over the
    // pointers below would not find the placeholder.
    Config stored;
    stored.github.pat = "p";
    stored.github.oauth_token = "o";
    stored.cloud.access_token = "a";
    stored.cloud.refresh_token = "r";
    stored.cloud.dev_access_token = "da";
    stored.cloud.dev_refresh_token = "dr";
    stored.remote_backend = services::config::RemoteBackendConfig{std::nullopt, "t"};

    const Config shown = redact_secrets(stored);
    const Json shown_json = utils::json::to_json(shown);
    for (const auto& p : kSecretPointers) EXPECT_EQ(shown_json.at(Json::json_pointer(p)), kPlaceholder) << p;
    // Putting the three groups that hold secrets back must give the original again, which shows
    // that redaction touched nothing outside them.
    Config without = shown;
    without.github = stored.github;
    without.cloud = stored.cloud;
    without.remote_backend = stored.remote_backend;
    EXPECT_EQ(without, stored);  // nothing else changed

    // `keep_stored_secrets` changes its first argument in place. Restoring from the redacted copy
    // must give the stored configuration in full, so the fields beside the secrets in those three
    // groups are covered as well.
    Config back = shown;
    keep_stored_secrets(back, stored);
    EXPECT_EQ(back, stored);

    // A remote backend that arrives with the placeholder while none is stored keeps no token.
    Config bare;
    // The backend is removed explicitly, so that the case does not depend on what a default
    // configuration contains.
    bare.remote_backend.reset();
    Config sent = shown;
    keep_stored_secrets(sent, bare);
    // The backend itself stays in `sent`; only its token becomes unset. The same goes for the
    // GitHub token, for which `bare` has no value either.
    EXPECT_EQ(sent.remote_backend->palvirex_token, std::nullopt);
    EXPECT_EQ(sent.github.pat, std::nullopt);
}

}  // namespace
}  // namespace orvanta::server::routes
