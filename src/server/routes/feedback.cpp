/*
 * Takes a posted feedback form, adds the app version, the system and a few settings, and hands the
 * result to the feedback service. The form is checked before anything is gathered, so a refused
 * one costs no further work. A missing service and a failed send end alike: the reason goes to the
 * log and the client gets one general error.
 */
#include "server/routes/feedback.hpp"

#include "executors/profile.hpp"
#include "server/error.hpp"
#include "utils/json/writer.hpp"
#include "utils/log.hpp"
#include "utils/platform.hpp"
#include "utils/response.hpp"
#include "utils/text.hpp"

namespace orvanta::server::routes {

namespace asio = boost::asio;
namespace fb = services::feedback;
using utils::json::Json;

namespace {

// Keeps the first character and lowers the rest, so "DARK" becomes "Dark". A setting whose JSON
// form is not a string is given as its JSON text.
std::string enum_text(const Json& j) {
    if (!j.is_string()) return j.dump();
    const auto text = j.get<std::string>();
    // The configuration writes "BROWSER", "DARK" ...; the message names them "Browser", "Dark".
    if (text.empty()) return text;
    // The return for empty text above is needed: substr(1) on an empty view throws
    // std::out_of_range.
    return text.substr(0, 1) + utils::text::ascii_lower(std::string_view(text).substr(1));
}

// The deployment is taken by value, so the coroutine holds its own share while it waits. The
// request is only referenced and must outlive the coroutine.
asio::awaitable<http::Response> submit_feedback(std::shared_ptr<const deployment::Deployment> deployment,
                                                http::Request& request) {
    auto submission = read_json_body<fb::FeedbackSubmission>(request);
    std::string reason;
    const auto submitted_at = utils::DateTime::parse_rfc3339(submission.submitted_at, reason);
    if (!submitted_at) co_return http::Response::text(422, "Failed to deserialize the JSON body into the target type: submitted_at: " + reason);
    // Has to come before the text is moved into the payload below.
    if (auto refusal = fb::check_feedback_text(submission.text)) throw ApiError::bad_request(*refusal);

    fb::FeedbackPayload payload;
    payload.category = std::string(fb::category_label(submission.category));
    payload.text = std::move(submission.text);
    payload.name = std::move(submission.name);
    payload.email = std::move(submission.email);
    payload.submitted_at = *submitted_at;
    const auto os = utils::os_info();
    fb::SystemInfo info;
    info.app_version = ORVANTA_VERSION;
    info.os = os.os_type + " " + os.os_version;
    // The settings are copied out inside this one read, so nothing of the configuration is still
    // referenced during the send.
    deployment->config()->read([&](const services::config::Config& c) {
        info.locale = enum_text(utils::json::to_json(c.language));
        info.theme = enum_text(utils::json::to_json(c.theme));
        info.executor = executors::cache_key(c.executor_profile);
        info.anonymous_id = c.anonymous_id;
    });
    payload.system_info = std::move(info);

    std::optional<std::string> failure;
    const auto& service = deployment->hooks().feedback;
    if (!service) {
        failure = "Webhook URL not configured";
    } else {
        try {
            co_await service->submit(std::move(payload));
        } catch (const fb::FeedbackServiceError& e) {
            // Other exception types are not caught here and leave the handler as they are.
            failure = e.what();
        }
    }
    if (failure) {
        utils::logger("server::routes::feedback")->error("Failed to submit feedback: {}", *failure);
        throw ApiError::io("Failed to submit feedback");
    }
    Json data = Json::object();
    data["success"] = true;
    data["message"] = "Thank you for your feedback!";
    co_return http::Response::json(200, utils::response::ApiResponse::ok(std::move(data)).to_text());
}

}  // namespace

void mount_feedback_routes(http::Router& router, std::shared_ptr<const deployment::Deployment> deployment) {
    router.route("POST", "/api/feedback",
                 [deployment](http::Request& request) { return submit_feedback(deployment, request); });
}

}  // namespace orvanta::server::routes
