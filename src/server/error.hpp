#pragma once

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include <variant>

#include "server/http/message.hpp"
#include "utils/json/record.hpp"
#include "utils/json/rejection.hpp"

namespace orvanta::server {

/// The one error of every API handler. Service errors are wrapped with their
/// type name; the plain variants carry a text of the route's own.
class ApiError : public std::runtime_error {
public:
    enum class Kind {
        Project, Chat, ExecutionProcess, GitService, GitHubService, Auth, Deployment, Container,
        Executor, Database, Worktree, Config, Image, Multipart, Io, BadRequest, Conflict, NotFound,
        Forbidden, OpenEditor, Event,
    };

    ApiError(Kind kind, unsigned status, std::string message, nlohmann::ordered_json error_data = nullptr);

    static ApiError bad_request(std::string text) { return {Kind::BadRequest, 400, std::move(text)}; }
    static ApiError conflict(std::string text) { return {Kind::Conflict, 409, std::move(text)}; }
    static ApiError not_found(std::string text) { return {Kind::NotFound, 404, std::move(text)}; }
    static ApiError forbidden(std::string text) { return {Kind::Forbidden, 403, std::move(text)}; }
    /// A service error shown as "<TypeName>: <inner text>" with status 500.
    static ApiError wrapped(Kind kind, std::string_view type_name, std::string_view inner, unsigned status = 500);
    static ApiError io(std::string_view text) { return wrapped(Kind::Io, "IoError", "IO error: " + std::string(text)); }
    /// The typed editor failure: answered with "error_data" and a null message.
    static ApiError open_editor(nlohmann::ordered_json editor_error) {
        return {Kind::OpenEditor, 500, {}, std::move(editor_error)};
    }

    Kind kind() const { return kind_; }
    unsigned status() const { return status_; }
    const std::string& message() const { return message_; }

    /// The HTTP answer: the envelope with "success" false and the chosen status.
    http::Response into_response() const;

private:
    Kind kind_;
    unsigned status_;
    std::string message_;
    nlohmann::ordered_json error_data_;
};

/// Maps an exception into an ApiError: an ApiError as it is, every error type of
/// the layers below into its case (`map_service_error`); anything else becomes a
/// 500 whose message is the exception's text.
ApiError to_api_error(std::exception_ptr error);

/// The layers' own error types, each into its case (error_mappings.cpp).
std::optional<ApiError> map_service_error(const std::exception& e);

/// The envelope of a successful JSON answer with status 200.
http::Response json_ok(nlohmann::ordered_json data);
/// The same envelope with `data` written straight into it as text, without a
/// document in between (a board's list is thousands of records).
template <class T>
http::Response json_ok_text(const T& data) {
    std::string body = R"({"success":true,"data":)";
    utils::json::append_text(body, data);
    body += R"(,"error_data":null,"message":null})";
    return http::Response::json(200, std::move(body));
}

/// The envelope of a failure that a route answers itself: "success" false, the
/// message, status 200.
http::Response json_failure(std::string message);

/// The request's JSON body read as T, or the refusal to answer instead: 415 without a
/// JSON content type, the decoder's client error (400/422) for a body that does not read.
template <class T>
std::variant<T, http::Response> read_json_body(const http::Request& request) {
    namespace json = utils::json;
    if (!json::is_json_content_type(request.header("Content-Type"))) {
        return http::Response::text(415, std::string(json::kUnsupportedMediaTypeText));
    }
    try {
        return json::from_text<T>(request.body);
    } catch (const json::DecodeError& e) {
        return http::Response::text(static_cast<unsigned>(json::json_rejection_status(e)), json::json_rejection_text(e));
    }
}

}  // namespace orvanta::server
