#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace orvanta::utils::response {

/// The envelope of every JSON answer under /api: "success", "data",
/// "error_data" and "message", always all four, in this order.
struct ApiResponse {
    bool success = false;
    nlohmann::ordered_json data;        ///< null when absent
    nlohmann::ordered_json error_data;  ///< null when absent
    std::optional<std::string> message;

    static ApiResponse ok(nlohmann::ordered_json data) { return {true, std::move(data), nullptr, std::nullopt}; }
    static ApiResponse error(std::string message) { return {false, nullptr, nullptr, std::move(message)}; }
    static ApiResponse error_with_data(nlohmann::ordered_json error_data) {
        return {false, nullptr, std::move(error_data), std::nullopt};
    }

    nlohmann::ordered_json to_json() const {
        nlohmann::ordered_json j = nlohmann::ordered_json::object();
        j["success"] = success;
        j["data"] = data;
        j["error_data"] = error_data;
        j["message"] = message ? nlohmann::ordered_json(*message) : nlohmann::ordered_json(nullptr);
        return j;
    }
    /// Compact text, as sent on the wire: the same bytes as `to_json()` written
    /// compactly, without copying `data` into an envelope first (a board's list is
    /// thousands of records).
    std::string to_text() const {
        constexpr auto replace = nlohmann::ordered_json::error_handler_t::replace;
        std::string out = success ? R"({"success":true,"data":)" : R"({"success":false,"data":)";
        out += data.dump(-1, ' ', false, replace);
        out += R"(,"error_data":)";
        out += error_data.dump(-1, ' ', false, replace);
        out += R"(,"message":)";
        out += message ? nlohmann::ordered_json(*message).dump(-1, ' ', false, replace) : std::string("null");
        out += '}';
        return out;
    }
};

}  // namespace orvanta::utils::response
