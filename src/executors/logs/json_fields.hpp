#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "utils/json/error.hpp"

// Strict readers of single members of an in-memory JSON object, shared by the record
// readers of the conversation model and of the agents' stream formats. Every failure is
// a utils::json::DecodeError; the callers only ever need to know that a record failed.
namespace orvanta::executors::logs::fields {

using utils::json::Json;

/// An empty object with room for `n` members (growing a map of ordered keys copies
/// every key, and the records written here are small).
inline Json object(std::size_t n = 4) {
    Json j = Json::object();
    j.get_ref<Json::object_t&>().reserve(n);
    return j;
}

/// The member `key` of `obj` (which must be an object), or nullptr.
inline const Json* member(const Json& obj, std::string_view key) {
    for (const auto& [k, v] : obj.get_ref<const Json::object_t&>())
        if (k == key) return &v;
    return nullptr;
}

inline void require_object(const Json& v, std::string_view expected) {
    if (!v.is_object()) utils::json::throw_invalid_type(v, expected);
}

[[noreturn]] inline void missing(std::string_view key) {
    utils::json::throw_data_error("missing field `" + std::string(key) + "`");
}

inline const Json& required(const Json& obj, std::string_view key) {
    const Json* v = member(obj, key);
    if (!v) missing(key);
    return *v;
}

/// A present, non-null member, or nullptr when it is missing or null.
inline const Json* optional(const Json& obj, std::string_view key) {
    const Json* v = member(obj, key);
    return v && !v->is_null() ? v : nullptr;
}

inline const std::string& as_string(const Json& v) {
    if (!v.is_string()) utils::json::throw_invalid_type(v, "a string");
    return v.get_ref<const std::string&>();
}

inline bool as_bool(const Json& v) {
    if (!v.is_boolean()) utils::json::throw_invalid_type(v, "a boolean");
    return v.get<bool>();
}

/// An integer of type I written without fraction or exponent and within I's range.
template <class I>
I as_integer(const Json& v) {
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<I>::max())) return static_cast<I>(u);
    } else if (v.is_number_integer()) {
        const auto i = v.get<std::int64_t>();
        if constexpr (std::is_signed_v<I>) {
            if (i >= static_cast<std::int64_t>(std::numeric_limits<I>::min()) &&
                i <= static_cast<std::int64_t>(std::numeric_limits<I>::max()))
                return static_cast<I>(i);
        } else {
            if (i >= 0 && static_cast<std::uint64_t>(i) <= static_cast<std::uint64_t>(std::numeric_limits<I>::max()))
                return static_cast<I>(i);
        }
    } else {
        utils::json::throw_invalid_type(v, "an integer");
    }
    utils::json::throw_data_error("invalid value: integer out of range");
}

inline std::string req_string(const Json& obj, std::string_view key) { return as_string(required(obj, key)); }

inline std::optional<std::string> opt_string(const Json& obj, std::string_view key) {
    if (const Json* v = optional(obj, key)) return as_string(*v);
    return std::nullopt;
}

inline std::optional<bool> opt_bool(const Json& obj, std::string_view key) {
    if (const Json* v = optional(obj, key)) return as_bool(*v);
    return std::nullopt;
}

template <class I>
std::optional<I> opt_integer(const Json& obj, std::string_view key) {
    if (const Json* v = optional(obj, key)) return as_integer<I>(*v);
    return std::nullopt;
}

/// `value` as JSON, or null when absent.
template <class T>
Json or_null(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

}  // namespace orvanta::executors::logs::fields
