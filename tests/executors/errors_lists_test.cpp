/*
 * Checks the exact texts of the executor, approval and session errors, which agents accept an
 * approval service, and the small functions that build lists from text, JSON, maps and edits. The
 * error texts are compared word for word, so rewording a message means changing it here too. The
 * approval test goes through the declared enum values instead of a fixed list of agents. The tests
 * share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

#include "executors/agents/coding_agent.hpp"
#include "executors/approvals.hpp"
#include "executors/error.hpp"
#include "executors/list_builders.hpp"
#include "executors/session_error.hpp"
#include "support.hpp"

namespace orvanta::executors {
namespace {

TEST(ExecutorErrors, DisplayTexts) {
    EXPECT_STREQ(ExecutorError::follow_up_not_supported("x").what(), "Follow-up is not supported: x");
    EXPECT_STREQ(ExecutorError::unknown_executor_type("y").what(), "Unknown executor type: y");
    // The part after the prefix is the system's own message for the error code.
    EXPECT_STREQ(ExecutorError::io(std::make_error_code(std::errc::broken_pipe)).what(), "I/O error: Broken pipe");
    // Unlike io, spawn_error adds no prefix and shows the system's message alone.
    EXPECT_STREQ(ExecutorError::spawn_error(std::make_error_code(std::errc::permission_denied)).what(),
                 "Permission denied");
    EXPECT_STREQ(ExecutorError::executable_not_found("cursor-agent").what(),
                 "Executable `cursor-agent` not found in PATH");
    EXPECT_STREQ(ExecutorError::auth_required("sign in").what(), "Auth required: sign in");
    // The wrapped approval error supplies the whole text; the wrapper adds nothing.
    EXPECT_STREQ(ExecutorError::approval(ExecutorApprovalError::request_failed("gone")).what(),
                 "executor approval request failed: gone");
    EXPECT_STREQ(ExecutorApprovalError::session_not_registered().what(), "executor approval session not registered");
    EXPECT_STREQ(ExecutorApprovalError::service_unavailable().what(), "executor approval service unavailable");
    EXPECT_STREQ(KivCliError(KivCliError::Kind::Authentication, "expired").what(), "Authentication error: expired");
    EXPECT_STREQ(KivCliError(KivCliError::Kind::ResponseUnreadable, "x").what(), "Failed to parse response: x");
    EXPECT_STREQ(SessionError::not_found("abc-1").what(), "Session not found: abc-1");
    EXPECT_STREQ(SessionError::history_format("bad").what(), "Session history format error: bad");
    EXPECT_STREQ(SessionError::io("disk").what(), "Session I/O error: disk");
}

// The agents that ask before they use a tool are those whose settings take the service;
// a service given to any other agent would never be asked, so it is refused.
TEST(Approvals, OnlyTheAgentsThatAskTakeTheService) {
    // An agent that starts or stops asking must be moved in or out of this set.
    const std::set<BaseCodingAgent> asking = {BaseCodingAgent::ClaudeCode, BaseCodingAgent::Codex,
                                              BaseCodingAgent::Gemini, BaseCodingAgent::QwenCode};
    // A newly declared agent is checked without an edit here, and is expected not to take the
    // service until it is listed above.
    for (const auto agent : utils::json::kEnumDecl<BaseCodingAgent>.values) {
        EXPECT_EQ(takes_approvals(agent), asking.contains(agent)) << agent_key(agent);
    }
    CodingAgent cursor = Cursor{};
    EXPECT_THROW(cursor.attach_approval_service(std::make_shared<testing::ApproveAll>()), std::logic_error);
    // A null service is accepted even by an agent that would refuse a real one, so a caller
    // without a service needs no special case.
    EXPECT_NO_THROW(cursor.attach_approval_service(nullptr));
    CodingAgent claude = ClaudeCode{};
    EXPECT_NO_THROW(claude.attach_approval_service(std::make_shared<testing::ApproveAll>()));
}

TEST(ListBuilders, Lines) {
    EXPECT_TRUE(complete_lines("no line feed").empty());
    // Lines keep their endings, carriage return included, so joining them gives back the input.
    EXPECT_EQ(complete_lines("a\r\nb\n"), (std::vector<std::string>{"a\r\n", "b\n"}));
    // Text after the last line feed is not a complete line yet and is left out.
    EXPECT_EQ(complete_lines("a\nrest"), std::vector<std::string>{"a\n"});
}

TEST(ListBuilders, TextsAndLookups) {
    using utils::json::Json;
    EXPECT_TRUE(text_item_texts(Json::parse("[1,2]")).empty());
    // Items that are not strings are skipped without failing the rest.
    EXPECT_EQ(text_item_texts(Json::parse(R"(["a",1,"b",null])")), (std::vector<std::string>{"a", "b"}));
    const std::map<std::string, std::string> m{{"x", "1"}, {"y", "2"}};
    const std::vector<std::string> keys{"y", "z", "x"};
    // The result follows the order of the keys, not of the map: y gives "2", z is absent and
    // skipped, x gives "1".
    EXPECT_EQ(lookup_present(keys, m), (std::vector<std::string>{"2", "1"}));
    const std::vector<std::string> none{"q"};
    EXPECT_TRUE(lookup_present(none, m).empty());
    struct Part {
        std::string text;
    };
    const std::vector<Part> parts{{"one"}, {"two"}};
    EXPECT_EQ(text_parts(std::span<const Part>(parts)), (std::vector<std::string>{"one", "two"}));
}

TEST(ListBuilders, Edits) {
    // A local type will do, because edit_changes works on types with these two members.
    struct CursorEdit {
        std::string old_string, new_string;
    };
    const std::vector<CursorEdit> entries{{"a\nb\n", "a\nc\n"}};
    const auto edits = edit_changes(std::span<const CursorEdit>(entries));
    ASSERT_EQ(edits.size(), 1u);
    EXPECT_FALSE(edits[0].extra);
    // Old and new text have two lines each, hence 1,2 on both sides. The shared line a is kept as
    // context, and only b and c are marked.
    EXPECT_EQ(edit_diff_hunks(edits), std::vector<std::string>{"@@ -1,2 +1,2 @@\n a\n-b\n+c\n"});
}

}  // namespace
}  // namespace orvanta::executors
