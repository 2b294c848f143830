#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>

#include <functional>
#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "services/confined_dir.hpp"
#include "services/git.hpp"
#include "services/git/internal.hpp"
#include "services/worktree_file_manager.hpp"
#include "support/git_fixture.hpp"

namespace orvanta::services {
namespace {

namespace fs = std::filesystem;

class WorktreeFileManagerTest : public test::GitFixture {
protected:
    void SetUp() override {
        GitFixture::SetUp();
        wt_ = root_ / "wt";
        fs::create_directories(wt_ / "notes");
        fs::create_directories(root_ / "outside");
        write(root_ / "outside" / "secret.txt", "secret\n");
    }

    template <class T>
    static T run_async(boost::asio::awaitable<T> a) {
        boost::asio::io_context io;
        auto done = boost::asio::co_spawn(io, std::move(a), boost::asio::use_future);
        io.run();
        return done.get();
    }

    static std::string refusal(const fs::path& wt, const std::string& rel) {
        try {
            WorktreeFileManager::sanitize_path(wt, rel);
        } catch (const WorktreeFileError& e) {
            return e.what();
        }
        return "accepted";
    }

    fs::path wt_;
};

TEST_F(WorktreeFileManagerTest, ConfinementTable) {
    fs::create_symlink(root_ / "outside", wt_ / "out");
    fs::create_symlink(root_ / "outside" / "not-yet.txt", wt_ / "dangling");
    fs::create_symlink(wt_ / "notes", wt_ / "inside-link");
    fs::create_symlink("../../outside/new.txt", wt_ / "notes" / "relative-dangling");
    fs::create_symlink("../missing.md", wt_ / "notes" / "inner-dangling");
    fs::create_symlink("loop", wt_ / "loop");
    const std::pair<std::string, std::string> cases[] = {
        {"notes/a.md", "accepted"},
        {"./a.md", "accepted"},
        {"", "accepted"},
        {"new/dir/file.md", "accepted"},
        // A link that stays inside is followed.
        {"inside-link/x.md", "accepted"},
        {"../x", "Invalid path component: ../x"},
        {"a/../../x", "Invalid path component: a/../../x"},
        {"/etc/passwd", "Invalid path component: /etc/passwd"},
        {"out/secret.txt", "Path traversal chat detected"},
        {"out/missing.txt", "Path traversal chat detected"},
        {"dangling", "Path traversal chat detected"},
        {"notes/relative-dangling", "Path traversal chat detected"},
        // A link whose target inside does not exist yet names that target.
        {"notes/inner-dangling", "accepted"},
        {"loop", "Too many levels of symbolic links: loop"},
    };
    for (const auto& [rel, expected] : cases) EXPECT_EQ(refusal(wt_, rel), expected) << rel;
    EXPECT_EQ(WorktreeFileManager::sanitize_path(wt_, "notes/a.md"), wt_ / "notes/a.md");
    EXPECT_EQ(WorktreeFileManager::sanitize_path(wt_, ""), wt_);

    // The worktree itself reached through a link.
    fs::create_symlink(wt_, root_ / "wt-link");
    EXPECT_EQ(WorktreeFileManager::sanitize_path(root_ / "wt-link", "notes/a.md"), root_ / "wt-link" / "notes/a.md");
    // A sibling whose name starts with the worktree's is not inside it.
    fs::create_directories(root_ / "wtx");
    fs::create_symlink(root_ / "wtx", wt_ / "sibling");
    EXPECT_EQ(refusal(wt_, "sibling/f"), "Path traversal chat detected");
}

TEST_F(WorktreeFileManagerTest, ReadWriteDelete) {
    run_async(WorktreeFileManager::write_file(wt_, "new/dir/file.md", "hello\n"));
    EXPECT_EQ(read(wt_ / "new" / "dir" / "file.md"), "hello\n");
    EXPECT_EQ(run_async(WorktreeFileManager::read_file(wt_, "new/dir/file.md")), "hello\n");
    EXPECT_FALSE(run_async(WorktreeFileManager::read_file(wt_, "missing.md")).has_value());
    write(wt_ / "latin1.txt", "caf\xE9\n");
    EXPECT_THROW(run_async(WorktreeFileManager::read_file(wt_, "latin1.txt")), WorktreeFileError);

    fs::create_symlink(root_ / "outside" / "planted.txt", wt_ / "trap");
    EXPECT_THROW(run_async(WorktreeFileManager::write_file(wt_, "trap", "x")), WorktreeFileError);
    EXPECT_FALSE(fs::exists(root_ / "outside" / "planted.txt"));

    run_async(WorktreeFileManager::delete_file(wt_, "new/dir/file.md"));
    EXPECT_FALSE(fs::exists(wt_ / "new" / "dir" / "file.md"));
    try {
        run_async(WorktreeFileManager::delete_file(wt_, "new/dir/file.md"));
        ADD_FAILURE() << "deleting a missing file is an error";
    } catch (const WorktreeFileError& e) {
        EXPECT_EQ(e.io_code(), std::errc::no_such_file_or_directory);
    }
    EXPECT_THROW(run_async(WorktreeFileManager::delete_file(wt_, "new")), WorktreeFileError);
}

// A FIFO where a plan or a file is expected must not hold a blocking-pool thread.
TEST_F(WorktreeFileManagerTest, ReadingAnythingButAFileFailsAtOnce) {
    fs::create_directories(wt_ / ".orvanta" / "tasks" / "t");
    const fs::path fifo = wt_ / ".orvanta" / "tasks" / "t" / "plan.md";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const char* rel : {".orvanta/tasks/t/plan.md", "notes"}) {
        SCOPED_TRACE(rel);
        auto reading = std::async(std::launch::async, [&] {
            try {
                run_async(WorktreeFileManager::read_file(wt_, rel));
            } catch (const WorktreeFileError& e) {
                return std::string(e.what());
            }
            return std::string("read");
        });
        if (reading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            // Let the stuck reader go before failing.
            const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) ::close(fd);
            FAIL() << "the read blocked";
        }
        EXPECT_EQ(reading.get(), std::string("Not a regular file: ") + rel);
    }
}

