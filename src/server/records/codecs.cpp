/*
 * Converts the record codecs' values between JSON and C++ in both directions. Reading goes through
 * from_json of a typed value, so bad input fails there; the optional codecs deal with null before
 * that, and on writing they turn none back into null.
 */
#include "server/records/codecs.hpp"

#include "executors/profile_id.hpp"
#include "utils/json/writer.hpp"

namespace orvanta::server::records {

std::filesystem::path PathTextCodec::decode(const Json& value) {
    return std::filesystem::path(json::from_json<std::string>(value));
}

Json PathTextCodec::encode(const std::filesystem::path& path) {
    const std::string& text = path.native();
    if (!json::is_valid_utf8(text)) throw SerializeError("path contains invalid UTF-8 characters");
    return Json(text);
}

std::optional<Json> OptionalProfileIdJson::decode(const Json& value) {
    if (value.is_null()) return std::nullopt;
    // Reading into the typed identifier and writing it out again both checks the input and yields
    // the canonical form.
    return json::to_json(json::from_json<executors::ExecutorProfileId>(value));
}

Json OptionalProfileIdJson::encode(const std::optional<Json>& value) {
    if (!value) return Json(nullptr);
    return *value;
}

std::optional<std::string> OptionalAgentKeyText::decode(const Json& value) {
    if (value.is_null()) return std::nullopt;
    return std::string(executors::agent_key(json::from_json<executors::BaseCodingAgent>(value)));
}

Json OptionalAgentKeyText::encode(const std::optional<std::string>& value) {
    if (!value) return Json(nullptr);
    return Json(*value);
}

std::chrono::sys_seconds SysSecondsCodec::decode(const Json& value) {
    const auto t = json::from_json<DateTime>(value);
    // Drops the fraction by rounding down, before the epoch too: 12:00:05.900 becomes 12:00:05.
    return std::chrono::floor<std::chrono::seconds>(t.time_point());
}

Json SysSecondsCodec::encode(std::chrono::sys_seconds time) {
    return Json(DateTime(DateTime::TimePoint(time)).to_rfc3339());
}

}  // namespace orvanta::server::records
