/*
 * Pins down how plan text in Markdown is turned into steps and how a chat id is written back into
 * that text. The sample kPlan feeds both the reading test and the chat id test, so changing its
 * wording or step order breaks expectations in both. Reading goes from text to a Plan, while the
 * update and clear calls go from text to text, and their results are parsed again to show that the
 * two sides agree.
 */
#include <gtest/gtest.h>

#include "utils/workflow_parser.hpp"

namespace {

using namespace orvanta::utils::workflow;
using orvanta::utils::Uuid;

// The three headings cover the done, open and action-required marks, and the title prefix appears
// as "Step:", "Step 2:" and not at all. The dash item under Build is there to show that a plan
// with ### steps does not take it as a fourth step.
constexpr const char* kPlan =
    "# Feature\n"
    "\n"
    "## Workflow Steps\n"
    "\n"
    "### [x] Step: Requirements\n"
    "Gather them.\n"
    "\n"
    "### [ ] Step 2: Build\n"
    "\n"
    "<!-- agent: CLAUDE_CODE:SONNET_4_5 -->\n"
    "\n"
    "Write the code.\n"
    "- [ ] a checklist item stays body text\n"
    "\n"
    "### [!] Review\n"
    "<!-- chat-id: 0f8fad5b-d9cb-469f-a165-70867728950e -->\n"
    "Look at it.\n";

TEST(PlanParser, ReadsStepsStatusesCommentsAndCurrentStep) {
    const Plan plan = WorkflowParser::parse_plan(kPlan);
    EXPECT_EQ(plan.workflow_name, "Feature");
    ASSERT_EQ(plan.steps.size(), 3u);
    EXPECT_EQ(plan.steps[0].name, "Requirements");
    EXPECT_EQ(plan.steps[0].status, PlanStepStatus::Completed);
    EXPECT_EQ(plan.steps[1].name, "Build");
    // Stops the test here if the profile is missing, because the next lines dereference it.
    ASSERT_TRUE(plan.steps[1].executor_profile_id);
    EXPECT_EQ(plan.steps[1].executor_profile_id->executor, "CLAUDE_CODE");
    EXPECT_EQ(plan.steps[1].executor_profile_id->variant, "SONNET_4_5");
    // Body lines are joined with one space, and the blank lines and the agent comment leave no
    // trace in the description.
    EXPECT_EQ(plan.steps[1].description, "Write the code. - [ ] a checklist item stays body text");
    EXPECT_EQ(plan.steps[2].status, PlanStepStatus::ActionRequired);
    EXPECT_EQ(plan.steps[2].chat_id, Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e"));
    EXPECT_EQ(plan.steps[2].description, "Look at it.");
    // The index counts from zero: step 0 is completed, so the open Build step at 1 is the current
    // one.
    EXPECT_EQ(plan.current_step_index, 1u);
    EXPECT_EQ(count_action_required_steps(plan), 1u);
    EXPECT_FALSE(all_steps_completed(plan));
}

TEST(PlanParser, StepLinesTable) {
    struct Case {
        const char* line;
        // No title means the line must be rejected as a step.
        std::optional<std::string> title;
    };
    // The space between ### and the bracket may be missing, but the one after the bracket may not,
    // and leading spaces, a * bullet or an unknown mark reject the line. A numbered prefix is cut
    // when a title follows, so "Step 1 - Deploy" gives "Deploy", while "Step 12" has nothing after
    // the number and stays whole.
    const Case cases[] = {
        {"### [ ] Step: Requirements", "Requirements"}, {"- [X] Done", "Done"},
        {"###[ ] A", "A"},                              {"  ### [ ] Step: A", std::nullopt},
        {"- [?] A", std::nullopt},                      {"* [ ] A", std::nullopt},
        {"### [x]Title", std::nullopt},                 {"PHASE 3. Test", std::nullopt},
        {"### [ ] PHASE 3. Test", "Test"},              {"### [ ] Step 12", "Step 12"},
        {"### [ ] Step 1 - Deploy", "Deploy"},          {"### [ ] Steps to reproduce", "s to reproduce"},
    };
    for (const auto& c : cases) {
        const auto got = WorkflowParser::parse_step_line(c.line);
        if (c.title) {
            ASSERT_TRUE(got) << c.line;
            EXPECT_EQ(got->first, *c.title) << c.line;
        } else {
            EXPECT_FALSE(got) << c.line;
        }
    }
}

TEST(PlanParser, EdgeCases) {
    EXPECT_TRUE(WorkflowParser::parse_plan("").steps.empty());
    EXPECT_FALSE(WorkflowParser::parse_plan("# P\n## Workflow Steps\n").current_step_index);
    // Both x and X count as completed, which leaves no step to be current.
    EXPECT_FALSE(WorkflowParser::parse_plan("# P\n- [x] a\n- [X] b\n").current_step_index);
    // Without a header the first line is never a step.
    EXPECT_EQ(WorkflowParser::parse_plan("- [ ] first\n- [ ] second\n").steps.size(), 1u);
    // Steps inside fences or comment blocks are not steps.
    EXPECT_EQ(WorkflowParser::parse_plan("# P\n```\n- [ ] a\n```\n<!--\n- [ ] b\n-->\n- [ ] c\n").steps.size(), 1u);
    // A variant spelled Default is read as no variant, though the executor is still set.
    const auto p = WorkflowParser::parse_plan("# P\n- [ ] A\n<!-- agent: CODEX:Default -->\n");
    ASSERT_TRUE(p.steps[0].executor_profile_id);
    EXPECT_FALSE(p.steps[0].executor_profile_id->variant);
}

TEST(PlanParser, Errors) {
    try {
        WorkflowParser::parse_plan("# P\n- [ ] A\n<!-- agent: A:B:C -->\n");
        // Reached when nothing was thrown, so a parser that accepts the bad agent text fails the
        // test.
        FAIL();
    } catch (const WorkflowParseError& e) {
        EXPECT_STREQ(e.what(), "Invalid input: Invalid agent format 'A:B:C': expected EXECUTOR or EXECUTOR:VARIANT");
    }
    try {
        WorkflowParser::parse_plan("# P\n- [ ] A\n<!-- chat-id: not-a-uuid -->\n");
        FAIL();
    } catch (const WorkflowParseError& e) {
        // Searching backwards from position 0 can match at the start alone, so this is a prefix
        // check that leaves the rest of the UUID error text open.
        EXPECT_EQ(std::string(e.what()).rfind("Invalid chat ID UUID format: Invalid UUID 'not-a-uuid': ", 0), 0u)
            << e.what();
    }
}

TEST(PlanParser, ChatIdIsSetReplacedAndTakenBack) {
    const Uuid a = *Uuid::parse("11111111-2222-4333-8444-555555555555");
    const Uuid b = *Uuid::parse("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
    // The step is found by its parsed name, "Requirements", not by the full heading text, and the
    // new comment lands directly below the heading.
    const std::string once = WorkflowParser::update_step_chat_id(kPlan, "Requirements", a);
    EXPECT_NE(once.find("### [x] Step: Requirements\n<!-- chat-id: 11111111-2222-4333-8444-555555555555 -->\n"),
              std::string::npos);
    const std::string twice = WorkflowParser::update_step_chat_id(once, "Requirements", b);
    // The old id must be gone, so a second update replaces the comment instead of adding another
    // one.
    EXPECT_EQ(twice.find("11111111"), std::string::npos);
    EXPECT_EQ(WorkflowParser::parse_plan(twice).steps[0].chat_id, b);

    // The agent comment stays ahead of the chat id, so both are still read.
    const std::string build = WorkflowParser::update_step_chat_id(kPlan, "Build", a);
    // The step is copied, because the plan it comes from is a temporary that ends with this
    // statement.
    const auto step = WorkflowParser::parse_plan(build).steps[1];
    EXPECT_EQ(step.chat_id, a);
    ASSERT_TRUE(step.executor_profile_id);
    EXPECT_EQ(step.executor_profile_id->executor, "CLAUDE_CODE");

    // Clearing must restore the text byte for byte, including the blank lines around the agent
    // comment.
    EXPECT_EQ(WorkflowParser::clear_step_chat_id(build, "Build", a), std::string(kPlan));
    // Another chat's mark is not taken back.
    EXPECT_EQ(WorkflowParser::clear_step_chat_id(build, "Build", b), build);
}

}  // namespace
