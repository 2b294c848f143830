#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "services/git.hpp"
#include "services/git/cli.hpp"
#include "support/git_fixture.hpp"
#include "support/wait.hpp"
#include "utils/process.hpp"
#include "utils/shell.hpp"

namespace orvanta::services {
namespace {

using test::GitFixture;
namespace fs = std::filesystem;

class GitCliTest : public GitFixture {
protected:
    void TearDown() override {
        utils::process::clear_login_path();
        GitFixture::TearDown();
    }

    // A missing program is looked for with the login shells: the current one (SHELL,
    // here `shell`) and the fallbacks /bin/zsh, /bin/bash and /bin/sh, whose start-up
    // files in this test's HOME set their PATH to `path`.
    void login_shells_report(const std::string& path, const fs::path& shell) {
        for (const char* rc : {".bashrc", ".zshrc"}) write(root_ / "home" / rc, "PATH='" + path + "'\n");
        set_env("SHELL", shell.string());
        utils::process::clear_login_path();
    }

    // What git itself lists for the worktree's changes, staged with "add -A" into a
    // private index (nested repositories left out as the listing leaves them).
    static std::string listed_by_git_add(const fs::path& repo, const std::string& base, const fs::path& index) {
        const std::vector<std::pair<std::string, std::string>> env = {{"GIT_INDEX_FILE", index.string()}};
        EXPECT_EQ(run(repo, {"read-tree", "HEAD"}, env).exit_code, 0);
        EXPECT_EQ(run(repo, {"add", "-A", "--", ".", ":(exclude,literal)nested/"}, env).exit_code, 0);
        return run(repo, {"diff", "--cached", "-M", "--name-status", "-z", base}, env).out;
    }
};

// Whether the process is gone (or a zombie waiting to be reaped) once the kernel has
// delivered the group's SIGKILL to it.
bool ends(pid_t pid) {
    return orvanta::testing::wait_until(
        [pid] {
            if (::kill(pid, 0) != 0) return true;
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
            auto close = content.rfind(')');
            return close != std::string::npos && close + 2 < content.size() && content[close + 2] == 'Z';
        },
        std::chrono::seconds(30), std::chrono::milliseconds(20));
}

template <class F>
GitCliError cli_error_of(F f) {
    try {
        f();
    } catch (const GitCliError& e) {
        return e;
    }
    ADD_FAILURE() << "expected a GitCliError";
    return GitCliError::not_available();
}

struct ClassifyCase {
    std::string text;
    GitCliError::Kind kind;
};

TEST(GitCliClassify, FailureTextsTable) {
    const ClassifyCase cases[] = {
        {"fatal: Authentication failed for 'https://x/'", GitCliError::Kind::AuthFailed},
        {"AUTHENTICATION FAILED", GitCliError::Kind::AuthFailed},
        {"fatal: could not read Username for 'https://x': terminal prompts disabled", GitCliError::Kind::AuthFailed},
        {"remote: Invalid username or password.", GitCliError::Kind::AuthFailed},
        {"could not read username ... non-fast-forward", GitCliError::Kind::AuthFailed},
        {" ! [rejected]        main -> main (fetch first)", GitCliError::Kind::PushRejected},
        {"error: failed to push some refs to 'x'", GitCliError::Kind::PushRejected},
        {"Updates were rejected because the tip of your current branch is behind", GitCliError::Kind::PushRejected},
        {"fatal: repository not found", GitCliError::Kind::CommandFailed},
    };
    for (const auto& c : cases) {
        auto classified = GitCli::classify_cli_error(GitCliError::command_failed(c.text));
        EXPECT_EQ(classified.kind(), c.kind) << c.text;
        EXPECT_EQ(classified.text(), c.text) << "the carried text keeps its letter case";
    }
    auto timeout = GitCli::classify_cli_error(GitCliError::timeout(5));
    EXPECT_EQ(timeout.kind(), GitCliError::Kind::Timeout);
    EXPECT_STREQ(GitCliError::auth_failed("x").what(), "authentication failed: x");
    EXPECT_STREQ(GitCliError::push_rejected("x").what(), "push rejected: x");
    EXPECT_STREQ(GitCliError::timeout(120).what(), "git command timed out after 120 seconds");
    EXPECT_STREQ(GitCliError::rebase_in_progress().what(), "rebase in progress in this worktree");
    EXPECT_EQ(GitCliError::command_failed("a\"b").debug(), "CommandFailed(\"a\\\"b\")");
    EXPECT_EQ(GitCliError::not_available().debug(), "NotAvailable");
}

TEST(GitCliParse, WorktreeListing) {
    std::string listing =
        "worktree /bare\nbare\n\n"
        "worktree /repo\nHEAD 1111111111111111111111111111111111111111\nbranch refs/heads/main\n\n"
        "worktree /wt/detached\nHEAD 2222222222222222222222222222222222222222\ndetached\n\n"
        "worktree /wt/task\nHEAD 3333333333333333333333333333333333333333\nbranch refs/heads/task/a\nlocked";
    std::replace(listing.begin(), listing.end(), '\n', '\0');
    auto entries = GitCli::parse_worktree_list(listing);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].path, "/repo");
    EXPECT_EQ(entries[0].branch, "main");
    EXPECT_EQ(entries[1].path, "/wt/detached");
    EXPECT_EQ(entries[1].head_sha, "2222222222222222222222222222222222222222");
    EXPECT_FALSE(entries[1].branch.has_value());
    EXPECT_EQ(entries[2].branch, "task/a") << "the last record is kept without a trailing empty line";
}

