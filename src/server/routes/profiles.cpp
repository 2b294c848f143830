// The profile editor's routes: the merged executor profiles as one JSON text, and
// the edited text saved back as overrides of the built-in profiles.

#include <algorithm>
#include <iterator>
#include <optional>
#include <string_view>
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

// The texts of a profile that reach the agent's command line, by their keys: one too
// long for an argument would be stored and then fail every start with it.
constexpr std::string_view kCommandLineKeys[] = {
    "base_command_override", "additional_params", "model", "agent", "variant", "add_dir", "allow_tool",
    "deny_tool", "disable_mcp_server", "profile", "model_provider", "sandbox", "model_reasoning_effort",
    "model_reasoning_summary", "model_reasoning_summary_format"};

// The first command-line text past the bound, named with its field and the bound.
std::optional<std::string> long_command_line_text(const json::Json& value, std::string_view key) {
    if (value.is_string()) {
        const bool bounded =
            std::find(std::begin(kCommandLineKeys), std::end(kCommandLineKeys), key) != std::end(kCommandLineKeys);
        const auto& text = value.get_ref<const std::string&>();
        if (bounded && text.size() > text_limits::kShellTextBytes)
            return text_limits::text_problem(key, text, text_limits::kShellTextBytes);
    } else if (value.is_array()) {
        for (const auto& item : value)
            if (auto problem = long_command_line_text(item, key)) return problem;
    } else if (value.is_object()) {
        for (const auto& item : value.items())
            if (auto problem = long_command_line_text(item.value(), item.key())) return problem;
    }
    return std::nullopt;
}

// What of the profiles' texts is past its bound (or holds a NUL), if anything.
std::optional<std::string> settings_text_problem(const json::Json& document) {
    if (auto problem = long_command_line_text(document, "document")) return problem;
    try {
        text_limits::require_settings_texts(document, {"base_command_override", "additional_params"});
    } catch (const ApiError& e) {
        return e.message();
    }
    return std::nullopt;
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
    // A profile's texts end on command lines (the overrides, the model, the extra
    // parameters, ...) or in prompts. Refused as a malformed document is: the editor
    // reads the envelope, never the status.
    if (auto problem = settings_text_problem(json::to_json(*profiles))) {
        co_return json_failure("Invalid executor profiles format: " + *problem);
    }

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
