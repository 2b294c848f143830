#include "server/routes/setup.hpp"

#include "executors/error.hpp"
#include "server/error.hpp"
#include "server/records/auth_records.hpp"
#include "server/routes/route_support.hpp"
#include "services/setup/agent_setup.hpp"
#include "services/setup/login_check.hpp"
#include "utils/blocking.hpp"
#include "utils/json/record.hpp"
#include "utils/log.hpp"

namespace orvanta::server::routes {

namespace asio = boost::asio;
namespace json = utils::json;
namespace setup = services::setup;
using json::Json;

namespace {

auto log() { return utils::logger("server::routes::setup"); }

struct CliQuery {
    executors::BaseCodingAgent cli = executors::BaseCodingAgent::ClaudeCode;

    static constexpr auto json_record() {
        return json::record<CliQuery>("CliQuery", json::field("cli", &CliQuery::cli));
    }
};

// The agent the request's "cli" names (Claude Code when absent).
executors::BaseCodingAgent cli_of(const http::Request& request) { return read_query<CliQuery>(request).cli; }

http::Response bare(unsigned status, const Json& body) { return http::Response::json(status, body.dump()); }

void track(const deployment::Deployment& deployment, std::string event, Json properties) {
    if (const auto& analytics = deployment.hooks().analytics) analytics->track(std::move(event), std::move(properties));
}

Json version_or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// An environment check's answer, "<program>_installed" and the version when known;
// its usage event carries both, the version null when unknown.
http::Response program_check_answer(const deployment::Deployment& deployment, std::string_view program,
                                    const char* event_name, const setup::ProgramCheck& check) {
    const std::string installed = std::string(program) + "_installed";
    const std::string version = std::string(program) + "_version";
    Json event = Json::object();
    event[installed] = check.installed;
    event[version] = version_or_null(check.version);
    track(deployment, event_name, std::move(event));
    Json body = Json::object();
    body[installed] = check.installed;
    if (check.version) body[version] = *check.version;
    return bare(200, body);
}

asio::awaitable<http::Response> check_npx(std::shared_ptr<const deployment::Deployment> deployment) {
    const auto check = co_await setup::check_npx();
    co_return program_check_answer(*deployment, "npx", "onboarding_nodejs_check", check);
}

asio::awaitable<http::Response> check_git(std::shared_ptr<const deployment::Deployment> deployment) {
    // git's version command is a child process with its own limit; wait for it off the I/O threads.
    auto probe = [] { return setup::check_git(); };
    const auto check = co_await utils::spawn_blocking(std::move(probe));
    co_return program_check_answer(*deployment, "git", "onboarding_git_check", check);
}

asio::awaitable<http::Response> check_installed(http::Request& request) {
    const auto answer = co_await setup::check_cli_installed(cli_of(request));
    Json body = Json::object();
    if (answer.installed) body["installed"] = *answer.installed;
    if (answer.version) body["version"] = *answer.version;
    co_return bare(200, body);
}

asio::awaitable<http::Response> check_login(http::Request& request) {
    const auto answer = co_await setup::check_cli_login(cli_of(request));
    Json body = Json::object();
    body["logged_in"] = answer.logged_in;
    if (answer.error) body["error"] = *answer.error;
    co_return bare(200, body);
}

asio::awaitable<http::Response> install(http::Request& request) {
    const auto answer = co_await setup::install_cli(cli_of(request));
    Json body = Json::object();
    body["success"] = answer.success;
    if (answer.error) body["error"] = *answer.error;
    unsigned code = 500;
    if (answer.success) code = 200;
    co_return bare(code, body);
}

asio::awaitable<http::Response> instructions(http::Request& request) {
    Json body = Json::object();
    body["login_instructions"] = setup::get_cli_instructions(cli_of(request));
    co_return bare(200, body);
}

// The model list of the maker's agent: its document in the envelope, else a fixed
// plain text per failure (the detail goes to the log only).
asio::awaitable<http::Response> kiv_cli_models(http::Request&) {
    using executors::KivCliError;
    std::optional<KivCliError> failure;
    std::string document;
    try {
        document = co_await setup::kiv_cli_models_document();
    } catch (const KivCliError& e) {
        failure = e;
    }
    std::optional<records::KivCliModelsResponse> models;
    if (!failure) {
        try {
            models = json::from_text<records::KivCliModelsResponse>(document);
        } catch (const std::exception& e) {
            failure.emplace(KivCliError::Kind::ResponseUnreadable,
                            "Failed to parse response: " + std::string(e.what()) + ". Output: " + document);
        }
    }
    if (models) co_return json_ok_text(*models);
    log()->error("KivCLI models error: {}", failure->what());
    switch (failure->kind()) {
        case KivCliError::Kind::ExecutableMissing: co_return http::Response::text(503, "Palvirex executable not found");
        case KivCliError::Kind::Authentication: co_return http::Response::text(401, "Authentication required");
        case KivCliError::Kind::CommandFailed: co_return http::Response::text(500, "Failed to fetch models");
        case KivCliError::Kind::ResponseUnreadable: break;
    }
    co_return http::Response::text(500, "Failed to process response");
}

}  // namespace

void mount_setup_routes(http::Router& router, std::shared_ptr<const deployment::Deployment> deployment) {
    router.route("GET", "/api/environment-checks/check-npx",
                 [deployment](http::Request&) { return check_npx(deployment); });
    router.route("GET", "/api/environment-checks/check-git",
                 [deployment](http::Request&) { return check_git(deployment); });
    router.route("GET", "/api/agent-setup/check-installed", check_installed);
    router.route("GET", "/api/agent-setup/check-login", check_login);
    router.route("GET", "/api/agent-setup/instructions", instructions);
    router.route("POST", "/api/agent-setup/install", install);
    router.route("GET", "/api/agent-setup/kiv-cli-models", kiv_cli_models);
}

}  // namespace orvanta::server::routes
