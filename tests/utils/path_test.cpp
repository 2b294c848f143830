/*
 * Checks how the path helpers judge paths, how the temporary folder is set up, how rule files are
 * split into front matter and body, and how globs match. Tests that touch the disk work inside a
 * TestEnv tree, and those whose result depends on the home or temporary directory call apply()
 * first, since they compare against env.home() and env.tmp(). Purely textual rules are held in
 * case tables, with SCOPED_TRACE or a streamed message naming the row that failed. The rule parser
 * is a coroutine, so read_rule runs it on an io_context and hands back its result or its
 * exception.
 */
#include "utils/path.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "async_test_util.hpp"
#include "log_capture.hpp"
#include "support/temp_env.hpp"
#include "utils/port_file.hpp"
#include "utils/rules_matcher.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvanta::utils;
using orvanta::testing::TestEnv;

// Only a "~" that stands alone or is followed by a slash becomes the home directory. Another
// user's "~bob", a tilde further along the path and an empty string come back as given.
TEST(PathTest, ExpandTilde) {
    TestEnv env;
    env.apply();
    const std::string home = env.home().string();
    EXPECT_EQ(path::expand_tilde("~"), fs::path(home));
    EXPECT_EQ(path::expand_tilde("~/projects/app"), fs::path(home + "/projects/app"));
    EXPECT_EQ(path::expand_tilde("~bob/x"), fs::path("~bob/x"));
    EXPECT_EQ(path::expand_tilde("/tmp/~/x"), fs::path("/tmp/~/x"));
    EXPECT_EQ(path::expand_tilde(""), fs::path());
}

