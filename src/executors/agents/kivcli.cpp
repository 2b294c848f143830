#include "executors/agents/kivcli.hpp"

#include <chrono>
#include <cstdlib>

#include "executors/agents/kivcli/cloud_config.hpp"
#include "executors/agents/kivcli/executable_finder.hpp"
#include "executors/agents/kivcli/normalizer.hpp"
#include "executors/agents/prompt_turn.hpp"
#include "utils/blocking.hpp"
#include "utils/datetime.hpp"
#include "utils/json/writer.hpp"
#include "utils/log.hpp"
#include "utils/runtime.hpp"
#include "utils/text.hpp"

// The cloud service's public gateway, used when neither config.json nor the environment names
// one; a setting of the build like the cloud's other addresses.
#ifndef ORVANTA_CLOUD_GATEWAY_URL
#define ORVANTA_CLOUD_GATEWAY_URL ""
#endif

namespace orvanta::executors {

namespace asio = boost::asio;

namespace {

auto log() { return utils::logger("executors::kivcli"); }

std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !utils::text::is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

asio::awaitable<SpawnedProcess> spawn_turn(const KivCli& settings, std::filesystem::path dir, std::string prompt,
                                           std::optional<std::string> session_id) {
    const CommandBuilder builder = co_await settings.build_command_builder();
    std::string line;
    if (session_id) {
        line = builder.build_follow_up({"--resume", *session_id});
        log()->debug("Running Palvirex (follow-up): {}", line);
    } else {
        line = builder.build_initial();
        log()->debug("Running Palvirex: {}", line);
    }
    std::string message = settings.build_stdin_message(prompt);
    auto read_env = [] { return KivCli::agent_env(); };
    auto env = co_await utils::spawn_blocking(std::move(read_env));
    ProcessGroupChild child = co_await prompt_turn::start(std::move(line), std::move(dir), std::move(env));
    co_await prompt_turn::write_and_close_stdin(child, std::move(message));
    co_return SpawnedProcess{std::move(child), std::nullopt, std::nullopt};
}

}  // namespace

asio::awaitable<std::string> KivCli::get_exec_path() const {
    if (base_command_override) co_return *base_command_override;
    auto find = [] { return kivcli::executable_finder::find_executable(); };
    std::filesystem::path found;
    try {
        found = co_await utils::spawn_blocking(std::move(find));
    } catch (const std::system_error& e) {
        throw ExecutorError::spawn_error(e.code(), kivcli::executable_finder::not_found_text());
    }
    co_return utils::text::from_utf8_lossy(found.native());
}

asio::awaitable<CommandBuilder> KivCli::build_command_builder() const {
    std::string path = co_await get_exec_path();
    // A found path is a value; an override is shell text and replaces the base below anyway.
    std::string base = path;
    if (!base_command_override) base = shell_word(path);
    auto b = CommandBuilder(base)
                 .params({"--dangerously-skip-permissions", "--output-format", "stream-json", "--verbose"});
    if (model) b = std::move(b).extend_params({"--model", *model});
    co_return apply_overrides(std::move(b), *this);
}

std::optional<std::string> KivCli::get_token_from_config() {
    if (auto c = kivcli::read_cloud_config()) return c->select_token();
    return std::nullopt;
}

std::optional<std::string> KivCli::get_gateway_url_from_config() {
    if (auto c = kivcli::read_cloud_config()) return c->cloud.api_url;
    return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> KivCli::agent_env() {
    auto token = get_token_from_config();
    if (!token) token = env_text("PALVIREX_ACCESS_TOKEN");
    if (!token)
        throw ExecutorError::io(std::make_error_code(std::errc::no_such_file_or_directory),
                                "Palvirex access token not found. Please sign in to Palvirex.");
    auto gateway = get_gateway_url_from_config();
    if (!gateway) gateway = env_text("PALVIREX_GATEWAY_BASE_URL");
    // A build without the address gives the agent none, not an empty one: the agent
    // then uses its own.
    constexpr std::string_view kBuiltInGateway = ORVANTA_CLOUD_GATEWAY_URL;
    if (!gateway && !kBuiltInGateway.empty()) gateway = std::string(kBuiltInGateway);
    auto client = env_text("PALVIREX_CLIENT_TYPE");
    if (!client) client = std::string("orvanta-desktop");
    std::vector<std::pair<std::string, std::string>> env{{"PALVIREX_ACCESS_TOKEN", std::move(*token)}};
    if (gateway) env.emplace_back("PALVIREX_GATEWAY_BASE_URL", std::move(*gateway));
    env.emplace_back("PALVIREX_CLIENT_TYPE", std::move(*client));
    return env;
}

std::string KivCli::build_stdin_message(std::string_view prompt) const {
    Json block = Json::object();
    block["type"] = "text";
    block["text"] = append_prompt.combine_prompt(std::string(prompt));
    Json message = Json::object();
    message["content"] = Json::array({std::move(block)});
    return utils::json::to_compact(message);
}

// The agent runs with the server's environment and its own three variables: the
// execution environment is not given to it.
asio::awaitable<SpawnedProcess> KivCli::spawn(std::filesystem::path dir, std::string prompt, ExecutionEnv) const {
    return spawn_turn(*this, std::move(dir), std::move(prompt), std::nullopt);
}

asio::awaitable<SpawnedProcess> KivCli::spawn_follow_up(std::filesystem::path dir, std::string prompt,
                                                        std::string session_id, ExecutionEnv) const {
    return spawn_turn(*this, std::move(dir), std::move(prompt), std::move(session_id));
}

void KivCli::normalize_logs(std::shared_ptr<utils::msg_store::MsgStore> store,
                            const std::filesystem::path& worktree) const {
    kivcli::normalize_logs(utils::runtime::rt().executor(), std::move(store), worktree);
}

std::optional<std::filesystem::path> KivCli::default_mcp_config_path() const {
    return agent_files::in_home(std::filesystem::path(".palvirex") / "settings.json");
}

AvailabilityInfo KivCli::get_availability_info() const {
    if (base_command_override) return AvailabilityInfo::installation_found();
    if (get_token_from_config()) {
        return AvailabilityInfo::login_detected(utils::DateTime::now().unix_seconds());
    }
    if (auto p = default_mcp_config_path(); p && agent_files::exists(*p)) return AvailabilityInfo::installation_found();
    if (auto dir = agent_files::in_home(".palvirex"); dir && agent_files::exists(*dir))
        return AvailabilityInfo::installation_found();
    return AvailabilityInfo::not_found();
}

}  // namespace orvanta::executors
