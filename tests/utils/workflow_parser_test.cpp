// Workflow files, built-in workflows and plan editing.

#include <sys/stat.h>

#include <random>

#include <gtest/gtest.h>

#include "support/temp_env.hpp"
#include "utils/embedded_assets.hpp"
#include "utils/workflow_parser.hpp"

namespace {

using namespace orvanta::utils::workflow;
using orvanta::utils::Uuid;

// Reduces a definition to its step titles in file order, so that a whole outline can be compared
// in one assertion.
std::vector<std::string> step_names(const WorkflowDefinition& def) {
    std::vector<std::string> out;
    for (const auto& s : def.steps) out.push_back(s.name);
    return out;
}

TEST(WorkflowFile, StepsEndAtRulesNextStepsAndSectionHeadings) {
    // The rule closes step 1, so the line after it belongs to no step. The fence hides the step
    // line within it, the deeper heading is body text among ### steps, and "## Notes" ends the
    // section together with whatever follows it. The checkbox and the "Step 1:" label are not part
    // of a title.
    const auto def = WorkflowParser::parse(
        "# Review\n"
        "Intro text before the steps.\n"
        "## Workflow Steps\n"
        "### [ ] Step 1: Read\n"
        "\n"
        "Look at the diff.\n"
        "  - keep indented lines\n"
        "\n"
        "---\n"
        "dropped after the rule\n"
        "### [ ] Step 2: Write\n"
        "```\n"
        "### [ ] Step: Not a step\n"
        "```\n"
        "#### [ ] sub item stays text\n"
        "## Notes\n"
        "### [ ] Step: Never read\n",
        "review");
    EXPECT_EQ(def.id, "review");
    EXPECT_EQ(def.name, "Review");
    ASSERT_EQ(step_names(def), (std::vector<std::string>{"Read", "Write"}));
    // Blank lines around the text are dropped, but the indentation inside it is kept.
    EXPECT_EQ(def.steps[0].instructions, "Look at the diff.\n  - keep indented lines");
    EXPECT_EQ(def.steps[1].instructions, "```\n### [ ] Step: Not a step\n```\n#### [ ] sub item stays text");

    // A rule inside a fence of an open step closes the step.
    const auto fenced = WorkflowParser::parse("# W\n- [ ] A\n```\ncode\n---\n- [ ] B\n", "w");
    // The rule closes A but not the fence, which has no closing line, so "- [ ] B" is still taken
    // as fenced text and does not start a step.
    ASSERT_EQ(step_names(fenced), (std::vector<std::string>{"A"}));
    EXPECT_EQ(fenced.steps[0].instructions, "```\ncode");

    // A step line anywhere before the header starts the steps.
    EXPECT_EQ(step_names(WorkflowParser::parse("# W\n- [ ] First\ntext\n", "w")), (std::vector<std::string>{"First"}));

    // The name needs a single # followed by a space: "#Title" and "## Title" do not count, and
    // neither does an empty file.
    for (const char* no_name : {"", "##Title\n- [ ] A\n", "#Title\n", "## Title\n"}) {
        try {
            WorkflowParser::parse(no_name, "x");
            // Reached only if nothing was thrown. The exception is caught by hand because both its
            // text and its kind are checked.
            ADD_FAILURE() << no_name;
        } catch (const WorkflowParseError& e) {
            EXPECT_STREQ(e.what(), "Missing workflow name (h1 header)");
            EXPECT_EQ(e.kind(), WorkflowParseError::Kind::MissingWorkflowName);
        }
    }
}

TEST(WorkflowFile, FilesAreReadWholeAndOnlyWhenRegular) {
    orvanta::testing::TempDir dir;
    const auto file = dir / "my.flow.md";
    orvanta::testing::write_file(file, "# Mine\r\n### [ ] Step: Only\r\nDo it.\r\n");
    // The id is the file name without its last extension, so the inner dot of "my.flow.md" stays.
    // The carriage returns must be gone from both the name and the instructions.
    const auto def = WorkflowParser::parse_file(file);
    EXPECT_EQ(def.id, "my.flow");
    EXPECT_EQ(def.name, "Mine");
    ASSERT_EQ(def.steps.size(), 1u);
    EXPECT_EQ(def.steps[0].instructions, "Do it.");

    // A pipe would block a reader that opened it for reading; it is refused at once.
    const auto fifo = dir / "pipe.md";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const auto& bad : {fifo, dir / "missing.md", dir.path()}) {
        try {
            WorkflowParser::parse_file(bad);
            ADD_FAILURE() << bad;
        } catch (const WorkflowParseError& e) {
            EXPECT_EQ(e.kind(), WorkflowParseError::Kind::Io) << bad;
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // check.
            EXPECT_EQ(std::string(e.what()).rfind("IO error: ", 0), 0u) << e.what();
        }
    }
    // FF and FE never occur in UTF-8, so a file with a proper name line is still refused for its
    // encoding.
    orvanta::testing::write_file(dir / "bytes.md", std::string("# W\n\xff\xfe\n"));
    EXPECT_THROW(WorkflowParser::parse_file(dir / "bytes.md"), WorkflowParseError);
}