// The test creates none of these paths, so the answers have to come from the path text alone.
TEST(PathTest, MakePathRelativeWithoutDisk) {
    struct Case {
        const char* path;
        const char* base;
        const char* result;
    };
    // A path equal to its base gives ".", with or without a trailing slash. A leading "/private"
    // on just one side is ignored, so "/tmp/a" under "/private/tmp" is "a". Relative paths and
    // paths outside the base stay unchanged, including "/Users/me/wtx/a", which merely shares its
    // first characters with "/Users/me/wt".
    const Case cases[] = {
        {"/Users/me/wt/src/a.ts", "/Users/me/wt", "src/a.ts"},
        {"/Users/me/wt", "/Users/me/wt", "."},
        {"/Users/me/wt/", "/Users/me/wt", "."},
        {"/private/var/folders/x/file", "/var/folders/x", "file"},
        {"/tmp/a", "/private/tmp", "a"},
        {"src/a.ts", "/Users/me/wt", "src/a.ts"},
        {"/nowhere/outside/file", "/Users/me/wt", "/nowhere/outside/file"},
        {"/Users/me/wtx/a", "/Users/me/wt", "/Users/me/wtx/a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(path::make_path_relative(c.path, c.base), c.result);
    }
}

TEST(PathTest, MakePathRelativeThroughLinks) {
    TestEnv env;
    const fs::path real = env.root() / "real";
    fs::create_directories(real / "src");
    orvanta::testing::write_file(real / "src" / "a.ts", "x");
    fs::create_directory_symlink(real, env.root() / "link");
    const std::string via_link = (env.root() / "link" / "src" / "a.ts").string();
    // The text of via_link goes through "link" and does not start with the base "real", so only
    // resolving the symlink can produce "src/a.ts".
    EXPECT_EQ(path::make_path_relative(via_link, real.string()), "src/a.ts");
    // Both exist but the path is elsewhere: unchanged, with a warning.
    orvanta::testing::LogCaptureGuard logs;
    const std::string other = (env.root() / "tmp").string();
    EXPECT_EQ(path::make_path_relative(other, real.string()), other);
    // Capture began after the link case above, so the single warning counted here belongs to the
    // second call.
    EXPECT_EQ(logs.capture->find(spdlog::level::warn, "Failed to make canonical path relative").size(), 1u);
}

// A plain prefix test would put "/a/bc" inside "/a/b"; here it must not. A folder lies within
// itself, a trailing slash on the folder changes nothing, and "/" holds both itself and "/a".
TEST(PathTest, LiesWithinComparesWholeComponents) {
    const struct {
        const char* path;
        const char* folder;
        bool within;
    } cases[] = {
        {"/a/b/c.md", "/a/b", true},   {"/a/b", "/a/b", true},     {"/a/b", "/a/b/", true},
        {"/a/b/c", "/a/b/", true},     {"/a/bc", "/a/b", false},   {"/a/bc/d", "/a/b/", false},
        {"/a", "/a/b", false},         {"/x/a/b", "/a/b", false},  {"a/b/c", "a/b", true},
        {"/", "/", true},              {"/a", "/", true},
    };
    for (const auto& c : cases) EXPECT_EQ(path::lies_within(c.path, c.folder), c.within) << c.path << " in " << c.folder;
}

// None of these files exists, so the verdict rests on the name alone. Case does not matter
// ("main.RS" is text), and ".gitignore" is text although it is a bare dot name.
TEST(PathTest, IsBinaryFile) {
    for (const char* name : {"README.md", "main.RS", ".gitignore", "data.csv", "package.json", "src/app.tsx",
                             "notes.txt", "feed.rss", "index.php", "query.sql"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(path::is_binary_file(name));
    }
    // Names without a known text extension count as binary, even if such files usually hold text:
    // "Makefile" and "LICENSE" have no extension, and "a.out." ends in an empty one.
    for (const char* name : {"logo.png", "archive.zip", "Makefile", ".DS_Store", "LICENSE", "a.out.", "font.woff2"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(path::is_binary_file(name));
    }
}

TEST(TempDirTest, CreatedOwnerOnlyOnce) {
    TestEnv env;
    env.apply();
    const fs::path a = path::get_orvanta_temp_dir();
    EXPECT_EQ(a, env.tmp() / "orvanta");
    struct stat st {};
    ASSERT_EQ(::stat(a.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries, leaving just the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    orvanta::testing::write_file(a / "marker", "x");
    // A second call must accept the existing folder and keep its contents; the marker would vanish
    // if the folder were made anew.
    EXPECT_EQ(path::get_orvanta_temp_dir(), a);
    EXPECT_TRUE(fs::exists(a / "marker"));
}

TEST(TempDirTest, UnwritableTempStillGivesThePath) {
    // Root bypasses permission bits, so the read-only parent below would not make creation fail.
    if (::geteuid() == 0) GTEST_SKIP() << "root can write anywhere";
    TestEnv env;
    env.apply();
    fs::permissions(env.tmp(), fs::perms::owner_read | fs::perms::owner_exec);
    testing::internal::CaptureStderr();
    const fs::path p = path::get_orvanta_temp_dir();
    const std::string err = testing::internal::GetCapturedStderr();
    // Write access comes back right after the call, before the checks, so the folder is usable
    // again whatever they find.
    fs::permissions(env.tmp(), fs::perms::owner_all);
    EXPECT_EQ(p, env.tmp() / "orvanta");
    // rfind with position 0 can match only at the start, so this is a prefix test. The newline
    // count then shows that exactly one line was printed.
    EXPECT_EQ(err.rfind("Failed to create orvanta temp directory \"", 0), 0u);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
}

TEST(TempDirTest, MissingTempFolderIsReportedOnce) {
    TestEnv env;
    env.apply();
    // A file where the temporary folder should be: creation fails even for root.
    orvanta::testing::write_file(env.root() / "blocker", "x");
    ::setenv("TMPDIR", (env.root() / "blocker").c_str(), 1);
    testing::internal::CaptureStderr();
    const fs::path p = path::get_orvanta_temp_dir();
    const std::string err = testing::internal::GetCapturedStderr();
    // The path is returned although nothing could be created there; a failed creation is reported
    // on stderr, not thrown.
    EXPECT_EQ(p, env.root() / "blocker" / "orvanta");
    EXPECT_EQ(err.rfind("Failed to create orvanta temp directory \"", 0), 0u);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
}

TEST(TempDirTest, LinkInPlaceOfTheFolderIsRefused) {
    TestEnv env;
    env.apply();
    fs::create_directory(env.root() / "elsewhere");
    fs::create_directory_symlink(env.root() / "elsewhere", env.tmp() / "orvanta");
    // Unlike a failed creation, this throws, even though the link leads to a real directory owned
    // by the same user.
    EXPECT_THROW(path::get_orvanta_temp_dir(), std::system_error);
}

TEST(TempDirTest, LooseFoldersOfOursAreMadeOwnerOnly) {
    TestEnv env;
    env.apply();
    const fs::path own = env.tmp() / "orvanta";
    fs::create_directories(own);
    ::chmod(own.c_str(), 0777);
    // The mode was set with chmod because the umask could trim one given at creation. An existing
    // 0777 folder must come back as 0700, neither refused nor left as it was.
    EXPECT_EQ(path::get_orvanta_temp_dir(), own);
    struct stat st {};
    ASSERT_EQ(::stat(own.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // The port file's folder goes through the same checks.
    const fs::path other = env.tmp() / "orvanta-other";
    fs::create_directories(other);
    ::chmod(other.c_str(), 0755);
    EXPECT_EQ(port_file::app_temp_dir("orvanta-other"), other);
    ASSERT_EQ(::stat(other.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// TMP alone does not move the port file away from the worktrees: both follow TMPDIR,
// else "/tmp".
TEST(TempDirTest, OneTemporaryDirectoryForEveryFolder) {
    TestEnv env;
    env.apply();
    ::setenv("TMP", env.tmp().c_str(), 1);
    EXPECT_EQ(path::system_temp_dir(), env.tmp());
    EXPECT_EQ(port_file::app_temp_dir("orvanta"), path::get_orvanta_temp_dir());

    ::unsetenv("TMPDIR");
    // TMP still points at env.tmp() here, so getting "/tmp" shows that it is not consulted once
    // TMPDIR is gone.
    EXPECT_EQ(path::system_temp_dir(), fs::path("/tmp"));
    // A name of this test's own, so that nothing of a real server in /tmp is touched.
    const std::string name = "orvanta-test-" + std::to_string(::getpid());
    const fs::path dir = port_file::app_temp_dir(name);
    // This folder lies outside the TestEnv tree, so the test removes it itself.
    fs::remove_all(dir);
    ::unsetenv("TMP");
    EXPECT_EQ(dir, fs::path("/tmp") / name);
}

// Taking the path by value keeps a copy in the coroutine frame, which stays valid until
// parse_rule_file has finished.
boost::asio::awaitable<rules_matcher::ParsedRule> parse(fs::path p) { co_return co_await rules_matcher::parse_rule_file(p); }

// Each call gets its own io_context and blocks until the parse ends. Errors from the coroutine
// surface here as ordinary exceptions, which UnreadableFiles relies on.
rules_matcher::ParsedRule read_rule(const fs::path& p) {
    boost::asio::io_context ctx;
    return orvanta::testing::run_async(ctx, parse(p));
}

TEST(RuleFileTest, FrontMatterCases) {
    TestEnv env;
    struct Case {
        const char* name;
        std::string text;
        bool always_apply;
        std::optional<std::string> description;
        std::vector<std::string> globs;
        std::string content;
        bool warns;
    };
    // With no front matter the rule applies always; a valid block with just a description turns
    // that off. If the block is closed but unusable, as when globs is a single text instead of a
    // list, the fields fall back to their defaults, the block is still cut from the content and a
    // warning is logged. An unclosed block is no front matter at all: the whole text is content,
    // without a warning.
    const Case cases[] = {
        {"no front matter", "# Rule\nbody\n", true, std::nullopt, {}, "# Rule\nbody\n", false},
        {"description only", "---\ndescription: Style\n---\nUse tabs.\n", false, "Style", {}, "Use tabs.\n", false},
        {"full", "---\ndescription: TS\nalwaysApply: true\nglobs:\n  - \"*.ts\"\n  - src/**\n---\nbody", true, "TS",
         {"*.ts", "src/**"}, "body", false},
        {"globs as one text", "---\nglobs: \"*.ts\"\n---\nbody\n", true, std::nullopt, {}, "body\n", true},
        {"broken yaml", "---\n: : :\n  - [\n---\nbody\n", true, std::nullopt, {}, "body\n", true},
        {"unclosed block", "---\ndescription: x\nbody\n", true, std::nullopt, {}, "---\ndescription: x\nbody\n", false},
        {"other keys ignored", "---\nauthor: me\nalwaysApply: false\n---\nX", false, std::nullopt, {}, "X", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each row keeps the warnings of earlier rows out of the count.
        orvanta::testing::LogCaptureGuard logs;
        const fs::path p = env.root() / "rule.md";
        orvanta::testing::write_file(p, c.text);
        const auto rule = read_rule(p);
        EXPECT_EQ(rule.path, p.string());
        EXPECT_EQ(rule.always_apply, c.always_apply);
        EXPECT_EQ(rule.description, c.description);
        EXPECT_EQ(rule.globs, c.globs);
        EXPECT_EQ(rule.content, c.content);
        const auto warnings = logs.capture->find(spdlog::level::warn, "Failed to parse frontmatter structure in ");
        EXPECT_EQ(warnings.size(), c.warns ? 1u : 0u);
        // EXPECT_EQ does not end the test on failure, so the emptiness check guards the index
        // below.
        if (c.warns && !warnings.empty()) {
            EXPECT_EQ(warnings[0], "Failed to parse frontmatter structure in " + p.string());
        }
    }
}

TEST(RuleFileTest, UnreadableFiles) {
    TestEnv env;
    try {
        read_rule(env.root() / "missing.md");
        FAIL() << "expected an error";
    } catch (const rules_matcher::RuleFileError& e) {
        EXPECT_EQ(std::string(e.what()), "Failed to read file: " + (env.root() / "missing.md").string());
        EXPECT_EQ(e.cause(), std::errc::no_such_file_or_directory);
    }
    // The byte 0xFF cannot occur in valid UTF-8, so this file exists but is refused for its
    // content.
    orvanta::testing::write_file(env.root() / "bad.md", "ok \xFF");
    EXPECT_THROW(read_rule(env.root() / "bad.md"), rules_matcher::RuleFileError);
}

TEST(GlobTest, MatchesAnyGlob) {
    using rules_matcher::matches_any_glob;
    struct Case {
        std::vector<std::string> patterns, paths;
        bool result;
    };
    // A single "*" also crosses slashes, so "*.ts" matches "src/lib.ts", while "**" may stand for
    // no folder at all, as in "src/b.ts". Matching is case-sensitive. The C++ text "a\\*b" is the
    // pattern a\*b, whose star is literal. One pattern matching one path is enough, and an empty
    // list on either side gives false.
    const Case cases[] = {
        {{"*.ts"}, {"src/lib.ts"}, true},
        {{"src/**/*.ts"}, {"src/a/b.ts"}, true},
        {{"src/**/*.ts"}, {"src/b.ts"}, true},
        {{"**/*.md"}, {"README.md"}, true},
        {{"docs/**"}, {"docs/a/b"}, true},
        {{"*.{ts,tsx}"}, {"a.tsx"}, true},
        {{"?.rs"}, {"a.rs"}, true},
        {{"[a-c]x"}, {"bx"}, true},
        {{"[!a-c]x"}, {"dx"}, true},
        {{"*.TS"}, {"a.ts"}, false},
        {{"*.py"}, {"a.ts", "b.js"}, false},
        {{}, {"a.ts"}, false},
        {{"*.ts"}, {}, false},
        {{"a\\*b"}, {"a*b"}, true},
        {{"a\\*b"}, {"axb"}, false},
        {{"*.py", "lib/*"}, {"x.ts", "lib/deep/y.ts"}, true},
        // Globstars in a row match like one.
        {{"**/**/*.ts"}, {"a.ts"}, true},
        {{"**/**/*.ts"}, {"a/b/c.ts"}, true},
        {{"**/**/*.ts"}, {"a/b/c.js"}, false},
        {{"src/**/**/*.ts"}, {"src/a.ts"}, true},
        {{"src/**/**/**/*.ts"}, {"src/a/b/c.ts"}, true},
        {{"src/**/**/*.ts"}, {"lib/a.ts"}, false},
        {{"src/**/**"}, {"src/a/b"}, true},
    };
    for (const auto& c : cases) {
        // Indexing an empty vector is undefined, so the row without patterns gets a label of its
        // own.
        SCOPED_TRACE(c.patterns.empty() ? std::string("(none)") : c.patterns[0]);
        EXPECT_EQ(matches_any_glob(c.patterns, c.paths), c.result);
    }
}

TEST(GlobTest, InvalidPatterns) {
    using rules_matcher::matches_any_glob;
    for (const char* bad : {"[", "a{b", "a}b", "{a,{b}}", "x\\"}) {
        SCOPED_TRACE(bad);
        // The valid "*.ts" comes first and would match "a.ts", yet the call must still throw: an
        // early match does not hide a bad pattern later in the list.
        EXPECT_THROW(matches_any_glob({"*.ts", bad}, {"a.ts"}), rules_matcher::GlobError);
    }
    try {
        matches_any_glob({"["}, {"a"});
    } catch (const rules_matcher::GlobError& e) {
        // Only the start of the message, which quotes the offending pattern, is fixed; the reason
        // after it may vary.
        EXPECT_EQ(std::string(e.what()).rfind("error parsing glob '[': ", 0), 0u);
    }
    // Nothing is compiled when a list is empty.
    EXPECT_FALSE(matches_any_glob({"["}, {}));
}

}  // namespace
