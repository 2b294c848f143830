#pragma once

// Field codecs shared by the API records: values whose JSON form differs from the
// member's C++ type, or whose null carries a meaning of its own.

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "utils/json/record.hpp"

namespace orvanta::server::records {

namespace json = utils::json;
using json::Json;
using utils::DateTime;
using utils::Uuid;

/// An answer value that has no JSON form (a path that is not UTF-8, a time before
/// 1970, an error kind without a code). Thrown while writing; the envelope answers it
/// as a failure to serialise.
class SerializeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// A file-system path as its text. Writing throws SerializeError "path contains
/// invalid UTF-8 characters" for a path whose bytes are not UTF-8.
struct PathTextCodec {
    static std::filesystem::path decode(const Json& value);
    static Json encode(const std::filesystem::path& path);
};

/// An optional `ExecutorProfileId` held as JSON (as the task inputs keep it): null is
/// none; anything else must read as an identifier and is kept in its canonical form.
struct OptionalProfileIdJson {
    static std::optional<Json> decode(const Json& value);
    static Json encode(const std::optional<Json>& value);
};

/// An optional agent key held as its text: null is none; anything else must be one of
/// the agent keys spelled exactly (no normalisation).
struct OptionalAgentKeyText {
    static std::optional<std::string> decode(const Json& value);
    static Json encode(const std::optional<std::string>& value);
};

/// A key whose null differs from its absence: absent stays the outer none (the record
/// kit's default for a missing optional), null gives a present none, a value a present value.
template <class T>
struct NullIsValue {
    static std::optional<std::optional<T>> decode(const Json& value) {
        if (value.is_null()) return std::optional<std::optional<T>>(std::in_place, std::nullopt);
        return std::optional<std::optional<T>>(std::in_place, json::from_json<T>(value));
    }
    static Json encode(const std::optional<std::optional<T>>& value) {
        if (!value || !*value) return Json(nullptr);
        return json::to_json(**value);
    }
};

/// A whole-second system time written as an RFC 3339 date-time.
struct SysSecondsCodec {
    static std::chrono::sys_seconds decode(const Json& value);
    static Json encode(std::chrono::sys_seconds time);
};

}  // namespace orvanta::server::records
