/*
 * Turns whatever a handler throws into an HTTP answer and builds JSON envelopes that routes send.
 * An exception goes through classify, which keeps an ApiError, asks map_service_error about other
 * standard exceptions and falls back to a 500; into_response then renders the result. The
 * RequestError factories feed the same path, since map_service_error has a case for them.
 */
#include "server/error.hpp"

#include "utils/log.hpp"
#include "utils/response.hpp"
#include "utils/text.hpp"

namespace orvanta::server {

namespace {

std::shared_ptr<spdlog::logger> log() { return utils::logger("server::error"); }

// The ApiError of a failure: the one a layer named, or a 500 with the exception's text.
ApiError classify(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const ApiError& e) {
        // This handler must stand before the std::exception one: ApiError derives from
        // std::runtime_error and map_service_error has no case for it, so its own status would
        // turn into 500.
        return e;
    } catch (const std::exception& e) {
        if (auto mapped = map_service_error(e)) return *mapped;
        return ApiError(ApiError::Kind::Deployment, 500, e.what());
    } catch (...) {
        return ApiError(ApiError::Kind::Deployment, 500, "unknown error");
    }
}

}  // namespace

// The base class is initialised first and copies the text, so moving it into message_ afterwards
// takes nothing from what().
ApiError::ApiError(Kind kind, unsigned status, std::string message, nlohmann::ordered_json error_data)
    : std::runtime_error(message), kind_(kind), status_(status), message_(std::move(message)),
      error_data_(std::move(error_data)) {}

ApiError ApiError::wrapped(Kind kind, std::string_view type_name, std::string_view inner, unsigned status) {
    return {kind, status, std::string(type_name) + ": " + std::string(inner)};
}

http::Response ApiError::into_response() const {
    if (kind_ == Kind::Request) return http::Response::text(status_, message_);
    auto envelope = kind_ == Kind::OpenEditor ? utils::response::ApiResponse::error_with_data(error_data_)
                                              : utils::response::ApiResponse::error(message_);
    return http::Response::json(status_, envelope.to_text());
}

ApiError to_api_error(std::exception_ptr error) { return classify(std::move(error)); }

http::Response failure_response(const http::Request&, std::exception_ptr error) {
    return to_api_error(std::move(error)).into_response();
}

void log_server_failure(const http::Request& request, const http::Response& response) {
    // The envelope's message says what failed; a body of another form is shown as it is, cut short.
    std::string message;
    // With exceptions turned off, a body that is not JSON parses to a discarded value, which is no
    // object, so the raw body is logged. The same happens when "message" is null, as in an
    // OpenEditor answer.
    const auto parsed = nlohmann::json::parse(response.body, nullptr, false);
    if (parsed.is_object()) {
        if (auto it = parsed.find("message"); it != parsed.end() && it->is_string()) message = it->get<std::string>();
    }
    if (message.empty()) {
        constexpr std::size_t kShown = 1024;
        message = utils::text::debug_quoted(std::string_view(response.body).substr(0, kShown));
    }
    // A 503 tells the client to come back later (the server is stopping, a program is
    // missing): nothing failed that needs mending.
    const auto level = response.status == 503 ? spdlog::level::info : spdlog::level::err;
    log()->log(level, "{} {} answered {} (request {}): {}", request.method, request.path, response.status, request.id,
               message);
}

RequestError RequestError::content_type() {
    return {Source::ContentType, std::string(utils::json::kUnsupportedMediaTypeText), std::monostate{}};
}

// The text is copied before cause is moved into the variant, because what() belongs to cause. Body
// and query errors must carry a DecodeError: request_error relies on it when it dereferences
// decode_error().
RequestError RequestError::body(utils::json::DecodeError cause) {
    std::string text = cause.what();
    return {Source::Body, std::move(text), std::move(cause)};
}

RequestError RequestError::query(utils::json::DecodeError cause) {
    std::string text = cause.what();
    return {Source::Query, std::move(text), std::move(cause)};
}

RequestError RequestError::path(utils::json::PathError cause) {
    std::string text = cause.what();
    return {Source::Path, std::move(text), std::move(cause)};
}

// The status stays 200, so a client has to read "success" to notice the failure.
http::Response json_failure(std::string message) {
    return http::Response::json(200, utils::response::ApiResponse::error(std::move(message)).to_text());
}

http::Response json_ok(nlohmann::ordered_json data) {
    return http::Response::json(200, utils::response::ApiResponse::ok(std::move(data)).to_text());
}

}  // namespace orvanta::server
