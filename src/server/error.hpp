#pragma once

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include <variant>

#include "server/http/message.hpp"
#include "utils/json/path.hpp"
#include "utils/json/query.hpp"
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
        Forbidden, OpenEditor, Event, Request,
    };

    ApiError(Kind kind, unsigned status, std::string message, nlohmann::ordered_json error_data = nullptr);

    static ApiError bad_request(std::string text) { return {Kind::BadRequest, 400, std::move(text)}; }
    static ApiError conflict(std::string text) { return {Kind::Conflict, 409, std::move(text)}; }
    static ApiError not_found(std::string text) { return {Kind::NotFound, 404, std::move(text)}; }
    static ApiError forbidden(std::string text) { return {Kind::Forbidden, 403, std::move(text)}; }
    /// A service error shown as "<TypeName>: <inner text>" with status 500.
    static ApiError wrapped(Kind kind, std::string_view type_name, std::string_view inner, unsigned status = 500);
    static ApiError io(std::string_view text) { return wrapped(Kind::Io, "IoError", "IO error: " + std::string(text)); }
    /// A request the route cannot read: answered in plain text, outside the envelope.
    static ApiError request(unsigned status, std::string text) { return {Kind::Request, status, std::move(text)}; }
    /// The typed editor failure: answered with "error_data" and a null message.
    static ApiError open_editor(nlohmann::ordered_json editor_error) {
        return {Kind::OpenEditor, 500, {}, std::move(editor_error)};
    }

    Kind kind() const { return kind_; }
    unsigned status() const { return status_; }
    const std::string& message() const { return message_; }

    /// The HTTP answer: the envelope with "success" false and the chosen status (a
    /// request error: its text alone).
    http::Response into_response() const;

private:
    Kind kind_;
    unsigned status_;
    std::string message_;
    nlohmann::ordered_json error_data_;
};

/// A request whose body, query or path parameters do not read as the route's
/// record, as the readers below throw it; the mapping gives its answer.
class RequestError : public std::runtime_error {
public:
    enum class Source { ContentType, Body, Query, Path };

    /// The body came without a JSON content type.
    static RequestError content_type();
    static RequestError body(utils::json::DecodeError cause);
    static RequestError query(utils::json::DecodeError cause);
    static RequestError path(utils::json::PathError cause);

    Source source() const { return source_; }
    /// The decoder's error of a body or a query.
    const utils::json::DecodeError* decode_error() const { return std::get_if<utils::json::DecodeError>(&cause_); }
    /// The path extractor's error.
    const utils::json::PathError* path_error() const { return std::get_if<utils::json::PathError>(&cause_); }

private:
    using Cause = std::variant<std::monostate, utils::json::DecodeError, utils::json::PathError>;
    RequestError(Source source, std::string text, Cause cause)
        : std::runtime_error(std::move(text)), source_(source), cause_(std::move(cause)) {}

    Source source_;
    Cause cause_;
};

/// Maps an exception into an ApiError: an ApiError as it is, every error type of
/// the layers below into its case (`map_service_error`); anything else becomes a
/// 500 whose message is the exception's text.
ApiError to_api_error(std::exception_ptr error);

/// The answer to a handler's failure, in the form of `to_api_error`. It logs nothing:
/// the listener logs every 5xx answer once (`log_server_failure`), and an error no
/// layer names is always one.
http::Response failure_response(const http::Request& request, std::exception_ptr error);

/// Logs a 5xx answer once, with the request's id, method, path and the answer's message.
void log_server_failure(const http::Request& request, const http::Response& response);

/// The layers' own error types, each into its case (error_mappings.cpp).
std::optional<ApiError> map_service_error(const std::exception& e);

/// The envelope of a successful JSON answer with status 200.
http::Response json_ok(nlohmann::ordered_json data);
/// The same envelope with `data` written straight into it as text, without a
/// document in between (a board's list is thousands of records).
template <class T>
http::Response json_ok_text(const T& data) {
    std::string body;
    // A list's records are a few hundred bytes each: room for them at once rather
    // than a copy at every doubling (pages never written cost nothing).
    if constexpr (requires { data.size(); data.begin(); } && !std::is_convertible_v<const T&, std::string_view>) {
        body.reserve(128 + data.size() * 1024);
    }
    body += R"({"success":true,"data":)";
    utils::json::append_text(body, data);
    body += R"(,"error_data":null,"message":null})";
    return http::Response::json(200, std::move(body));
}

/// The envelope of a failure that a route answers itself: "success" false, the
/// message, status 200.
http::Response json_failure(std::string message);

namespace detail {
/// `read()`, with the reader's own error `Cause` thrown as the request error that
/// `refuse` makes of it.
template <class Cause, class Read, class Refuse>
auto read_or_refuse(Read read, Refuse refuse) -> decltype(read()) {
    try {
        return read();
    } catch (const Cause& e) {
        throw refuse(e);
    }
}
}  // namespace detail

/// The request's JSON body read as T. Throws RequestError without a JSON content
/// type or for a body that does not read.
template <class T>
T read_json_body(const http::Request& request) {
    namespace json = utils::json;
    if (!json::is_json_content_type(request.header("Content-Type"))) throw RequestError::content_type();
    return detail::read_or_refuse<json::DecodeError>([&] { return json::from_text<T>(request.body); },
                                                     &RequestError::body);
}

/// The request's query read as T; throws RequestError when it does not read.
template <class T>
T read_query(const http::Request& request) {
    namespace json = utils::json;
    return detail::read_or_refuse<json::DecodeError>([&] { return json::from_query<T>(request.query); },
                                                     &RequestError::query);
}

/// The route's path parameters read as T; throws RequestError when they do not read.
template <class T>
T read_path(const http::Request& request) {
    namespace json = utils::json;
    return detail::read_or_refuse<json::PathError>([&] { return json::decode_path<T>(request.params); },
                                                   &RequestError::path);
}

}  // namespace orvanta::server
