#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "executors/actions.hpp"
#include "executors/profile_id.hpp"

// The diagnostic text of executor records in log lines and error messages: a
// structural dump with type and field names, on one line, not meant to be read back.
namespace orvanta::services::records {

/// "ClaudeCode", "Opencode", "KivCli", ...: the value's name, not its JSON key.
std::string debug_form(executors::BaseCodingAgent agent);
/// ExecutorProfileId { executor: ClaudeCode, variant: Some("PLAN") }
std::string debug_form(const executors::ExecutorProfileId& id);
/// None, or Some(ExecutorProfileId { ... })
std::string debug_form(const std::optional<executors::ExecutorProfileId>& id);
std::string debug_form(executors::ScriptContext context);
std::string debug_form(executors::ScriptRequestLanguage language);
std::string debug_form(const executors::CodingAgentInitialRequest& request);
std::string debug_form(const executors::CodingAgentFollowUpRequest& request);
std::string debug_form(const executors::ScriptRequest& request);
std::string debug_form(const executors::TerminalRequest& request);
/// The kind's name around the carried record: ScriptRequest(ScriptRequest { ... })
std::string debug_form(const executors::ExecutorActionType& typ);
/// ExecutorAction { typ: ..., next_action: Some(ExecutorAction { ... }) }
std::string debug_form(const executors::ExecutorAction& action);

}  // namespace orvanta::services::records
