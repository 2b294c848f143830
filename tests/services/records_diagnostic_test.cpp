/*
 * Fixes the exact text that executor actions, profiles and agent names take in diagnostic
 * messages. Values are built by hand, passed through debug_form or debug_quoted and compared as
 * whole strings, so spacing, field order and escapes all count.
 */
#include <gtest/gtest.h>

#include <string>

#include "services/model_json/diagnostic.hpp"
#include "utils/text.hpp"

namespace {

namespace ex = orvanta::executors;
namespace records = orvanta::services::records;

// An array rather than a pointer, so that sizeof knows the full length despite the NUL inside. The
// space after \x07 matters: a hex escape takes in as many hex digits as follow, and the d and e of
// "del" would be read as part of it.
constexpr char kOdd[] = "tab\there\\ nul\0 bell\x07 del\x7f \xc3\xa9 \xe2\x80\x8b";

TEST(DiagnosticForm, ActionsAndIdentifiers) {
    struct Case {
        std::string form;
        const char* expected;
    };
    const ex::ExecutorAction setup(ex::ScriptRequest{"npm install", ex::ScriptRequestLanguage::Bash,
                                                     ex::ScriptContext::SetupScript});
    // The quotes and the line break in the prompt must come out escaped, which keeps the form on
    // one line.
    const ex::ExecutorAction follow_up(
        ex::CodingAgentFollowUpRequest{"say \"hi\"\nthen stop", "s-1", {ex::BaseCodingAgent::Codex, std::nullopt}});
    // Three actions deep, with ownership passed inwards through unique_ptr, to show that
    // next_action is printed recursively as Some(...) until the last one gives None.
    ex::ExecutorAction chain(ex::ScriptRequest{"a", ex::ScriptRequestLanguage::Bash, ex::ScriptContext::SetupScript},
                             std::make_unique<ex::ExecutorAction>(
                                 ex::TerminalRequest{"zsh"},
                                 std::make_unique<ex::ExecutorAction>(ex::CodingAgentInitialRequest{
                                     "p", {ex::BaseCodingAgent::ClaudeCode, "PLAN"}})));
    const Case cases[] = {
        {records::debug_form(setup),
         R"(ExecutorAction { typ: ScriptRequest(ScriptRequest { script: "npm install", language: Bash, context: SetupScript }), next_action: None })"},
        {records::debug_form(follow_up),
         R"(ExecutorAction { typ: CodingAgentFollowUpRequest(CodingAgentFollowUpRequest { prompt: "say \"hi\"\nthen stop", session_id: "s-1", executor_profile_id: ExecutorProfileId { executor: Codex, variant: None } }), next_action: None })"},
        {records::debug_form(chain),
         R"(ExecutorAction { typ: ScriptRequest(ScriptRequest { script: "a", language: Bash, context: SetupScript }), next_action: Some(ExecutorAction { typ: TerminalRequest(TerminalRequest { shell_name: "zsh" }), next_action: Some(ExecutorAction { typ: CodingAgentInitialRequest(CodingAgentInitialRequest { prompt: "p", executor_profile_id: ExecutorProfileId { executor: ClaudeCode, variant: Some("PLAN") } }), next_action: None }) }) })"},
        {records::debug_form(ex::ExecutorProfileId{ex::BaseCodingAgent::Opencode, ""}),
         R"(ExecutorProfileId { executor: Opencode, variant: Some("") })"},
        {records::debug_form(std::optional<ex::ExecutorProfileId>{}), "None"},
        {records::debug_form(ex::BaseCodingAgent::KivCli), "KivCli"},
        {records::debug_form(ex::BaseCodingAgent::QwenCode), "QwenCode"},
        {orvanta::utils::text::debug_quoted(std::string_view(kOdd, sizeof kOdd - 1)),
         R"("tab\there\\ nul\0 bell\u{7} del\u{7f} é \u{200b}")"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.form, c.expected);
}

TEST(DiagnosticForm, NoValidProfileMessage) {
    const std::optional<ex::ExecutorProfileId> none;
    // The sentence is put together here, and debug_form supplies the three None parts for a
    // profile that is absent.
    EXPECT_EQ("No valid executor profile available for step. Step executor: " + records::debug_form(none) +
                  ", Request executor: " + records::debug_form(none) + ", Task default: " + records::debug_form(none),
              "No valid executor profile available for step. Step executor: None, Request executor: None, Task "
              "default: None");
}

}  // namespace