TEST(BuiltInWorkflows, FourLoadInOrderWithTheirStepsAndEndWithALineFeed) {
    ASSERT_EQ(orvanta::utils::assets::WorkflowAssets::names().size(), 4u);
    const auto defs = WorkflowParser::load_default_workflows();
    // A fatal check, because the loop below indexes four entries without looking at the size
    // again.
    ASSERT_EQ(defs.size(), 4u);
    struct Expect {
        const char* id;
        const char* name;
        std::vector<std::string> steps;
    };
    const Expect expected[] = {
        {"default-auto-workflow", "Quick change", {"Implementation"}},
        {"default-feature-development", "Full SDD workflow",
         {"Requirements", "Technical Specification", "Planning", "Implementation"}},
        {"default-fix-bug", "Fix bug", {"Investigation and Planning", "Implementation"}},
        {"default-spec-and-build", "Spec and build", {"Technical Specification", "Implementation"}},
    };
    // The order matters as well as the content: entry i must match row i of the table.
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(defs[i].id, expected[i].id);
        EXPECT_EQ(defs[i].name, expected[i].name);
        EXPECT_EQ(step_names(defs[i]), expected[i].steps) << defs[i].id;
        for (const auto& s : defs[i].steps) EXPECT_FALSE(s.instructions.empty()) << defs[i].id << " " << s.name;
    }
    for (const auto name : orvanta::utils::assets::WorkflowAssets::names()) {
        const auto text = *orvanta::utils::assets::WorkflowAssets::get(name);
        EXPECT_TRUE(text.ends_with("\n")) << name;
        EXPECT_EQ(text.find('\r'), std::string_view::npos) << name;
        // E2 86 92 is the arrow U+2192. The placeholders in braces are matched literally, as part
        // of the built-in text.
        EXPECT_NE(text.find("- **Artifacts Path**: {@artifacts_path} \xE2\x86\x92 `.orvanta/tasks/{task_id}`\n"),
                  std::string_view::npos)
            << name;
    }
    EXPECT_TRUE(defs[0].steps[0].instructions.starts_with("Implement the task directly based on the task description."));
    // The placeholder is still there after loading, so the loader hands it on unfilled.
    EXPECT_TRUE(defs[0].steps[0].instructions.ends_with(
        "Save a brief summary of what was done to `{@artifacts_path}/report.md` if significant changes were made."));
    EXPECT_TRUE(defs[2].steps[1].instructions.starts_with("Read `{@artifacts_path}/investigation.md`\nImplement the bug fix."));
    // The rule between the two steps closes the first one.
    EXPECT_NE(defs[3].steps[0].instructions.find("keep the Implementation step below unchanged."), std::string::npos);
    EXPECT_EQ(defs[3].steps[0].instructions.find("---"), std::string::npos);
}