TEST_F(WorktreeFileManagerTest, ListingOneFolder) {
    write(wt_ / "b", "bb");
    write(wt_ / "a", "a");
    fs::create_directories(wt_ / "c");
    fs::create_symlink(wt_ / "a", wt_ / "link-to-a");
    write(wt_ / "docs" / "a", "doc");
    auto top = run_async(WorktreeFileManager::list_files(wt_, "."));
    ASSERT_EQ(top.size(), 2u);
    EXPECT_EQ(top[0].name, "a");
    EXPECT_EQ(top[0].relative_path, "a");
    EXPECT_EQ(top[1].name, "b");
    EXPECT_EQ(top[1].size, 2u);
    auto docs = run_async(WorktreeFileManager::list_context_files(wt_, "docs"));
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_EQ(docs[0].relative_path, "docs/a");
    auto j = to_json(docs[0]);
    EXPECT_EQ(j["modified_at"].size(), 2u);
    EXPECT_GT(j["modified_at"]["secs_since_epoch"].get<std::uint64_t>(), 0u);
    EXPECT_THROW(run_async(WorktreeFileManager::list_files(wt_, "missing")), WorktreeFileError);
    WorktreeFileEntry old;
    old.modified_at = std::chrono::system_clock::time_point(std::chrono::seconds(-5));
    EXPECT_THROW(to_json(old), WorktreeFileError);
}

// What each operation says of a path: "ok", the refusal's text, or the errno name.
std::string outcome_of(const std::function<void()>& op) {
    try {
        op();
    } catch (const WorktreeGitDirRefused&) {
        return "git dir";
    } catch (const WorktreeFileError& e) {
        if (e.is_io()) return "io: " + e.io_code().message();
        return e.what();
    }
    return "ok";
}

