/*
 * Converts agent keys and profile identifiers between enum, JSON value and stored text. Outside
 * input goes through the normalising parser, while writing uses the exact key, so reading and
 * writing again settles on one spelling.
 */
#include "executors/profile_id.hpp"

namespace orvanta::executors {

namespace json = utils::json;

std::string_view agent_key(BaseCodingAgent agent) {
    return json::enum_to_string(agent);
}

// Case matters here: "codex" gives none, though parse_normalized_agent accepts it.
std::optional<BaseCodingAgent> agent_from_key(std::string_view key) {
    return json::enum_from_string<BaseCodingAgent>(key);
}

BaseCodingAgent parse_normalized_agent(std::string_view text) {
    std::string normalized(text);
    // "claude-code" becomes "CLAUDE_CODE". Spaces and non-ASCII bytes are left alone, so they fail
    // the match below.
    for (char& c : normalized) {
        if (c == '-') c = '_';
        else if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    if (auto agent = agent_from_key(normalized)) return *agent;
    json::throw_data_error("unknown executor '" + std::string(text) + "' (normalized to '" + normalized + "')");
}

BaseCodingAgent NormalizedAgentCodec::decode(const json::Json& value) {
    // The type check must come first, since get_ref needs a value that really holds a string.
    if (!value.is_string()) json::throw_invalid_type(value, "a string");
    return parse_normalized_agent(value.get_ref<const std::string&>());
}

json::Json NormalizedAgentCodec::encode(BaseCodingAgent agent) {
    return json::Json(std::string(agent_key(agent)));
}

std::string to_compact_text(const ExecutorProfileId& id) {
    return json::to_compact(json::to_json(id));
}

ExecutorProfileId parse_executor_profile_id(std::string_view text) {
    return json::from_text<ExecutorProfileId>(text);
}

std::optional<std::string> deserialize_executor_profile_id_json(const json::Json& value) {
    if (value.is_null()) return std::nullopt;
    // Decoding and re-encoding unifies spellings: {"profile":"claude-code"} is stored as
    // {"executor":"CLAUDE_CODE"}.
    return to_compact_text(json::from_json<ExecutorProfileId>(value));
}

json::Json serialize_executor_profile_id_json(const std::optional<std::string>& text) {
    if (!text) return json::Json(nullptr);
    return json::to_json(parse_executor_profile_id(*text));
}

std::optional<std::string> ExecutorProfileIdJsonText::decode(const json::Json& value) {
    return deserialize_executor_profile_id_json(value);
}

json::Json ExecutorProfileIdJsonText::encode(const std::optional<std::string>& text) {
    return serialize_executor_profile_id_json(text);
}

}  // namespace orvanta::executors