// Ends with a line feed; the tests below join further lines straight onto it and need them to
// start on a line of their own.
constexpr const char* kPlan =
    "# Plan\n"
    "\n"
    "## Workflow Steps\n"
    "\n"
    "### [ ] Step: A\n"
    "Body\n";

TEST(PlanEditing, AppendDeleteAndExecutor) {
    // The description is trimmed, and a blank line separates the new step from the text before it
    // and the title from its description.
    EXPECT_EQ(WorkflowParser::append_step(kPlan, "B", std::string("  Do it ")),
              std::string(kPlan) + "\n### [ ] Step: B\n\nDo it\n");
    // Without a steps section one is added first. The next call shows that a missing final line
    // feed is supplied, so the new step cannot run into the last line.
    EXPECT_EQ(WorkflowParser::append_step("", "X", std::nullopt), "\n\n## Workflow Steps\n\n### [ ] Step: X\n");
    EXPECT_EQ(WorkflowParser::append_step("# P\n## Workflow Steps", "X", std::nullopt),
              "# P\n## Workflow Steps\n\n### [ ] Step: X\n");
    // The step goes to the end of the steps section, before "## Notes", and takes the style of the
    // steps already there: a list item here, a #### heading in the next case. The heading form
    // gets the "Step:" label, the list form does not.
    EXPECT_EQ(WorkflowParser::append_step("# P\n## Workflow Steps\n- [x] A\n## Notes\nn\n", "B", std::nullopt),
              "# P\n## Workflow Steps\n- [x] A\n\n- [ ] B\n## Notes\nn\n");
    EXPECT_EQ(WorkflowParser::append_step("# P\r\n## Workflow Steps\r\n#### [ ] A\r\n", "B", std::nullopt),
              "# P\n## Workflow Steps\n#### [ ] A\n\n#### [ ] Step: B\n");
    try {
        // A title is written on a single line, so a line feed in it would push its rest into the
        // step's body; it is refused instead.
        WorkflowParser::append_step(kPlan, "two\nlines", std::nullopt);
        ADD_FAILURE();
    } catch (const WorkflowParseError& e) {
        EXPECT_STREQ(e.what(), "Invalid input: Step title cannot contain newlines");
    }

    const std::string two = std::string(kPlan) + "### [ ] Step: B\n<!-- agent: CODEX -->\nmore\n## Notes\nkeep\n";
    // Steps are counted from 0. A step reaches up to the next step or section heading, so its
    // agent comment and body go with it, while the notes stay.
    EXPECT_EQ(WorkflowParser::delete_step(two, 1), std::string(kPlan) + "## Notes\nkeep\n");
    EXPECT_EQ(WorkflowParser::delete_step(two, 0), "# Plan\n\n## Workflow Steps\n\n### [ ] Step: B\n<!-- agent: CODEX -->\nmore\n## Notes\nkeep\n");
    try {
        WorkflowParser::delete_step(two, 2);
        ADD_FAILURE();
    } catch (const WorkflowParseError& e) {
        EXPECT_STREQ(e.what(), "Invalid step definition: Step index 2 out of bounds (total steps: 2)");
    }
    // A step inside a fence is no step for the editor either.
    EXPECT_EQ(WorkflowParser::find_step_ranges(WorkflowParser::split_lines("# P\n```\n- [ ] A\n```\n- [ ] B\n"), 0),
              (std::vector<StepRange>{{4, 5}}));

    const ExecutorProfileId high{"CODEX", "5_1_HIGH"};
    const std::string set = WorkflowParser::update_step_executor_profile_id(two, "A", high);
    // The comment goes directly under the title line, with the two parts of the id joined by a
    // colon.
    EXPECT_NE(set.find("### [ ] Step: A\n<!-- agent: CODEX:5_1_HIGH -->\nBody\n"), std::string::npos);
    EXPECT_EQ(WorkflowParser::parse_plan(set).steps[0].executor_profile_id, high);
    // Clearing removes the whole line and leaves no blank one behind, so the text is again equal
    // to the one before the update.
    EXPECT_EQ(WorkflowParser::update_step_executor_profile_id(set, "A", std::nullopt), two);
    EXPECT_EQ(WorkflowParser::update_step_executor_profile_id(two, "B", std::nullopt),
              std::string(kPlan) + "### [ ] Step: B\nmore\n## Notes\nkeep\n");
}

