/*
 * Checks the two prompts built for a chat: the short visible one and the long hidden one with
 * rules, task data, artifact files and the plan. The small formatting functions are tested on
 * their own first. HiddenPromptTest then sets up a task with two chats and a worktree, and build()
 * runs the whole path from chat to worktree, plan file and finished text. Building also records
 * the applied rules for the chat, so a second build differs from the first.
 */
#include <gtest/gtest.h>

#include "db/models/chat.hpp"
#include "db/models/chat_applied_rule.hpp"
#include "services/task/error.hpp"
#include "services/task/task_prompt.hpp"
#include "task_test_support.hpp"

namespace orvanta::test {
namespace {

namespace fs = std::filesystem;
using services::task::HiddenPromptBuilder;
using services::task::PromptMode;
using services::task::TaskPromptService;

TEST(TaskPrompts, PlaceholderReplacementTable) {
    // The value of "x" looks like a placeholder itself. The result for "{x}" shows that replaced
    // text isn't searched again.
    const services::task::PlaceholderMap values{{"task_title", "T"}, {"x", "{task_title}"}};
    struct Case {
        const char* tmpl;
        const char* out;
    };
    // Whatever can't be resolved stays as written: unknown names, empty or doubled braces and a
    // brace that is never closed.
    const Case cases[] = {
        {"a {task_title} b {task_title}", "a T b T"},
        {"{missing} {}", "{missing} {}"},
        {"{{task_title}}", "{{task_title}}"},
        {"end {abc", "end {abc"},
        {"{x}", "{task_title}"},
    };
    for (const auto& c : cases) EXPECT_EQ(services::task::replace_placeholders(c.tmpl, values), c.out) << c.tmpl;
    EXPECT_EQ(services::task::replace_placeholders("{task_title}", {}), "{task_title}");
}

TEST(TaskPrompts, VisiblePromptsAndContextList) {
    // Only the step name reaches the visible text; the other three arguments leave no trace in it.
    EXPECT_EQ(TaskPromptService::format_step_visible_prompt("Build", "T", "D", "S"),
              "Let's implement the step 'Build' in our plan\n");
    EXPECT_EQ(TaskPromptService::format_stepless_task_visible_prompt("T", ""), "Help me build: T\n");
    EXPECT_EQ(TaskPromptService::format_context_files_list({}), "No context files available");
    services::WorktreeFileEntry notes;
    notes.name = "notes.txt";
    notes.size = 10;
    services::WorktreeFileEntry plan;
    plan.name = "plan.md";
    plan.size = 1234;
    // Entries are joined by line breaks, with none after the last.
    EXPECT_EQ(TaskPromptService::format_context_files_list({notes, plan}),
              "  - notes.txt (10 bytes)\n  - plan.md (1234 bytes)");
}

// Builds the full expected text around the parts that vary. The artifacts path is used twice, for
// the folder and for plan.md inside it. Nothing is trimmed: a plan ending in a line break leaves a
// blank line before the closing tag, and empty instructions still leave the line breaks around
// them.
std::string expected_hidden(const std::string& rules, const std::string& title, const std::string& description,
                            const std::string& artifacts, const std::string& files, const std::string& plan,
                            const std::string& case_instructions) {
    return rules +
           "\n\n## Before generating files\n\nBefore running commands that generate files (npm install, build, etc.), "
           "ensure `.gitignore` exists and includes common paths like node_modules/, dist/, build/, .cache/, *.log, "
           "and any other generated artifacts relevant to the project.\n\n## Task \n**Task title**: " +
           title + "\n**Task description**: " + description + "\n\n## Task artifacts\nTask artifacts_path: " +
           artifacts + "\nFiles in artifacts folder:\n" + files + "\n\nTask's implementation plan file: " + artifacts +
           "/plan.md\nHow to work with plan.md:\n- Add workflow steps to plan.md using the format: ### [ ] Step: Step "
           "Name\n- Mark steps complete by changing '[ ]' to '[x]' when finished\n- Keep plan.md updated with your "
           "progress\n\nCRITICAL: You MUST update plan.md by marking completed steps with [x] BEFORE you finish "
           "working. A task is NOT complete until plan.md reflects your progress.\n\n\nTask's plan file content "
           "(current state):\n<task_implementation_plan>\n" +
           plan + "\n</task_implementation_plan>\n\n\n" + case_instructions + "\n";
}

class HiddenPromptTest : public TaskFixture {
protected:
    // Leaves plan.md unwritten, so each test decides whether there is a plan. CLAUDE.md has the
    // same text in the repository and in the worktree, and the expected rule block is the same for
    // either copy.
    void SetUp() override {
        TaskFixture::SetUp();
        repo_ = root_ / "repo";
        write(repo_ / "CLAUDE.md", "Be brief.\n");
        project_ = make_project(repo_, std::nullopt, std::string("CLAUDE.md"));
        db::models::CreateTask data;
        data.project_id = project_.id;
        data.title = "Add dark mode";
        task_ = await(Task::create(pool(), data, Uuid::new_v4()));
        worktree_ = root_ / "wt";
        write(worktree_ / "CLAUDE.md", "Be brief.\n");
        db::models::CreateChat chat(claude(), "main");
        root_chat_ = await(Chat::create_plan_container(pool(), chat, task_.id));
        // Only the plan container chat gets the worktree path.
        await(Chat::update_container_ref_and_branch(pool(), root_chat_.id, worktree_.string(), "add-dark-mode-1a2b"));
        db::models::CreateChat step(claude(), "main");
        chat_ = await(Chat::create(pool(), step, task_.id));
        // The step chat has a branch but no worktree path, so a build for it has to find the
        // folder through another chat of the task, while the branch gives the name of the
        // artifacts folder.
        await(Chat::update_branch(pool(), chat_.id, "add-dark-mode-1a2b"));
    }