TEST_F(WorktreeFileManagerTest, EveryOperationRefusesLinksAndEscapes) {
    write(wt_ / "notes" / "a.md", "a");
    fs::create_symlink(root_ / "outside", wt_ / "out");
    fs::create_symlink(root_ / "outside" / "secret.txt", wt_ / "secret-link");
    fs::create_symlink(root_ / "outside" / "not-yet.txt", wt_ / "dangling");
    fs::create_symlink("notes", wt_ / "inside-link");
    const std::string traversal = "Path traversal chat detected";
    struct Case {
        std::string relative;
        std::string expected;
    };
    const Case cases[] = {
        {"../outside/secret.txt", "Invalid path component: ../outside/secret.txt"},
        {root_.string() + "/outside/secret.txt", "Invalid path component: " + root_.string() + "/outside/secret.txt"},
        {"secret-link", traversal},   // a link to a file outside
        {"dangling", traversal},      // a dangling link as the last component
        {"out/secret.txt", traversal},  // a link as a folder on the way
    };
    const std::pair<const char*, std::function<void(const std::string&)>> operations[] = {
        {"read", [&](const std::string& rel) { (void)WorktreeFileManager::read_file_blocking(wt_, rel); }},
        {"write", [&](const std::string& rel) { (void)WorktreeFileManager::write_file_blocking(wt_, rel, "x"); }},
        {"delete", [&](const std::string& rel) { WorktreeFileManager::delete_file_blocking(wt_, rel); }},
        {"list", [&](const std::string& rel) { (void)WorktreeFileManager::list_files_blocking(wt_, rel); }},
    };
    for (const auto& [name, op] : operations) {
        for (const auto& c : cases) {
            // Listing names a folder: the link to a file is refused as a link too.
            EXPECT_EQ(outcome_of([&] { op(c.relative); }), c.expected) << name << " " << c.relative;
        }
    }
    EXPECT_EQ(read(root_ / "outside" / "secret.txt"), "secret\n");
    EXPECT_FALSE(fs::exists(root_ / "outside" / "not-yet.txt"));
    EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "outside"), fs::directory_iterator()), 1);
    EXPECT_TRUE(fs::is_symlink(wt_ / "secret-link"));
}

// Links that stay inside the worktree are followed by every operation, and a delete
// removes the link, never what it names.
TEST_F(WorktreeFileManagerTest, InnerLinksAreFollowedAndADeleteRemovesTheLinkItself) {
    write(wt_ / "AGENTS.md", "agents\n");
    fs::create_symlink("AGENTS.md", wt_ / "CLAUDE.md");
    write(wt_ / "docs" / "a.md", "a");
    fs::create_symlink("docs", wt_ / "d2");
    fs::create_symlink("../AGENTS.md", wt_ / "docs" / "up.md");
    fs::create_symlink(".git/config", wt_ / "git-link");
    write(wt_ / ".git" / "config", "[core]\n");
    fs::create_symlink("missing.md", wt_ / "inner-dangling");
    fs::create_symlink("docs/made/new.md", wt_ / "inner-new");

    EXPECT_EQ(WorktreeFileManager::read_file_blocking(wt_, "CLAUDE.md"), "agents\n");
    fs::create_symlink(wt_ / "AGENTS.md", wt_ / "absolute.md");
    EXPECT_EQ(WorktreeFileManager::read_file_blocking(wt_, "absolute.md"), "agents\n");
    (void)WorktreeFileManager::write_file_blocking(wt_, "CLAUDE.md", "written\n");
    EXPECT_TRUE(fs::is_symlink(wt_ / "CLAUDE.md"));
    EXPECT_EQ(read(wt_ / "AGENTS.md"), "written\n");
    (void)WorktreeFileManager::write_file_blocking(wt_, "d2/up.md", "again\n");
    EXPECT_EQ(read(wt_ / "AGENTS.md"), "again\n");
    (void)WorktreeFileManager::write_file_blocking(wt_, "d2/new/b.md", "b");
    EXPECT_EQ(read(wt_ / "docs" / "new" / "b.md"), "b");

    const auto listed = WorktreeFileManager::list_files_blocking(wt_, "d2");
    ASSERT_EQ(listed.size(), 1u);  // links in the folder are left out, as folders are
    EXPECT_EQ(listed[0].relative_path, "d2/a.md");
    EXPECT_EQ(WorktreeFileManager::sanitize_path(wt_, "d2/a.md"), wt_ / "d2/a.md");
    EXPECT_EQ(WorktreeFileManager::sanitize_path(wt_, "CLAUDE.md"), wt_ / "CLAUDE.md");

    // Through a link to a folder the file goes; a link at the end goes itself.
    WorktreeFileManager::delete_file_blocking(wt_, "d2/a.md");
    EXPECT_FALSE(fs::exists(wt_ / "docs" / "a.md"));
    WorktreeFileManager::delete_file_blocking(wt_, "CLAUDE.md");
    EXPECT_FALSE(fs::is_symlink(wt_ / "CLAUDE.md"));
    EXPECT_EQ(read(wt_ / "AGENTS.md"), "again\n");
    WorktreeFileManager::delete_file_blocking(wt_, "d2");
    EXPECT_FALSE(fs::is_symlink(wt_ / "d2"));
    EXPECT_TRUE(fs::is_directory(wt_ / "docs"));

    // A link into ".git" is no way to write or delete there.
    EXPECT_EQ(outcome_of([&] { (void)WorktreeFileManager::write_file_blocking(wt_, "git-link", "x"); }), "git dir");
    EXPECT_EQ(read(wt_ / ".git" / "config"), "[core]\n");
    // A link that stays inside but whose target is not there yet: a file that does
    // not exist to read, a name to write (its target is made), a link to delete.
    EXPECT_EQ(WorktreeFileManager::sanitize_path(wt_, "inner-dangling"), wt_ / "inner-dangling");
    EXPECT_FALSE(WorktreeFileManager::read_file_blocking(wt_, "inner-dangling").has_value());
    WorktreeFileManager::delete_file_blocking(wt_, "inner-dangling");
    EXPECT_FALSE(fs::is_symlink(wt_ / "inner-dangling"));
    EXPECT_FALSE(fs::exists(wt_ / "missing.md"));
    (void)WorktreeFileManager::write_file_blocking(wt_, "inner-new", "made\n");
    EXPECT_TRUE(fs::is_symlink(wt_ / "inner-new"));
    EXPECT_EQ(read(wt_ / "docs" / "made" / "new.md"), "made\n");
}

