// The ignore-aware walk and the file index against git's own listing, the
// search's match types and ranking, and the cache's queue and HEAD watchers.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "services/files/file_search.hpp"
#include "services/files/ignore_rules.hpp"
#include "services/files/walker.hpp"
#include "support/git_fixture.hpp"
#include "support/wait.hpp"
#include "utils/runtime.hpp"

namespace orvanta::test {
namespace {

namespace files = services::files;
using files::SearchMatchType;
using files::SearchMode;

// Cuts git's -z output at the NUL bytes, so "a\0b\0" gives {a, b}. Empty pieces are skipped, and a
// last piece without a terminator still counts. The set drops git's order, so comparisons are
// about membership alone.
std::set<std::string> split_nul(const std::string& out) {
    std::set<std::string> s;
    std::size_t pos = 0;
    while (pos < out.size()) {
        auto end = out.find('\0', pos);
        // Without a further NUL the piece runs to the end of the text; pos then lands past the end
        // and stops the loop.
        if (end == std::string::npos) end = out.size();
        if (end > pos) s.insert(out.substr(pos, end - pos));
        pos = end + 1;
    }
    return s;
}

// What the index shows in task-form mode, files and links only (git lists no folders).
std::set<std::string> indexed_files(const fs::path& root) {
    const auto index = files::build_file_index(root, {});
    std::set<std::string> s;
    for (const auto& e : index.entries) {
        if (!e.is_ignored && !e.is_dir) s.insert(e.path);
    }
    return s;
}

// Unfiltered, unlike the helper above: folders and ignored entries are included, so a count of
// zero means that the walk left the path out of the index altogether.
std::set<std::string> all_indexed(const fs::path& root) {
    const auto index = files::build_file_index(root, {});
    std::set<std::string> s;
    for (const auto& e : index.entries) s.insert(e.path);
    return s;
}

TEST(WildmatchTest, GitPatternForms) {
    struct Case {
        const char* pattern;
        const char* text;
        bool match;
    };
    const Case cases[] = {
        {"*.log", "a.log", true},          {"*.log", "dir/a.log", false},
        {"a/**/b", "a/b", true},           {"a/**/b", "a/x/y/b", true},
        {"**/foo", "foo", true},           {"**/foo", "x/y/foo", true},
        {"a/**", "a/x/y", true},           {"a/**", "a", false},
        {"file[0-9].txt", "file7.txt", true}, {"file[!0-9].txt", "file7.txt", false},
        {"[[:upper:]]*", "Readme", true},  {"?.c", "/.c", false},
        {"\\#hash", "#hash", true},        {"a*b", "a/b", false},
        {"a**b", "axxb", true},            {"[a-", "[a-", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(files::wildmatch(c.pattern, c.text), c.match) << c.pattern << " vs " << c.text;
    }
}

class FileIndexTest : public GitFixture {
protected:
    // Tracked files (-c) plus untracked ones (-o) that no standard exclude source hides. The -z
    // form ends names with NUL and leaves them unquoted. Run in a sub-folder, git lists that
    // folder alone, with paths relative to it, which are the terms the index uses for its root.
    std::set<std::string> git_listing(const fs::path& dir) {
        return split_nul(git(dir, {"ls-files", "-z", "-co", "--exclude-standard"}));
    }
};

// Each tree is compared with `git ls-files -co --exclude-standard` run in its root.
TEST_F(FileIndexTest, TaskFormFilesAreWhatGitListsOnFixtureTrees) {
    // Trees that give fewer initialisers leave the remaining strings empty, which means no extra
    // exclude file and a walk from the repository root.
    struct Tree {
        const char* name;
        std::vector<std::pair<std::string, std::string>> committed;  // added before the ignore rules
        std::vector<std::pair<std::string, std::string>> files;
        std::string info_exclude;
        std::string global_excludes;  // written to $XDG_CONFIG_HOME/git/ignore
        std::string walk_from;        // a folder of the repository, or the root
    };
    const std::vector<Tree> trees = {
        {"patterns",
         {},
         {{".gitignore", "*.log\n!keep.log\nout/\n/rooted.txt\ndocs/**/*.tmp\nfile[0-9].txt\n\\#hash\ntrail   \n"},
          {"a.log", ""}, {"keep.log", ""}, {"sub/b.log", ""}, {"out/x.c", ""}, {"sub/out/y.c", ""},
          {"rooted.txt", ""}, {"sub/rooted.txt", ""}, {"docs/a/b/c.tmp", ""}, {"docs/c.tmp", ""},
          {"file1.txt", ""}, {"fileA.txt", ""}, {"#hash", ""}, {"trail", ""}, {"src/main.rs", ""},
          {".github/workflows/ci.yml", ""}}},
        {"nested rules",
         {},
         {{".gitignore", "*.gen\n"}, {"lib/.gitignore", "!special.gen\nlocal/\n"}, {"a.gen", ""},
          {"lib/special.gen", ""}, {"lib/other.gen", ""}, {"lib/local/z.txt", ""}, {"lib/ok.txt", ""}}},
        {"exclude files",
         {},
         {{"a.secret", ""}, {"b.private", ""}, {"c.txt", ""}, {"d/e.secret", ""}},
         "*.secret\n",
         "*.private\n"},
        {"tracked but ignored",
         {{"build/tracked.txt", "t"}, {"gen/kept.gen", "k"}},
         {{".gitignore", "build/\n*.gen\n"}, {"build/untracked.txt", ""}, {"gen/new.gen", ""}, {"gen/x.txt", ""}}},
        {"from a sub-folder",
         {},
         {{".gitignore", "*.o\nsub/skip/\n"}, {"sub/a.o", ""}, {"sub/b.c", ""}, {"sub/skip/c.c", ""},
          {"sub/deep/d.c", ""}, {"top.c", ""}},
         "",
         "",
         "sub"},
    };
    for (const auto& t : trees) {
        SCOPED_TRACE(t.name);
        // The position of the tree in the vector, taken from its address, gives each tree a
        // repository of its own: tree-0, tree-1 and so on.
        const fs::path repo = init_repo(std::string("tree-") + std::to_string(&t - trees.data()));
        for (const auto& [p, c] : t.committed) write(repo / p, c);
        // Must come before the loop that writes .gitignore. Ignore rules do not apply to what git
        // already tracks, so build/tracked.txt stays in git's listing while build/untracked.txt
        // drops out.
        if (!t.committed.empty()) commit_all(repo, "tracked");
        for (const auto& [p, c] : t.files) write(repo / p, c);
        if (!t.info_exclude.empty()) write(repo / ".git" / "info" / "exclude", t.info_exclude);
        const fs::path global = root_ / "config" / "git" / "ignore";
        if (!t.global_excludes.empty()) write(global, t.global_excludes);
        const fs::path from = t.walk_from.empty() ? repo : repo / t.walk_from;
        // When the walk starts in sub, the rules of the .gitignore above it still count: sub/a.o
        // and sub/skip/c.c have to be missing on both sides.
        EXPECT_EQ(indexed_files(from), git_listing(from));
        // This file lies outside the repositories and applies to all of them. Left in place, its
        // rules would leak into the trees that follow. Removing a file that was not written is no
        // error.
        fs::remove(global);
    }
}

// One index serves both modes, and the mode given to the search decides what is shown. That is why
// .env can give no hit and one hit from the same index.
TEST_F(FileIndexTest, SettingsModeAddsIgnoredEntriesButNotBuildFolders) {
    const fs::path repo = init_repo();
    write(repo / ".gitignore", ".env\nnode_modules/\ndist/\n");
    write(repo / ".env", "SECRET=1");
    write(repo / "node_modules/pkg/index.js", "");
    write(repo / "dist/bundle.js", "");
    // Nothing in .gitignore names target/, so whatever hides it from the settings has to be the
    // folder's name and not an ignore rule.
    write(repo / "target/debug/app", "");
    const auto index = files::build_file_index(repo, {});
    EXPECT_EQ(files::search_index(index, ".env", SearchMode::TaskForm).size(), 0u);
    ASSERT_EQ(files::search_index(index, ".env", SearchMode::Settings).size(), 1u);
    for (const char* q : {"index.js", "bundle.js"}) {
        EXPECT_TRUE(files::search_index(index, q, SearchMode::Settings).empty()) << q;
    }
    // Not ignored by git: listed by git, so found by the task form, yet a build
    // folder's contents are never offered in the settings.
    EXPECT_EQ(files::search_index(index, "debug/app", SearchMode::TaskForm).size(), 1u);
    // Being tracked makes no difference to the settings either: build/tracked.txt is committed and
    // matched by no ignore rule, and still has to stay out.
    write(repo / "build/tracked.txt", "t");
    commit_all(repo, "tracked in build");
    // An index is a snapshot of the folder, so the new file calls for a new build.
    const auto again = files::build_file_index(repo, {});
    for (const char* q : {"debug/app", "build/tracked", "target", "build"}) {
        EXPECT_TRUE(files::search_index(again, q, SearchMode::Settings).empty()) << q;
    }
    EXPECT_EQ(files::search_index(again, "build/tracked", SearchMode::TaskForm).size(), 1u);
    // Looks at the raw entries and not at search hits, so .git has to be missing from the index
    // itself and not just be filtered by a mode.
    const auto everything = all_indexed(repo);
    EXPECT_EQ(everything.count(".git"), 0u);
    EXPECT_TRUE(std::none_of(everything.begin(), everything.end(),
                             [](const std::string& p) { return p.rfind(".git/", 0) == 0; }));
}

// The paths here would take the walk out of the root or make it hang. Links and pipes are still
// listed as entries, but a linked folder is not entered and a pipe is not read.
TEST_F(FileIndexTest, WalkStaysInsideTheRootAndNeverOpensSpecialFiles) {
    const fs::path repo = init_repo();
    const fs::path outside = root_ / "outside";
    write(outside / "secret.txt", "s");
    // Following this link would bring link-out/secret.txt into the index, a file that lies outside
    // the root.
    fs::create_directory_symlink(outside, repo / "link-out");
    fs::create_symlink(outside / "secret.txt", repo / "file-link");
    ASSERT_EQ(::mkfifo((repo / "pipe").c_str(), 0600), 0);
    // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so a
    // walk that read it as an ignore file would hang the test.
    ASSERT_EQ(::mkfifo((repo / ".gitignore").c_str(), 0600), 0);  // a FIFO where an ignore file belongs
    // Git does not read .ignore files, so the missing entry below shows that the walk applies them
    // by itself.
    write(repo / ".ignore", "hidden-by-ignore.txt\n");
    write(repo / "hidden-by-ignore.txt", "");
    const auto paths = all_indexed(repo);
    EXPECT_EQ(paths.count("link-out/secret.txt"), 0u);
    EXPECT_EQ(paths.count("link-out"), 1u);
    EXPECT_EQ(paths.count("pipe"), 1u);
    EXPECT_EQ(paths.count("hidden-by-ignore.txt"), 0u);
    const auto index = files::build_file_index(repo, {});
    for (const auto& e : index.entries) {
        // A link to a folder counts as neither entered nor a file, whereas file-link is judged by
        // its target, a regular file.
        if (e.path == "pipe" || e.path == "link-out") {
            EXPECT_FALSE(e.is_file) << e.path;
        }
        if (e.path == "file-link") {
            EXPECT_TRUE(e.is_file);
        }
    }
}

TEST_F(FileIndexTest, MatchTypesRankingAndCut) {
    const fs::path repo = init_repo();
    write(repo / "src/main.rs", "");
    write(repo / "docs/main/readme.md", "");
    write(repo / "main/x.txt", "");
    commit_all(repo, "layout");
    const auto index = files::build_file_index(repo, {});
    // The upper-case query finds lower-case paths, so matching ignores case.
    const auto hits = files::search_index(index, "MAIN", SearchMode::TaskForm);
    std::map<std::string, SearchMatchType> by_path;
    for (const auto& h : hits) by_path[h.path] = h.match_type;
    // The type tells where the text was found: in the entry's own name for main.rs and for the
    // folder main itself, and in the parent folder's name for docs/main/readme.md.
    EXPECT_EQ(by_path.at("src/main.rs"), SearchMatchType::FileName);
    EXPECT_EQ(by_path.at("main"), SearchMatchType::FileName);
    EXPECT_EQ(by_path.at("docs/main/readme.md"), SearchMatchType::DirectoryName);
    // Name hits first, in walk order among equals.
    EXPECT_EQ(hits.back().match_type, SearchMatchType::DirectoryName);
    // No single name can hold a slash, so "src/ma" can match nothing but the path as a whole.
    EXPECT_EQ(files::search_index(index, "src/ma", SearchMode::TaskForm).front().match_type,
              SearchMatchType::FullPath);

    // All forty names contain the query, and ten hits come back. The index has to be built again,
    // since the one above was taken before these files existed.
    for (int i = 0; i < 40; ++i) write(repo / ("many/file" + std::to_string(i) + ".txt"), "");
    EXPECT_EQ(files::search_index(files::build_file_index(repo, {}), "file", SearchMode::TaskForm).size(), 10u);
}

// Both names contain "util", so the match type is a tie and the order has to come from history:
// three commits touch b/new_util.c, one touches a/old_util.c.
TEST_F(FileIndexTest, RecentHistoryRanksFilesWithinOneMatchType) {
    const fs::path repo = init_repo();
    write(repo / "a/old_util.c", "1");
    write(repo / "b/new_util.c", "1");
    commit_all(repo, "both");
    commit_file(repo, "b/new_util.c", "2", "new again");
    commit_file(repo, "b/new_util.c", "3", "and again");
    const auto stats = files::FileRanker().compute_stats(repo);
    // The three are "both", "new again" and "and again".
    ASSERT_EQ(stats->at("b/new_util.c").commit_count, 3u);
    EXPECT_EQ(files::history_score(stats->at("b/new_util.c")), 3u + 2000u);
    const auto hits = files::search_files(repo, "util", SearchMode::TaskForm);
    ASSERT_GE(hits.size(), 2u);
    EXPECT_EQ(hits[0].path, "b/new_util.c");
    EXPECT_EQ(hits[1].path, "a/old_util.c");
}

// The ranking's own history scan counts exactly what git lists, also in a shallow clone.
TEST_F(FileIndexTest, HistoryScanAgreesWithGit) {
    const fs::path repo = init_repo();
    // Git sorts a tree as if folder names ended in a slash, so these three come as foo-bar,
    // foo.txt, foo ('-' before '.' before '/'). With plain name order foo would come first, and a
    // scan walking two trees side by side on that order would fall out of step.
    write(repo / "foo/inner.txt", "1");
    write(repo / "foo.txt", "1");
    write(repo / "foo-bar/x", "1");
    write(repo / "deep/a/b/c/d.txt", "1");
    commit_all(repo, "layout");
    commit_file(repo, "foo/inner.txt", "2", "inner");
    commit_file(repo, "deep/a/b/c/d.txt", "2", "deep");
    // The same name changes from folder to file within one commit, so two paths change at once:
    // foo-bar/x goes and foo-bar appears.
    fs::remove_all(repo / "foo-bar");
    write(repo / "foo-bar", "now a file");
    commit_all(repo, "folder becomes a file");
    fs::remove(repo / "foo.txt");
    commit_all(repo, "delete");
    // What git itself says of the last `limit` commits of HEAD, newest first: for
    // each path a commit changed against its first parent (its whole tree for a
    // root, and for a shallow clone's boundary commit), the commits that changed it
    // and the index of the newest of them.
    const auto listed_by_git = [&](const fs::path& dir, std::size_t limit) {
        std::map<std::string, services::FileStat> out;
        std::uint64_t index = 0;
        const std::string shas = git(dir, {"log", "--date-order", "--format=%H", "-n", std::to_string(limit)});
        std::size_t pos = 0;
        while (pos < shas.size()) {
            // If no newline follows, find gives npos and min brings it down to the end of the
            // text.
            const std::size_t end = std::min(shas.find('\n', pos), shas.size());
            const std::string sha = shas.substr(pos, end - pos);
            pos = end + 1;
            if (sha.empty()) continue;
            const auto changed =
                git(dir, {"diff-tree", "-r", "-z", "--no-renames", "--name-only", "--no-commit-id", "--root", sha});
            for (const auto& path : split_nul(changed)) {
                // Commits come newest first, so the first insertion fixes the newest index and
                // later ones only raise the count. For deep/a/b/c/d.txt the commits "deep" and
                // "layout" stand at 2 and 4, which gives index 2 and count 2.
                auto [it, inserted] = out.try_emplace(path, services::FileStat{index, {}, 0});
                it->second.commit_count += 1;
            }
            ++index;
        }
        return out;
    };
    const fs::path shallow = root_ / "shallow";
    git(root_, {"clone", "-q", "--depth", "3", "file://" + repo.string(), shallow.string()});
    for (const auto& dir : {repo, shallow}) {
        // In the clone of three commits a limit of 2 stops short of the boundary commit, while 100
        // runs into it. In the full repository 100 likewise reaches the root.
        for (const std::size_t limit : {std::size_t{2}, std::size_t{100}}) {
            const auto scanned = services::GitService::collect_recent_file_stats(dir, limit);
            const auto listed = listed_by_git(dir, limit);
            // Equal sizes, together with finding each listed path among the scanned ones, prove
            // that both sides hold the same paths.
            ASSERT_EQ(scanned.size(), listed.size()) << dir << " " << limit;
            for (const auto& [path, stat] : listed) {
                ASSERT_EQ(scanned.count(path), 1u) << path;
                EXPECT_EQ(scanned.at(path).commit_count, stat.commit_count) << dir << " " << path;
                EXPECT_EQ(scanned.at(path).last_index, stat.last_index) << dir << " " << path;
            }
        }
    }
}

// The ranking's statistics are kept under the HEAD they were computed from: a commit
// after them finds them stale and counts again. A folder that is gone (a removed
// worktree) lets go of its statistics.
TEST_F(FileIndexTest, HistoryStatisticsFollowTheirHeadAndGoWithTheirFolder) {
    const fs::path repo = init_repo();
    commit_file(repo, "a.txt", "1", "first");
    // Kept before the second commit moves HEAD, so the scan below can start from a commit that
    // HEAD no longer names.
    const std::string first = head(repo);
    commit_file(repo, "b.txt", "1", "second");
    // From a given commit, whatever HEAD names by now.
    const auto then = services::GitService::collect_recent_file_stats(repo, 100, first);
    EXPECT_EQ(then.count("a.txt"), 1u);
    EXPECT_EQ(then.count("b.txt"), 0u);

    const files::FileRanker ranker;
    EXPECT_EQ(ranker.compute_stats(repo)->count("b.txt"), 1u);
    commit_file(repo, "c.txt", "1", "third");
    // The same ranker has already computed statistics for this repository. Had it handed those out
    // again, c.txt would be missing.
    EXPECT_EQ(ranker.compute_stats(repo)->count("c.txt"), 1u);

    const fs::path other = init_repo("other");
    commit_file(other, "d.txt", "1", "first");
    (void)ranker.compute_stats(other);
    // Asked without a ranker object, so the kept statistics belong to the class and not to one
    // instance.
    EXPECT_TRUE(files::FileRanker::keeps_stats_of(other));
    fs::remove_all(other);
    (void)ranker.compute_stats(repo);
    // Checked after a computation for another repository, so the promise covers the state after
    // that call and not the moment the folder disappears.
    EXPECT_FALSE(files::FileRanker::keeps_stats_of(other));
    EXPECT_TRUE(files::FileRanker::keeps_stats_of(repo));
}

// The expectation is built without the index: git's listing, put in lower case and searched for
// the word anywhere in the path, so lib/widgets/x.h counts through its folder. The tree has to
// stay small, because a search returns at most ten hits and a larger set could not come out equal.
TEST_F(FileIndexTest, SearchFindsWhatGitListsAndGrepMatches) {
    const fs::path repo = init_repo();
    write(repo / ".gitignore", "*.tmp\nbuild/\n");
    write(repo / "build/keep/Widget.cpp", "x");
    commit_all(repo, "tracked under an ignored folder");
    for (const char* p : {"src/widget.cpp", "src/WIDGET_test.cpp", "lib/widgets/x.h", "scratch.widget.tmp",
                          "build/out/widget.o"}) {
        write(repo / p, "");
    }
    std::set<std::string> expected;
    for (const auto& p : split_nul(git(repo, {"ls-files", "-z", "-co", "--exclude-standard"}))) {
        std::string lower = p;
        std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
        if (lower.find("widget") != std::string::npos) expected.insert(p);
    }
    std::set<std::string> got;
    for (const auto& h : files::search_files(repo, "Widget", SearchMode::TaskForm)) {
        // Folders such as lib/widgets are hits too, but git lists none, so they are left out of
        // the comparison.
        if (h.is_file) got.insert(h.path);
    }
    EXPECT_EQ(got, expected);
}

// ---- the cache ----

class FileSearchCacheTest : public FileIndexTest {
protected:
    void SetUp() override {
        FileIndexTest::SetUp();
        // A new cache for each test, so build counts start afresh and no entry is carried over
        // from an earlier one.
        cache_ = files::FileSearchCache::create(utils::runtime::rt().executor());
    }
    void TearDown() override {
        // Shut down before the base fixture is torn down, the reverse of the order in SetUp,
        // because the cache works on folders under that fixture's root.
        cache_->shutdown();
        FileIndexTest::TearDown();
    }

    // Blocks until the cache has answered. No value means a miss, with no index to answer from
    // yet; an empty vector is a real answer with no hits. The tests rely on that difference.
    std::optional<std::vector<files::FileSearchResult>> search(const fs::path& repo, const std::string& q,
                                                               SearchMode mode = SearchMode::TaskForm) {
        return utils::runtime::block_on(cache_->search_in_repo(repo.string(), q, mode));
    }

    std::shared_ptr<files::FileSearchCache> cache_;
};

TEST_F(FileSearchCacheTest, CachedSearchesAnswerWhatTheFolderHolds) {
    const fs::path repo = init_repo();
    write(repo / ".gitignore", ".env\nbuild/\n");
    write(repo / "build/tracked.cfg", "t");
    commit_all(repo, "tracked in build");
    for (const char* p : {".env", "src/config.rs", "config/app.yml", "build/gen.cfg", "docs/config/intro.md"}) {
        write(repo / p, "");
    }
    // This miss is what queues the build, as nothing else in the test does. The files therefore
    // have to be written before it, or the index might not hold them.
    EXPECT_FALSE(search(repo, "config"));
    ASSERT_TRUE(orvanta::testing::wait_until([&] { return cache_->has_entry(repo.string()); }));
    // Each hit as "path|f or d|match type" (n name, d folder name, p full path).
    const auto shown = [](const std::vector<files::FileSearchResult>& hits) {
        std::vector<std::string> out;
        for (const auto& h : hits) {
            const char* type = h.match_type == files::SearchMatchType::FileName        ? "n"
                               : h.match_type == files::SearchMatchType::DirectoryName ? "d"
                                                                                        : "p";
            out.push_back(h.path + "|" + (h.is_file ? "f" : "d") + "|" + type);
        }
        return out;
    };
    using Hits = std::vector<std::string>;
    // Name hits come first. The two files whose parent folder is called config follow as folder
    // hits, although config/app.yml belongs to a folder that is itself a name hit.
    const Hits config = {"src/config.rs|f|n", "config|d|n", "docs/config|d|n", "config/app.yml|f|d",
                         "docs/config/intro.md|f|d"};
    // "s/c" spans two names, the end of docs and the start of config, so these are path hits. It
    // is not found in src/config.rs, where the letter before the slash is a c.
    const Hits nested = {"docs/config|d|p", "docs/config/intro.md|f|p"};
    // README.md is not written by this test and comes with the repository fixture. The longest
    // list below has ten hits, which is also the cut of a search, so one more visible file in the
    // tree would push something out of it.
    const struct {
        SearchMode mode;
        const char* query;
        Hits hits;
    } cases[] = {
        {SearchMode::TaskForm, "config", config},
        {SearchMode::TaskForm, "CFG", {}},      // only under the ignored build/
        {SearchMode::TaskForm, ".env", {}},     // ignored
        {SearchMode::TaskForm, "tracked", {}},  // tracked, but its folder is ignored
        {SearchMode::TaskForm, "",
         {".gitignore|f|n", "README.md|f|n", "src|d|n", "src/config.rs|f|n", "config|d|n", "config/app.yml|f|n",
          "docs|d|n", "docs/config|d|n", "docs/config/intro.md|f|n"}},
        {SearchMode::TaskForm, "s/c", nested},
        {SearchMode::Settings, "config", config},
        {SearchMode::Settings, "CFG", {}},           // build/ is filtered by name
        {SearchMode::Settings, ".env", {".env|f|n"}},  // ignored files are shown here
        {SearchMode::Settings, "tracked", {}},
        {SearchMode::Settings, "",
         {".gitignore|f|n", "README.md|f|n", ".env|f|n", "src|d|n", "src/config.rs|f|n", "config|d|n",
          "config/app.yml|f|n", "docs|d|n", "docs/config|d|n", "docs/config/intro.md|f|n"}},
        {SearchMode::Settings, "s/c", nested},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mode == SearchMode::TaskForm ? "taskform " : "settings ") + "'" + c.query + "'");
        const auto cached = search(repo, c.query, c.mode);
        // Fatal, because the next line reads the value, which a miss would not have.
        ASSERT_TRUE(cached);
        EXPECT_EQ(shown(*cached), c.hits);
        // The uncached search has to give the same hits in the same order, so a caller cannot tell
        // which way an answer came.
        EXPECT_EQ(shown(files::search_files(repo, c.query, c.mode)), c.hits);
    }
}

TEST_F(FileSearchCacheTest, MissesQueueOneBuildPerRepository) {
    const fs::path repo = init_repo();
    // Spread over twenty folders, d0 to d19, with a hundred files in each. The size gives the
    // build some length, so that searches can arrive while it is still running.
    for (int i = 0; i < 2000; ++i) write(repo / ("d" + std::to_string(i % 20)) / ("f" + std::to_string(i)), "");
    // The build may end at any point of the burst (sooner on an idle machine): misses
    // until then, hits after it, and never a second build.
    bool built = false;
    for (int i = 0; i < 20; ++i) {
        const bool hit = search(repo, "f1").has_value();
        // The first search cannot hit, since nothing has asked for this repository before.
        if (i == 0) {
            EXPECT_FALSE(hit);
        }
        if (built) {
            EXPECT_TRUE(hit) << "search " << i << " missed after a hit";
        }
        // Updated after the check, so the first hit is free to come at any turn and a miss after
        // it is an error.
        built = built || hit;
    }
    ASSERT_TRUE(orvanta::testing::wait_until([&] { return cache_->has_entry(repo.string()); }));
    // A second build queued by the misses would end after the first.
    EXPECT_TRUE(orvanta::testing::holds_for([&] { return cache_->builds_completed() == 1u; }, std::chrono::milliseconds(300)));
    EXPECT_TRUE(search(repo, "f1"));
}

TEST_F(FileSearchCacheTest, FolderWithoutRepositoryIsWalkedOncePerBurst) {
    // A folder with no git data, so the index has to come from the walk alone, with no HEAD to go
    // by.
    const fs::path plain = root_ / "plain";
    write(plain / "notes/todo.txt", "");
    EXPECT_FALSE(search(plain, "todo"));
    ASSERT_TRUE(orvanta::testing::wait_until([&] { return cache_->has_entry(plain.string()); }));
    for (int i = 0; i < 5; ++i) {
        auto hits = search(plain, "todo");
        ASSERT_TRUE(hits);
        EXPECT_EQ(hits->size(), 1u);
    }
    // The first search queued the one build. The five after it were answered from its entry, or
    // the count would be higher.
    EXPECT_EQ(cache_->builds_completed(), 1u);
}

// Going back to main takes only_on_feature.txt out of the working tree, so the first index cannot
// hold it and the second one must.
TEST_F(FileSearchCacheTest, CheckoutInWatchedRepositoryRebuilds) {
    const fs::path repo = init_repo();
    git(repo, {"checkout", "-q", "-b", "feature"});
    commit_file(repo, "only_on_feature.txt", "f", "feature file");
    git(repo, {"checkout", "-q", "main"});
    // Watching starts before the first build and well before the checkout, so the change of HEAD
    // has a watcher to notice it.
    cache_->setup_watcher(repo.string());
    cache_->enqueue(repo.string());
    // Waits on the number of builds and not on the entry, because an entry also exists while the
    // old index is still being served.
    ASSERT_TRUE(orvanta::testing::wait_until([&] { return cache_->builds_completed() == 1; }));
    ASSERT_TRUE(search(repo, "only_on_feature"));
    // An answer without hits, not a miss: the line before has made sure that the cache replied.
    EXPECT_TRUE(search(repo, "only_on_feature")->empty());

    // The time the rebuild takes is measured by the file search bench.
    git(repo, {"checkout", "-q", "feature"});
    // Nothing searches or queues between the checkout and this wait, so the second build can only
    // come from the watcher.
    ASSERT_TRUE(orvanta::testing::wait_until([&] { return cache_->builds_completed() == 2; }));
    auto hits = search(repo, "only_on_feature");
    ASSERT_TRUE(hits);
    EXPECT_EQ(hits->size(), 1u);
}

// The refusal reaches the caller directly as an exception from setup_watcher. A call that returns
// normally runs into FAIL, and an exception of another type escapes the handler and fails the test
// as well.
TEST_F(FileSearchCacheTest, WatcherRefusesFoldersWithoutGit) {
    const fs::path plain = root_ / "plain";
    fs::create_directories(plain);
    try {
        cache_->setup_watcher(plain.string());
        FAIL() << "no error";
    } catch (const files::FilesystemWatcherError& e) {
        EXPECT_STREQ(e.what(), "Not a git repository");
    }
}

}  // namespace
}  // namespace orvanta::test
