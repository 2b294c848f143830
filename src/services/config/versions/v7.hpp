/*
 * Ties the colour theme to its upper-case JSON names, such as Dark to "DARK".
 */
#pragma once

#include "services/config/versions/choice.hpp"
#include "utils/json/record.hpp"

namespace orvanta::services::config::versions::v7 {

/// Colour theme of the web application.
enum class ThemeMode { Light, Dark, System };

// Unnamed parameter: its type picks this table, and no object is needed.
constexpr auto json_enum(ThemeMode*) {
    using T = ThemeMode;
    return utils::json::enumeration<T>("ThemeMode", {{T::Light, "LIGHT"}, {T::Dark, "DARK"}, {T::System, "SYSTEM"}});
}
inline ChoiceCodec<ThemeMode> json_codec(ThemeMode*) {
    return {};
}

}  // namespace orvanta::services::config::versions::v7