// The repository's own files are never written or removed through a file route;
// reading them stays possible.
TEST_F(WorktreeFileManagerTest, GitFolderIsNeverWrittenNorDeleted) {
    write(wt_ / ".git", "gitdir: /somewhere\n");
    write(wt_ / "sub" / ".git" / "config", "[core]\n");
    for (const char* rel : {".git", "./.git", ".git/config", "sub/.git/config", "sub/./.git"}) {
        EXPECT_EQ(outcome_of([&] { (void)WorktreeFileManager::write_file_blocking(wt_, rel, "x"); }), "git dir") << rel;
        EXPECT_EQ(outcome_of([&] { WorktreeFileManager::delete_file_blocking(wt_, rel); }), "git dir") << rel;
    }
    EXPECT_EQ(outcome_of([&] { WorktreeFileManager::delete_file_blocking(wt_, "a/../.git"); }),
              "Invalid path component: a/../.git");
    EXPECT_EQ(read(wt_ / ".git"), "gitdir: /somewhere\n");
    EXPECT_EQ(read(wt_ / "sub" / ".git" / "config"), "[core]\n");
    EXPECT_EQ(WorktreeFileManager::read_file_blocking(wt_, ".git"), "gitdir: /somewhere\n");
    // A name that only starts like it is an ordinary file.
    (void)WorktreeFileManager::write_file_blocking(wt_, ".github/x.yml", "y");
    (void)WorktreeFileManager::write_file_blocking(wt_, ".gitignore", "y");
    EXPECT_EQ(read(wt_ / ".github" / "x.yml"), "y");
}

class ConfinedDirTest : public WorktreeFileManagerTest, public ::testing::WithParamInterface<BeneathResolve> {};

