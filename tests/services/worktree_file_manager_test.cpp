#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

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
    const std::pair<std::string, std::string> cases[] = {
        {"notes/a.md", "accepted"},
        {"./a.md", "accepted"},
        {"", "accepted"},
        {"new/dir/file.md", "accepted"},
        {"inside-link/x.md", "accepted"},
        {"../x", "Invalid path component: ../x"},
        {"a/../../x", "Invalid path component: a/../../x"},
        {"/etc/passwd", "Invalid path component: /etc/passwd"},
        {"out/secret.txt", "Path traversal chat detected"},
        {"out/missing.txt", "Path traversal chat detected"},
        {"dangling", "Path traversal chat detected"},
        {"notes/relative-dangling", "Path traversal chat detected"},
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

TEST(WorktreeSharingErrorTexts, Variants) {
    EXPECT_STREQ(WorktreeSharingError::no_container_ref().what(), "Source chat has no container reference");
    EXPECT_STREQ(WorktreeSharingError::no_branch().what(), "Source chat has no branch");
    EXPECT_STREQ(WorktreeSharingError::worktree_not_found("/x").what(), "Worktree directory does not exist: /x");
}

}  // namespace
}  // namespace orvanta::services
