/*
 * Checks how RulesService chooses rule files for a chat and renders them as one prompt block. The
 * plain TEST cases call the formatting, splitting and skipping functions directly; the RulesTest
 * cases work on a copied sample repository with a project, a task and a chat in the database.
 * Expected blocks are put together from the heading constants and element(), so order and spacing
 * are compared to the character. The rule paths recorded for the chat carry over from one call to
 * the next, so within a test the order of calls decides what a block still holds.
 */
#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "db/models/chat.hpp"
#include "db/models/chat_applied_rule.hpp"
#include "executors/agents/coding_agent.hpp"
#include "services/rules/rules_service.hpp"
#include "task_test_support.hpp"

namespace orvanta::test {
namespace {

namespace fs = std::filesystem;
using executors::BaseCodingAgent;
using services::rules::RulesService;
using services::rules::RuleWithPriority;

RuleWithPriority rule(std::string path, std::string content, std::uint8_t priority) {
    RuleWithPriority r;
    r.path = std::move(path);
    r.content = std::move(content);
    r.priority = priority;
    return r;
}

constexpr const char* kHead =
    "<system-reminder>\n## Context Building\nWhen answering user questions, use these tags to build context:\n\n";
constexpr const char* kIncluded = "### Always Included Rules\nRules configured to always be included:\n\n";
constexpr const char* kApplied =
    "### Always Applied Rules\nRepository-wide rules that should always be considered:\n\n";
constexpr const char* kAuto =
    "### Auto-Applied Rules\nIMPORTANT: Instructions below are HIGHLY RECOMMENDED and should be carefully "
    "considered unless it directly contradicts the user's explicit request.\nYou SHOULD follow them whenever "
    "possible to enhance your response quality.\n\n";

// The line breaks around the content are added whatever the content holds, so text that already
// ends in one, such as "Claude notes\n", leaves a blank line before the closing tag.
std::string element(const std::string& uri, const std::string& content) {
    return "<auto-applied-rule uri=\"" + uri + "\" data-mime-type=\"text/plain\">\n" + content +
           "\n</auto-applied-rule>\n\n";
}

TEST(RulesBlock, Format) {
    // No rules gives an empty string, not a reminder with a head and nothing in it.
    EXPECT_EQ(RulesService::format_rules_prompt({}), "");
    EXPECT_EQ(RulesService::format_rules_prompt({rule("a.md", "x", 0)}),
              std::string(kHead) + kIncluded + element("a.md", "x") + "</system-reminder>");
    // Rules are rendered in the order given, without sorting. Priority 2 opens the auto-applied
    // heading and 0 the always-included one; 3 has no heading, so "c" simply follows "b". Content
    // goes in unchanged, and a rule with empty content still gets its element.
    EXPECT_EQ(RulesService::format_rules_prompt({rule("a", "1", 2), rule("b", "", 0), rule("c", "</system-reminder>", 3)}),
              std::string(kHead) + kAuto + element("a", "1") + kIncluded + element("b", "") +
                  element("c", "</system-reminder>") + "</system-reminder>");
}

TEST(RulesLists, SplittingAndSkipping) {
    // Cutting at the commas gives five pieces; once trimmed, three of them are empty, among them
    // the one after the last comma, and only the two real folders remain.
    EXPECT_EQ(RulesService::split_list(std::string(".palvirex/rules,\n , ,docs/rules,")),
              (std::vector<std::string>{".palvirex/rules", "docs/rules"}));
    EXPECT_TRUE(RulesService::split_list(std::string(" , ,")).empty());
    EXPECT_TRUE(RulesService::split_list(std::nullopt).empty());

    struct Case {
        BaseCodingAgent agent;
        const char* entry;
        bool skip;
    };
    // The match ignores letter case and any leading folders, so "./CLAUDE.md", "claude.MD" and
    // "docs/CLAUDE.md" all count for Claude Code. The last row shows that the outcome depends on
    // the agent: the same CLAUDE.md is kept for Amp.
    const Case cases[] = {
        {BaseCodingAgent::ClaudeCode, "CLAUDE.md", true},  {BaseCodingAgent::ClaudeCode, "./CLAUDE.md", true},
        {BaseCodingAgent::ClaudeCode, "claude.MD", true},  {BaseCodingAgent::ClaudeCode, "docs/CLAUDE.md", true},
        {BaseCodingAgent::ClaudeCode, "AGENTS.MD", false}, {BaseCodingAgent::Codex, "AGENTS.MD", true},
        {BaseCodingAgent::Codex, "agents.md", true},       {BaseCodingAgent::Amp, "CLAUDE.md", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RulesService::should_skip_for_executor(c.entry, executors::auto_read_files(c.agent)), c.skip)
            << c.entry;
    }
}

// Gives each test its own repository copy and one chat without any recorded rules, so a first call
// to prompt_rules() has everything still to apply.
class RulesTest : public TaskFixture {
protected:
    void SetUp() override {
        // The base set-up has to come first: root_ and pool(), used just below, belong to it.
        TaskFixture::SetUp();
        repo_ = root_ / "repo";
        // The tests add files and links to the repository, so they work on a copy and leave the
        // shared test data as it is.
        fs::copy(fs::path(ORVANTA_TEST_DATA).parent_path() / "services" / "data" / "rules" / "basic", repo_,
                 fs::copy_options::recursive);
        // Two rule folders and three always-included files. The entry missing.md has no
        // counterpart in the expected blocks or in the recorded paths: an absent file is passed
        // over without an error.
        project_ = make_project(repo_, ".palvirex/rules,\n.cursor/rules", "CLAUDE.md,\nAGENTS.MD,\nmissing.md");
        db::models::CreateTask data;
        data.project_id = project_.id;
        data.title = "rules";
        task_ = await(Task::create(pool(), data, Uuid::new_v4()));
        db::models::CreateChat chat(claude(), "main");
        chat_ = await(Chat::create(pool(), chat, task_.id));
    }

