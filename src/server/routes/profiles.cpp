// The profile editor's routes: the merged executor profiles as one JSON text, and
// the edited text saved back as overrides of the built-in profiles.

#include <optional>
#include <utility>

#include "executors/profile.hpp"
#include "server/error.hpp"
#include "server/routes/config.hpp"
#include "server/text_limits.hpp"
#include "utils/assets.hpp"
#include "utils/blocking.hpp"
#include "utils/json/record.hpp"
#include "utils/json/writer.hpp"
#include "utils/log.hpp"
#include "utils/response.hpp"

namespace orvanta::server::routes {
namespace {

namespace asio = boost::asio;
namespace json = utils::json;
using executors::ExecutorConfigs;

std::shared_ptr<spdlog::logger> log() { return utils::logger("server::routes::profiles"); }


ProfilesContent read_profiles_content() {
    ProfilesContent out;
    out.path = json::to_valid_utf8(utils::assets::profiles_path().native());
    try {
        out.content = executors::to_pretty_text(ExecutorConfigs::get_cached());
    } catch (const std::exception& e) {
        log()->error("Failed to serialize profiles to JSON: {}", e.what());
        try {
            out.content = executors::to_pretty_text(ExecutorConfigs::from_defaults());
        } catch (const std::exception& defaults_failure) {
            log()->error("Failed to serialize the default profiles to JSON: {}", defaults_failure.what());
            out.content = "{}";
        }
    }
    return out;
}

void save_and_reload(const ExecutorConfigs& profiles) {
    profiles.save_overrides();
    log()->info("Executor profiles saved successfully");
    ExecutorConfigs::reload();
}

}  // namespace

asio::awaitable<http::Response> get_profiles() {
    ProfilesContent content = co_await utils::spawn_blocking(&read_profiles_content);
    co_return json_ok(json::to_json(content));
}

asio::awaitable<http::Response> update_profiles(http::Request& request) {
    if (!json::is_valid_utf8(request.body)) {
        co_return http::Response::text(400, "Request body didn't contain valid UTF-8");
    }
    std::optional<ExecutorConfigs> profiles;
    std::optional<std::string> invalid;
    try {
        profiles = json::from_text<ExecutorConfigs>(request.body);
    } catch (const json::DecodeError& e) {
        invalid = e.what();
    }
    if (invalid) co_return json_failure("Invalid executor profiles format: " + *invalid);
    // A profile's texts end on command lines (the overrides, the extra parameters) or in prompts.
    server::text_limits::require_settings_texts(json::to_json(*profiles), {"base_command_override", "additional_params"});

    std::optional<std::string> failure;
    auto saving = [&profiles] { save_and_reload(*profiles); };
    try {
        co_await utils::spawn_blocking(std::move(saving));
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) {
        log()->error("Failed to save executor profiles: {}", *failure);
        co_return json_failure("Failed to save executor profiles: " + *failure);
    }
    co_return json_ok("Executor profiles updated successfully");
}

}  // namespace orvanta::server::routes