// The kernel's beneath-only resolution and the walk that stands in for it give the
// same answers.
TEST_P(ConfinedDirTest, OpensOnlyWhatLiesBeneathWithoutLinks) {
    write(wt_ / "notes" / "a.md", "a");
    fs::create_symlink(root_ / "outside", wt_ / "out");
    fs::create_symlink(root_ / "outside" / "not-yet.txt", wt_ / "dangling");
    fs::create_symlink("notes", wt_ / "inside-link");
    fs::create_symlink("a.md", wt_ / "notes" / "a-link");
    fs::create_symlink("notes/missing.md", wt_ / "inner-dangling");
    const ConfinedDir root(wt_, GetParam());
    ASSERT_EQ(root.error(), 0);
    const std::pair<std::vector<std::string>, int> cases[] = {
        {{"notes", "a.md"}, 0},
        {{}, 0},
        {{"out", "secret.txt"}, ELOOP},
        {{"dangling"}, ELOOP},
        {{"inner-dangling"}, ELOOP},
        {{"inside-link", "a.md"}, ELOOP},
        {{"notes", "a-link"}, ELOOP},
        {{"missing", "x"}, ENOENT},
        {{"notes", "a.md", "x"}, ENOTDIR},
    };
    for (const auto& [parts, expected] : cases) {
        const auto opened = root.open(parts, O_RDONLY);
        EXPECT_EQ(opened.error, expected) << ::testing::PrintToString(parts);
        EXPECT_EQ(static_cast<bool>(opened.fd), expected == 0);
    }
    // Asked for a folder, a link at the end is still a link, not "not a folder".
    for (const std::vector<std::string>& parts : {std::vector<std::string>{"inside-link"},
                                                  std::vector<std::string>{"dangling"},
                                                  std::vector<std::string>{"notes", "a-link"}}) {
        EXPECT_EQ(root.open(parts, O_RDONLY | O_DIRECTORY).error, ELOOP) << ::testing::PrintToString(parts);
    }
    EXPECT_EQ(root.open({"notes", "a.md"}, O_RDONLY | O_DIRECTORY).error, ENOTDIR);
    // Following inner links: those that stay beneath are followed and the rest are
    // refused, by the kernel and by the walk alike.
    fs::create_symlink("../notes/a.md", wt_ / "notes" / "up-and-back");
    fs::create_symlink("../..", wt_ / "notes" / "above");
    fs::create_symlink("notes", wt_ / "to-notes");
    fs::create_symlink("to-notes/a-link", wt_ / "chain");
    fs::create_symlink("loop", wt_ / "loop");
    fs::create_symlink(wt_ / "notes", wt_ / "abs-notes");  // absolute, naming a place inside
    const auto follow = ConfinedDir::InnerLinks::Follow;
    for (const auto& [parts, expected] : std::vector<std::pair<std::vector<std::string>, int>>{
             {{"inside-link", "a.md"}, 0},
             {{"notes", "a-link"}, 0},
             {{"notes", "up-and-back"}, 0},
             {{"chain"}, 0},
             {{"abs-notes", "a.md"}, 0},
             {{"out", "secret.txt"}, EXDEV},
             {{"dangling"}, EXDEV},
             {{"notes", "above", "outside", "secret.txt"}, EXDEV},
             {{"loop"}, ELOOP},
             {{"inside-link", "missing"}, ENOENT},
             // Dangling inside: the name it leads to does not exist.
             {{"inner-dangling"}, ENOENT}}) {
        const auto opened = root.open(parts, O_RDONLY, 0, follow);
        EXPECT_EQ(opened.error, expected) << ::testing::PrintToString(parts);
        if (expected == 0) {
            int error = 0;
            EXPECT_EQ(read_all(opened.fd.get(), 16, error), "a") << ::testing::PrintToString(parts);
        }
    }
    EXPECT_EQ(root.open({"to-notes"}, O_RDONLY | O_DIRECTORY, 0, follow).error, 0);
    // Resolving names what the links lead to, the names still to be made kept.
    EXPECT_EQ(root.resolve({"chain"}, true).parts, (std::vector<std::string>{"notes", "a.md"}));
    EXPECT_EQ(root.resolve({"chain"}, false).parts, (std::vector<std::string>{"chain"}));
    EXPECT_EQ(root.resolve({"to-notes", "new", "x.md"}, true).parts,
              (std::vector<std::string>{"notes", "new", "x.md"}));
    EXPECT_EQ(root.resolve({"notes", "above", "x"}, true).error, EXDEV);
    EXPECT_EQ(root.resolve({"dangling"}, false).error, 0);
    EXPECT_EQ(root.resolve({"dangling"}, true).error, EXDEV);
    EXPECT_EQ(root.resolve({"inner-dangling"}, true).parts, (std::vector<std::string>{"notes", "missing.md"}));
    auto through = root.open_parent({"to-notes", "made", "f.txt"}, true, follow);
    EXPECT_EQ(through.dir.error, 0);
    EXPECT_TRUE(fs::is_directory(wt_ / "notes" / "made"));
    // Folders are made on the way, but never through a link.
    auto made = root.open_parent({"new", "dir", "f.txt"}, true);
    EXPECT_EQ(made.dir.error, 0);
    EXPECT_TRUE(fs::is_directory(wt_ / "new" / "dir"));
    EXPECT_EQ(root.open_parent({"out", "new", "f.txt"}, true).dir.error, ELOOP);
    EXPECT_FALSE(fs::exists(root_ / "outside" / "new"));

    for (const std::string& bad : {std::string("../x"), std::string("a/../../x"), std::string("/etc/passwd"),
                                   std::string("a\0b", 3)}) {
        EXPECT_THROW((void)ConfinedDir::components(bad), InvalidPathComponent) << bad;
    }
    EXPECT_EQ(ConfinedDir::components("./a//b/."), (std::vector<std::string>{"a", "b"}));
}