TEST(GitCliParse, PorcelainStatus) {
    using namespace std::string_literals;
    // "-z": names as they are (a tab, a quote, an arrow), a rename's old path after it.
    auto st = GitCli::parse_worktree_status(" M src/a b.cpp\0R  new.txt\0old.txt\0?? no\ttes \"x\".md\0"
                                            "A  a -> b.txt\0?? nested/\0"s);
    ASSERT_EQ(st.entries.size(), 5u);
    EXPECT_EQ(st.entries[0].staged, ' ');
    EXPECT_EQ(st.entries[0].unstaged, 'M');
    EXPECT_EQ(st.entries[0].path, "src/a b.cpp");
    EXPECT_EQ(st.entries[1].orig_path, "old.txt");
    EXPECT_EQ(st.entries[1].path, "new.txt");
    EXPECT_TRUE(st.entries[2].is_untracked);
    EXPECT_EQ(st.entries[2].staged, '?');
    EXPECT_EQ(st.entries[2].path, "no\ttes \"x\".md");
    EXPECT_EQ(st.entries[3].path, "a -> b.txt");
    EXPECT_FALSE(st.entries[3].orig_path.has_value());
    EXPECT_EQ(st.entries[4].path, "nested/");
    EXPECT_EQ(st.uncommitted_tracked, 3u);
    EXPECT_EQ(st.untracked, 2u);
}

TEST(GitCliParse, NameStatus) {
    using namespace std::string_literals;
    auto entries = GitCli::parse_diff_status("A\0new\nline.txt\0R100\0old.txt\0moved \"q\".txt\0M\0src/x\0X\0weird\0R\0broken\0"s);
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].change, DiffStatusChange::Added);
    EXPECT_EQ(entries[0].path, "new\nline.txt");
    EXPECT_EQ(entries[1].change, DiffStatusChange::Renamed);
    EXPECT_EQ(entries[1].old_path, "old.txt");
    EXPECT_EQ(entries[1].path, "moved \"q\".txt");
    EXPECT_EQ(entries[2].change, DiffStatusChange::Modified);
    EXPECT_EQ(entries[3].change, DiffStatusChange::Unknown);
    EXPECT_EQ(entries[3].unknown_letter, "X");
}

TEST(GitCliParse, UnmergedListing) {
    using namespace std::string_literals;
    EXPECT_EQ(GitCli::parse_unmerged_listing("100644 aaaa 1\tboth.txt\0" "100644 bbbb 2\tboth.txt\0"
                                             "100644 cccc 3\tboth.txt\0" "100644 dddd 2\tta\tb.txt\0"s),
              (std::vector<std::string>{"both.txt", "ta\tb.txt"}));
}

TEST(GitCliToken, HeaderIsBasicOfAccessToken) {
    EXPECT_EQ(GitCli::token_header("abc"), "Authorization: Basic eC1hY2Nlc3MtdG9rZW46YWJj");
    // "x-access-token:a:é" encoded byte for byte.
    EXPECT_EQ(GitCli::token_header("a:\xC3\xA9"), "Authorization: Basic eC1hY2Nlc3MtdG9rZW46YTrDqQ==");
}

TEST(GitCliToken, OnlyHttpsUrlsOfTheGitHubHostGetTheToken) {
    GitCli cli;
    const std::pair<std::string, bool> cases[] = {
        {"https://github.com/owner/repo.git", true},
        {"HTTPS://GitHub.com/owner/repo.git", true},
        {"https://x-access-token@github.com/owner/repo.git", true},
        {"https://github.com:443/owner/repo.git", true},
        {"http://github.com/owner/repo.git", false},
        {"https://github.com.evil.example/owner/repo.git", false},
        {"https://evil.example/github.com/owner/repo.git", false},
        {"https://github.com@evil.example/owner/repo.git", false},
        {"git@github.com:owner/repo.git", false},
        {"/srv/git/repo.git", false},
        {"https://github.com", false},
    };
    for (const auto& [url, expected] : cases) EXPECT_EQ(cli.may_send_token(url), expected) << url;
    EXPECT_FALSE(GitCli("").may_send_token("https://github.com/o/r.git"));
}

