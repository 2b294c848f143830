#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvanta::utils::prompt {

/// The line between a prompt's hidden context and the part the user wrote.
inline constexpr std::string_view kPromptSeparator = "---separator-9FFE1C02-A0C4-4FBA-9C66-84B16B9D3753---";

/// The present, non-empty hidden parts joined by "\n\n", then "\n\n", the separator,
/// "\n" and the visible prompt; the visible prompt unchanged when no part is left.
std::string build_full_prompt(std::string_view visible, const std::vector<std::optional<std::string>>& hidden_parts);

/// The text after the first separator up to a second one (or the end), without its
/// leading white space; the whole text unchanged when it holds no separator.
std::string extract_visible_prompt(std::string_view prompt);

}  // namespace orvanta::utils::prompt
