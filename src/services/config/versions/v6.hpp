/*
 * Ties the interface language to its upper-case JSON names, such as Ja to "JA".
 */
#pragma once

#include "services/config/versions/choice.hpp"
#include "utils/json/record.hpp"

namespace orvanta::services::config::versions::v6 {

/// Language of the web application.
enum class UiLanguage { Browser, En, Ja, Es };

constexpr auto json_enum(UiLanguage*) {
    using L = UiLanguage;
    return utils::json::enumeration<L>("UiLanguage", {{L::Browser, "BROWSER"}, {L::En, "EN"}, {L::Ja, "JA"}, {L::Es, "ES"}});
}
// The pointer only selects the overload by type; its value is never read.
inline ChoiceCodec<UiLanguage> json_codec(UiLanguage*) {
    return {};
}

}  // namespace orvanta::services::config::versions::v6
