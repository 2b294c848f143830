#pragma once

// Fake Claude Code programs as shell scripts: each answers the control requests of its
// start, reads the prompt, then plays what its test needs.

#include <string>
#include <string_view>

namespace orvanta::testing {

/// How every fake Claude Code begins: each control request is answered with success
/// until the prompt (the first user message) comes.
inline constexpr std::string_view kClaudeHandshake = R"SH(while IFS= read -r line; do
  case "$line" in
    *'"type":"control_request"'*)
      id=$(printf '%s' "$line" | sed -n 's/.*"request_id":"\([^"]*\)".*/\1/p')
      printf '{"type":"control_response","response":{"subtype":"success","request_id":"%s","response":{}}}\n' "$id" ;;
    *'"type":"user"'*) break ;;
  esac
done
)SH";

/// A fake Claude Code script: `before` runs first (set-up, traps, recording its
/// arguments), then the handshake, then `after` (the turn it plays).
inline std::string claude_script(std::string_view before, std::string_view after) {
    std::string s;
    s.reserve(before.size() + kClaudeHandshake.size() + after.size() + 1);
    s.append(before);
    if (!s.empty() && s.back() != '\n') s.push_back('\n');
    s.append(kClaudeHandshake);
    s.append(after);
    return s;
}

inline std::string claude_script(std::string_view after) { return claude_script({}, after); }

}  // namespace orvanta::testing
