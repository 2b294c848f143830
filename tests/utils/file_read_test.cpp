/*
 * Checks that reading accepts regular files and refuses everything else without blocking. The
 * outcome helper turns a read's result or exception into one string, so a single table can hold
 * successes and refusals. Each read runs on a thread of its own with a time limit, since opening a
 * FIFO can wait forever.
 */
#include "utils/file_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include <gtest/gtest.h>

#include "support/temp_env.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvanta::utils;
using orvanta::testing::TestEnv;

// What a read gives, as text: the content, or the kind of refusal with its errno.
std::string outcome(const fs::path& p, const files::ReadOptions& options) {
    // The specific refusals are caught ahead of std::system_error, so one that is also a
    // system_error keeps its own label.
    try {
        return "text:" + files::read_regular_file(p, options);
    } catch (const files::NotRegularFile& e) {
        return "not regular:" + std::to_string(e.code().value());
    } catch (const files::FileTooLarge& e) {
        return "too large:" + std::to_string(e.size());
    } catch (const std::system_error& e) {
        return "errno:" + std::to_string(e.code().value());
    }
}

TEST(FileReadTest, OnlyRegularFilesAreRead) {
    TestEnv env;
    const fs::path dir = env.root();
    orvanta::testing::write_file(dir / "plain.txt", "hello\n");
    fs::create_symlink(dir / "plain.txt", dir / "link");
    fs::create_directories(dir / "folder");
    // Nothing ever writes to this FIFO, so a plain blocking open for reading would not return.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    const files::ReadOptions follow;
    const files::ReadOptions no_follow{.follow_links = false};
    // The file holds 6 bytes with its line feed, one more than this limit, and the error reports
    // the size 6.
    const files::ReadOptions small{.max_bytes = 5};
    struct Case {
        fs::path path;
        files::ReadOptions options;
        std::string expected;
    };
    const Case cases[] = {
        {dir / "plain.txt", follow, "text:hello\n"},
        {dir / "plain.txt", small, "too large:6"},
        {dir / "link", follow, "text:hello\n"},
        {dir / "link", no_follow, "errno:" + std::to_string(ELOOP)},
        {dir / "missing", follow, "errno:" + std::to_string(ENOENT)},
        {dir / "folder", follow, "not regular:" + std::to_string(EISDIR)},
        {dir / "fifo", follow, "not regular:" + std::to_string(EINVAL)},
        {"/dev/null", follow, "not regular:" + std::to_string(EINVAL)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        // The future of std::async waits for its thread when destroyed. A stuck read must
        // therefore be released before the test returns, or the failure itself would hang.
        auto reading = std::async(std::launch::async, [&] { return outcome(c.path, c.options); });
        if (reading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            // A FIFO reader blocked in open: a writer lets it go before the failure.
            const int fd = ::open((dir / "fifo").c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) ::close(fd);
            FAIL() << "the read blocked";
        }
        EXPECT_EQ(reading.get(), c.expected);
    }
    // A missing file becomes an empty result in this variant, while a path that exists but is not
    // a regular file still throws.
    EXPECT_FALSE(files::read_regular_file_if_exists(dir / "missing").has_value());
    EXPECT_THROW((void)files::read_regular_file_if_exists(dir / "fifo"), files::NotRegularFile);
}

}  // namespace