TEST(GitCliValues, OptionLikeValuesAreRefused) {
    EXPECT_FALSE(GitCli::is_valid_branch_name("-x"));
    EXPECT_FALSE(GitCli::is_valid_branch_name("--exec=touch pwned"));
    EXPECT_FALSE(GitCli::is_valid_branch_name("a..b"));
    EXPECT_FALSE(GitCli::is_valid_branch_name(""));
    EXPECT_TRUE(GitCli::is_valid_branch_name("task/1a2b-fix"));
    EXPECT_FALSE(GitCli::is_safe_revision("--exec=sh"));
    EXPECT_FALSE(GitCli::is_safe_revision("a b"));
    EXPECT_TRUE(GitCli::is_safe_revision("origin/main"));
}

TEST(GitCliQuote, ShellWordsAndNul) {
    EXPECT_EQ(utils::shell::quote_word("plain-word_1.txt"), "plain-word_1.txt");
    EXPECT_EQ(utils::shell::quote_word("it's"), "'it'\\''s'");
    EXPECT_EQ(utils::shell::quote_word(""), "''");
    EXPECT_FALSE(utils::shell::quote_word(std::string("a\0b", 3)).has_value());
}

TEST_F(GitCliTest, MissingGitIsNotAvailableEverywhere) {
    set_env("PATH", (root_ / "empty-bin").string());
    // Git is missing from the login shells' PATH too.
    login_shells_report((root_ / "empty-bin").string(), "/bin/sh");
    GitCli cli;
    for (auto error : {cli_error_of([&] { cli.check_available(); }),
                       cli_error_of([&] { cli.git(root_, {"status"}); }),
                       cli_error_of([&] { cli.has_staged_changes(root_); })}) {
        EXPECT_EQ(error.kind(), GitCliError::Kind::NotAvailable);
        EXPECT_STREQ(error.what(), "git executable not found or not runnable");
    }
}

TEST_F(GitCliTest, PlainRunnerOutputsAndFailures) {
    auto repo = init_repo();
    GitCli cli;
    EXPECT_NE(cli.check_available().find("git version"), std::string::npos);
    auto out = cli.git(repo, {"rev-parse", "HEAD"});
    EXPECT_EQ(out.size(), 41u);
    EXPECT_EQ(out.back(), '\n') << "output is returned untrimmed";
    auto silent = cli_error_of([&] { cli.git(repo, {"rev-parse", "--verify", "-q", "refs/heads/nope"}); });
    EXPECT_EQ(silent.kind(), GitCliError::Kind::CommandFailed);
    EXPECT_STREQ(silent.what(), "git command failed: ");
}

TEST_F(GitCliTest, FailureWithOnlyStandardOutputCarriesThatText) {
    auto repo = init_repo();
    GitCli cli;
    // git refuses an empty commit on standard output and leaves standard error empty.
    auto empty_commit = cli_error_of([&] { cli.commit(repo, "nothing staged"); });
    EXPECT_EQ(empty_commit.kind(), GitCliError::Kind::CommandFailed);
    EXPECT_NE(std::string(empty_commit.what()).find("nothing to commit"), std::string::npos) << empty_commit.what();
    // Standard error, when there is some, is the text, not the output beside it.
    auto both = cli_error_of([&] { cli.git(repo, {"rev-parse", "HEAD", "refs/heads/nope"}); });
    EXPECT_EQ(both.text().find(trimmed(git(repo, {"rev-parse", "HEAD"}))), std::string::npos) << both.text();
    EXPECT_FALSE(both.text().empty());
}

TEST_F(GitCliTest, FolderWithBlanksAndQuotesReachesGitUnchanged) {
    auto repo = init_repo("it's a \"repo\" $HOME");
    GitCli cli;
    EXPECT_EQ(trimmed(cli.git(repo, {"rev-parse", "--show-toplevel"})), repo.string());
    write(repo / "f.txt", "x\n");
    git(repo, {"add", "f.txt"});
    const std::string message = "it's $HOME `id`\nsecond line; rm -rf /";
    cli.commit(repo, message);
    EXPECT_EQ(git(repo, {"log", "-1", "--format=%B"}), message + "\n\n");
}

