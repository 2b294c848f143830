/*
 * Reads the "sub" string from a token's middle part, giving nothing as soon as a step fails:
 * splitting, Base64 decoding, parsing or lookup.
 */
#include "utils/jwt.hpp"

#include <nlohmann/json.hpp>

#include "utils/base64.hpp"

namespace orvanta::utils::jwt {

std::optional<std::string> extract_user_id_from_jwt(std::string_view token) {
    std::string_view parts[3];
    std::size_t count = 0;
    std::size_t start = 0;
    // Running to token.size() inclusive closes the last part, which has no dot after it.
    for (std::size_t i = 0; i <= token.size(); ++i) {
        if (i == token.size() || token[i] == '.') {
            if (count == 3) return std::nullopt;
            parts[count++] = token.substr(start, i - start);
            start = i + 1;
        }
    }
    if (count != 3) return std::nullopt;
    const auto payload = base64::decode_url(parts[1]);
    if (!payload) return std::nullopt;
    // With exceptions off, bad JSON comes back as a discarded value.
    const auto json = nlohmann::json::parse(*payload, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return std::nullopt;
    const auto it = json.find("sub");
    if (it == json.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace orvanta::utils::jwt
