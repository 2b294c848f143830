#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvanta::utils::jwt {

/// The "sub" text of a token's payload (three dot-separated parts, the middle one
/// unpadded URL-safe Base64 of a JSON object); nothing for any other token. The
/// signature and the expiry are not checked: the answer only labels analytics.
std::optional<std::string> extract_user_id_from_jwt(std::string_view token);

}  // namespace orvanta::utils::jwt