// The staged index is what is committed, with the message tidied by git and HEAD's
// reflog saying so; a file changed after staging stays out.
TEST_F(GitCliTest, CommitTakesTheStagedIndexAndTidiesTheMessageAsGitDoes) {
    auto repo = init_repo();
    GitCli cli;
    write(repo / "f.txt", "staged\n");
    git(repo, {"add", "f.txt"});
    write(repo / "f.txt", "changed after staging\n");
    const std::string parent = trimmed(git(repo, {"rev-parse", "HEAD"}));
    const std::string message = "\n\nSubject line  \n\n\n\nbody\t\nmore   \n\n";
    cli.commit(repo, message);
    EXPECT_EQ(trimmed(git(repo, {"rev-parse", "HEAD^"})), parent);
    EXPECT_EQ(git(repo, {"show", "HEAD:f.txt"}), "staged\n");
    EXPECT_EQ(git(repo, {"log", "-1", "--format=%B"}), "Subject line\n\nbody\nmore\n\n");
    EXPECT_EQ(trimmed(git(repo, {"reflog", "-1", "--format=%gs"})), "commit: Subject line");
    EXPECT_EQ(git(repo, {"status", "--porcelain"}), " M f.txt\n");
    git(repo, {"add", "f.txt"});
    EXPECT_EQ(cli_error_of([&] { cli.commit(repo, " \n\t\n"); }).kind(), GitCliError::Kind::CommandFailed);
}

TEST_F(GitCliTest, CommitMessageWithNulIsRefused) {
    auto repo = init_repo();
    auto e = cli_error_of([&] { GitCli().commit(repo, std::string("a\0b", 3)); });
    EXPECT_EQ(e.kind(), GitCliError::Kind::CommandFailed);
}

TEST_F(GitCliTest, TimedOutCommitStopsGitAndItsHooks) {
    auto repo = init_repo();
    fs::path pid_file = root_ / "hook.pid";
    // The hook notes when its 60 s are over: git waited for it if the note is there.
    const fs::path outlived = root_ / "hook-outlived";
    write(repo / ".git" / "hooks" / "pre-commit",
          "#!/bin/sh\necho $$ > '" + pid_file.string() + "'\nsleep 60 &\necho $! >> '" + pid_file.string() +
              "'\nwait\ntouch '" + outlived.string() + "'\n");
    fs::permissions(repo / ".git" / "hooks" / "pre-commit", fs::perms::owner_all);
    write(repo / "f.txt", "x\n");
    git(repo, {"add", "f.txt"});
    GitCli cli;
    auto e = cli_error_of([&] { cli.git(repo, {"commit", "-m", "slow"}, std::chrono::seconds(2)); });
    EXPECT_EQ(e.kind(), GitCliError::Kind::Timeout);
    EXPECT_STREQ(e.what(), "git command timed out after 2 seconds");
    EXPECT_FALSE(fs::exists(outlived)) << "the hook was waited for, not stopped";
    std::ifstream in(pid_file);
    pid_t pid = 0;
    int alive = 0;
    while (in >> pid) alive += ends(pid) ? 0 : 1;
    EXPECT_GT(pid, 0);
    EXPECT_EQ(alive, 0) << "the hook and its children are stopped with the group";
    EXPECT_FALSE(fs::exists(repo / ".git" / "index.lock"));
}

TEST_F(GitCliTest, WorktreeAddRemoveAndList) {
    auto repo = init_repo();
    git(repo, {"branch", "task-a"});
    GitCli cli;
    fs::path wt = root_ / "wts" / "task-a";
    fs::create_directories(wt.parent_path());
    cli.worktree_add(repo, wt, "task-a");  // no sparse checkout: the reapply fails quietly
    EXPECT_TRUE(fs::exists(wt / "README.md"));
    auto again = cli_error_of([&] { cli.worktree_add(repo, root_ / "wts" / "other", "task-a"); });
    EXPECT_EQ(again.kind(), GitCliError::Kind::CommandFailed);
    EXPECT_EQ(std::string(again.what()).rfind("git command failed: ", 0), 0u);

    auto list = cli.list_worktrees(repo);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].branch, "main");
    EXPECT_EQ(list[1].path, wt.string());
    EXPECT_EQ(list[1].branch, "task-a");

    write(wt / "README.md", "changed\n");
    write(wt / "untracked.txt", "u\n");
    cli.worktree_remove(repo, wt);
    EXPECT_FALSE(fs::exists(wt));

    auto bad = cli_error_of([&] { cli.worktree_add(repo, root_ / "x", "--exec=touch pwned"); });
    EXPECT_EQ(bad.kind(), GitCliError::Kind::CommandFailed);
    EXPECT_FALSE(fs::exists(root_ / "x"));
}