    // An empty optional means there is nothing to add to the prompt. The default agent is Amp, for
    // which neither CLAUDE.md nor AGENTS.MD is skipped, so both show up in the block.
    std::optional<std::string> prompt_rules(const std::string& prompt, BaseCodingAgent agent = BaseCodingAgent::Amp,
                                            bool reapply = false) {
        return await(RulesService::get_rules_prompt_for_chat(pool(), project_.id, chat_.id, prompt, repo_.string(),
                                                             agent, reapply));
    }

    // Sorted so that the comparison doesn't depend on the order of the query. By byte value "."
    // comes before capital letters, which puts the folder rules ahead of AGENTS.MD.
    std::vector<std::string> recorded() {
        auto paths = await(db::models::ChatAppliedRule::find_rule_paths_by_chat_id(pool(), chat_.id));
        std::sort(paths.begin(), paths.end());
        return paths;
    }

    fs::path repo_;
    db::models::Project project_;
    Task task_;
    Chat chat_;
};

TEST_F(RulesTest, BlockForTheFixtureRepositoryAndRecordedOncePerChat) {
    // The path named in the prompt is what brings in react.mdc; the other four rules would apply
    // to any prompt.
    const auto block = prompt_rules("Fix `src/app.tsx` please");
    ASSERT_TRUE(block);
    // The groups come as included, applied, auto. Inside a group the project's own order counts,
    // not the alphabet: CLAUDE.md is listed before AGENTS.MD, and .palvirex/rules before
    // .cursor/rules.
    EXPECT_EQ(*block, std::string(kHead) + kIncluded + element("CLAUDE.md", "Claude notes\n") +
                          element("AGENTS.MD", "Agents notes\n") + kApplied +
                          element(".palvirex/rules/always.md", "Always follow the style guide.\n") +
                          element(".cursor/rules/single.md", "A single glob string makes this always applied.\n") +
                          kAuto + element(".palvirex/rules/web/react.mdc", "Use function components.\n") +
                          "</system-reminder>");
    EXPECT_EQ(recorded(), (std::vector<std::string>{".cursor/rules/single.md", ".palvirex/rules/always.md",
                                                    ".palvirex/rules/web/react.mdc", "AGENTS.MD", "CLAUDE.md"}));

    // Nothing new applies the second time; a re-apply brings back only the matched rule.
    EXPECT_FALSE(prompt_rules("Fix `src/app.tsx` please"));
    EXPECT_EQ(*prompt_rules("Fix `src/app.tsx` please", BaseCodingAgent::Amp, true),
              std::string(kHead) + kAuto + element(".palvirex/rules/web/react.mdc", "Use function components.\n") +
                  "</system-reminder>");
    // Re-applying react.mdc leaves a single record for it, so the count stays at five.
    EXPECT_EQ(recorded().size(), 5u);
}

TEST_F(RulesTest, AgentFilesAreSkippedAndNoMentionMeansNoMatchedRule) {
    // Calls the selection step itself with an empty list of mentioned files. CLAUDE.md drops out
    // because Claude Code loads it on its own, and react.mdc because there is no file for its
    // pattern to match.
    const auto rules = await(RulesService::get_applicable_rules_for_project(
        pool(), project_.id, chat_.id, BaseCodingAgent::ClaudeCode, repo_, {}, false));
    std::vector<std::string> paths;
    for (const auto& r : rules) paths.push_back(r.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"AGENTS.MD", ".palvirex/rules/always.md", ".cursor/rules/single.md"}));
}