TEST(PlanEditing, ChatIdIsWrittenAtTheStepsPositionOnly) {
    const Uuid a = *Uuid::parse("11111111-2222-4333-8444-555555555555");
    const Uuid b = *Uuid::parse("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
    // Two steps share a title, and an odd number of fence lines stand before the
    // steps: the writer must find the same step the reader finds.
    const std::string plan =
        "# Plan\n"
        "```\n"
        "## Workflow Steps\n"
        "### [ ] Step: Review\n"
        "\n"
        "<!-- agent: CLAUDE_CODE -->\n"
        "first\n"
        "### [ ] Step: Review\n"
        "<!-- chat-id: " + a.to_string() + " -->\n"
        "second\n";
    // Read once unchanged, to make sure that both steps are found before positions 0 and 1 are
    // used.
    const auto before = WorkflowParser::parse_plan(plan);
    ASSERT_EQ(before.steps.size(), 2u);

    const std::string first = WorkflowParser::update_step_chat_id_at(plan, 0, b);
    const auto p1 = WorkflowParser::parse_plan(first);
    EXPECT_EQ(p1.steps[0].chat_id, b);
    ASSERT_TRUE(p1.steps[0].executor_profile_id);
    // The agent comment is recognised even after a blank line and survives the new chat id. Such
    // comments are not part of the description, which is "first" alone.
    EXPECT_EQ(p1.steps[0].executor_profile_id->executor, "CLAUDE_CODE");
    EXPECT_EQ(p1.steps[0].description, "first");
    EXPECT_EQ(p1.steps[1].chat_id, a);

    // The second step already has an id: it must be replaced and not joined by another, which is
    // why the old one is searched for in the whole text. The first step, with the same title, must
    // stay without one.
    const std::string second = WorkflowParser::update_step_chat_id_at(plan, 1, b);
    const auto p2 = WorkflowParser::parse_plan(second);
    EXPECT_FALSE(p2.steps[0].chat_id);
    EXPECT_EQ(p2.steps[1].chat_id, b);
    EXPECT_EQ(second.find(a.to_string()), std::string::npos);

    // CRLF comes back as LF, an index past the steps changes nothing else.
    EXPECT_EQ(WorkflowParser::update_step_chat_id_at("# P\r\n- [ ] A\r\n", 5, a), "# P\n- [ ] A\n");
}

TEST(PlanEditing, WritersByTitleCountFencesWhereTheReaderDoes) {
    const Uuid a = *Uuid::parse("11111111-2222-4333-8444-555555555555");
    const Uuid b = *Uuid::parse("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
    // An odd fence line above the steps (above the header, or as the title line of
    // a plan without one) is not counted by the reader; the writers must agree.
    for (const std::string head : {"# Plan\n```\n## Workflow Steps\n", "```\n"}) {
        SCOPED_TRACE(head);
        // The fence line has no partner. An editor that counted it would take the step line for
        // fenced text, find no step called Review and change nothing.
        const std::string plan = head + "### [ ] Step: Review\n<!-- chat-id: " + a.to_string() + " -->\nbody\n";
        ASSERT_EQ(WorkflowParser::parse_plan(plan).steps.at(0).chat_id, a);

        // The edited text goes back through the reader, so what counts is what the reader then
        // sees and not the exact layout.
        const auto swapped = WorkflowParser::parse_plan(WorkflowParser::update_step_chat_id(plan, "Review", b));
        EXPECT_EQ(swapped.steps.at(0).chat_id, b);

        // The id passed is the one the step holds.
        const auto cleared = WorkflowParser::parse_plan(WorkflowParser::clear_step_chat_id(plan, "Review", a));
        EXPECT_FALSE(cleared.steps.at(0).chat_id);

        const auto agent = WorkflowParser::parse_plan(
            WorkflowParser::update_step_executor_profile_id(plan, "Review", ExecutorProfileId{"CODEX", std::nullopt}));
        ASSERT_TRUE(agent.steps.at(0).executor_profile_id);
        EXPECT_EQ(agent.steps.at(0).executor_profile_id->executor, "CODEX");
        // Setting the executor must leave the chat id in the same step alone.
        EXPECT_EQ(agent.steps.at(0).chat_id, a);
    }
}

// Random texts built from the format's own pieces: the reader and every editor
// finish without crashing, and the editors' output reads again.
TEST(WorkflowParserFuzz, RandomTextsNeverCrashTheReaderOrTheEditors) {
    // Valid lines stand beside near misses: an agent comment without a value or with too many
    // parts, a chat id that is no UUID, comment marks without a partner, and a checkbox without a
    // title.
    const std::vector<std::string> pieces = {
        "# Name",      "## Workflow Steps", "### [ ] Step: A", "### [x] B", "- [-] C", "- [!] Step 2: D",
        "#### [ ] E",  "```",               "```js",           "<!--",      "-->",     "<!-- agent: CODEX:HIGH -->",
        "<!-- agent: -->", "<!-- chat-id: 11111111-2222-4333-8444-555555555555 -->", "<!-- chat-id: bad -->",
        "<!-- agent: A:B:C -->", "---", "## Notes", "", "   ", "text", "\t- [ ] indented", "\r", "[ ]", "- [ ]",
    };
    // The seed is fixed, and the standard defines the numbers mt19937 produces; taking remainders
    // avoids the library's distributions, whose results may differ. A failure therefore repeats on
    // the next run. Adding a piece or another draw changes the texts that follow.
    std::mt19937 rng(20261226);
    const Uuid id = *Uuid::parse("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
    for (int round = 0; round < 4000; ++round) {
        std::string text;
        const int lines = static_cast<int>(rng() % 24);
        for (int i = 0; i < lines; ++i) {
            text += pieces[rng() % pieces.size()];
            // About one piece in seven gets a random byte, which may be NUL or break the UTF-8.
            // About one in nine has no line feed, so two pieces run together, such as "---##
            // Notes".
            if (rng() % 7 == 0) text += static_cast<char>(rng() % 256);
            if (rng() % 9 != 0) text += "\n";
        }
        // Only the parser's own error is accepted; any other exception leaves the block and fails
        // the test.
        try {
            (void)WorkflowParser::parse(text, "f");
        } catch (const WorkflowParseError&) {
        }
        // Stays empty when the text is no valid plan; the check by position is then skipped, but
        // the editors below still run.
        std::optional<Plan> plan;
        try {
            plan = WorkflowParser::parse_plan(text);
        } catch (const WorkflowParseError&) {
        }
        if (plan) {
            for (std::size_t i = 0; i < plan->steps.size(); ++i) {
                // Starts from the original text for each step, so a failure at one position does
                // not carry over to the next. The id must be read back at the same index at which
                // it was written.
                const auto marked = WorkflowParser::update_step_chat_id_at(text, i, id);
                EXPECT_EQ(WorkflowParser::parse_plan(marked).steps.at(i).chat_id, id) << text;
            }
        }
        (void)WorkflowParser::update_step_executor_profile_id(text, "A", ExecutorProfileId{"X", std::nullopt});
        // The executor update above stands outside this block, so it must not throw even if no
        // step is called A. Here an error is allowed: the index runs from 0 to 2 and may lie past
        // the last step. If appending throws, the deletion is skipped for that round.
        try {
            (void)WorkflowParser::append_step(text, "New", std::string("d"));
            (void)WorkflowParser::delete_step(text, rng() % 3);
        } catch (const WorkflowParseError&) {
        }
    }
}

}  // namespace