TEST_F(GitCliTest, UpdateRefRefusesOptionLikeValues) {
    auto repo = init_repo();
    GitCli cli;
    auto h = head(repo);
    cli.update_ref(repo, "refs/heads/moved", h);
    EXPECT_EQ(trimmed(git(repo, {"rev-parse", "moved"})), h);
    EXPECT_EQ(cli_error_of([&] { cli.update_ref(repo, "refs/heads/x", "--stdin"); }).kind(),
              GitCliError::Kind::CommandFailed);
    EXPECT_EQ(cli_error_of([&] { cli.update_ref(repo, "--no-deref", h); }).kind(), GitCliError::Kind::CommandFailed);
}

TEST_F(GitCliTest, StagedChangesTest) {
    auto repo = init_repo();
    GitCli cli;
    EXPECT_FALSE(cli.has_staged_changes(repo));
    write(repo / "a.txt", "a\n");
    git(repo, {"add", "a.txt"});
    EXPECT_TRUE(cli.has_staged_changes(repo));
}

TEST_F(GitCliTest, DiffStatusUsesAPrivateIndex) {
    auto repo = init_repo();
    commit_file(repo, "move-me.txt", "line one\nline two\nline three\n", "add");
    auto base = head(repo);
    write(repo / "new.txt", "brand new\n");
    fs::rename(repo / "move-me.txt", repo / "moved.txt");
    write(repo / "n\xC3\xA4me.txt", "umlaut\n");
    write(repo / "staged.txt", "s\n");
    git(repo, {"add", "staged.txt"});
    const auto status_before = git(repo, {"status", "--porcelain"});
    const auto staged_before = git(repo, {"diff", "--cached", "--name-status"});

    GitCli cli;
    auto entries = cli.diff_status(repo, base, std::nullopt);
    std::map<std::string, DiffStatusEntry> by_path;
    for (const auto& e : entries) by_path[e.path] = e;
    ASSERT_TRUE(by_path.count("new.txt"));
    EXPECT_EQ(by_path["new.txt"].change, DiffStatusChange::Added);
    ASSERT_TRUE(by_path.count("moved.txt"));
    EXPECT_EQ(by_path["moved.txt"].change, DiffStatusChange::Renamed);
    EXPECT_EQ(by_path["moved.txt"].old_path, "move-me.txt");
    EXPECT_TRUE(by_path.count("n\xC3\xA4me.txt")) << "non-ASCII names come back unquoted";
    EXPECT_EQ(git(repo, {"status", "--porcelain"}), status_before);
    EXPECT_EQ(git(repo, {"diff", "--cached", "--name-status"}), staged_before);

    auto filtered = cli.diff_status(repo, base, std::vector<std::string>{"new.txt"});
    ASSERT_EQ(filtered.size(), 1u);
    EXPECT_EQ(filtered[0].path, "new.txt");
    EXPECT_EQ(cli.diff_status(repo, base, std::vector<std::string>{}).size(), entries.size());
    // The private index folder is gone afterwards.
    for (const auto& e : fs::directory_iterator(root_ / "tmp"))
        EXPECT_EQ(e.path().filename().string().rfind("orvanta-index-", 0), std::string::npos);
}

std::string listed(const std::vector<DiffStatusEntry>& entries) {
    std::string out;
    for (const auto& e : entries) {
        out += e.old_path ? *e.old_path + " -> " + e.path : e.path;
        out += " " + std::to_string(static_cast<int>(e.change)) + "\n";
    }
    return out;
}