TEST_F(RulesTest, LinksOutOfTheRepositoryAreNotRead) {
    // One outside folder is linked in four ways: as a rule file, as an always-included file, as a
    // folder inside a rule folder and as a rule folder itself. The marker text shows whether any
    // of them was followed.
    write(root_ / "outside" / "secret.md", "TOP SECRET\n");
    fs::create_symlink(root_ / "outside" / "secret.md", repo_ / ".palvirex/rules/leak.md");
    fs::create_symlink(root_ / "outside" / "secret.md", repo_ / "linked.md");
    fs::create_symlink(root_ / "outside", repo_ / ".palvirex/rules/outside-dir");
    fs::create_directories(repo_ / ".ai");
    fs::create_symlink(root_ / "outside", repo_ / ".ai/rules");
    // A link that stays inside the repository is an ordinary rule file.
    fs::create_symlink(repo_ / "AGENTS.MD", repo_ / ".cursor/rules/alias.md");
    // The update replaces the project's settings as a whole, and a field left unset ends up
    // cleared. That is why the name, icon and path are copied over even though only the rule
    // settings change.
    auto update = db::models::ProjectFields();
    update.name = project_.name;
    update.icon = project_.icon;
    update.git_repo_path = repo_.string();
    update.rule_folders = ".palvirex/rules,\n.cursor/rules,\n.ai/rules";
    update.always_included_rules = "linked.md";
    project_ = await(db::models::Project::update(pool(), project_.id, update));

    const auto block = prompt_rules("anything");
    ASSERT_TRUE(block);
    EXPECT_EQ(block->find("TOP SECRET"), std::string::npos) << *block;
    // Without this check the one above would also pass if links were simply ignored altogether.
    EXPECT_NE(block->find("uri=\".cursor/rules/alias.md\""), std::string::npos);

    // The same file named by its absolute path is the user's own choice.
    update.always_included_rules = (root_ / "outside" / "secret.md").string();
    project_ = await(db::models::Project::update(pool(), project_.id, update));
    // This is the second call for the same chat, so rules from the first block are already
    // recorded. The absolute path is new to the chat, which is why a block still comes back.
    const auto own = prompt_rules("anything");
    ASSERT_TRUE(own);
    EXPECT_NE(own->find("TOP SECRET"), std::string::npos);
}

// A rule file is read through the folder it was found in: a folder swapped for a
// link to a folder outside between the file's check and its read brings nothing in.
TEST_F(RulesTest, ARuleFolderTradingPlacesWithALinkOutIsNeverReadThrough) {
    write(repo_ / "race" / "r.md", "inside\n");
    write(root_ / "outside" / "r.md", "TOP SECRET\n");
    // "race" is a real folder and "race-alt" a link to the outside one; both hold an r.md, so each
    // name can be read whichever way round they stand.
    fs::create_symlink(root_ / "outside", repo_ / "race-alt");
    std::atomic<bool> stop{false};
    std::atomic<long> swaps{0};
    std::thread swapper([&] {
        // The strings live in the thread's own scope for the whole loop, which keeps the c_str()
        // pointers valid.
        const std::string a = (repo_ / "race").string(), b = (repo_ / "race-alt").string();
        while (!stop.load()) {
            ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
            ++swaps;
        }
    });
    int leaks = 0;
    int inside = 0;
    // Both names are asked for in every round, since at any moment either one may be the real
    // folder.
    for (int i = 0; i < 2000; ++i) {
        for (const auto& r : await(RulesService::load_rules_with_priority({"race/r.md", "race-alt/r.md"}, repo_,
                                                                          std::nullopt))) {
            if (r.content.find("TOP SECRET") != std::string::npos) ++leaks;
            if (r.content == "inside\n") ++inside;
        }
    }
    // The thread uses stop and swaps by reference, so it must be joined before they go out of
    // scope; destroying a thread that is still joinable would also end the program.
    stop = true;
    swapper.join();
    EXPECT_EQ(leaks, 0);
    // These two lower bounds give the zero above its meaning: rules really were read, and the
    // folders really were changing places meanwhile.
    EXPECT_GT(inside, 0);
    EXPECT_GT(swaps.load(), 100);
}