INSTANTIATE_TEST_SUITE_P(Resolvers, ConfinedDirTest, ::testing::Values(BeneathResolve::Auto, BeneathResolve::Walk),
                         [](const auto& info) { return info.param == BeneathResolve::Auto ? "Kernel" : "Walk"; });

// The kernel refuses a ".." on a link's way whenever anything on the system is
// renamed during the lookup; that refusal is the kernel's doubt, not the user's
// path, and never reaches the caller.
TEST_F(WorktreeFileManagerTest, InnerLinksThatGoUpOpenWhileFilesAreRenamedElsewhere) {
    write(wt_ / "notes" / "a.md", "a");
    fs::create_symlink("../notes/a.md", wt_ / "notes" / "up-and-back");
    std::atomic<bool> stop{false};
    std::thread renamer([&] {
        const std::string a = (root_ / "churn-a").string(), b = (root_ / "churn-b").string();
        ::close(::open(a.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        while (!stop.load()) {
            ::rename(a.c_str(), b.c_str());
            ::rename(b.c_str(), a.c_str());
        }
    });
    const ConfinedDir root(wt_);
    int failures = 0;
    int last_error = 0;
    for (int i = 0; i < 20000; ++i) {
        const auto opened = root.open({"notes", "up-and-back"}, O_RDONLY, 0, ConfinedDir::InnerLinks::Follow);
        if (opened.error) {
            ++failures;
            last_error = opened.error;
        }
    }
    stop = true;
    renamer.join();
    EXPECT_EQ(failures, 0) << std::strerror(last_error);
}

// A process swaps a file for a link to a file outside, and a folder for a link to
// a folder outside, as fast as it can, while reads and writes go on: none of them
// may ever see or change what is outside.
TEST_F(WorktreeFileManagerTest, LinksSwappedInDuringRequestsNeverLeadOut) {
    write(root_ / "outside" / "race.txt", "secret\n");
    write(wt_ / "race.txt", "inside\n");
    write(wt_ / "dir" / "race.txt", "inside\n");
    fs::create_symlink(root_ / "outside", wt_ / "dir-alt");

    std::atomic<bool> stop{false};
    std::atomic<long> flips{0};
    std::thread flipper([&] {
        const std::string file = (wt_ / "race.txt").string();
        const std::string new_link = (wt_ / "flip-link").string(), new_file = (wt_ / "flip-file").string();
        const std::string target = (root_ / "outside" / "race.txt").string();
        const std::string d = (wt_ / "dir").string(), d_alt = (wt_ / "dir-alt").string();
        while (!stop.load()) {
            // Each rename puts a fresh entry in place at once, so the name never
            // goes missing; a write replacing the link cannot end the race.
            ::symlink(target.c_str(), new_link.c_str());
            ::rename(new_link.c_str(), file.c_str());
            ::close(::open(new_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
            ::rename(new_file.c_str(), file.c_str());
            ::renameat2(AT_FDCWD, d.c_str(), AT_FDCWD, d_alt.c_str(), RENAME_EXCHANGE);
            ++flips;
        }
    });
    const ConfinedDir walk_root(wt_, BeneathResolve::Walk);
    // The diff routes read the working file of each changed path.
    git(wt_, {"init", "-q", "-b", "main"});
    const auto repo = GitService::open(wt_);
    int escapes = 0;
    int refusals = 0;
    for (int i = 0; i < 2000; ++i) {
        for (const char* rel : {"race.txt", "dir/race.txt"}) {
            try {
                const auto text = WorktreeFileManager::read_file_blocking(wt_, rel);
                if (text == "secret\n") ++escapes;
                (void)WorktreeFileManager::write_file_blocking(wt_, rel, "written\n");
            } catch (const WorktreeFileError&) {
                ++refusals;
            }
            if (git::worktree_file_text(repo.get(), rel, 1024) == "secret\n") ++escapes;
            // The same through the walk that stands in where the kernel has no openat2.
            const auto parts = ConfinedDir::components(rel);
            auto opened = walk_root.open(parts, O_RDONLY);
            if (opened.fd) {
                int error = 0;
                if (read_all(opened.fd.get(), 1024, error) == "secret\n") ++escapes;
            }
            auto parent = walk_root.open_parent(parts, false);
            if (parent.dir.fd) {
                int error = 0;
                (void)write_file_at(parent.dir.fd.get(), parent.name, "walked\n", 0644, error);
            }
        }
    }
    stop = true;
    flipper.join();
    EXPECT_EQ(escapes, 0);
    EXPECT_EQ(read(root_ / "outside" / "race.txt"), "secret\n");
    EXPECT_EQ(read(root_ / "outside" / "secret.txt"), "secret\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "outside"), fs::directory_iterator()), 2);
    // The race was real: links were met, and files were written between them.
    EXPECT_GT(flips.load(), 100);
    EXPECT_GT(refusals, 0);
}

// A folder and a link to a folder outside trade places as fast as they can while the
// folder is listed, written and deleted in: every answer is the operation done, the
// path refused (in words for what happened) or, for a delete after a refused write,
// the file missing; never a failure of the server, never a change outside.
TEST_F(WorktreeFileManagerTest, ASwapOfAFolderForALinkIsAnsweredAsARefusal) {
    write(wt_ / "racedir" / "f.txt", "inside\n");
    write(root_ / "outside" / "f.txt", "secret\n");
    write(root_ / "outside" / "SECRETNAME", "secret\n");
    fs::create_symlink(root_ / "outside", wt_ / "racedir-alt");
    std::atomic<bool> stop{false};
    std::atomic<long> swaps{0};
    std::thread swapper([&] {
        const std::string a = (wt_ / "racedir").string(), b = (wt_ / "racedir-alt").string();
        while (!stop.load()) {
            ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
            ++swaps;
        }
    });
    std::map<std::string, int> others;
    int done = 0;
    int refused = 0;
    auto answer = [&](const char* op, const std::function<void()>& f, bool missing_is_fine) {
        try {
            f();
            ++done;
        } catch (const WorktreePathRefused& e) {
            ++refused;
            const std::string text = e.what();
            EXPECT_TRUE(text == "Path traversal chat detected" ||
                        text.rfind("A link took the place of a name on the path while it was opened: ", 0) == 0)
                << text;
        } catch (const WorktreeFileError& e) {
            if (missing_is_fine && e.io_code() == std::errc::no_such_file_or_directory) return;
            ++others[std::string(op) + ": " + e.what()];
        }
    };
    for (int i = 0; i < 2000; ++i) {
        answer("list", [&] { (void)WorktreeFileManager::list_files_blocking(wt_, "racedir"); }, false);
        answer("write", [&] { (void)WorktreeFileManager::write_file_blocking(wt_, "racedir/f.txt", "w\n"); }, false);
        answer("read", [&] {
            if (WorktreeFileManager::read_file_blocking(wt_, "racedir/f.txt") == "secret\n") ++others["read: escaped"];
        }, false);
        answer("delete", [&] { WorktreeFileManager::delete_file_blocking(wt_, "racedir/f.txt"); }, true);
    }
    stop = true;
    swapper.join();
    EXPECT_TRUE(others.empty()) << ::testing::PrintToString(others);
    EXPECT_EQ(read(root_ / "outside" / "f.txt"), "secret\n");
    EXPECT_EQ(read(root_ / "outside" / "SECRETNAME"), "secret\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "outside"), fs::directory_iterator()), 3);
    // The race was real: both answers were given.
    EXPECT_GT(swaps.load(), 100);
    EXPECT_GT(done, 0);
    EXPECT_GT(refused, 0);
}

TEST(WorktreeSharingErrorTexts, Variants) {
    EXPECT_STREQ(WorktreeSharingError::no_container_ref().what(), "Source chat has no container reference");
    EXPECT_STREQ(WorktreeSharingError::no_branch().what(), "Source chat has no branch");
    EXPECT_STREQ(WorktreeSharingError::worktree_not_found("/x").what(), "Worktree directory does not exist: /x");
}

}  // namespace
}  // namespace orvanta::services