    // Every build is for the step chat. Amp is the default because CLAUDE.md isn't skipped for it,
    // so the first build has a rule to show.
    services::task::HiddenPromptResult build(PromptMode mode,
                                             executors::BaseCodingAgent agent = executors::BaseCodingAgent::Amp) {
        return await(TaskPromptService::build_hidden_prompt_for_chat(mode, pool(), *config_, task_.id, chat_.id,
                                                                     agent));
    }

    fs::path repo_;
    fs::path worktree_;
    db::models::Project project_;
    Task task_;
    Chat root_chat_;
    Chat chat_;
};

TEST_F(HiddenPromptTest, StepPromptEqualsTheTemplateAndRulesComeOnce) {
    const std::string plan = "# Plan\n## Workflow Steps\n### [ ] Step: Build\nDo it.\n";
    write(worktree_ / ".orvanta/tasks/add-dark-mode-1a2b/plan.md", plan);
    write(worktree_ / ".orvanta/tasks/add-dark-mode-1a2b/notes.txt", "0123456789");
    // A subfolder isn't a file and must not turn up in the list of artifacts.
    fs::create_directories(worktree_ / ".orvanta/tasks/add-dark-mode-1a2b/sub");

    const auto result = build(PromptMode::step("Build"));
    const std::string rules =
        "<system-reminder>\n## Context Building\nWhen answering user questions, use these tags to build context:\n\n"
        "### Always Included Rules\nRules configured to always be included:\n\n"
        "<auto-applied-rule uri=\"CLAUDE.md\" data-mime-type=\"text/plain\">\nBe brief.\n\n</auto-applied-rule>\n\n"
        "</system-reminder>";
    // The plan's size is taken from the string, so editing the plan above doesn't upset the list;
    // notes.txt holds ten digits and so ten bytes.
    const std::string files = "  - notes.txt (10 bytes)\n  - plan.md (" + std::to_string(plan.size()) + " bytes)";
    const std::string step =
        "Your current task is the 'Build' step. After completing this step, immediately edit plan.md to mark it done: "
        "change `[ ]` or `[-]` for Build to `[x]`. Do not proceed to other work until you've updated the plan.\n";
    EXPECT_EQ(result.hidden_prompt,
              expected_hidden(rules, "Add dark mode", "", ".orvanta/tasks/add-dark-mode-1a2b", files, plan, step));
    EXPECT_EQ(result.visible_prompt, "Let's implement the step 'Build' in our plan\n");
    EXPECT_EQ(result.plan_content, plan);
    // The rule is recorded for the step chat, which is what keeps it out of the next build.
    EXPECT_EQ(await(db::models::ChatAppliedRule::find_rule_paths_by_chat_id(pool(), chat_.id)),
              std::vector<std::string>{"CLAUDE.md"});

    // The second build for the chat has no rules left; Claude Code reads CLAUDE.md itself anyway.
    const auto again = build(PromptMode::stepless());
    // Two line breaks and a heading of 26 characters make 28. The text starts with them because
    // the rules part in front is empty.
    EXPECT_EQ(again.hidden_prompt.substr(0, 28), "\n\n## Before generating files");
    // The closing tag has 27 characters and four line breaks follow: three from the template and
    // one after the empty stepless instructions.
    EXPECT_EQ(again.hidden_prompt.substr(again.hidden_prompt.size() - 31), "</task_implementation_plan>\n\n\n\n");
    EXPECT_EQ(again.visible_prompt, "Help me build: Add dark mode\n");
    // A custom mode without a text of its own has no visible prompt at all, rather than an empty
    // one.
    EXPECT_FALSE(build(PromptMode::custom(std::nullopt)).visible_prompt);
}

TEST_F(HiddenPromptTest, Failures) {
    // Catches any standard exception, as only the message matters here; an empty string means that
    // the build went through.
    auto failure = [&](PromptMode mode) -> std::string {
        try {
            build(mode);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    };
    // The worktree is found at this point, only the plan in it is absent.
    EXPECT_EQ(failure(PromptMode::stepless()), "plan.md not found");
    write(worktree_ / ".orvanta/tasks/add-dark-mode-1a2b/plan.md", "# P\n## Workflow Steps\n### [ ] Step: Build\n");
    // Step names are compared with their case: the plan has "Build", so "build" isn't found.
    EXPECT_EQ(failure(PromptMode::step("build")), "Step 'build' not found in plan");
    await(Chat::update_container_ref_and_branch(pool(), root_chat_.id, "", "add-dark-mode-1a2b"));
    // Sets the path to NULL for every chat of the task, since a path on any one of them would be
    // enough to find the worktree.
    pool().run_blocking([&](db::sqlite::Connection& c) {
        c.execute("UPDATE chats SET container_ref = NULL WHERE task_id = ?1", task_.id);
    });
    // plan.md is still on disk, but without a path to the worktree the build stops before it gets
    // that far.
    EXPECT_EQ(failure(PromptMode::stepless()),
              fmt::format("No worktree found for task {}. Neither chat {} nor any task chat has a container_ref.",
                          task_.id, chat_.id));
}

}  // namespace
}  // namespace orvanta::test
