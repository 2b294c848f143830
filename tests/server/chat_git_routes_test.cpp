// The git and file routes of a chat against real repositories: the project's
// repository, the chat's worktree, a local bare repository as the remote, and a
// fake GitHub client in the deployment's hooks.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "db/models/chat.hpp"
#include "db/models/execution_process.hpp"
#include "db/models/merge.hpp"
#include "db/models/task.hpp"
#include "route_fixture.hpp"

namespace orvanta::testing {
namespace {

using namespace std::chrono_literals;

/// GitHub as the tests want it: tokens other than "good" are refused; pull
/// requests are numbered from 7.
class FakeGitHub final : public deployment::GitHubClient {
public:
    // The throw sits inside a coroutine, so the refusal reaches the caller when it awaits the
    // result, not when it makes the call. The bare co_return is what makes this body a coroutine
    // at all; without it the function would have to build and return an awaitable itself.
    boost::asio::awaitable<void> check_token(std::string token) override {
        if (token != "good") throw deployment::GitHubError(deployment::GitHubError::Kind::TokenInvalid, "bad token");
        co_return;
    }
    // Records the request before it looks at `refuse`, so a refused attempt also lands in
    // `requests` and a test has to read back() for the latest one. The lock is held to the end of
    // the body, which has no suspension point in between.
    boost::asio::awaitable<deployment::CreatedPullRequest> create_pr(std::string token, std::string owner,
                                                                     std::string repo,
                                                                     deployment::PullRequestRequest request) override {
        std::lock_guard lock(mu);
        requests.push_back(request);
        if (refuse) throw deployment::GitHubError(*refuse, "refused");
        (void)token;
        // The number is a constant: a second pull request in the same test gets 7 as well. Owner
        // and repository go into the address as the caller passed them, so a test can check that
        // both were read correctly from the remote's address.
        co_return deployment::CreatedPullRequest{7, "https://github.example/" + owner + "/" + repo + "/pull/7"};
    }

    // Guards `requests`. A test must release it before it sends another request that reaches
    // create_pr, which takes the same mutex.
    std::mutex mu;
    std::vector<deployment::PullRequestRequest> requests;
    // Unset means requests are accepted. Once set, it refuses each following request with that
    // kind until a test resets it.
    std::optional<deployment::GitHubError::Kind> refuse;
};

// Keeps the tracked events in the order they came, so back() is the latest. Tests take `mu` before
// they read `events`.
class RecordingAnalytics final : public deployment::AnalyticsService {
public:
    void track(std::string event, utils::json::Json properties) override {
        std::lock_guard lock(mu);
        events.emplace_back(std::move(event), std::move(properties));
    }
    std::mutex mu;
    std::vector<std::pair<std::string, Json>> events;
};

/// The body of a chunked answer put back together (others unchanged).
std::string dechunked(const HttpReply& reply) {
    // An answer whose head does not mention chunked coding is passed through, so callers can wrap
    // any reply without asking first.
    if (reply.head.find("chunked") == std::string::npos) return reply.body;
    std::string out;
    std::size_t at = 0;
    // Each round reads one size line and the bytes it announces. For "5\r\nhello\r\n0\r\n\r\n":
    // the line ends at 1, the length is 5, the text starts at 3, and `at` moves to 1 + 2 + 5 + 2 =
    // 10, where the size 0 ends the loop.
    while (at < reply.body.size()) {
        const auto eol = reply.body.find("\r\n", at);
        // A body that breaks off before the next size line yields what was decoded so far instead
        // of an error.
        if (eol == std::string::npos) break;
        // Chunk sizes are hexadecimal. The conversion stops at the first character that is no hex
        // digit, so an extension after the size is ignored; a line that does not begin with a
        // number throws.
        const std::size_t len = std::stoul(reply.body.substr(at, eol - at), nullptr, 16);
        if (len == 0) break;
        out += reply.body.substr(eol + 2, len);
        at = eol + 2 + len + 2;
    }
    return out;
}

/// (event, data) pairs of a finished event stream.
std::vector<std::pair<std::string, std::string>> sse_events(const std::string& text) {
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t at = 0;
    // Blocks are separated by an empty line. The last block may lack that separator: it then runs
    // to the end of the text, and `at` moves past the end, which stops the loop.
    while (at < text.size()) {
        auto end = text.find("\n\n", at);
        if (end == std::string::npos) end = text.size();
        std::string event, data;
        std::istringstream block(text.substr(at, end - at));
        for (std::string line; std::getline(block, line);) {
            // Both spellings are accepted, with and without the blank after the colon: "event:
            // finished" and "event:finished" both give "finished". The second test also matches
            // the first spelling, so it applies only while the name is still empty; otherwise it
            // would put the blank back in front.
            if (line.rfind("event: ", 0) == 0) event = line.substr(7);
            if (line.rfind("event:", 0) == 0 && event.empty()) event = line.substr(6);
            // Several data lines of one block are joined with nothing between them.
            if (line.rfind("data: ", 0) == 0) data += line.substr(6);
            else if (line.rfind("data:", 0) == 0) data += line.substr(5);
        }
        // A block without an event name, such as a comment or an empty rest, is dropped, so the
        // counts the tests compare are of named events alone.
        if (!event.empty()) out.emplace_back(event, data);
        at = end + 2;
    }
    return out;
}

class ChatGitRoutesTest : public RouteFixture {
protected:
    // The hooks get the same shared objects the fixture keeps, so a test can steer the fakes and
    // read what they recorded while the server uses them. Both are made by member initialisers and
    // therefore exist before SetUp starts.
    void add_hooks(deployment::DeploymentHooks& hooks) override {
        hooks.github = github_;
        hooks.analytics = analytics_;
    }
    void SetUp() override {
        ::setenv("DISABLE_BROWSER_OPEN", "true", 1);
        // The base comes first because the steps below build on it: the project is needed for the
        // task, the task for the chat, and the chat must already have its worktree, since its
        // container_ref is dereferenced without a check.
        RouteFixture::SetUp();
        project_ = make_project();
        task_ = make_task(project_);
        chat_ = chat_with_worktree(task_);
        worktree_ = *chat_.container_ref;
        all_worktrees_.push_back(worktree_);
    }
    void TearDown() override {
        // The base is torn down while the variable is still set, the reverse of the order in
        // SetUp.
        RouteFixture::TearDown();
        ::unsetenv("DISABLE_BROWSER_OPEN");
    }

    // `tail` brings its own leading slash and, where needed, its query string, already
    // percent-encoded.
    std::string url(const std::string& tail) const { return "/api/chats/" + chat_.id.to_string() + tail; }
    // Runs in the chat's worktree and trims the output, so results compare with plain strings.
    // Where the final newline matters to the comparison, the tests call sh directly.
    std::string wt(const std::string& cmd) { return trim(sh(cmd, worktree_)); }
    // The same in the project's own repository, which has main checked out: a commit made through
    // here moves main, and "git status" here shows whether a merge left anything behind.
    std::string main_repo(const std::string& cmd) { return trim(sh(cmd, repo_)); }
    // The name and the message are put between single quotes for the shell, so neither may contain
    // one. The "--" keeps a name that begins with a dash from being read as an option.
    void commit_in_worktree(const std::string& file, const std::string& content, const std::string& message) {
        write_file(worktree_ / file, content);
        wt("git add -- '" + file + "' && git commit -q -m '" + message + "'");
    }
    // Changes the configuration of the running deployment, so the next request sees it without a
    // restart; nullopt removes the token.
    void set_token(std::optional<std::string> token) {
        deployment_->config()->write([&](services::config::Config& c) { c.github.pat = token; });
    }
    /// A bare repository as the project's "origin".
    std::filesystem::path bare_remote() {
        const auto bare = env_.root() / "remote.git";
        sh("git init -q --bare " + bare.string(), env_.root());
        // Pushing main gives the project an origin/main, while the chat's branch is still absent
        // from the remote. Call it once per test: git refuses to add a remote name that exists.
        main_repo("git remote add origin " + bare.string() + " && git push -q origin main");
        return bare;
    }

