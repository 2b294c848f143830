#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "utils/json/record.hpp"

namespace orvanta::executors {

/// The supported coding agents; the JSON key of each is its name in upper case with
/// words joined by "_".
enum class BaseCodingAgent {
    ClaudeCode,
    Amp,
    Gemini,
    Codex,
    Opencode,
    Cursor,
    QwenCode,
    Copilot,
    KivCli,
};

constexpr auto json_enum(BaseCodingAgent*) {
    using A = BaseCodingAgent;
    return utils::json::enumeration<A>("BaseCodingAgent", {
                                                              {A::ClaudeCode, "CLAUDE_CODE"},
                                                              {A::Amp, "AMP"},
                                                              {A::Gemini, "GEMINI"},
                                                              {A::Codex, "CODEX"},
                                                              {A::Opencode, "OPENCODE"},
                                                              {A::Cursor, "CURSOR"},
                                                              {A::QwenCode, "QWEN_CODE"},
                                                              {A::Copilot, "COPILOT"},
                                                              {A::KivCli, "KIV_CLI"},
                                                          });
}

/// The JSON key of an agent, e.g. "CLAUDE_CODE".
std::string_view agent_key(BaseCodingAgent agent);

/// The agent whose key is exactly `key` (no normalisation), or none.
std::optional<BaseCodingAgent> agent_from_key(std::string_view key);

/// The agent key as written inside an identifier: "-" becomes "_" and ASCII letters
/// are upper-cased before matching. Throws DecodeError
/// "unknown executor '<given>' (normalized to '<normalised>')".
BaseCodingAgent parse_normalized_agent(std::string_view text);

/// Reads and writes an agent key inside an identifier (normalised on reading).
struct NormalizedAgentCodec {
    static BaseCodingAgent decode(const utils::json::Json& value);
    static utils::json::Json encode(BaseCodingAgent agent);
};

/// An agent and, optionally, one named configuration of it; none means the agent's
/// default configuration. The name is kept exactly as given (an empty name is a name).
struct ExecutorProfileId {
    BaseCodingAgent executor = BaseCodingAgent::ClaudeCode;
    std::optional<std::string> variant;

    friend bool operator==(const ExecutorProfileId&, const ExecutorProfileId&) = default;

    static constexpr auto json_record() {
        namespace j = utils::json;
        return j::record<ExecutorProfileId>(
            "ExecutorProfileId",
            j::field("executor", &ExecutorProfileId::executor).alias("profile").with<NormalizedAgentCodec>(),
            j::field("variant", &ExecutorProfileId::variant).skip_if_none());
    }
};

/// Compact JSON text of an identifier, as the `executor_profile_id` columns hold it.
std::string to_compact_text(const ExecutorProfileId& id);

/// Reads JSON text holding one identifier (white space may surround it). Throws DecodeError.
ExecutorProfileId parse_executor_profile_id(std::string_view text);

/// From the JSON of an enclosing record to the stored text of an optional identifier:
/// null gives none, anything else must read as an identifier and is kept as its
/// canonical compact text, whatever spelling came in. Throws DecodeError.
std::optional<std::string> deserialize_executor_profile_id_json(const utils::json::Json& value);

/// From the stored text to the JSON of an enclosing record: none gives null, a text is
/// written as the identifier's object (never a string). Throws DecodeError when the
/// stored text does not read as an identifier.
utils::json::Json serialize_executor_profile_id_json(const std::optional<std::string>& text);

/// The field codec for records that keep an identifier as its stored text.
struct ExecutorProfileIdJsonText {
    static std::optional<std::string> decode(const utils::json::Json& value);
    static utils::json::Json encode(const std::optional<std::string>& text);
};

}  // namespace orvanta::executors
