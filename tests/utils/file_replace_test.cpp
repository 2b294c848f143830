/*
 * Checks that a file is replaced as a whole inside an open folder. The replace function takes a
 * folder descriptor, a name, a mode and a callback that writes the content to a descriptor it is
 * given, and reports an error number with the step that failed. The tests then compare the file's
 * content and the folder's listing, where a temporary file left behind would show up.
 */
#include "utils/file_replace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_env.hpp"

namespace {

namespace fs = std::filesystem;
namespace files = orvanta::utils::files;
using orvanta::testing::TestEnv;

// Owns the folder's descriptor and closes it at the end of the scope. It must outlive each
// replacement that uses fd, and a failed open leaves fd at -1.
struct Folder {
    explicit Folder(const fs::path& p) : fd(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
    ~Folder() {
        if (fd >= 0) ::close(fd);
    }
    int fd;
};

// The listing includes names that start with a dot, so hidden temporary files are seen too.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

files::Replaced replace(int dir, const std::string& name, const std::string& text, unsigned mode = 0644) {
    return files::replace_in_folder(dir, name, mode, files::Sync::Now,
                                    [&text](int fd) { return files::write_all(fd, text); });
}

TEST(FileReplaceTest, ReplacesWholeWithTheExactModeAndLeavesNoTemporaryFile) {
    TestEnv env;
    const fs::path dir = env.root() / "folder";
    fs::create_directories(dir);
    orvanta::testing::write_file(dir / "config.json", "old");
    const Folder folder(dir);
    ASSERT_GE(folder.fd, 0);
    // This mask would reduce 0640 to 0600 at creation. The umask belongs to the whole process, so
    // it is put back before any assertion can leave the test.
    const mode_t before = ::umask(077);
    const auto replaced = replace(folder.fd, "config.json", "new text", 0640);
    ::umask(before);
    ASSERT_EQ(replaced.error, 0) << replaced.step;
    EXPECT_EQ(orvanta::testing::read_file(dir / "config.json"), "new text");
    struct stat st {};
    ASSERT_EQ(::stat((dir / "config.json").c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permission bits, with setuid, setgid and
    // sticky among them.
    EXPECT_EQ(st.st_mode & 07777, 0640u) << "the umask does not apply";
    EXPECT_EQ(replaced.written.st_size, 8);
    EXPECT_EQ(names_in(dir), std::set<std::string>{"config.json"});
}

TEST(FileReplaceTest, AFailedWriteKeepsTheOldFileAndRemovesItsTemporaryFile) {
    TestEnv env;
    const fs::path dir = env.root() / "folder";
    fs::create_directories(dir);
    orvanta::testing::write_file(dir / "kept.txt", "old");
    const Folder folder(dir);
    // The callback reports failure by returning false with errno set, and that errno must come
    // back as the result's error.
    const auto replaced = files::replace_in_folder(folder.fd, "kept.txt", 0644, files::Sync::Later, [](int) {
        errno = ENOSPC;
        return false;
    });
    EXPECT_EQ(replaced.error, ENOSPC);
    EXPECT_STREQ(replaced.step, "write");
    EXPECT_EQ(orvanta::testing::read_file(dir / "kept.txt"), "old");
    EXPECT_EQ(names_in(dir), std::set<std::string>{"kept.txt"});
}

// Writers of one name at once each write a file of their own: the name ends holding
// one of their texts whole, and no writer fails for another.
TEST(FileReplaceTest, WritersOfOneNameAtOnceNeverShareATemporaryFile) {
    TestEnv env;
    const fs::path dir = env.root() / "folder";
    fs::create_directories(dir);
    const Folder folder(dir);
    constexpr int kWriters = 8;
    std::vector<std::string> texts;
    // Each text is one letter repeated over 256 KiB, so a mixture of two writers or a cut file
    // equals none of them.
    for (int i = 0; i < kWriters; ++i) texts.push_back(std::string(256 * 1024, static_cast<char>('a' + i)));
    // Starting at -1 makes a writer that never stored a result fail the check for 0.
    std::vector<int> errors(kWriters, -1);
    std::vector<std::thread> writers;
    for (int i = 0; i < kWriters; ++i) {
        // The index is captured by value because the loop variable moves on. Each thread writes
        // just its own element of errors, so no lock is needed.
        writers.emplace_back([&, i] {
            for (int round = 0; round < 20; ++round) {
                const auto replaced = replace(folder.fd, "image.png", texts[i]);
                errors[i] = replaced.error;
                // Stopping at the first error keeps a later success from overwriting it.
                if (replaced.error) return;
            }
        });
    }
    // All writers must have ended before the errors and the file are read.
    for (auto& w : writers) w.join();
    for (int i = 0; i < kWriters; ++i) EXPECT_EQ(errors[i], 0) << "writer " << i;
    const std::string final_text = orvanta::testing::read_file(dir / "image.png");
    EXPECT_NE(std::find(texts.begin(), texts.end(), final_text), texts.end()) << "the file is one writer's text whole";
    EXPECT_EQ(names_in(dir), std::set<std::string>{"image.png"});
}

}  // namespace
