#include "server/error.hpp"

#include "utils/response.hpp"

namespace orvanta::server {

ApiError::ApiError(Kind kind, unsigned status, std::string message, nlohmann::ordered_json error_data)
    : std::runtime_error(message), kind_(kind), status_(status), message_(std::move(message)),
      error_data_(std::move(error_data)) {}

ApiError ApiError::wrapped(Kind kind, std::string_view type_name, std::string_view inner, unsigned status) {
    return {kind, status, std::string(type_name) + ": " + std::string(inner)};
}

http::Response ApiError::into_response() const {
    auto envelope = kind_ == Kind::OpenEditor ? utils::response::ApiResponse::error_with_data(error_data_)
                                              : utils::response::ApiResponse::error(message_);
    return http::Response::json(status_, envelope.to_text());
}

ApiError to_api_error(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const ApiError& e) {
        return e;
    } catch (const std::exception& e) {
        if (auto mapped = map_service_error(e)) return *mapped;
        return {ApiError::Kind::Deployment, 500, e.what()};
    } catch (...) {
        return {ApiError::Kind::Deployment, 500, "unknown error"};
    }
}

http::Response json_failure(std::string message) {
    return http::Response::json(200, utils::response::ApiResponse::error(std::move(message)).to_text());
}

http::Response json_ok(nlohmann::ordered_json data) {
    return http::Response::json(200, utils::response::ApiResponse::ok(std::move(data)).to_text());
}

}  // namespace orvanta::server
