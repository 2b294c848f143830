#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "executors/profile_id.hpp"
#include "utils/json/record.hpp"

namespace orvanta::executors {

enum class ScriptRequestLanguage { Bash };

constexpr auto json_enum(ScriptRequestLanguage*) {
    return utils::json::enumeration<ScriptRequestLanguage>("ScriptRequestLanguage",
                                                           {{ScriptRequestLanguage::Bash, "Bash"}});
}

/// Why a project script runs.
enum class ScriptContext { SetupScript, CleanupScript, DevServer };

constexpr auto json_enum(ScriptContext*) {
    return utils::json::enumeration<ScriptContext>("ScriptContext", {
                                                                        {ScriptContext::SetupScript, "SetupScript"},
                                                                        {ScriptContext::CleanupScript, "CleanupScript"},
                                                                        {ScriptContext::DevServer, "DevServer"},
                                                                    });
}

/// The first turn of a coding agent in a new session.
struct CodingAgentInitialRequest {
    std::string prompt;
    ExecutorProfileId executor_profile_id;

    friend bool operator==(const CodingAgentInitialRequest&, const CodingAgentInitialRequest&) = default;

    static constexpr auto json_record() {
        namespace j = utils::json;
        return j::record<CodingAgentInitialRequest>(
            "CodingAgentInitialRequest", j::field("prompt", &CodingAgentInitialRequest::prompt),
            j::field("executor_profile_id", &CodingAgentInitialRequest::executor_profile_id)
                .alias("profile_variant_label"));
    }
};

/// A further turn in an agent session that already exists.
struct CodingAgentFollowUpRequest {
    std::string prompt;
    std::string session_id;
    ExecutorProfileId executor_profile_id;

    friend bool operator==(const CodingAgentFollowUpRequest&, const CodingAgentFollowUpRequest&) = default;

    static constexpr auto json_record() {
        namespace j = utils::json;
        return j::record<CodingAgentFollowUpRequest>(
            "CodingAgentFollowUpRequest", j::field("prompt", &CodingAgentFollowUpRequest::prompt),
            j::field("session_id", &CodingAgentFollowUpRequest::session_id),
            j::field("executor_profile_id", &CodingAgentFollowUpRequest::executor_profile_id)
                .alias("profile_variant_label"));
    }
};

/// A project script: setup, clean-up or development server.
struct ScriptRequest {
    std::string script;
    ScriptRequestLanguage language = ScriptRequestLanguage::Bash;
    ScriptContext context = ScriptContext::SetupScript;

    friend bool operator==(const ScriptRequest&, const ScriptRequest&) = default;

    static constexpr auto json_record() {
        namespace j = utils::json;
        return j::record<ScriptRequest>("ScriptRequest", j::field("script", &ScriptRequest::script),
                                        j::field("language", &ScriptRequest::language),
                                        j::field("context", &ScriptRequest::context));
    }
};

/// An interactive terminal.
struct TerminalRequest {
    std::string shell_name;

    friend bool operator==(const TerminalRequest&, const TerminalRequest&) = default;

    static constexpr auto json_record() {
        namespace j = utils::json;
        return j::record<TerminalRequest>("TerminalRequest", j::field("shell_name", &TerminalRequest::shell_name));
    }
};

/// The step itself, tagged by "type" with the kind's name.
struct ExecutorActionType
    : std::variant<CodingAgentInitialRequest, CodingAgentFollowUpRequest, ScriptRequest, TerminalRequest> {
    using variant::variant;

    /// The kind's name: "CodingAgentInitialRequest", "ScriptRequest", ...
    std::string_view kind_name() const;
};

struct ExecutorActionTypeCodec {
    static ExecutorActionType decode(const utils::json::Json& value);
    static utils::json::Json encode(const ExecutorActionType& typ);
};
inline ExecutorActionTypeCodec json_codec(ExecutorActionType*) {
    return {};
}

/// One step of an execution and the chain of steps that follows it. Each action owns
/// its successor; copying an action copies the rest of the chain.
struct ExecutorAction {
    ExecutorActionType typ;
    std::unique_ptr<ExecutorAction> next_action;

    ExecutorAction() = default;
    explicit ExecutorAction(ExecutorActionType t, std::unique_ptr<ExecutorAction> next = nullptr)
        : typ(std::move(t)), next_action(std::move(next)) {}
    ExecutorAction(const ExecutorAction& other);
    ExecutorAction& operator=(const ExecutorAction& other);
    ExecutorAction(ExecutorAction&&) noexcept = default;
    ExecutorAction& operator=(ExecutorAction&&) noexcept = default;
    ~ExecutorAction();

    friend bool operator==(const ExecutorAction& a, const ExecutorAction& b);

    static constexpr auto json_record() {
        namespace j = utils::json;
        return j::record<ExecutorAction>("ExecutorAction", j::field("typ", &ExecutorAction::typ),
                                         j::field("next_action", &ExecutorAction::next_action));
    }
};

/// The compact text stored in the `executor_action` column.
std::string to_compact_text(const ExecutorAction& action);

/// Reads an action with its whole chain from JSON text. Throws DecodeError.
ExecutorAction parse_executor_action(std::string_view text);

/// What an execution process holds: the parsed action, or, when the stored JSON no
/// longer reads as an action, that JSON kept unchanged.
struct ExecutorActionField {
    std::variant<ExecutorAction, utils::json::Json> value;

    bool is_action() const { return std::holds_alternative<ExecutorAction>(value); }
    /// The action, or nullptr for JSON that did not read as one.
    const ExecutorAction* action() const { return std::get_if<ExecutorAction>(&value); }

    friend bool operator==(const ExecutorActionField&, const ExecutorActionField&) = default;

    /// `Action` when `value` reads as an ExecutorAction, `Unparsed` holding it otherwise.
    static ExecutorActionField from_value(const utils::json::Json& value);
    /// As from_value() for column text; throws DecodeError when the text is not JSON.
    static ExecutorActionField from_text(std::string_view text);
};

struct ExecutorActionFieldCodec {
    static ExecutorActionField decode(const utils::json::Json& value) { return ExecutorActionField::from_value(value); }
    static utils::json::Json encode(const ExecutorActionField& field);
};
inline ExecutorActionFieldCodec json_codec(ExecutorActionField*) {
    return {};
}

}  // namespace orvanta::executors
