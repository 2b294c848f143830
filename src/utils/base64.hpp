#pragma once

#include <optional>
#include <string>
#include <string_view>

// Base64 in its two alphabets: the standard one ("+/", padded with "=") of HTTP
// Basic credentials and of the agents' byte chunks, and the URL-safe one ("-_",
// unpadded) of tokens and PKCE challenges.
namespace orvanta::utils::base64 {

/// The bytes in standard Base64, padded with "=".
std::string encode(std::string_view bytes);

/// The bytes in URL-safe Base64 without padding.
std::string encode_url(std::string_view bytes);

/// Standard Base64 with or without its "=" padding; nothing for a character of
/// another alphabet. Leftover bits of a cut text are dropped.
std::optional<std::string> decode(std::string_view text);

/// Strict unpadded URL-safe Base64: nothing for "=", other alphabets, a length of
/// 4k+1 or non-zero trailing bits.
std::optional<std::string> decode_url(std::string_view text);

}  // namespace orvanta::utils::base64
