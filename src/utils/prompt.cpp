#include "utils/prompt.hpp"

#include "utils/text.hpp"

namespace orvanta::utils::prompt {

std::string build_full_prompt(std::string_view visible, const std::vector<std::optional<std::string>>& hidden_parts) {
    std::string hidden;
    for (const auto& part : hidden_parts) {
        if (!part || part->empty()) continue;
        if (!hidden.empty()) hidden += "\n\n";
        hidden += *part;
    }
    if (hidden.empty()) return std::string(visible);
    hidden += "\n\n";
    hidden += kPromptSeparator;
    hidden += '\n';
    hidden += visible;
    return hidden;
}

std::string extract_visible_prompt(std::string_view prompt) {
    const auto first = prompt.find(kPromptSeparator);
    if (first == std::string_view::npos) return std::string(prompt);
    std::string_view rest = prompt.substr(first + kPromptSeparator.size());
    if (const auto second = rest.find(kPromptSeparator); second != std::string_view::npos) rest = rest.substr(0, second);
    return std::string(text::trim_start(rest));
}

}  // namespace orvanta::utils::prompt