// The listing stages what "git add -A" would: content, modes, links, deletions,
// type changes, untracked and ignored files, nested repositories left out, clean
// filters applied and a submodule as the commit checked out in it. The commit after
// a run stages the same.
TEST_F(GitCliTest, DiffStatusStagesWhatGitAddWould) {
    auto repo = init_repo();
    // A clean filter that drops local notes: a file that differs only by them is unchanged.
    git(repo, {"config", "filter.notes.clean", "sed '/^#local/d'"});
    git(repo, {"config", "filter.notes.smudge", "cat"});
    write(repo / ".gitattributes", "*.flt filter=notes\n");
    write(repo / "same.flt", "keep\n");
    write(repo / "edited.flt", "one\n");
    const auto sub_source = root_ / "sub-source";
    fs::create_directories(sub_source);
    git(sub_source, {"init", "-q", "-b", "main"});
    commit_file(sub_source, "s.txt", "first\n", "first");
    commit_file(sub_source, "s.txt", "second\n", "second");
    git(repo, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", sub_source.string(), "sub"});
    write(repo / ".gitignore", "*.log\n");
    write(repo / "kept.log", "tracked though ignored\n");
    write(repo / "edit.txt", "one\n");
    write(repo / "gone.txt", "gone\n");
    write(repo / "run.sh", "echo\n");
    write(repo / "dir" / "inner.txt", "inner\n");
    write(repo / "becomes-dir", "file\n");
    write(repo / "move-me.txt", "line one\nline two\nline three\nline four\n");
    fs::create_symlink("edit.txt", repo / "link");
    git(repo, {"add", "-A"});
    git(repo, {"add", "-f", "kept.log"});
    git(repo, {"commit", "-q", "-m", "base"});
    const auto base = trimmed(git(repo, {"rev-parse", "HEAD"}));

    write(repo / "edit.txt", "two\n");
    fs::remove(repo / "gone.txt");
    fs::permissions(repo / "run.sh", fs::perms::owner_exec, fs::perm_options::add);
    fs::remove(repo / "link");
    fs::create_symlink("run.sh", repo / "link");
    fs::create_symlink("dir", repo / "dir-link");
    fs::remove(repo / "becomes-dir");
    write(repo / "becomes-dir" / "now.txt", "now\n");
    fs::rename(repo / "move-me.txt", repo / "moved.txt");
    write(repo / "kept.log", "changed\n");
    write(repo / "new.log", "ignored\n");
    write(repo / "untracked" / "deep" / "u.txt", "u\n");
    fs::create_directories(repo / "nested");
    git(repo / "nested", {"init", "-q"});
    write(repo / "nested" / "n.txt", "n\n");
    const std::string noted = "keep\n#local only mine\n";
    write(repo / "same.flt", noted);
    write(repo / "edited.flt", "two\n#local note\n");
    write(repo / "added.flt", "added\n#local note\n");
    git(repo / "sub", {"checkout", "-q", "HEAD~1"});
    git_oid raw_id;
    ASSERT_EQ(git_odb_hash(&raw_id, noted.data(), noted.size(), GIT_OBJECT_BLOB), 0);
    auto stored = [&](const git_oid& id) {
        return run(repo, {"cat-file", "-e", git_oid_tostr_s(&id)}).exit_code == 0;
    };

    GitCli cli;
    const auto ours = listed(cli.diff_status(repo, base, std::nullopt));
    const fs::path reference = root_ / "reference-index";
    const auto theirs = listed(GitCli::parse_diff_status(listed_by_git_add(repo, base, reference)));
    EXPECT_EQ(ours, theirs);
    EXPECT_NE(ours.find("dir-link"), std::string::npos) << ours;
    EXPECT_EQ(ours.find("new.log"), std::string::npos) << ours;
    EXPECT_EQ(ours.find("nested"), std::string::npos) << ours;
    EXPECT_EQ(ours.find("same.flt"), std::string::npos) << ours;
    EXPECT_NE(ours.find("edited.flt"), std::string::npos) << ours;
    EXPECT_NE(ours.find("sub " + std::to_string(static_cast<int>(DiffStatusChange::Modified))), std::string::npos)
        << ours;
    EXPECT_FALSE(stored(raw_id)) << "the unfiltered content of an unchanged file is never stored";

    // The commit after a run holds the tree "git add -A" gives, and stores no more.
    const auto expected_tree =
        trimmed(run(repo, {"write-tree"}, {{"GIT_INDEX_FILE", reference.string()}}).out);
    GitService service;
    ASSERT_TRUE(service.commit(repo, "after the run"));
    EXPECT_EQ(trimmed(git(repo, {"rev-parse", "HEAD^{tree}"})), expected_tree);
    EXPECT_FALSE(stored(raw_id));
    EXPECT_EQ(trimmed(git(repo, {"status", "--porcelain"})), "?? nested/");
    EXPECT_EQ(run(repo, {"fsck", "--no-progress", "--no-dangling"}).exit_code, 0);
}

// A file whose stat data is what the index recorded for it is taken as staged, as
// git takes it, unless its mtime is not earlier than the index file's (a change in
// the second the index was written keeps size and times): then it is read again.
// Each file here holds other bytes than its entry's id under the stat data the index
// recorded, so whether it was read shows in the listing and the tree, which are git's own.
TEST_F(GitCliTest, StagingTrustsRecordedStatDataAsGitDoes) {
    auto repo = init_repo();
    write(repo / "trusted.txt", "old\n");
    write(repo / "racy.txt", "old\n");
    write(repo / "touched.txt", "old\n");
    commit_all(repo, "base");
    const std::string old_id = trimmed(git(repo, {"rev-parse", "HEAD:trusted.txt"}));

    auto set_mtime = [](const fs::path& path, std::time_t seconds) {
        const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
    };
    const std::time_t now = std::time(nullptr);
    const std::time_t index_time = now - 3600;
    write(repo / "trusted.txt", "new\n");
    write(repo / "racy.txt", "new\n");
    write(repo / "touched.txt", "new\n");
    set_mtime(repo / "trusted.txt", now - 7200);  // before the index: trusted
    set_mtime(repo / "racy.txt", index_time);     // in the index's own second: read
    set_mtime(repo / "touched.txt", now - 7200);  // recorded before its last change: read

    // The index records the files' present stat data under their old ids, but for
    // touched.txt's ctime, as if it had changed since.
    const fs::path index_file = repo / ".git" / "index";
    {
        git_index* i = nullptr;
        ASSERT_EQ(git_index_open(&i, index_file.c_str()), 0);
        const services::git::IndexPtr index(i);
        for (const char* name : {"trusted.txt", "racy.txt", "touched.txt"}) {
            git_index_entry entry = *git_index_get_bypath(i, name, 0);
            struct stat st {};
            ASSERT_EQ(::lstat((repo / name).c_str(), &st), 0);
            entry.ctime = {static_cast<std::int32_t>(st.st_ctim.tv_sec), static_cast<std::uint32_t>(st.st_ctim.tv_nsec)};
            entry.mtime = {static_cast<std::int32_t>(st.st_mtim.tv_sec), static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
            entry.dev = static_cast<std::uint32_t>(st.st_dev);
            entry.ino = static_cast<std::uint32_t>(st.st_ino);
            entry.uid = st.st_uid;
            entry.gid = st.st_gid;
            entry.file_size = static_cast<std::uint32_t>(st.st_size);
            if (std::string_view(name) == "touched.txt") entry.ctime.seconds -= 1;
            ASSERT_EQ(git_index_add(i, &entry), 0);
        }
        ASSERT_EQ(git_index_write(i), 0);
    }
    set_mtime(index_file, index_time);

    const fs::path reference = root_ / "reference-index";
    fs::copy_file(index_file, reference);
    set_mtime(reference, index_time);
    const std::vector<std::pair<std::string, std::string>> env = {{"GIT_INDEX_FILE", reference.string()}};
    ASSERT_EQ(run(repo, {"add", "-A"}, env).exit_code, 0);
    const auto expected_tree = trimmed(run(repo, {"write-tree"}, env).out);
    const auto base = trimmed(git(repo, {"rev-parse", "HEAD"}));
    const auto theirs = run(repo, {"diff", "--cached", "--name-status", "-z", base}, env).out;

    // The diff routes' listing and the commit after a run alike.
    GitCli cli;
    const auto ours = listed(cli.diff_status(repo, base, std::nullopt));
    EXPECT_EQ(ours, listed(GitCli::parse_diff_status(theirs)));
    EXPECT_EQ(ours.find("trusted.txt"), std::string::npos) << ours;
    GitService service;
    ASSERT_TRUE(service.commit(repo, "after the run"));
    EXPECT_EQ(trimmed(git(repo, {"rev-parse", "HEAD^{tree}"})), expected_tree);
    EXPECT_EQ(trimmed(git(repo, {"rev-parse", "HEAD:trusted.txt"})), old_id);
    EXPECT_NE(trimmed(git(repo, {"rev-parse", "HEAD:racy.txt"})), old_id);
    EXPECT_NE(trimmed(git(repo, {"rev-parse", "HEAD:touched.txt"})), old_id);
    EXPECT_EQ(trimmed(git(repo, {"show", "HEAD:racy.txt"})), "new");
}

// A folder of the worktree that is a link to a folder outside is no folder of the
// worktree: git stages the link by the path it holds, and nothing behind it is
// listed or stored.
TEST_F(GitCliTest, DiffStatusNeverReadsThroughAFolderThatIsALink) {
    auto repo = init_repo();
    write(repo / "racedir" / "tracked.txt", "inside\n");
    commit_all(repo, "racedir");
    const auto base = trimmed(git(repo, {"rev-parse", "HEAD"}));
    const fs::path outside = root_ / "outside";
    const std::string secret = "outside secret\n";
    write(outside / "SECRETNAME", secret);
    write(outside / "tracked.txt", secret);
    git_oid secret_id;
    ASSERT_EQ(git_odb_hash(&secret_id, secret.data(), secret.size(), GIT_OBJECT_BLOB), 0);

    fs::rename(repo / "racedir", root_ / "racedir-real");
    fs::create_symlink(outside, repo / "racedir");
    GitCli cli;
    const auto entries = listed(cli.diff_status(repo, base, std::nullopt));
    EXPECT_EQ(entries.find("SECRETNAME"), std::string::npos) << entries;
    EXPECT_NE(entries.find("racedir/tracked.txt"), std::string::npos) << entries;  // gone, as git sees it
    EXPECT_NE(run(repo, {"cat-file", "-e", git_oid_tostr_s(&secret_id)}).exit_code, 0);
}

// A server started outside a login session (a desktop launcher, a service manager) has
// a PATH without the user's own folders: git found only by the user's login shell is
// found through it, and runs.
TEST_F(GitCliTest, GitOnlyTheLoginShellFindsIsFoundThroughIt) {
    const fs::path real_git = services::git::find_executable("git").value();
    auto repo = init_repo();
    const fs::path login_bin = root_ / "login-bin";
    const fs::path used = root_ / "used";
    write(login_bin / "git", "#!/bin/sh\necho x >> '" + used.string() + "'\nexec '" + real_git.string() + "' \"$@\"\n");
    fs::permissions(login_bin / "git", fs::perms::owner_all);
    write(root_ / "bin" / "zsh", "#!/bin/sh\nprintf '%s' '" + login_bin.string() + "'\n");
    fs::permissions(root_ / "bin" / "zsh", fs::perms::owner_all);
    set_env("PATH", (root_ / "empty-bin").string());
    login_shells_report((root_ / "empty-bin").string(), root_ / "bin" / "zsh");

    EXPECT_EQ(services::git::find_executable("git"), login_bin / "git");
    GitCli cli;
    EXPECT_NE(cli.check_available().find("git version"), std::string::npos);
    EXPECT_EQ(cli.git(repo, {"rev-parse", "HEAD"}).size(), 41u);
    EXPECT_TRUE(fs::exists(used));
}

// The listing stages again only when a file went or was cut short while git read
// the worktree, the failures a second reading mends; a failure that stays (a filter that fails)
// ends it at once. A git in front of the real one fails "add" as git words each.
TEST_F(GitCliTest, TheListingRetriesOnlyAFileThatWent) {
    auto repo = init_repo();
    write(repo / "f.txt", "changed\n");
    const fs::path bin = root_ / "front-bin";
    const fs::path adds = root_ / "adds";
    const std::string real = git::find_executable("git")->string();
    const struct {
        const char* name;
        const char* failure;
        int fails;
        std::size_t adds;
        bool listed;
    } cases[] = {
        {"a file went", "fatal: unable to stat 'gone.txt': No such file or directory", 1, 2, true},
        {"a file went before git opened it", "error: open(\"gone.txt\"): No such file or directory\n"
                                              "error: unable to index file 'gone.txt'\nfatal: adding files failed",
         2, 3, true},
        {"a file was cut short while git read it", "error: short read while indexing f.txt\n"
                                                    "error: f.txt: failed to insert into database\n"
                                                    "error: unable to index file 'f.txt'\nfatal: updating files failed",
         1, 2, true},
        {"a filter fails", "error: cannot fork to run external filter 'broken'\n"
                           "fatal: x.f: clean filter 'broken' failed", 9, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(adds);
        write(root_ / "failure", std::string(c.failure) + "\n");
        write(bin / "git", "#!/bin/sh\nfor a in \"$@\"; do\n  if [ \"$a\" = add ]; then\n    echo x >> '" + adds.string() +
                               "'\n    if [ \"$(wc -l < '" + adds.string() + "')\" -le " + std::to_string(c.fails) +
                               " ]; then cat '" + (root_ / "failure").string() + "' >&2; exit 128; fi\n  fi\ndone\n" +
                               "exec '" + real + "' \"$@\"\n");
        fs::permissions(bin / "git", fs::perms::owner_all);
        set_env("PATH", bin.string() + ":" + std::string(::getenv("PATH")));
        GitCli cli;
        std::vector<DiffStatusEntry> entries;
        std::string failure;
        try {
            entries = cli.diff_status(repo, head(repo), std::nullopt);
        } catch (const GitCliError& e) {
            failure = e.text();
        }
        EXPECT_EQ(failure, c.listed ? "" : c.failure);
        EXPECT_EQ(entries.size(), c.listed ? 1u : 0u);
        const std::string counted = read(adds);
        EXPECT_EQ(static_cast<std::size_t>(std::count(counted.begin(), counted.end(), '\n')), c.adds);
    }
}

}  // namespace
}  // namespace orvanta::services