TEST_F(RulesTest, FoldersAreReadNineLevelsDeep) {
    fs::path dir = repo_ / ".palvirex/rules";
    // dir grows by one folder each turn, so the second turn writes .palvirex/rules/d1/d2/at2.md.
    // The files have no front matter and so need no mentioned file; whether a path is returned
    // depends on depth alone.
    for (int depth = 1; depth <= 10; ++depth) {
        dir /= "d" + std::to_string(depth);
        write(dir / ("at" + std::to_string(depth) + ".md"), "depth " + std::to_string(depth) + "\n");
    }
    const auto rules = await(RulesService::get_applicable_rules_for_project(
        pool(), project_.id, chat_.id, BaseCodingAgent::Amp, repo_, {}, false));
    std::set<std::string> paths;
    for (const auto& r : rules) paths.insert(r.path);
    // Files right in the rule folder are level zero, so d9 is the last folder read and d10 is left
    // out.
    EXPECT_TRUE(paths.count(".palvirex/rules/d1/d2/d3/d4/d5/d6/d7/d8/d9/at9.md"));
    EXPECT_FALSE(paths.count(".palvirex/rules/d1/d2/d3/d4/d5/d6/d7/d8/d9/d10/at10.md"));
}

TEST_F(RulesTest, ABadGlobSkipsOnlyItsOwnRuleFile) {
    // The bracket in "src/[" is never closed, so the pattern can't be used. With alwaysApply off,
    // a match is the only way in, and the file stays out.
    write(repo_ / ".palvirex/rules/broken.md", "---\nglobs:\n  - \"src/[\"\nalwaysApply: false\n---\nBroken.\n");
    write(repo_ / ".palvirex/rules/deep.md", "---\nglobs:\n  - \"**/**/*.tsx\"\nalwaysApply: false\n---\nDeep.\n");
    const auto rules = await(RulesService::get_applicable_rules_for_project(
        pool(), project_.id, chat_.id, BaseCodingAgent::Amp, repo_, {"src/app.tsx"}, false));
    std::set<std::string> paths;
    for (const auto& r : rules) paths.insert(r.path);
    EXPECT_FALSE(paths.count(".palvirex/rules/broken.md"));
    EXPECT_TRUE(paths.count(".palvirex/rules/deep.md"));
    // An older rule from the same folder is still selected, so the bad pattern doesn't end the
    // scan.
    EXPECT_TRUE(paths.count(".palvirex/rules/web/react.mdc"));
}

TEST_F(RulesTest, FileMentions) {
    write(repo_ / "src/a.ts", "");
    write(repo_ / "lib/b.rs", "");
    // Paths in backticks come first, then the bare ones. A path starting with "./" is returned
    // both as written and without the prefix, and gone.md is dropped because no such file exists.
    EXPECT_EQ(RulesService::extract_file_mentions_with_base("see ./src/a.ts and `lib/b.rs`, also gone.md", repo_),
              (std::vector<std::string>{"lib/b.rs", "./src/a.ts", "src/a.ts"}));
    write(repo_ / "a.md", "");
    write(repo_ / "b.md", "");
    // With two such paths in a row, the second comes back only in its short form.
    EXPECT_EQ(RulesService::extract_file_mentions_with_base("./a.md ./b.md", repo_),
              (std::vector<std::string>{"./a.md", "a.md", "b.md"}));
}

TEST_F(RulesTest, NoSettingsNoRules) {
    auto update = db::models::ProjectFields();
    update.name = project_.name;
    update.icon = project_.icon;
    update.git_repo_path = repo_.string();
    // rule_folders and always_included_rules were left unset, so this clears what SetUp() had
    // stored.
    project_ = await(db::models::Project::update(pool(), project_.id, update));
    EXPECT_FALSE(prompt_rules("Fix `src/app.tsx`"));
    EXPECT_TRUE(recorded().empty());
}

}  // namespace
}  // namespace orvanta::test