    std::shared_ptr<FakeGitHub> github_ = std::make_shared<FakeGitHub>();
    std::shared_ptr<RecordingAnalytics> analytics_ = std::make_shared<RecordingAnalytics>();
    models::Project project_;
    models::Task task_;
    // A copy of the row as it was in SetUp. A test that expects a request to change the chat reads
    // it again from the database.
    models::Chat chat_;
    std::filesystem::path worktree_;
};

TEST_F(ChatGitRoutesTest, BranchDiffEscapesPathsKeepsTheBudgetAndEndsWithFinished) {
    // The size is tied to the server's budget for diff text: one file of it must fit and a second
    // one must not. A change of that budget may need a change here.
    const std::string big(40'000, 'x');
    std::filesystem::create_directories(worktree_ / "src");
    write_file(worktree_ / "big1.txt", big + "\n");
    write_file(worktree_ / "big2.txt", big + "\n");
    write_file(worktree_ / "small.txt", "tiny\n");
    write_file(worktree_ / "src" / "main.rs", "fn main() {}\n");
    wt("git add -A && git commit -q -m work");

    auto reply = call("GET", url("/diff"));
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_NE(reply.head.find("text/event-stream"), std::string::npos);
    const auto events = sse_events(dechunked(reply));
    // Four changed files, one event each, and the closing "finished".
    ASSERT_EQ(events.size(), 5u) << dechunked(reply).substr(0, 500);
    EXPECT_EQ(events.back(), (std::pair<std::string, std::string>{"finished", ""}));
    std::map<std::string, Json> by_path;
    // Stops before the last event, whose data is empty and could not be parsed as JSON.
    for (std::size_t i = 0; i + 1 < events.size(); ++i) {
        EXPECT_EQ(events[i].first, "json_patch");
        // Each event carries a JSON Patch array, here with a single operation. Collecting by path
        // keeps the content checks below independent of the order of the files.
        const Json op = Json::parse(events[i].second)[0];
        EXPECT_EQ(op["op"], "add");
        EXPECT_EQ(op["value"]["type"], "DIFF");
        by_path[op["path"].get<std::string>()] = op["value"]["content"];
    }
    // The path is a JSON Pointer, in which a slash inside a name is written "~1": src/main.rs must
    // become the one key src~1main.rs, not an entry "src" with a child.
    ASSERT_TRUE(by_path.count("/entries/src~1main.rs")) << events[3].second;
    EXPECT_EQ(by_path["/entries/src~1main.rs"]["newContent"], "fn main() {}\n");
    // The first large file fits the budget, the second does not but keeps its counts,
    // and a small one after it still carries its text.
    EXPECT_EQ(by_path["/entries/big1.txt"]["contentOmitted"], false);
    const Json& omitted = by_path["/entries/big2.txt"];
    EXPECT_EQ(omitted["contentOmitted"], true);
    EXPECT_TRUE(omitted["newContent"].is_null());
    // The whole file is one line of 40,000 characters, hence one addition, counted although the
    // text itself is left out.
    EXPECT_EQ(omitted["additions"], 1);
    EXPECT_EQ(by_path["/entries/small.txt"]["newContent"], "tiny\n");

    // Committed work leaves nothing uncommitted to show.
    const auto clean = sse_events(dechunked(call("GET", url("/diff-uncommitted"))));
    // With no file to report the stream still ends properly, with "finished" as its sole event.
    ASSERT_EQ(clean.size(), 1u);
    EXPECT_EQ(clean[0].first, "finished");
}

// Two commits on the branch make a squash distinguishable from an ordinary merge: main may gain
// just one commit, and that one must hold the result of both.
TEST_F(ChatGitRoutesTest, SquashMergeGoesIntoTheBaseBranchAndMarksTheTaskDone) {
    commit_in_worktree("feature.txt", "one\n", "first");
    commit_in_worktree("feature.txt", "one\ntwo\n", "second");

    // A branch name that git would read as an option is refused before git runs.
    auto refused = call("POST", url("/merge"), R"({"target_branch":"--orphan=x"})");
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(body_of(refused)["message"], "ChatError: Validation error: Invalid target branch: --orphan=x");
    // Taken after the refused request, as the base for the check that main moves by one commit.
    const std::string before = main_repo("git rev-parse main");

    auto merged = call("POST", url("/merge"), "{}");
    ASSERT_EQ(merged.status, 200) << merged.body;
    // If the two commits had been carried over one by one, main~1 would be the first of them and
    // not the former tip.
    EXPECT_EQ(main_repo("git rev-parse main~1"), before);
    const std::string id = task_.id.to_string();
    // The message is the task's title with the first eight characters of its id. No body follows
    // here, whereas a task with a description has it appended after an empty line.
    EXPECT_EQ(main_repo("git log -1 --format=%B main"), "Add Search Page (orvanta " + id.substr(0, 8) + ")");
    EXPECT_EQ(main_repo("git show main:feature.txt"), "one\ntwo");
    EXPECT_EQ(loop_.run(models::Task::find_by_id(pool(), task_.id))->status, models::TaskStatus::Done);
    auto merges = loop_.run(models::Merge::find_by_chat_id(pool(), chat_.id));
    ASSERT_EQ(merges.size(), 1u);
    // std::get throws if the record holds the other kind of merge, so this line also checks that a
    // direct merge was stored.
    EXPECT_EQ(std::get<models::DirectMerge>(merges[0].value).merge_commit, main_repo("git rev-parse main"));
    std::lock_guard lock(analytics_->mu);
    ASSERT_FALSE(analytics_->events.empty());
    EXPECT_EQ(analytics_->events.back().first, "chat_merged");
    EXPECT_EQ(analytics_->events.back().second["target_branch"], "main");
}

// After the first merge the branch still has its own commit, which main lacks because the squash
// made a new one. The refusal therefore has to rest on content, not on counting commits.
TEST_F(ChatGitRoutesTest, SecondMergeWithNothingNewIsAConflictThatSaysSo) {
    commit_in_worktree("feature.txt", "one\n", "first");
    ASSERT_EQ(call("POST", url("/merge"), "{}").status, 200);
    const std::string merged = main_repo("git rev-parse main");

    // As a dialog left open in another window would send it.
    auto again = call("POST", url("/merge"), "{}");
    EXPECT_EQ(again.status, 409) << again.body;
    EXPECT_EQ(body_of(again)["message"], "Nothing to merge: '" + *chat_.branch +
                                             "' holds no changes that 'main' does not already have");
    // The refusal must leave no trace: the tip of main, the project's checkout and the number of
    // merge records all stay as the first merge left them.
    EXPECT_EQ(main_repo("git rev-parse main"), merged);
    EXPECT_EQ(main_repo("git status --porcelain"), "");
    EXPECT_EQ(loop_.run(models::Merge::find_by_chat_id(pool(), chat_.id)).size(), 1u);
}

// Commits ahead of the base that bring nothing the base lacks (an empty commit of a
// delete of a missing file, a change the base already took) leave nothing to merge.
TEST_F(ChatGitRoutesTest, AMergeOfNoNewContentIsNothingToMerge) {
    const std::string nothing = "Nothing to merge: '" + *chat_.branch + "' holds no changes that 'main' does not already have";
    const std::string before = main_repo("git rev-parse main");
    // Deleting a file that does not exist succeeds and still makes a commit, an empty one. The
    // count on the next line confirms that the branch is ahead, so the 409 cannot come from a
    // branch with no commits.
    ASSERT_EQ(call("POST", url("/delete-file?file_path=never-there.txt")).status, 200);
    ASSERT_EQ(wt("git rev-list --count main..HEAD"), "1");
    auto empty = call("POST", url("/merge"), "{}");
    EXPECT_EQ(empty.status, 409) << empty.body;
    EXPECT_EQ(body_of(empty)["message"], nothing);

    commit_in_worktree("same.txt", "same\n", "on the branch");
    // The same file with the same bytes is committed separately on main, so both sides have
    // different commits but equal content.
    main_repo("printf 'same\\n' > same.txt && git add same.txt && git commit -q -m 'on main too'");
    auto taken = call("POST", url("/merge"), "{}");
    EXPECT_EQ(taken.status, 409) << taken.body;
    EXPECT_EQ(body_of(taken)["message"], nothing);
    // The one commit counted is the one this test made on main itself; a merge that went through
    // would make it two.
    EXPECT_EQ(main_repo("git rev-list --count " + before + "..main"), "1");
    EXPECT_EQ(main_repo("git status --porcelain"), "");
    EXPECT_TRUE(loop_.run(models::Merge::find_by_chat_id(pool(), chat_.id)).empty());
}

// Linux limits a single program argument to 131,072 bytes with 4 KiB pages, so a message of this
// length cannot reach git as an argument and has to travel another way, whole.
TEST_F(ChatGitRoutesTest, MergeOfATaskWithALongDescriptionCarriesItAll) {
    // Longer than one argument of a command line may be.
    const std::string description(300'000, 'd');
    // The description is changed through the route, and task_ keeps the old row: the merge must
    // read the task afresh to find the new text.
    ASSERT_EQ(call("PUT", "/api/tasks/" + task_.id.to_string(), Json{{"description", description}}.dump()).status, 200);
    commit_in_worktree("feature.txt", "one\n", "first");
    const auto merged = call("POST", url("/merge"), "{}");
    ASSERT_EQ(merged.status, 200) << merged.body.substr(0, 500);
    const std::string message = main_repo("git log -1 --format=%B main");
    // The eight x's hold the place of the shortened task id, whose value is irrelevant to a
    // length. The heading takes 36 characters, so 300,036 are expected; the newline git adds at
    // the end is trimmed by main_repo.
    EXPECT_EQ(message.size(), std::string("Add Search Page (orvanta xxxxxxxx)\n\n").size() + description.size());
    EXPECT_TRUE(message.ends_with(description));
}

// Both merges must be recorded for this to prove anything, which is why their count is asserted
// before the diff is read.
TEST_F(ChatGitRoutesTest, DiffOfAChatMergedTwiceShowsTheNewestMerge) {
    commit_in_worktree("first.txt", "one\n", "first");
    ASSERT_EQ(call("POST", url("/merge"), "{}").status, 200);
    commit_in_worktree("second.txt", "two\n", "second");
    ASSERT_EQ(call("POST", url("/merge"), "{}").status, 200);
    ASSERT_EQ(loop_.run(models::Merge::find_by_chat_id(pool(), chat_.id)).size(), 2u);

    // Clean and not ahead of main: the diff is the merge commit's, the second one's.
    std::vector<std::string> paths;
    for (const auto& [event, data] : sse_events(dechunked(call("GET", url("/diff"))))) {
        // Skips "finished", whose empty data would make the parser throw.
        if (event == "json_patch") paths.push_back(Json::parse(data)[0]["path"].get<std::string>());
    }
    // first.txt would appear here if the older record were chosen, or if the diff covered
    // everything merged since the chat began.
    EXPECT_EQ(paths, std::vector<std::string>{"/entries/second.txt"});
}

// The merge's steps run one after another and the first failure answers: a merge
// the database will not record leaves its commit and the task as it was.
TEST_F(ChatGitRoutesTest, MergeWhoseRecordFailsAnswersTheDatabaseErrorAndGoesNoFurther) {
    commit_in_worktree("feature.txt", "one\n", "first");
    const auto status_before = loop_.run(models::Task::find_by_id(pool(), task_.id))->status;
    // Were the task already done, the comparison at the end would hold whatever the route did.
    ASSERT_NE(status_before, models::TaskStatus::Done);
    // The trigger makes each insert into the merge table fail with a text the test can recognise,
    // while reads and the other tables keep working. The failure thus hits exactly the step after
    // git's merge.
    pool().run_blocking([](db::sqlite::Connection& c) {
        c.execute("CREATE TRIGGER no_merges BEFORE INSERT ON merges BEGIN SELECT RAISE(ABORT, 'merges are closed'); END");
        return 0;
    });
    auto reply = call("POST", url("/merge"), "{}");
    EXPECT_EQ(reply.status, 500);
    const std::string message = body_of(reply)["message"].get<std::string>();
    EXPECT_EQ(message.rfind("DatabaseError: ", 0), 0u) << message;
    EXPECT_NE(message.find("merges are closed"), std::string::npos) << message;
    // The squash commit is on main already when the record fails, and it is not taken back.
    EXPECT_EQ(main_repo("git show main:feature.txt"), "one");
    EXPECT_EQ(loop_.run(models::Task::find_by_id(pool(), task_.id))->status, status_before);
    EXPECT_TRUE(loop_.run(models::Merge::find_by_chat_id(pool(), chat_.id)).empty());
}

// What git refuses to stage is refused on both routes with git's words, and a name
// that is not UTF-8 still has its entry in the stream.
TEST_F(ChatGitRoutesTest, TheListingRefusesAsTheCommitDoesAndListsEveryName) {
    // In Latin-1 the byte E9 is an accented e. In UTF-8 it opens a sequence of three bytes, and
    // the full stop after it cannot continue one, so the name is not valid UTF-8.
    write_file(worktree_ / "caf\xE9.txt", "latin-1 name\n");
    std::vector<std::string> paths;
    for (const auto& [event, data] : sse_events(dechunked(call("GET", url("/diff-uncommitted"))))) {
        if (event == "json_patch") paths.push_back(Json::parse(data)[0]["path"].get<std::string>());
    }
    // JSON text has to be UTF-8, so the stray byte comes out as U+FFFD, the three bytes EF BF BD,
    // and the rest of the name is kept.
    EXPECT_EQ(paths, std::vector<std::string>{"/entries/caf\xEF\xBF\xBD.txt"});
    // Removed so that the broken filter is the only thing the next two requests can stumble over.
    std::filesystem::remove(worktree_ / "caf\xE9.txt");

    // A clean filter runs when git takes a file's content in. With "required" set, its failure is
    // an error; without it git would store the content unfiltered and nothing would be refused.
    wt("git config filter.broken.clean 'echo the filter broke >&2; exit 3' && git config filter.broken.smudge cat && "
       "git config filter.broken.required true");
    write_file(worktree_ / ".gitattributes", "*.f filter=broken\n");
    write_file(worktree_ / "x.f", "content\n");
    // Both requests are finished before the loop body runs, in the order written, and both must
    // give the same status and pass on what the filter printed.
    for (const auto& reply : {call("GET", url("/diff-uncommitted")),
                              call("POST", url("/commit"), R"({"message":"m","files":["x.f"]})")}) {
        EXPECT_EQ(reply.status, 409) << reply.body;
        const std::string message = body_of(reply)["message"].get<std::string>();
        EXPECT_NE(message.find("the filter broke"), std::string::npos) << message;
    }
}

// Both sides rewrite the same line of README.md, so the rebase is bound to stop. The test then
// follows the one worktree through stopped, asked again, reported and aborted; each step relies on
// the state the one before left.
TEST_F(ChatGitRoutesTest, RebaseConflictIsReportedKeptAndAbortedOnRequest) {
    commit_in_worktree("README.md", "chat says\n", "chat edit");
    write_file(repo_ / "README.md", "main says\n");
    main_repo("git commit -q -am 'main edit'");

    // Handed to git as it stands, this name would be an option that runs a command after each
    // commit. The file "owned" in the worktree would show that it ran.
    auto option = call("POST", url("/rebase"), R"({"new_base_branch":"--exec=touch owned"})");
    EXPECT_EQ(option.status, 500);
    EXPECT_FALSE(std::filesystem::exists(worktree_ / "owned"));

    // Sent without a body, while the repeat below sends an empty object: both mean a rebase onto
    // the chat's current base.
    auto stopped = call("POST", url("/rebase"));
    ASSERT_EQ(stopped.status, 200) << stopped.body;
    const Json body = body_of(stopped);
    // A conflict is an expected outcome and answers 200; the caller has to look at success and
    // error_data, not at the status.
    EXPECT_EQ(body["success"], false);
    EXPECT_EQ(body["error_data"]["type"], "merge_conflicts");
    EXPECT_EQ(body["error_data"]["op"], "rebase");

    // The stopped rebase is left in the worktree for the user to resolve, so a second request
    // reports it and does not start over.
    auto again = body_of(call("POST", url("/rebase"), "{}"));
    EXPECT_EQ(again["error_data"], (Json{{"type", "rebase_in_progress"}}));

    auto status = body_of(call("GET", url("/branch-status")))["data"];
    EXPECT_EQ(status["is_rebase_in_progress"], true);
    EXPECT_EQ(status["conflict_op"], "rebase");
    EXPECT_EQ(status["conflicted_files"], Json::array({"README.md"}));
    EXPECT_EQ(status["base_branch_name"], "main");

    auto aborted = call("POST", url("/conflicts/abort"));
    EXPECT_EQ(aborted.status, 200) << aborted.body;
    status = body_of(call("GET", url("/branch-status")))["data"];
    EXPECT_EQ(status["is_rebase_in_progress"], false);
    EXPECT_EQ(status["conflicted_files"], Json::array());
    // One ahead is the chat's edit, one behind is main's. The abort has put the branch back to
    // where it was before the rebase.
    EXPECT_EQ(status["commits_ahead"], 1);
    EXPECT_EQ(status["commits_behind"], 1);
    EXPECT_EQ(status["has_uncommitted_changes"], false);
    EXPECT_EQ(wt("cat README.md"), "chat says");
}

TEST_F(ChatGitRoutesTest, RebaseOntoAnotherBranchStoresTheNewBase) {
    // Gives release a commit that main lacks and then returns to main, since the other helpers
    // expect main to be checked out in the project.
    main_repo("git branch release && git checkout -q release && echo r > release.txt && git add release.txt && "
              "git commit -q -m release && git checkout -q main");
    commit_in_worktree("feature.txt", "one\n", "first");
    auto reply = call("POST", url("/rebase"), R"({"new_base_branch":"release"})");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(body_of(reply)["success"], true);
    // Read from the database because chat_ still holds the old base.
    EXPECT_EQ(loop_.run(models::Chat::find_by_id(pool(), chat_.id))->base_branch, "release");
    // The file came in with release's own commit, so the branch was really moved and not just
    // relabelled.
    EXPECT_EQ(wt("cat release.txt"), "r");
}

// The token is checked before git runs, although the remote is a local folder that needs none.
// That makes a push without an accepted token visible: the branch would turn up in the bare
// repository.
TEST_F(ChatGitRoutesTest, PushSetsTheUpstreamOnALocalBareRemoteOnlyWithAnAcceptedToken) {
    const auto bare = bare_remote();
    commit_in_worktree("feature.txt", "one\n", "first");
    const std::string branch = *chat_.branch;

    auto no_token = call("POST", url("/push"));
    EXPECT_EQ(no_token.status, 500);
    EXPECT_EQ(body_of(no_token)["message"], "GitHubServiceError: GitHub token is invalid or expired.");
    set_token("stale");
    auto rejected = call("POST", url("/push"));
    EXPECT_EQ(rejected.status, 500);
    // The part after the prefix is the text FakeGitHub throws, passed on unchanged.
    EXPECT_EQ(body_of(rejected)["message"], "GitHubServiceError: bad token");
    EXPECT_EQ(trim(sh("git branch --list " + branch, bare)), "");

    set_token("good");
    auto pushed = call("POST", url("/push"));
    ASSERT_EQ(pushed.status, 200) << pushed.body;
    EXPECT_EQ(trim(sh("git rev-parse refs/heads/" + branch, bare)), wt("git rev-parse HEAD"));
    // "@{u}" names the upstream of the current branch; the command fails when none is set, so the
    // push must have set it.
    EXPECT_EQ(wt("git rev-parse --abbrev-ref @{u}"), "origin/" + branch);
}

TEST_F(ChatGitRoutesTest, PullRequestPushesRecordsAndAnswersTheUrl) {
    const auto bare = bare_remote();
    // Creates develop on the remote alone and fetches it, which gives the project a
    // remote-tracking branch and no local one. This has to come before the remote's address is
    // replaced on the next line, while git can still fetch from the folder.
    main_repo("git push -q origin main:develop && git fetch -q origin");
    main_repo("git remote set-url origin https://github.com/acme/widgets.git");
    auto no_token = body_of(call("POST", url("/pr"), R"({"title":"Add search"})"));
    EXPECT_EQ(no_token["success"], false);
    EXPECT_EQ(no_token["error_data"], "TOKEN_INVALID");

    // The GitHub address is read for the owner, but git sends the push to the bare
    // repository; anything else git might send over HTTP meets a closed loopback port.
    main_repo("git config url." + bare.string() + ".pushInsteadOf https://github.com/acme/widgets.git");
    main_repo("git config http.proxy http://127.0.0.1:9");
    set_token("good");
    commit_in_worktree("feature.txt", "one\n", "first");
    // The refusal comes from the pull request step, so the attempt has passed the token check.
    // This kind maps to a fixed code in error_data, while Other has no code and comes back as
    // message text.
    github_->refuse = deployment::GitHubError::Kind::InsufficientPermissions;
    auto refused = body_of(call("POST", url("/pr"), R"({"title":"Add search"})"));
    EXPECT_EQ(refused["error_data"], "INSUFFICIENT_PERMISSIONS");
    github_->refuse = deployment::GitHubError::Kind::Other;
    auto failed = body_of(call("POST", url("/pr"), R"({"title":"Add search"})"));
    EXPECT_EQ(failed["message"], "Failed to create PR: refused");
    // Neither of the two failed attempts may leave a merge record.
    EXPECT_TRUE(loop_.run(models::Merge::find_by_chat_id(pool(), chat_.id)).empty());

    github_->refuse.reset();
    auto created = call("POST", url("/pr"), R"({"title":"Add search","body":"Details"})");
    ASSERT_EQ(created.status, 200) << created.body;
    const Json answer = body_of(created);
    EXPECT_EQ(answer["success"], true);
    EXPECT_EQ(answer["data"], "https://github.example/acme/widgets/pull/7");
    EXPECT_EQ(trim(sh("git rev-parse refs/heads/" + *chat_.branch, bare)), wt("git rev-parse HEAD"));
    {
        // The block ends the lock before the next request. Held any longer, it would make
        // create_pr wait for this thread while this thread waits for the answer.
        std::lock_guard lock(github_->mu);
        // The two refused attempts are in the list as well, so the accepted one is the last and
        // not the first.
        const auto& sent = github_->requests.back();
        EXPECT_EQ(sent.head_branch, *chat_.branch);
        EXPECT_EQ(sent.base_branch, "main");
        EXPECT_EQ(sent.body, std::optional<std::string>("Details"));
    }
    auto merges = loop_.run(models::Merge::find_by_chat_id(pool(), chat_.id));
    ASSERT_EQ(merges.size(), 1u);
    const auto& pr = std::get<models::PrMerge>(merges[0].value);
    EXPECT_EQ(pr.pr_info.number, 7);
    EXPECT_EQ(pr.pr_info.url, answer["data"].get<std::string>());
    EXPECT_EQ(pr.target_branch_name, "main");

    // A remote-tracking base goes to GitHub under the remote's own branch name.
    auto onto_develop = call("POST", url("/pr"), R"({"title":"Again","base_branch":"origin/develop"})");
    ASSERT_EQ(onto_develop.status, 200) << onto_develop.body;
    {
        std::lock_guard lock(github_->mu);
        EXPECT_EQ(github_->requests.back().base_branch, "develop");
    }
    // Two records exist by now and index 0 must be the later one, so this line also depends on the
    // query returning the newest first.
    EXPECT_EQ(std::get<models::PrMerge>(loop_.run(models::Merge::find_by_chat_id(pool(), chat_.id))[0].value)
                  .target_branch_name,
              "develop");

    // An open pull request makes the branch status compare with the remote, which
    // needs the token.
    set_token(std::nullopt);
    auto status = call("GET", url("/branch-status"));
    EXPECT_EQ(status.status, 500);
    EXPECT_EQ(body_of(status)["message"], "GitHubServiceError: GitHub token is invalid or expired.");
}

TEST_F(ChatGitRoutesTest, RollbackChecksTheChatTheWorktreeAndTheHistory) {
    commit_in_worktree("feature.txt", "one\n", "first");
    const std::string first = wt("git rev-parse HEAD");
    commit_in_worktree("feature.txt", "one\ntwo\n", "second");
    const std::string second = wt("git rev-parse HEAD");
    // The chat is named twice, in the address and in the body as attempt_id, and the route
    // compares the two. The lambda leaves the second one open so that a mismatch can be tried.
    auto rollback = [&](const std::string& attempt, const std::string& sha) {
        return call("POST", url("/rollback-commit"), Json{{"attempt_id", attempt}, {"sha", sha}}.dump());
    };
    // The same id in capital letters is refused: the text must match, not merely the value it
    // stands for.
    std::string upper = chat_.id.to_string();
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(body_of(rollback(upper, second))["message"], "ChatError: Validation error: Chat ID mismatch");

    // Uncommitted work in a tracked file is never thrown away by a rollback.
    write_file(worktree_ / "feature.txt", "edited\n");
    // The target is valid, so the edit in feature.txt is the sole reason to refuse. HEAD and the
    // edit are then both checked to be still there.
    auto dirty = rollback(chat_.id.to_string(), second);
    EXPECT_EQ(dirty.status, 500);
    EXPECT_EQ(wt("git rev-parse HEAD"), second);
    EXPECT_EQ(wt("cat feature.txt"), "edited");

    // Discarding resets to the current HEAD and names it in the answer; it drops the edit but no
    // commit, which clears the way for the rollback below.
    auto discarded = body_of(call("POST", url("/discard")));
    EXPECT_EQ(discarded["data"]["reset_to_sha"], second);
    EXPECT_EQ(wt("cat feature.txt"), "one\ntwo");

    auto done = rollback(chat_.id.to_string(), second);
    ASSERT_EQ(done.status, 200) << done.body;
    // The commit named is itself undone: HEAD goes to its parent, so asking for `second` leaves
    // `first`. The message shortens the id to seven characters.
    EXPECT_EQ(body_of(done)["data"], (Json{{"success", true},
                                           {"new_head", first},
                                           {"message", "Rolled back commit " + second.substr(0, 7) +
                                                           " and all subsequent commits"}}));
    EXPECT_EQ(wt("git rev-parse HEAD"), first);
    // A commit that is not on the branch any more.
    EXPECT_EQ(rollback(chat_.id.to_string(), second).status, 500);
}

TEST_F(ChatGitRoutesTest, CommitTakesOnlyTheSelectedFilesEvenWhenTheyLookLikeOptions) {
    const struct {
        Json body;
        std::string message;
    } refusals[] = {
        {{{"message", "  \n"}, {"files", Json::array()}}, "ChatError: Validation error: Commit message cannot be empty"},
        {{{"message", "x"}, {"files", Json::array()}},
         "ChatError: Validation error: At least one file must be selected for commit"},
    };
    // The first row has a message of blanks and no files, and the message is what gets reported,
    // so it is checked before the list of files.
    for (const auto& r : refusals) EXPECT_EQ(body_of(call("POST", url("/commit"), r.body.dump()))["message"], r.message);

    // README.md exists but is unchanged. That counts as success with an empty sha, which a caller
    // has to tell apart from a real commit.
    auto nothing = body_of(call("POST", url("/commit"), R"({"message":"m","files":["README.md"]})"))["data"];
    EXPECT_EQ(nothing["message"], "No changes to commit");
    EXPECT_EQ(nothing["sha"], "");

    // Read as an option, "-A" would make git stage everything, and other.txt would be in the
    // commit too. The listing of the commit and the status at the end exclude that from both
    // sides.
    write_file(worktree_ / "-A", "looks like an option\n");
    write_file(worktree_ / "other.txt", "not selected\n");
    auto committed = call("POST", url("/commit"), R"({"message":" keep blanks ","files":["-A"]})");
    ASSERT_EQ(committed.status, 200) << committed.body;
    const Json data = body_of(committed)["data"];
    EXPECT_EQ(data["sha"], wt("git rev-parse HEAD"));
    // Blanks around a message are kept in the answer; trimming serves only to decide whether it is
    // empty.
    EXPECT_EQ(data["message"], " keep blanks ");
    EXPECT_EQ(data["files_committed"], Json::array({"-A"}));
    EXPECT_EQ(wt("git show --name-only --format= HEAD"), "-A");
    EXPECT_EQ(wt("git status --porcelain"), "?? other.txt");
}

TEST_F(ChatGitRoutesTest, CommitViewsReadTheWorktreeHistory) {
    commit_in_worktree("feature.txt", "one\n", "first change");
    const std::string head = wt("git rev-parse HEAD");

    EXPECT_EQ(body_of(call("GET", url("/commit-info")))["message"], "ChatError: Validation error: Missing sha param");
    EXPECT_EQ(body_of(call("GET", url("/commit-compare")))["message"],
              "ChatError: Validation error: Missing sha param");
    // Here the missing sha is refused with 400, whereas the two routes above answer with a chat
    // validation error. The difference is part of what clients see.
    EXPECT_EQ(call("GET", url("/commit-diff")).status, 400);

    EXPECT_EQ(body_of(call("GET", url("/commit-info?sha=" + head)))["data"],
              (Json{{"sha", head}, {"subject", "first change"}}));
    // Compared with the initial commit, HEAD is one commit further and lacks none, so the history
    // between them is linear.
    auto compare = body_of(call("GET", url("/commit-compare?sha=" + initial_commit_)))["data"];
    EXPECT_EQ(compare, (Json{{"head_oid", head}, {"target_oid", initial_commit_}, {"ahead_from_head", 1},
                             {"behind_from_head", 0}, {"is_linear", true}}));
    auto diff = body_of(call("GET", url("/commit-diff?sha=" + head)))["data"];
    EXPECT_EQ(diff["subject"], "first change");
    EXPECT_EQ(diff["author"], "Test");
    // The date is a string of digits only, not a formatted one; a caller has to convert it.
    EXPECT_EQ(diff["date"].get<std::string>().find_first_not_of("0123456789"), std::string::npos);
    ASSERT_EQ(diff["diff_patches"].size(), 1u);
    EXPECT_EQ(diff["diff_patches"][0]["newPath"], "feature.txt");
}

TEST_F(ChatGitRoutesTest, FileDiffStaysInsideTheWorktreeAndShowsALinkAsALink) {
    const auto outside = env_.root() / "secret.txt";
    write_file(outside, "the secret\n");
    std::filesystem::create_symlink(outside, worktree_ / "leak");

    auto link = call("GET", url("/file-diff?path=leak"));
    ASSERT_EQ(link.status, 200) << link.body;
    const Json diff = body_of(link)["data"]["diff"];
    // A link's content is the path it points to, which is also what git stores for it. Following
    // the link would show the file outside instead.
    EXPECT_EQ(diff["newContent"], outside.string());
    EXPECT_EQ(link.body.find("the secret"), std::string::npos);
    // Nor is a folder link a way out.
    std::filesystem::create_symlink(env_.root(), worktree_ / "up");
    auto through = call("GET", url("/file-diff?path=up/secret.txt"));
    // Whatever the route answers for a path through a linked folder, the outside file's text must
    // not be in it; the status is deliberately not checked.
    EXPECT_EQ(through.body.find("the secret"), std::string::npos) << through.body;

    // An empty message means that only the status is compared. The last three rows separate a mode
    // that needs a sha, a mode that does not exist and a request without a path.
    const struct {
        std::string query;
        int status;
        std::string message;
    } cases[] = {
        // Refused as every file route refuses a path that leads out.
        {"path=../secret.txt", 409, "Invalid path: Path is outside the worktree: ../secret.txt"},
        {"path=../../outside.txt", 409, "Invalid path: Path is outside the worktree: ../../outside.txt"},
        {"path=" + outside.string(), 409, "Invalid path: Path is outside the worktree: " + outside.string()},
        {"path=a.txt&mode=commit", 500, "ContainerError: sha is required for commit mode"},
        {"path=a.txt&mode=sideways", 400, ""},
        {"mode=commit", 400, ""},
    };
    for (const auto& c : cases) {
        auto reply = call("GET", url("/file-diff?" + c.query));
        EXPECT_EQ(reply.status, c.status) << c.query << ": " << reply.body;
        if (!c.message.empty()) {
            EXPECT_EQ(body_of(reply)["message"], c.message) << c.query;
        }
    }
}

TEST_F(ChatGitRoutesTest, DeleteFileCommitsTheRemovalAndRefusesPathsOutside) {
    std::filesystem::create_directories(worktree_ / "a");
    commit_in_worktree("a/b.txt", "bye\n", "add b");
    const auto outside = env_.root() / "keep.txt";
    write_file(outside, "stay\n");

    // A request without file_path is malformed and gets 400, unlike a path that is present but
    // refused, which gets 409.
    EXPECT_EQ(call("POST", url("/delete-file")).status, 400);
    // A path that leads out is a refused request, not a failure of the server.
    const auto out = call("POST", url("/delete-file?file_path=../keep.txt"));
    EXPECT_EQ(out.status, 409);
    EXPECT_EQ(body_of(out)["message"], "Invalid path: Invalid path component: ../keep.txt");
    EXPECT_TRUE(std::filesystem::exists(outside));

    auto removed = call("POST", url("/delete-file?file_path=a/b.txt"));
    ASSERT_EQ(removed.status, 200) << removed.body;
    EXPECT_FALSE(std::filesystem::exists(worktree_ / "a" / "b.txt"));
    EXPECT_EQ(wt("git log -1 --format=%s"), "Delete file: a/b.txt");
}

// The worktree's ".git" file ties it to its repository: removing it would break
// every later git action of the chat.
TEST_F(ChatGitRoutesTest, DeleteFileNeverTouchesTheGitFile) {
    // In a linked worktree ".git" is a small file naming the real git directory, not a folder. The
    // test would be about something else if this did not hold.
    ASSERT_TRUE(std::filesystem::is_regular_file(worktree_ / ".git"));
    const std::string head = wt("git rev-parse HEAD");
    // Four spellings that lead to the same name or beneath it. The last one decodes to
    // "a/../.git", so it shows that the check looks at the decoded path and not at the raw query.
    const struct {
        const char* path;
        int status;
    } cases[] = {{".git", 409}, {"./.git", 409}, {".git/config", 409}, {"a%2F..%2F.git", 409}};
    for (const auto& c : cases) {
        auto reply = call("POST", url(std::string("/delete-file?file_path=") + c.path));
        EXPECT_EQ(reply.status, c.status) << c.path << ": " << reply.body;
    }
    EXPECT_EQ(body_of(call("POST", url("/delete-file?file_path=.git")))["message"],
              "Invalid path: The repository's .git cannot be changed: .git");
    EXPECT_TRUE(std::filesystem::is_regular_file(worktree_ / ".git"));
    EXPECT_EQ(wt("git rev-parse HEAD"), head);
    // Reading the status needs the link between worktree and repository, so an answer here shows
    // that it is intact.
    EXPECT_EQ(call("GET", url("/branch-status")).status, 200);
}

TEST_F(ChatGitRoutesTest, OpenEditorConfinesTheFileToTheWorktree) {
    const auto log = env_.root() / "editor.log";
    // Appends each argument on its own line, so the log exists only if the editor was started, and
    // its content is exactly what the editor was given.
    write_script(scripts_ / "fake-editor", "printf '%s\\n' \"$@\" >> \"" + log.string() + "\"\n");
    const std::string command = (scripts_ / "fake-editor").string();
    std::filesystem::create_symlink(env_.root(), worktree_ / "up");
    auto open = [&](const std::string& file) {
        const Json body = {{"file_path", file}, {"editor_type", "CUSTOM"}, {"custom_command", command}};
        return call("POST", url("/open-editor"), body.dump());
    };
    // Refused as the task's file routes refuse a path that leads out.
    for (const auto& [file, message] : std::vector<std::pair<std::string, std::string>>{
             {"../../etc/passwd", "Invalid path: Invalid path component: ../../etc/passwd"},
             {"/etc/passwd", "Invalid path: Invalid path component: /etc/passwd"},
             {"up/x", "Invalid path: Path traversal chat detected"}}) {
        auto reply = open(file);
        EXPECT_EQ(reply.status, 409) << file << ": " << reply.body;
        EXPECT_EQ(body_of(reply)["message"], message) << reply.body;
    }
    EXPECT_FALSE(std::filesystem::exists(log));
    auto opened = open("src/main.rs");
    ASSERT_EQ(opened.status, 200) << opened.body;
    // The request may answer before the editor has written anything, hence the wait before the log
    // is read.
    EXPECT_TRUE(wait_until([&] { return std::filesystem::exists(log); }));
    // The relative path from the request arrives as one absolute path inside the worktree.
    EXPECT_EQ(trim(read_file(log)), (worktree_ / "src/main.rs").string());
}

// A link that stays inside the worktree is a path of it even when its target is not
// there yet: it is opened, and it is deleted (the link, never a target).
TEST_F(ChatGitRoutesTest, ALinkInsideWhoseTargetIsMissingIsOpenedAndDeleted) {
    write_script(scripts_ / "fake-editor", "exit 0\n");
    // A relative target counts from the link's own folder, so this one points to notes/missing.md
    // inside the worktree, where nothing exists.
    std::filesystem::create_symlink("notes/missing.md", worktree_ / "inner-dangling");
    const Json body = {{"file_path", "inner-dangling"},
                       {"editor_type", "CUSTOM"},
                       {"custom_command", (scripts_ / "fake-editor").string()}};
    const auto opened = call("POST", url("/open-editor"), body.dump());
    EXPECT_EQ(opened.status, 200) << opened.body;
    const auto removed = call("POST", url("/delete-file?file_path=inner-dangling"));
    EXPECT_EQ(removed.status, 200) << removed.body;
    // is_symlink looks at the link itself. exists follows it and would answer false for a dangling
    // link even if the deletion had done nothing.
    EXPECT_FALSE(std::filesystem::is_symlink(worktree_ / "inner-dangling"));
    EXPECT_FALSE(std::filesystem::exists(worktree_ / "notes" / "missing.md"));
}

// A folder of the worktree and a link to a folder outside trade places while files
// are deleted and opened through it: each request is done or refused as a path
// that leads out, never a failure of the server, and nothing outside is touched.
TEST_F(ChatGitRoutesTest, DeleteAndOpenThroughAFolderTurningIntoALinkAreDoneOrRefused) {
    write_script(scripts_ / "fake-editor", "exit 0\n");
    const auto outside = env_.root() / "outside";
    write_file(outside / "f.txt", "secret\n");
    commit_in_worktree("racedir/f.txt", "inside\n", "racedir");
    std::filesystem::create_symlink(outside, worktree_ / "racedir-alt");

    // Statically first: a link out is refused by both.
    const Json through_link = {{"file_path", "racedir-alt/f.txt"},
                               {"editor_type", "CUSTOM"},
                               {"custom_command", (scripts_ / "fake-editor").string()}};
    const auto refused_open = call("POST", url("/open-editor"), through_link.dump());
    EXPECT_EQ(refused_open.status, 409) << refused_open.body;
    EXPECT_EQ(body_of(refused_open)["message"], "Invalid path: Path traversal chat detected");
    const auto refused_delete = call("POST", url("/delete-file?file_path=racedir-alt/f.txt"));
    EXPECT_EQ(refused_delete.status, 409) << refused_delete.body;

    // The folder itself is held open, so that its file is put back wherever it is.
    const int real = ::open((worktree_ / "racedir").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(real, 0);
    std::atomic<bool> stop{false};
    std::atomic<long> swaps{0};
    // No ASSERT may stand between here and the join: it would leave the test with the thread still
    // running, and destroying a joinable std::thread ends the program.
    std::thread swapper([&] {
        const std::string a = (worktree_ / "racedir").string(), b = (worktree_ / "racedir-alt").string();
        // Each round recreates f.txt through the open descriptor, so it lands in the real folder
        // under whichever name that has just now and never in the outside one. RENAME_EXCHANGE
        // then swaps the two names in one step, so neither is ever absent.
        while (!stop.load()) {
            ::close(::openat(real, "f.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
            ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
            ++swaps;
        }
    });
    const Json through_folder = {{"file_path", "racedir/f.txt"},
                                 {"editor_type", "CUSTOM"},
                                 {"custom_command", (scripts_ / "fake-editor").string()}};
    std::map<std::string, int> answers;
    for (int i = 0; i < 2000; ++i) {
        for (const auto& reply : {dispatch("POST", url("/delete-file?file_path=racedir/f.txt")),
                                  dispatch("POST", url("/open-editor"), through_folder.dump())}) {
            // Answers are grouped by status and, for refusals, message. The 4,000 requests shrink
            // to a few kinds, and an unexpected one is printed once with its count.
            std::string kind = std::to_string(reply.status);
            const Json message = body_of(reply)["message"];
            if (reply.status != 200) kind += " " + (message.is_string() ? message.get<std::string>() : reply.body);
            ++answers[kind];
        }
    }
    stop = true;
    // The thread has to be gone before the descriptor is closed, since it uses the number in every
    // round.
    swapper.join();
    ::close(real);
    for (const auto& [kind, count] : answers) {
        EXPECT_TRUE(kind == "200" || kind == "409 Invalid path: Path traversal chat detected" ||
                    kind.rfind("409 Invalid path: A link took the place of a name on the path while it was opened: ",
                               0) == 0)
            << kind << " x" << count;
    }
    // These two bounds keep the test from passing idly: some requests must have succeeded, and the
    // names must have changed places often enough to meet requests on the way.
    EXPECT_GT(answers["200"], 0);
    EXPECT_GT(swaps.load(), 100);
    EXPECT_EQ(read_file(outside / "f.txt"), "secret\n");
}

// Writes to one worktree, and merges into one branch, wait their turn: parallel
// deletions all commit, and of parallel merges of one chat the first merges and the
// others find nothing left to merge.
TEST_F(ChatGitRoutesTest, ParallelWritesOfOneChatTakeTurns) {
    for (int i = 0; i < 8; ++i) commit_in_worktree("f" + std::to_string(i) + ".txt", "x\n", "add " + std::to_string(i));
    const std::string before = wt("git rev-parse HEAD");
    std::vector<std::thread> deleting;
    // Sized in advance so that each thread writes to an element of its own; nothing is moved and
    // no lock is needed. The index is captured by value because the loop goes on changing it.
    std::vector<HttpReply> deleted(8);
    for (int i = 0; i < 8; ++i) {
        deleting.emplace_back([&, i] { deleted[i] = call("POST", url("/delete-file?file_path=f" + std::to_string(i) + ".txt")); });
    }
    for (auto& t : deleting) t.join();
    for (const auto& reply : deleted) EXPECT_EQ(reply.status, 200) << reply.body;
    // One commit per deletion: a lost or doubled one would change the count, and a half-finished
    // one would show in the status below.
    EXPECT_EQ(wt("git rev-list --count " + before + "..HEAD"), "8");
    EXPECT_EQ(wt("git status --porcelain"), "");

    commit_in_worktree("feature.txt", "one\n", "feature");
    std::vector<std::thread> merging;
    std::vector<HttpReply> merged(4);
    for (int i = 0; i < 4; ++i) merging.emplace_back([&, i] { merged[i] = call("POST", url("/merge"), "{}"); });
    for (auto& t : merging) t.join();
    std::map<int, int> statuses;
    for (const auto& reply : merged) {
        ++statuses[reply.status];
        if (reply.status == 409) {
            EXPECT_EQ(body_of(reply)["message"].get<std::string>().rfind("Nothing to merge: ", 0), 0u) << reply.body;
        }
    }
    // Exactly one merge goes through, whichever thread it belongs to. Two would mean that a second
    // request looked at main before the first had moved it.
    EXPECT_EQ(statuses, (std::map<int, int>{{200, 1}, {409, 3}}));
    EXPECT_EQ(loop_.run(models::Merge::find_by_chat_id(pool(), chat_.id)).size(), 1u);
    EXPECT_EQ(main_repo("git status --porcelain"), "");
}

// The page polls the branch status and the diffs while the user commits and deletes:
// a read takes no lock of the index, so no write beside it fails.
TEST_F(ChatGitRoutesTest, PollingReadsNeverMakeCommitsOrDeletesFail) {
    std::atomic<bool> stop{false};
    std::mutex mu;
    std::map<std::string, int> failed_reads;
    std::atomic<long> reads{0};
    std::vector<std::thread> pollers;
    // Four targets with two threads each make eight pollers; the branch status is listed twice and
    // so gets double the load. The target is copied into the lambda because the thread outlives
    // the loop variable.
    for (const std::string target : {"/branch-status", "/diff-uncommitted", "/file-diff?path=f.txt", "/branch-status"}) {
        for (int n = 0; n < 2; ++n) {
            pollers.emplace_back([&, target] {
                while (!stop.load()) {
                    const auto reply = call("GET", url(target));
                    ++reads;
                    // Counts failures of the server alone. An answer in the 400s is a refusal and
                    // does not matter to this test.
                    if (reply.status >= 500) {
                        std::lock_guard lock(mu);
                        ++failed_reads[target + " " + std::to_string(reply.status) + " " + reply.body.substr(0, 200)];
                    }
                }
            });
        }
    }
    std::map<std::string, int> failed_writes;
    for (int round = 0; round < 300; ++round) {
        write_file(worktree_ / "f.txt", "round " + std::to_string(round) + "\n");
        write_file(worktree_ / "g.txt", "to delete\n");
        const Json body = {{"message", "round " + std::to_string(round)}, {"files", {"f.txt", "g.txt"}}};
        // The braces evaluate from left to right, so the commit that adds g.txt is finished before
        // the request that deletes it. Each round therefore makes two commits.
        for (const auto& reply : {dispatch("POST", url("/commit"), body.dump()),
                                  dispatch("POST", url("/delete-file?file_path=g.txt"))}) {
            if (reply.status != 200) ++failed_writes[std::to_string(reply.status) + " " + reply.body.substr(0, 200)];
        }
    }
    stop = true;
    for (auto& t : pollers) t.join();
    EXPECT_TRUE(failed_writes.empty()) << ::testing::PrintToString(failed_writes);
    EXPECT_TRUE(failed_reads.empty()) << ::testing::PrintToString(failed_reads);
    // Makes sure that reads really ran beside the writes.
    EXPECT_GT(reads.load(), 300);
    // 300 rounds of one commit and one deletion give 600 commits that main does not have.
    EXPECT_EQ(wt("git rev-list --count HEAD ^main"), "600");
    EXPECT_EQ(wt("git status --porcelain"), "");
    EXPECT_EQ(wt("git fsck --no-progress --no-dangling >/dev/null 2>&1 && echo clean"), "clean");
}

// A folder of the worktree that is a link to a folder outside: a selected file
// beyond it is refused in git's words, and the commit after a run stages the link
// by the path it holds; nothing from outside is stored or named.
TEST_F(ChatGitRoutesTest, CommitsThroughAFolderThatIsALinkTakeNothingFromOutside) {
    const auto outside = env_.root() / "outside";
    write_file(outside / "SECRETNAME", "outside secret\n");
    write_file(outside / "f.txt", "outside secret\n");
    commit_in_worktree("racedir/f.txt", "inside\n", "racedir");
    std::filesystem::create_symlink(outside, worktree_ / "racedir-alt");
    // Without -w, hash-object computes the id and stores nothing. Storing it here would defeat the
    // later check that no such object exists.
    const std::string secret_id = trim(sh("git hash-object --stdin <<'EOF'\noutside secret\nEOF", worktree_));

    const Json body = {{"message", "selected"}, {"files", {"racedir-alt/f.txt"}}};
    const auto refused = call("POST", url("/commit"), body.dump());
    EXPECT_EQ(refused.status, 409) << refused.body;
    const std::string message = body_of(refused)["message"];
    EXPECT_EQ(message.rfind("GitServiceError: Invalid repository: git add failed for racedir-alt/f.txt: ", 0), 0u)
        << message;
    EXPECT_NE(message.find("beyond a symbolic link"), std::string::npos) << message;

    models::CreateExecutionProcess data(
        chat_.id, Json::parse(R"({"typ":{"type":"ScriptRequest","script":"x"},"next_action":null})"),
        models::ExecutionProcessRunReason::CleanupScript);
    // The context is put together by hand, with a process row of its own, so the commit that
    // follows a run can be called directly without running a script.
    const models::ExecutionContext context{
        loop_.run(models::ExecutionProcess::create(pool(), data, Uuid::new_v4(), std::nullopt)), chat_, task_};
    EXPECT_EQ(loop_.run(container().try_commit_changes(context)), deployment::CommitOutcome::Committed);
    // Mode 120000 is a symbolic link, and its blob is the target path without a final newline,
    // which is why printf is used to compute the expected id.
    EXPECT_EQ(wt("git ls-tree HEAD racedir-alt"), "120000 blob " + wt("printf %s '" + outside.string() +
                                                                        "' | git hash-object --stdin") +
                                                     "\tracedir-alt");
    // The exit status of cat-file -e tells whether the object exists. Listing the files of the
    // commits would miss an object that was stored but not used by any commit.
    EXPECT_NE(sh("git cat-file -e " + secret_id + " 2>/dev/null && echo stored || echo absent", worktree_), "stored\n");
    // grep -c prints 0 but exits with 1 when nothing matches; "|| true" keeps that from counting
    // as a failed command.
    EXPECT_EQ(trim(sh("git log --all --format= --name-only | grep -c SECRETNAME || true", worktree_)), "0");
    EXPECT_EQ(wt("git fsck --no-progress --no-dangling >/dev/null 2>&1 && echo clean"), "clean");
}

// The repository's hooks, signing and index forms reach the user as git has them:
// a refusal of the commit route is a conflict in git's words, a refusal of the
// commit after a run a failure of the run (never a success), a split index works
// for the listing and the commits, and the file deletion refuses it before any
// file goes.
TEST_F(ChatGitRoutesTest, HooksSigningAndIndexFormsAsGitHasThem) {
    const auto gpg = env_.root() / "gpg-refuses";
    // The script reads its input to the end before it fails, so git can hand over the whole text
    // to be signed and reports the failed signature, not a broken pipe.
    write_script(gpg, "cat >/dev/null\necho 'gpg: signing failed: No secret key' >&2\nexit 2\n");
    // Each row sets up one way for git to refuse a commit and names the words that must reach the
    // user. The hook's folder is asked from git, because a linked worktree has no hooks folder
    // under its own ".git".
    const struct {
        const char* name;
        std::string setup;
        std::string words;
    } refusals[] = {
        {"pre-commit", "printf '#!/bin/sh\\necho secret scan found a key >&2\\nexit 1\\n' > \"$(git rev-parse --git-path hooks)/pre-commit\" && chmod +x \"$(git rev-parse --git-path hooks)/pre-commit\"",
         "secret scan found a key"},
        {"signing", "git config commit.gpgSign true && git config gpg.program '" + gpg.string() + "'",
         "gpg failed to sign the data"},
    };
    models::CreateExecutionProcess data(
        chat_.id, Json::parse(R"({"typ":{"type":"ScriptRequest","script":"x"},"next_action":null})"),
        models::ExecutionProcessRunReason::CleanupScript);
    const models::ExecutionContext context{
        loop_.run(models::ExecutionProcess::create(pool(), data, Uuid::new_v4(), std::nullopt)), chat_, task_};
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.name);
        wt(r.setup);
        const std::string head = wt("git rev-parse HEAD");
        // The file stays after the route's refusal, so the commit after a run meets the same
        // change and the same obstacle.
        write_file(worktree_ / "work.txt", std::string("work of ") + r.name + "\n");
        const auto reply = call("POST", url("/commit"), R"({"message":"m","files":["work.txt"]})");
        EXPECT_EQ(reply.status, 409) << reply.body;
        const std::string message = body_of(reply)["message"];
        EXPECT_EQ(message.rfind("GitServiceError: Invalid repository: git commit failed: git command failed: ", 0), 0u)
            << message;
        EXPECT_NE(message.find(r.words), std::string::npos) << message;
        std::string run_failure;
        // If no exception comes, run_failure stays empty and the search for the words below fails,
        // so a commit that wrongly succeeds is noticed.
        try {
            loop_.run(container().try_commit_changes(context));
        } catch (const std::exception& e) {
            run_failure = e.what();
        }
        EXPECT_NE(run_failure.find(r.words), std::string::npos) << run_failure;
        EXPECT_EQ(wt("git rev-parse HEAD"), head);
        // What the refused commit staged stays staged, as git leaves it.
        EXPECT_EQ(wt("git diff --cached --name-only"), "work.txt");
        // Clears the index, the file and both obstacles so that the next row meets its own refusal
        // alone. Unsetting commit.gpgSign fails in the row that never set it, which "|| true"
        // absorbs.
        wt("git reset -q");
        std::filesystem::remove(worktree_ / "work.txt");
        wt("rm -f \"$(git rev-parse --git-path hooks)/pre-commit\" && git config --unset commit.gpgSign || true");
    }

    // A split index: git's own commands read and write it, the deletion's commit
    // among them.
    wt("git config core.splitIndex true && git update-index --split-index");
    commit_in_worktree("keep.txt", "keep\n", "keep");
    write_file(worktree_ / "split.txt", "split\n");
    const auto diff = dechunked(call("GET", url("/diff-uncommitted")));
    EXPECT_NE(diff.find("split.txt"), std::string::npos) << diff;
    const auto committed = call("POST", url("/commit"), R"({"message":"split","files":["split.txt"]})");
    EXPECT_EQ(committed.status, 200) << committed.body;
    EXPECT_EQ(wt("git show --name-only --format= HEAD"), "split.txt");
    write_file(worktree_ / "after-run.txt", "run\n");
    // Uses the context made before the loop once more; with the obstacles gone the same call now
    // commits the new file.
    EXPECT_EQ(loop_.run(container().try_commit_changes(context)), deployment::CommitOutcome::Committed);
    EXPECT_EQ(wt("git show --name-only --format= HEAD"), "after-run.txt");
    const auto deleted = call("POST", url("/delete-file?file_path=keep.txt"));
    EXPECT_EQ(deleted.status, 200) << deleted.body;
    EXPECT_FALSE(std::filesystem::exists(worktree_ / "keep.txt"));
    EXPECT_EQ(wt("git log -1 --format=%s"), "Delete file: keep.txt");
    EXPECT_EQ(wt("git status --porcelain"), "");
}

// The branch status is read with commands that write nothing: polling it leaves the
// worktree's index as it was, byte for byte and in its time, even when git would
// have refreshed it (a file touched, a conflict listed).
TEST_F(ChatGitRoutesTest, BranchStatusLeavesTheIndexUntouched) {
    commit_in_worktree("touched.txt", "same\n", "touched");
    // Git may answer with an absolute or a relative path. Joining works for both: an absolute
    // right-hand side replaces the worktree path, a relative one is appended to it.
    const std::filesystem::path index = worktree_ / wt("git rev-parse --git-path index");
    const auto before_bytes = read_file(index);
    const auto before_time = std::filesystem::last_write_time(index);
    // More than a second passes, so the rewritten file gets a new time even where times are kept
    // in whole seconds, and a rewritten index would show a later time too.
    std::this_thread::sleep_for(1100ms);
    write_file(worktree_ / "touched.txt", "same\n");  // new stat data, same content
    write_file(worktree_ / "untracked.txt", "u\n");
    for (int i = 0; i < 5; ++i) {
        const auto reply = call("GET", url("/branch-status"));
        ASSERT_EQ(reply.status, 200) << reply.body;
        const Json data = body_of(reply)["data"];
        // The untracked file is counted separately and does not make the worktree count as having
        // uncommitted changes; the touched file has its old content and is not a change either.
        EXPECT_EQ(data["untracked_count"], 1) << data;
        EXPECT_EQ(data["has_uncommitted_changes"], false) << data;
    }
    EXPECT_EQ(read_file(index), before_bytes);
    EXPECT_EQ(std::filesystem::last_write_time(index), before_time);
}

// Mid-rebase, the commit route stages the resolved file as "git add" does.
TEST_F(ChatGitRoutesTest, CommitOfAResolvedConflictMidRebase) {
    commit_in_worktree("c.txt", "task\n", "task side");
    write_file(repo_ / "c.txt", "main\n");
    main_repo("git add c.txt && git commit -q -m 'main side'");
    // Both sides add c.txt with different content, so the rebase has to stop; the printed exit
    // status must not be 0. It is started by git directly, so the route meets a rebase it did not
    // begin.
    EXPECT_NE(sh("git rebase main >/dev/null 2>&1; echo $?", worktree_), "0\n");
    const auto status = body_of(call("GET", url("/branch-status")))["data"];
    EXPECT_EQ(status["conflicted_files"], Json::array({"c.txt"})) << status;
    EXPECT_EQ(status["is_rebase_in_progress"], true) << status;
    write_file(worktree_ / "c.txt", "resolved\n");
    const auto reply = call("POST", url("/commit"), R"({"message":"resolved","files":["c.txt"]})");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(wt("git show HEAD:c.txt"), "resolved");
    // "git ls-files -u" lists entries with unresolved conflict stages; an empty list means that
    // staging the file settled the conflict in the index as well.
    EXPECT_EQ(wt("git ls-files -u"), "");
}

TEST_F(ChatGitRoutesTest, OpenEditorNeedsAWorktree) {
    models::CreateChat data(Json::parse(R"({"executor":"CLAUDE_CODE"})"), "main");
    // Created straight in the database, this chat has no worktree and no container_ref, unlike the
    // one from SetUp.
    auto bare_chat = loop_.run(models::Chat::create(pool(), data, task_.id));
    auto reply = call("POST", "/api/chats/" + bare_chat.id.to_string() + "/open-editor", "null");
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(body_of(reply)["message"], "ChatError: Validation error: No container ref found");
}

}  // namespace
}  // namespace orvanta::testing
