/*
 * Renders executor records as one-line text by overloads that call each other from the outside in:
 * an action prints its type, the type prints the request it carries, and the request prints its
 * profile and enums. Free text such as prompts and scripts goes through debug_quoted. Optional
 * values appear as None or wrapped in Some.
 */
#include "services/model_json/diagnostic.hpp"

#include <array>

#include "utils/text.hpp"

namespace orvanta::services::records {

namespace ex = executors;

namespace {

// Indexed by the enum's numeric value, so the order must follow BaseCodingAgent; a new agent needs
// its entry at the matching position.
constexpr std::array<std::string_view, 9> kAgentNames = {"ClaudeCode", "Amp",    "Gemini",   "Codex",  "Opencode",
                                                         "Cursor",     "QwenCode", "Copilot", "KivCli"};

std::string some(const std::string& inner) {
    return "Some(" + inner + ")";
}

}  // namespace

std::string debug_form(ex::BaseCodingAgent agent) {
    return std::string(kAgentNames[static_cast<std::size_t>(agent)]);
}

std::string debug_form(const ex::ExecutorProfileId& id) {
    return "ExecutorProfileId { executor: " + debug_form(id.executor) +
           ", variant: " + (id.variant ? some(utils::text::debug_quoted(*id.variant)) : "None") + " }";
}

std::string debug_form(const std::optional<ex::ExecutorProfileId>& id) {
    return id ? some(debug_form(*id)) : "None";
}

std::string debug_form(ex::ScriptContext context) {
    switch (context) {
    case ex::ScriptContext::SetupScript: return "SetupScript";
    case ex::ScriptContext::CleanupScript: return "CleanupScript";
    case ex::ScriptContext::DevServer: return "DevServer";
    }
    // Reached only for a value outside the three enumerators.
    return "SetupScript";
}

// The parameter is unnamed because its value is not looked at; the text is fixed.
std::string debug_form(ex::ScriptRequestLanguage) {
    return "Bash";
}

std::string debug_form(const ex::CodingAgentInitialRequest& r) {
    return "CodingAgentInitialRequest { prompt: " + utils::text::debug_quoted(r.prompt) +
           ", executor_profile_id: " + debug_form(r.executor_profile_id) + " }";
}

std::string debug_form(const ex::CodingAgentFollowUpRequest& r) {
    return "CodingAgentFollowUpRequest { prompt: " + utils::text::debug_quoted(r.prompt) + ", session_id: " +
           utils::text::debug_quoted(r.session_id) + ", executor_profile_id: " + debug_form(r.executor_profile_id) + " }";
}

std::string debug_form(const ex::ScriptRequest& r) {
    return "ScriptRequest { script: " + utils::text::debug_quoted(r.script) + ", language: " + debug_form(r.language) +
           ", context: " + debug_form(r.context) + " }";
}

std::string debug_form(const ex::TerminalRequest& r) {
    return "TerminalRequest { shell_name: " + utils::text::debug_quoted(r.shell_name) + " }";
}

std::string debug_form(const ex::ExecutorActionType& typ) {
    // The overload is picked at compile time for each alternative, so a new request type needs its
    // own debug_form before this compiles.
    const std::string inner = std::visit([](const auto& step) { return debug_form(step); }, typ);
    return std::string(typ.kind_name()) + "(" + inner + ")";
}

std::string debug_form(const ex::ExecutorAction& action) {
    // Built from the innermost step outwards so that a long chain needs no recursion.
    std::vector<const ex::ExecutorAction*> chain;
    for (const ex::ExecutorAction* a = &action; a != nullptr; a = a->next_action.get()) chain.push_back(a);
    std::string tail = "None";
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        std::string form = "ExecutorAction { typ: " + debug_form((*it)->typ) + ", next_action: " + tail + " }";
        // For A followed by B, B is built first with next_action None and wrapped in Some, then
        // placed inside A. A is the last one visited and stays unwrapped, being the result itself.
        tail = it + 1 == chain.rend() ? std::move(form) : some(form);
    }
    return tail;
}

}  // namespace orvanta::services::records
